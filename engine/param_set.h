// ParamSet: the raw tuning vector of 1355 floats exactly as the control plane
// stores it. The engine reads it by index through the names below; the table
// in param_table.h lists every index the engine reads with its conversion.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessaro {

inline constexpr int kParamSetSize = 1355;

// ParamSet indices read by the engine (index = registry value number - 1).
namespace param {
inline constexpr int kCrossfadeRequest = 309;
inline constexpr int kEqualizerMaster = 1180;
inline constexpr int kLeftBandFirst = 1181;   // + 5k: on, type, frequency, gain, Q
inline constexpr int kRightBandFirst = 1231;  // + 5k: same layout
inline constexpr int kBandStride = 5;
inline constexpr int kEngineMaster = 1283;
inline constexpr int kArrayBlockLength = 1284;
inline constexpr int kNoiseSuppression = 1285;
inline constexpr int kNoiseTuningFirst = 1287;
inline constexpr int kNoiseTuningLast = 1303;
inline constexpr int kEchoCancellation = 1304;
inline constexpr int kEchoTuningFirst = 1306;
inline constexpr int kEchoTuningLast = 1316;
inline constexpr int kInternalRate = 1317;
inline constexpr int kPreGain = 1318;
inline constexpr int kPostGain = 1319;
inline constexpr int kReferenceMonitor = 1320;
inline constexpr int kFilterLoadTest = 1321;
inline constexpr int kFilterLoadTestRepetitions = 1322;
inline constexpr int kBeamforming = 1323;
inline constexpr int kKeepArrayOn = 1324;
inline constexpr int kAutomaticGainControl = 1327;
inline constexpr int kGainTuningFirst = 1328;
inline constexpr int kGainTuningLast = 1346;
}  // namespace param

// A switch is on only at exactly 1.0.
constexpr bool isSwitchOn(float v) noexcept { return v == 1.0f; }

// Truncation toward zero of a stored count, length, type or rate. Values that
// have no 32-bit integer (NaN, infinities, out of range) would make the plain
// conversion undefined; NaN gives 0 and the others saturate.
inline std::int32_t truncateToInt(float v) noexcept {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

}  // namespace tessaro
