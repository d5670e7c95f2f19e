// Engine frame cost of the endpoint chain (engine kind 10) at 48000 Hz
// stereo, driven through the effect objects' initialise-and-lock sequence
// and one process call per 10 ms period:
//   engine:1  engine on, equaliser on, all 20 bands on with gains other than 1
//   engine:0  the same setting with the engine master switch off
// "time_per_frame" is the CPU time of one stereo frame.
#include <benchmark/benchmark.h>

#include <cmath>

#include "engine/param_set.h"
#include "engine/processing_modes.h"
#include "bench/period_benchmark.h"
#include "tools/engine/effect_simulation.h"

namespace {

using tessaro::EffectSimulation;
using tessaro::EngineKind;
namespace param = tessaro::param;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kPeriod = kRate / 100;

// Peaking bands an octave apart from 31.25 Hz, alternately boosting and
// cutting, the right side a little offset from the left.
void setAllBands(EffectSimulation& simulation, bool engineOn) {
    simulation.setParameter(param::kEngineMaster, engineOn ? 1.0f : 0.0f);
    simulation.setParameter(param::kEqualizerMaster, 1.0f);
    for (int side = 0; side < 2; ++side) {
        const int first = side == 0 ? param::kLeftBandFirst : param::kRightBandFirst;
        for (int k = 0; k < 10; ++k) {
            const int i = first + param::kBandStride * k;
            simulation.setParameter(i + 0, 1.0f);  // on
            simulation.setParameter(i + 1, 1.0f);  // peaking
            simulation.setParameter(i + 2, 31.25f * std::exp2(static_cast<float>(k)) * (side == 0 ? 1.0f : 1.2f));
            simulation.setParameter(i + 3, k % 2 == 0 ? 1.5f : 0.7f);
            simulation.setParameter(i + 4, 1.0f);
        }
    }
}

void EndpointEngineFrame(benchmark::State& state) {
    const bool engineOn = state.range(0) != 0;
    EffectSimulation simulation(EngineKind::Endpoint, tessaro::modes::kDefault);
    setAllBands(simulation, engineOn);
    simulation.initialise();
    const tessaro::StreamFormat format{kRate, kChannels, false, 0};
    simulation.lock(format, format);
    const bool equalizing = (simulation.activeEffectMask() & 0x8u) != 0 && simulation.activeFlags()[0] != 0;
    if (equalizing != engineOn) {
        state.SkipWithError("the setting did not give the intended engine state");
        return;
    }

    tessaro::bench::measurePeriods(state, simulation, kChannels, kPeriod);
}
BENCHMARK(EndpointEngineFrame)->ArgName("engine")->Arg(1)->Arg(0);

}  // namespace
