// Cost of one echo-path delay estimate at block length 1024 (history 4096,
// two 8192-point forward transforms and two inverse), over seeded white noise
// with a 500-sample echo in every microphone:
//   microphones:N  N microphone columns summed into the microphone history
// The iteration time is the cost of one estimate; "time_per_audio_second" is
// the CPU time it takes per second of 16000 Hz audio while the alignment is
// unlocked (one estimate per 64 ms block).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "array/stages/echo_delay_estimator.h"

namespace {

constexpr int kBlock = 1024;
constexpr int kLag = 500;
constexpr int kBlocks = 16;
constexpr double kBlockSeconds = kBlock / 16000.0;

void EchoDelayEstimate(benchmark::State& state) {
    const int microphones = static_cast<int>(state.range(0));
    tessaro::EchoDelayEstimator estimator;
    estimator.prepare(tessaro::StageSpec{.blockLength = kBlock});

    // One long stereo noise signal cut into blocks; the microphones carry its
    // sum kLag samples later.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> left(kBlocks * kBlock + kLag), right(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = noise(rng);
        right[i] = noise(rng);
    }
    std::vector<Eigen::MatrixXf> references(kBlocks), mics(kBlocks);
    for (int k = 0; k < kBlocks; ++k) {
        references[k].resize(kBlock, 2);
        mics[k].resize(kBlock, microphones);
        for (int i = 0; i < kBlock; ++i) {
            const std::size_t t = static_cast<std::size_t>(k * kBlock + i + kLag);
            references[k](i, 0) = left[t];
            references[k](i, 1) = right[t];
            for (int c = 0; c < microphones; ++c) {
                mics[k](i, c) = 0.5f * (left[t - kLag] + right[t - kLag]) + 0.01f * noise(rng);
            }
        }
    }

    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(estimator.estimate(references[k], mics[k]));
        benchmark::ClobberMemory();
        k = (k + 1) % references.size();
    }
    if (estimator.lastRawLag() != kLag) state.SkipWithError("the estimate missed the echo lag");
    state.counters["time_per_audio_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSeconds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(EchoDelayEstimate)->ArgName("microphones")->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kNanosecond);

}  // namespace
