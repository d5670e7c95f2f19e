// Engine frame cost of the microphone-array chain (engine kind 9) at 48000 Hz,
// speech mode, with the shipped default setting (echo cancellation,
// beamforming, noise suppression and the automatic gain control on), driven
// through the effect objects' initialise-and-lock sequence and one process
// call per 10 ms period, for 2 and 4 microphones.
// "time_per_frame" is the CPU time of one device frame (all microphones).
// The engine has no loopback reference here, so its cancellers never see one.
//
// After the registered benchmarks it prints the cost table (bench/
// cost_table.cpp): the chain with a flowing loopback reference, period by
// period at 2, 4 and 8 microphones, the share of each stage and the peers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <string>

#include "control/parameter_store.h"
#include "engine/engine_state.h"
#include "engine/processing_modes.h"
#include "platform/portable/registry_file.h"
#include "bench/cost_measures.h"
#include "bench/period_benchmark.h"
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

    tessaro::bench::measurePeriods(state, simulation, microphones, kPeriod);
}
BENCHMARK(ArrayEngineFrame)->ArgName("microphones")->Arg(2)->Arg(4);

}  // namespace

// --chain-only=C runs the whole chain once at C microphones and nothing else
// (for an instruction profile under callgrind).
int chainOnly(int microphones) {
    namespace tb = tessaro::bench;
    const tb::ChainCost c = tb::measureChain(tb::makeCostScene(tb::kDeviceRate, microphones, 10.0, 0.030),
                                             tb::defaultParameters());
    std::printf("%d microphones: mean %.1f us per 10 ms, worst %.1f us\n", microphones, c.meanUs, c.worstUs);
    return 0;
}

int main(int argc, char** argv) {
    const std::string chainOnlyFlag = "--chain-only=";
    if (argc == 2 && std::string(argv[1]).rfind(chainOnlyFlag, 0) == 0)
        return chainOnly(std::stoi(std::string(argv[1]).substr(chainOnlyFlag.size())));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    try {
        tessaro::bench::printCostTable();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pipeline_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
