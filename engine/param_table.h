// The table of every ParamSet index that the engine and its chains read, with
// the conversion each reader applies and what the entry means. It is the one
// place that readers and the shipped default setting are checked against;
// iterate kParamTable (sorted by index, one row per index).
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/param_set.h"

namespace tessaro {

enum class ParamConversion : std::uint8_t {
    Switch,     // on only at exactly 1.0
    Integer,    // truncated toward zero
    Float,      // used as stored
    GainRange,          // accepted inside kGainRange, else 1.0
    RateRange,          // truncated; accepted inside kInternalRateRange, else kDefaultInternalRate
    LevelRange,         // accepted inside kLevelRange, else the reader's construction value
    TimeConstantRange,  // seconds; accepted inside kTimeConstantRange, else the construction value
};

struct ParamEntry {
    int index;
    std::string_view name;
    ParamConversion conversion;
    std::string_view meaning;
};

// ---- ranges and their readers -------------------------------------------------
// Every range a reader applies is written here once. A reader gives a defined
// value for anything stored, NaN and infinities included: a value inside its
// range is used, any other is replaced by the default of what it tunes (never
// by a bound, which for a level or a time constant would itself be an
// extreme setting: two gain stages at -60 dB silence the chain).

struct ParamRange {
    float lower;
    float upper;
};

template <typename T>
struct IntegerRange {
    T lower;
    T upper;
};

// Array pre- and post-gain, linear.
inline constexpr ParamRange kGainRange{0.1f, 10.0f};

// Internal processing rate of the array chain, Hz. Below 8000 Hz the chain's
// fixed lengths in samples (block, microphone delay line, Fourier frame,
// canceller delay: about 2900 samples with the default block) make its
// latency grow without bound, to some 50 minutes at 1 Hz, and its 150 Hz
// high-pass cannot be designed at 300 Hz or less; above 48000 Hz its work per
// second grows with the rate beyond what a device period can carry with
// many microphones. 16000 Hz is its nominal rate.
inline constexpr IntegerRange<std::int32_t> kInternalRateRange{8000, 48000};
inline constexpr std::int32_t kDefaultInternalRate = 16000;
// Stream rate as the pipeline takes it from the engine state.
inline constexpr IntegerRange<std::int32_t> kDeviceRateRange{1, 192000};
inline constexpr std::int32_t kDefaultDeviceRate = 48000;

// Levels and level ratios of the gain control, linear (-60 dB .. +60 dB).
// Outside, a target or reference either takes the signal out (a gain of
// 1e-10) or lifts the stage's aim far beyond full scale; 0 would divide by
// zero in the level ratio.
inline constexpr ParamRange kLevelRange{0.001f, 1000.0f};
// Time constants of the gain control, seconds, at its 16 kHz rate: from one
// sample (below, the smoother no longer smooths; at 0 and below its
// coefficient would leave the unit interval) to 1000 s (above, the
// single-precision coefficient rounds to 1 and the stage freezes).
inline constexpr ParamRange kTimeConstantRange{1.0f / 16000.0f, 1000.0f};

// Accepted inside the range, otherwise `fallback` (NaN lies outside every
// range).
constexpr float inRangeOr(float v, ParamRange r, float fallback) noexcept {
    return (v >= r.lower && v <= r.upper) ? v : fallback;
}

// Truncated and accepted inside the range, otherwise `fallback`.
inline std::int32_t truncatedInRangeOr(float v, IntegerRange<std::int32_t> r, std::int32_t fallback) noexcept {
    const std::int32_t i = truncateToInt(v);
    return (i >= r.lower && i <= r.upper) ? i : fallback;
}

// GainRange reader (array pre- and post-gain).
constexpr float gainOrUnity(float v) noexcept { return inRangeOr(v, kGainRange, 1.0f); }

// RateRange reader (internal processing rate).
inline std::int32_t internalRateOrDefault(float v) noexcept {
    return truncatedInRangeOr(v, kInternalRateRange, kDefaultInternalRate);
}

// The stream rate of the engine state, for the pipeline's converters.
inline std::int32_t deviceRateOrDefault(float v) noexcept {
    return truncatedInRangeOr(v, kDeviceRateRange, kDefaultDeviceRate);
}

// LevelRange reader.
constexpr float levelOr(float v, float constructionValue) noexcept {
    return inRangeOr(v, kLevelRange, constructionValue);
}

// TimeConstantRange reader.
constexpr float timeConstantOr(float seconds, float constructionValue) noexcept {
    return inRangeOr(seconds, kTimeConstantRange, constructionValue);
}

namespace param_table_detail {
using C = ParamConversion;
}  // namespace param_table_detail

// clang-format off
inline constexpr ParamEntry kParamTable[] = {
#define TESSARO_BAND_ROWS(first, side, k)                                                                     \
    {first + 5 * k + 0, side " band " #k " on", param_table_detail::C::Switch, side " band " #k " on"},       \
    {first + 5 * k + 1, side " band " #k " type", param_table_detail::C::Integer,                             \
     side " band " #k " filter type, 0 gain .. 7 band-pass; any other value means 0"},                        \
    {first + 5 * k + 2, side " band " #k " frequency", param_table_detail::C::Float,                          \
     side " band " #k " centre or corner frequency, Hz"},                                                     \
    {first + 5 * k + 3, side " band " #k " gain", param_table_detail::C::Float,                               \
     side " band " #k " gain, linear factor (1.0 = unity)"},                                                  \
    {first + 5 * k + 4, side " band " #k " Q", param_table_detail::C::Float, side " band " #k " quality factor"},
#define TESSARO_SIDE_ROWS(first, side)                                                                        \
    TESSARO_BAND_ROWS(first, side, 0) TESSARO_BAND_ROWS(first, side, 1) TESSARO_BAND_ROWS(first, side, 2)     \
    TESSARO_BAND_ROWS(first, side, 3) TESSARO_BAND_ROWS(first, side, 4) TESSARO_BAND_ROWS(first, side, 5)     \
    TESSARO_BAND_ROWS(first, side, 6) TESSARO_BAND_ROWS(first, side, 7) TESSARO_BAND_ROWS(first, side, 8)     \
    TESSARO_BAND_ROWS(first, side, 9)

    {309, "crossfade request", param_table_detail::C::Float,
     "crossfade for the next hand-over (any non-zero value); consumed (written back as 0.0) by configure"},

    {1180, "equaliser master", param_table_detail::C::Switch, "equaliser master switch"},
    TESSARO_SIDE_ROWS(1181, "left")
    TESSARO_SIDE_ROWS(1231, "right")

    {1283, "engine master", param_table_detail::C::Float,
     "engine enable, copied verbatim (any non-zero value processes); the array pipeline requires exactly 1.0"},
    {1284, "array block length", param_table_detail::C::Integer,
     "array block length in internal-rate samples; a change rebuilds the block buffers"},
    {1285, "noise suppression", param_table_detail::C::Switch, "noise suppression switch (forced on in speech mode)"},

    {1287, "ns gain dd weight", param_table_detail::C::Float, "suppression gain: decision-directed weight"},
    {1288, "ns gain1 snr offset", param_table_detail::C::Float, "suppression gain: first gain, SNR offset"},
    {1289, "ns gain1 exponent", param_table_detail::C::Float, "suppression gain: first gain, exponent"},
    {1290, "ns gain1 floor", param_table_detail::C::Float, "suppression gain: first gain, floor"},
    {1291, "ns gain2 snr offset", param_table_detail::C::Float, "suppression gain: second gain, SNR offset"},
    {1292, "ns gain2 exponent", param_table_detail::C::Float, "suppression gain: second gain, exponent"},
    {1293, "ns gain2 floor", param_table_detail::C::Float, "suppression gain: second gain, floor"},
    {1294, "ns smoothing half-width", param_table_detail::C::Integer,
     "noise estimator: smoothing half-width (stored only)"},
    {1295, "ns first time smoothing", param_table_detail::C::Float,
     "noise estimator: first-iteration time smoothing"},
    {1296, "ns minimum bias", param_table_detail::C::Float, "noise estimator: minimum bias"},
    {1297, "ns zeta0", param_table_detail::C::Float, "noise estimator: zeta0"},
    {1298, "ns gamma0", param_table_detail::C::Float, "noise estimator: gamma0"},
    {1299, "ns gamma1", param_table_detail::C::Float, "noise estimator: gamma1"},
    {1300, "ns noise smoothing", param_table_detail::C::Float, "noise estimator: noise smoothing"},
    {1301, "ns estimator dd weight", param_table_detail::C::Float, "noise estimator: decision-directed weight"},
    {1302, "ns presence snr floor", param_table_detail::C::Float,
     "noise estimator: floor of the a priori SNR used for speech presence"},
    {1303, "ns minimum window", param_table_detail::C::Integer,
     "noise estimator: minimum-search window in frames"},

    {1304, "echo cancellation", param_table_detail::C::Switch,
     "acoustic echo cancellation switch (forced on in speech mode)"},

    {1306, "aec observation smoothing", param_table_detail::C::Float,
     "echo canceller: observation-noise smoothing (also the cross-spectrum smoothing)"},
    {1307, "aec process smoothing", param_table_detail::C::Float, "echo canceller: process-noise smoothing"},
    {1308, "res over-subtraction", param_table_detail::C::Float, "residual suppressor: over-subtraction factor"},
    {1309, "res coupling step", param_table_detail::C::Float, "residual suppressor: echo coupling step"},
    {1310, "res reference smoothing", param_table_detail::C::Float,
     "residual suppressor: reference-magnitude smoothing"},
    {1311, "res microphone smoothing", param_table_detail::C::Float,
     "residual suppressor: microphone-power smoothing"},
    {1312, "res gain floor", param_table_detail::C::Float, "residual suppressor: gain floor"},
    {1313, "aec decorrelation", param_table_detail::C::Float, "echo canceller: decorrelation strength"},
    {1314, "aec silence threshold", param_table_detail::C::Float, "echo canceller: silence threshold"},
    {1315, "aec warm-up blocks", param_table_detail::C::Integer, "echo canceller: warm-up length in blocks"},
    {1316, "aec settled threshold", param_table_detail::C::Float, "echo canceller: settled threshold"},

    {1317, "internal rate", param_table_detail::C::RateRange,
     "internal processing rate of the array pipeline, Hz (outside 8000..48000: 16000)"},
    {1318, "array pre-gain", param_table_detail::C::GainRange, "array pre-gain, linear (outside 0.1..10: 1.0)"},
    {1319, "array post-gain", param_table_detail::C::GainRange, "array post-gain, linear (outside 0.1..10: 1.0)"},
    {1320, "reference monitor", param_table_detail::C::Switch,
     "microphone channel 1 carries the echo reference instead of being cancelled"},
    {1321, "filter load test", param_table_detail::C::Switch, "filter load test switch"},
    {1322, "filter load repetitions", param_table_detail::C::Integer, "filter load test repetitions"},
    {1323, "beamforming", param_table_detail::C::Switch, "beamforming switch"},
    {1324, "keep array on", param_table_detail::C::Switch, "keep the array pipeline on in the default-like modes"},

    {1327, "agc", param_table_detail::C::Switch, "automatic gain control switch"},
    {1328, "agc1 target", param_table_detail::C::LevelRange,
     "gain control stage 1: target level, linear (outside 0.001..1000: construction value)"},
    {1329, "agc1 reference", param_table_detail::C::LevelRange,
     "gain control stage 1: reference level, linear (outside 0.001..1000: construction value)"},
    {1330, "agc1 envelope", param_table_detail::C::TimeConstantRange,
     "gain control stage 1: envelope time constant, s (outside 1/16000..1000: construction value)"},
    {1331, "agc1 attack", param_table_detail::C::TimeConstantRange,
     "gain control stage 1: attack time constant, s (outside 1/16000..1000: construction value)"},
    {1332, "agc1 release", param_table_detail::C::TimeConstantRange,
     "gain control stage 1: release time constant, s (outside 1/16000..1000: construction value)"},
    {1333, "agc1 hold on", param_table_detail::C::Switch, "gain control stage 1: hold switch"},
    {1334, "agc1 hold", param_table_detail::C::TimeConstantRange,
     "gain control stage 1: hold time constant, s (outside 1/16000..1000: construction value)"},
    {1335, "agc1 hold ratio", param_table_detail::C::LevelRange,
     "gain control stage 1: hold ratio, linear (outside 0.001..1000: construction value)"},
    {1336, "agc2 on", param_table_detail::C::Switch, "gain control stage 2 switch"},
    {1337, "agc2 target", param_table_detail::C::LevelRange,
     "gain control stage 2: target level, linear (outside 0.001..1000: construction value)"},
    {1338, "agc2 reference", param_table_detail::C::LevelRange,
     "gain control stage 2: reference level, linear (outside 0.001..1000: construction value)"},
    {1339, "agc2 envelope", param_table_detail::C::TimeConstantRange,
     "gain control stage 2: envelope time constant, s (outside 1/16000..1000: construction value)"},
    {1340, "agc2 attack", param_table_detail::C::TimeConstantRange,
     "gain control stage 2: attack time constant, s (outside 1/16000..1000: construction value)"},
    {1341, "agc2 release", param_table_detail::C::TimeConstantRange,
     "gain control stage 2: release time constant, s (outside 1/16000..1000: construction value)"},
    {1342, "agc2 hold on", param_table_detail::C::Switch, "gain control stage 2: hold switch"},
    {1343, "agc2 hold", param_table_detail::C::TimeConstantRange,
     "gain control stage 2: hold time constant, s (outside 1/16000..1000: construction value)"},
    {1344, "agc2 hold ratio", param_table_detail::C::LevelRange,
     "gain control stage 2: hold ratio, linear (outside 0.001..1000: construction value)"},
    {1345, "agc look-ahead on", param_table_detail::C::Switch, "gain control look-ahead switch"},
    {1346, "agc look-ahead", param_table_detail::C::Float,
     "gain control look-ahead length in seconds (capped at 19200 internal-rate samples)"},

#undef TESSARO_SIDE_ROWS
#undef TESSARO_BAND_ROWS
};
// clang-format on

inline constexpr int kParamTableSize = static_cast<int>(sizeof(kParamTable) / sizeof(kParamTable[0]));

// The row of an index, or null when the engine does not read it.
constexpr const ParamEntry* findParam(int index) noexcept {
    for (const ParamEntry& e : kParamTable)
        if (e.index == index) return &e;
    return nullptr;
}

}  // namespace tessaro
