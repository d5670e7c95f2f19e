// The mode effect's latency as the array pipeline states it
// (ArrayPipeline::latencyDeviceFrames) for a setting, a device rate and a
// microphone count, at lock time: both rate converters, the block, the
// microphone delay line at its starting length, the echo cancellers' half
// block and the short-time Fourier frame, as far as the setting runs them.
#pragma once

#include <string>

namespace tessaro::report {

// Device frames; 0 when the setting does not run the array chain in the
// default processing mode. Throws a ToolError when the setting cannot be read.
double statedLatencyFrames(const std::string& settingPath, int deviceRate, int microphones);

}  // namespace tessaro::report
