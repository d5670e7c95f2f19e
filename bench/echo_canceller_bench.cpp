// Cost of one echo canceller block (one microphone, stereo reference) at the
// default block length of 1024 and at 2048, adapting on noise through a
// fixed gain path. "time" is the CPU time of one process call.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "array/stages/echo_canceller.h"

namespace {

void BM_EchoCancellerBlock(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    tessaro::EchoCanceller canceller;
    canceller.setBlockLength(n);
    canceller.initialise();
    const std::size_t N = static_cast<std::size_t>(n);
    // A few different blocks, cycled, so the filters keep adapting.
    constexpr int kBlocks = 8;
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<std::vector<float>> r0(kBlocks, std::vector<float>(N)), r1 = r0, d = r0;
    for (int b = 0; b < kBlocks; ++b)
        for (std::size_t i = 0; i < N; ++i) {
            r0[b][i] = g(rng);
            r1[b][i] = g(rng);
            d[b][i] = 0.5f * r0[b][i] - 0.25f * r1[b][i] + 0.01f * g(rng);
        }
    std::vector<float> out(N);
    int b = 0;
    for (auto _ : state) {
        canceller.process(r0[b].data(), r1[b].data(), d[b].data(), out.data());
        benchmark::DoNotOptimize(out.data());
        b = (b + 1) % kBlocks;
    }
}
BENCHMARK(BM_EchoCancellerBlock)->Arg(1024)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
