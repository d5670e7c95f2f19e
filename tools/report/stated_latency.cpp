/*
 * Brings up an array pipeline with a setting file's parameters, passes no audio through it, and
 * returns the latency it states, in frames at the device's rate.
 */
#include "tools/report/stated_latency.h"

#include <vector>

#include "array/pipeline/array_pipeline.h"
#include "engine/engine_state.h"
#include "engine/param_set.h"
#include "tools/engine/setting_file.h"

namespace tessaro::report {

double statedLatencyFrames(const std::string& settingPath, int deviceRate, int microphones) {
    std::vector<float> raw(kParamSetSize, 0.0f), P(kParamSetSize, 0.0f);
    tools::loadSettingFile(settingPath, raw.data(), P.data());
    std::vector<float> E(kEngineStateSize, 0.0f);
    E[state::kSignalMode] = static_cast<float>(SignalMode::Default);
    E[state::kSampleRate] = static_cast<float>(deviceRate);
    E[state::kMasterVolume] = 1.0f;
    // The lock sequence of the engine, for the array pipeline alone.
    ArrayPipeline pipeline;
    pipeline.setUp(ArrayPipeline::kDefaultBlockLength);
    pipeline.configureChannels(microphones);
    pipeline.configure(P.data(), E.data());
    pipeline.commitAll();
    // The state is asked for only after commitAll, once channels and parameters are in place. A
    // disabled or unrunnable pipeline, or Raw mode, counts as 0.
    if (!pipeline.enabled() || !pipeline.runnable() || pipeline.arrayMode() == ArrayMode::Raw) return 0.0;
    return pipeline.latencyDeviceFrames();
}

}  // namespace tessaro::report
