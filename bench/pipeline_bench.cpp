// Engine frame cost of the microphone-array chain (engine kind 9) at 48000 Hz,
// speech mode, with the shipped default setting (echo cancellation,
// beamforming, noise suppression and the automatic gain control on), driven
// through the effect objects' initialise-and-lock sequence and one process
// call per 10 ms period, for 2 and 4 microphones.
// "time_per_frame" is the CPU time of one device frame (all microphones).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "control/parameter_store.h"
#include "engine/engine_state.h"
#include "engine/processing_modes.h"
#include "platform/portable/registry_file.h"
#include "tools/engine/effect_simulation.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPeriod = kRate / 100;

void ArrayEngineFrame(benchmark::State& state) {
    const auto microphones = static_cast<std::uint32_t>(state.range(0));
    tessaro::EffectSimulation simulation(tessaro::EngineKind::Array, tessaro::modes::kSpeech);
    std::string error;
    if (!tessaro::portable::loadRegistryFile(TESSARO_DEFAULT_SETTING, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    tessaro::loadActiveSetting(tessaro::kParameterNodeType,
                               tessaro::ParamSetView(simulation.rawParameters(), tessaro::kParamSetSize),
                               tessaro::ParamSetView(simulation.parameters(), tessaro::kParamSetSize));
    tessaro::portable::clearRegistry();
    simulation.initialise();
    const tessaro::StreamFormat format{kRate, microphones, false, 0};
    simulation.lock(format, format);
    const bool gainControlOn = (simulation.activeEffectMask() & tessaro::effect_mask::kAutomaticGainControl) != 0;
    if (!gainControlOn || simulation.activeFlags()[0] == 0) {
        state.SkipWithError("the default setting did not switch the gain control on");
        return;
    }

    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> input(kPeriod * microphones), output(kPeriod * microphones);
    for (float& x : input) x = noise(rng);

    for (auto _ : state) {
        simulation.process(input.data(), output.data(), kPeriod);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    const double frames = static_cast<double>(state.iterations()) * kPeriod;
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["time_per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ArrayEngineFrame)->ArgName("microphones")->Arg(2)->Arg(4);

}  // namespace
