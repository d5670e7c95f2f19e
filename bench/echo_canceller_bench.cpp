// Cost of one echo canceller block (one microphone, stereo reference) at the
// default block length of 1024 and at 2048, adapting on noise through a
// fixed gain path. "time" is the CPU time of one process call.
//
// BM_RealFftForward / BM_RealFftInverse: one real transform of each length
// the echo path and the short-time Fourier frames use, and the same with
// Eigen's kissfft back end (BM_KissFft*, the transform used before), with
// "flops_per_ns" counting 2.5 N log2 N floating-point operations per real
// transform (the usual figure for a split-radix real FFT), to compare with
// the machine's SSE2 peak (4 lanes, one add and one multiply pipe at least
// per cycle: 8 flops per cycle and GHz).
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include <unsupported/Eigen/FFT>

#include "array/algorithms/real_fft.h"
#include "array/stages/echo_canceller.h"
#include "array/stages/echo_reference.h"

namespace {

void BM_EchoCancellerBlock(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    tessaro::EchoCanceller canceller;
    canceller.prepare(tessaro::StageSpec{.blockLength = n});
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

// One block of every microphone's canceller, as the array pipeline runs them
// (the reference analysed once for all, BM_EchoCancellersSharedReference) and
// with every canceller analysing the reference itself
// (BM_EchoCancellersOwnReference); argument: microphones, block 1024.
void runCancellers(benchmark::State& state, bool shared) {
    const int microphones = static_cast<int>(state.range(0));
    constexpr std::size_t N = 1024;
    tessaro::EchoReference reference;
    std::vector<tessaro::EchoCanceller> cancellers(static_cast<std::size_t>(microphones));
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
        if (shared) {
            reference.process(r0[b].data(), r1[b].data());
            for (tessaro::EchoCanceller& c : cancellers) c.process(reference, d[b].data(), out.data());
        } else {
            for (tessaro::EchoCanceller& c : cancellers) c.process(r0[b].data(), r1[b].data(), d[b].data(), out.data());
        }
        benchmark::DoNotOptimize(out.data());
        b = (b + 1) % kBlocks;
    }
}
void BM_EchoCancellersSharedReference(benchmark::State& state) { runCancellers(state, true); }
void BM_EchoCancellersOwnReference(benchmark::State& state) { runCancellers(state, false); }
BENCHMARK(BM_EchoCancellersSharedReference)->Arg(4);
BENCHMARK(BM_EchoCancellersOwnReference)->Arg(4);

double realFftFlops(int n) { return 2.5 * n * std::log2(static_cast<double>(n)); }

void BM_RealFftForward(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    tessaro::RealFft fft(n);
    std::mt19937 rng(2);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<float> frame(static_cast<std::size_t>(n));
    for (float& x : frame) x = g(rng);
    std::vector<std::complex<float>> spectrum(static_cast<std::size_t>(fft.bins()));
    for (auto _ : state) {
        fft.forward(frame.data(), spectrum.data());
        benchmark::DoNotOptimize(spectrum.data());
        benchmark::ClobberMemory();
    }
    state.counters["flops_per_ns"] = benchmark::Counter(realFftFlops(n) * 1e-9 * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RealFftForward)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Arg(8192);

void BM_RealFftInverse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    tessaro::RealFft fft(n);
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<std::complex<float>> spectrum(static_cast<std::size_t>(fft.bins()));
    for (auto& x : spectrum) x = {g(rng), g(rng)};
    std::vector<float> frame(static_cast<std::size_t>(n));
    for (auto _ : state) {
        fft.inverse(spectrum.data(), frame.data());
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.counters["flops_per_ns"] = benchmark::Counter(realFftFlops(n) * 1e-9 * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RealFftInverse)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Arg(8192);

void BM_KissFftForward(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Eigen::FFT<float> fft;
    fft.SetFlag(Eigen::FFT<float>::HalfSpectrum);
    std::mt19937 rng(2);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<float> frame(static_cast<std::size_t>(n));
    for (float& x : frame) x = g(rng);
    std::vector<std::complex<float>> spectrum(static_cast<std::size_t>(n / 2 + 1));
    for (auto _ : state) {
        fft.fwd(spectrum.data(), frame.data(), n);
        benchmark::DoNotOptimize(spectrum.data());
        benchmark::ClobberMemory();
    }
    state.counters["flops_per_ns"] = benchmark::Counter(realFftFlops(n) * 1e-9 * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KissFftForward)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Arg(8192);

void BM_KissFftInverse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Eigen::FFT<float> fft;
    fft.SetFlag(Eigen::FFT<float>::HalfSpectrum);
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<std::complex<float>> spectrum(static_cast<std::size_t>(n / 2 + 1));
    for (auto& x : spectrum) x = {g(rng), g(rng)};
    std::vector<float> frame(static_cast<std::size_t>(n));
    for (auto _ : state) {
        fft.inv(frame.data(), spectrum.data(), n);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.counters["flops_per_ns"] = benchmark::Counter(realFftFlops(n) * 1e-9 * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KissFftInverse)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
