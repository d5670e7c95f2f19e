// The measuring loop shared by the engine frame benchmarks: one process call
// per period over seeded noise, with "time_per_frame" the CPU time of one
// device frame (all channels).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tools/engine/effect_simulation.h"

namespace tessaro::bench {

inline void measurePeriods(benchmark::State& state, EffectSimulation& simulation, std::uint32_t channels,
                           std::uint32_t period) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> input(static_cast<std::size_t>(period) * channels), output(input.size());
    for (float& x : input) x = noise(rng);

    for (auto _ : state) {
        simulation.process(input.data(), output.data(), period);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    const double frames = static_cast<double>(state.iterations()) * period;
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["time_per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace tessaro::bench
