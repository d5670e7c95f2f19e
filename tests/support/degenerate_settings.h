// Settings no chain can run, and when such a setting may silence the array
// chain, for the tests that drive the engine with them in-process and through
// the built DLL: every ParamSet entry at one degenerate value (NaN, +Inf,
// -Inf, 1e30, -100, 1.0, the smallest subnormal), alone or with the chains'
// switches on, and seeded random bit patterns.
//
// Silence is output more than 200 dB below the input in energy: zeros, and
// the 1e-10 gains that an unusable level used to become. Values inside their
// ranges may legitimately take the signal far down (a suppression floor of
// 0, gain control targets of -60 dB); a setting whose in-range values allow
// more than 100 dB of attenuation (computed here from the documented
// ranges) is therefore not checked for sound. Out-of-range values never
// count: they fall back to defaults that keep the signal.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/param_set.h"

namespace tessaro::test {

// Output below the input by more than this (-200 dB in energy) is silence.
inline constexpr double kSilenceRatio = 1e-20;
// Settings allowed more attenuation than this (-100 dB) are not checked.
inline constexpr double kCheckedAttenuation = 1e-5;

struct Setting {
    std::string name;
    std::vector<float> P;
};

inline std::vector<float> filledSetting(float value) { return std::vector<float>(kParamSetSize, value); }

inline std::vector<float> randomSetting(std::mt19937& rng) {
    std::vector<float> P(kParamSetSize);
    for (float& v : P) {
        const std::uint32_t bits = static_cast<std::uint32_t>(rng());
        std::memcpy(&v, &bits, sizeof v);
    }
    return P;
}

// Every switch that enables the chains and their stages at 1.0 (the
// reference monitor and the filter load test keep their values: they take
// the place of echo cancellation rather than add to it).
inline void switchChainsOn(std::vector<float>& P) {
    for (int i : {param::kEngineMaster, param::kKeepArrayOn, param::kNoiseSuppression, param::kEchoCancellation,
                  param::kBeamforming, param::kAutomaticGainControl, 1333, 1336, 1342, 1345, param::kEqualizerMaster})
        P[static_cast<std::size_t>(i)] = 1.0f;
    for (int k = 0; k < 10; ++k) {
        P[static_cast<std::size_t>(param::kLeftBandFirst + param::kBandStride * k)] = 1.0f;
        P[static_cast<std::size_t>(param::kRightBandFirst + param::kBandStride * k)] = 1.0f;
    }
}

// Each degenerate value in every entry, then the same with the chains'
// switches on.
inline std::vector<Setting> degenerateSettings() {
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e30f, -100.0f, 1.0f,
                            std::numeric_limits<float>::denorm_min()};
    const char* names[] = {"NaN", "+Inf", "-Inf", "1e30", "-100", "1.0", "subnormal"};
    std::vector<Setting> s;
    for (int i = 0; i < 7; ++i) {
        s.push_back({std::string("all ") + names[i], filledSetting(values[i])});
        std::vector<float> on = filledSetting(values[i]);
        switchChainsOn(on);
        s.push_back({std::string("all ") + names[i] + ", chains switched on", on});
    }
    return s;
}

// The smallest overall gain that the in-range values of P allow the array
// chain: pre- and post-gain, the suppression floors of the stages that run
// (a stored floor is clamped into 0..1, a non-finite one keeps the stage's
// default) and, with the gain control on, each stage's smaller of its target
// and its aim R * 2/pi (a level outside 0.001..1000 takes the default).
inline double allowedAttenuation(const std::vector<float>& P, bool speech) {
    auto floorOf = [&](int i, float fallback) {
        const float v = P[static_cast<std::size_t>(i)];
        return std::isfinite(v) ? std::clamp(static_cast<double>(v), 0.0, 1.0) : fallback;
    };
    auto levelOf = [&](int i, double fallback) {
        const float v = P[static_cast<std::size_t>(i)];
        return v >= 0.001f && v <= 1000.0f ? static_cast<double>(v) : fallback;
    };
    auto gainOf = [&](int i) {
        const float v = P[static_cast<std::size_t>(i)];
        return v >= 0.1f && v <= 10.0f ? static_cast<double>(v) : 1.0;
    };
    auto on = [&](int i) { return P[static_cast<std::size_t>(i)] == 1.0f; };
    double a = gainOf(param::kPreGain) * gainOf(param::kPostGain);
    if (speech || on(param::kNoiseSuppression)) a *= std::min(floorOf(1290, 0.3162f), floorOf(1293, 0.3162f));
    const bool cancelling = (speech || on(param::kEchoCancellation)) && !on(param::kReferenceMonitor) &&
                            !on(param::kFilterLoadTest);
    if (cancelling) a *= floorOf(1312, 0.0316f);
    if (on(param::kAutomaticGainControl)) {
        a *= std::min(levelOf(1328, 31.622776), 0.6366197 * levelOf(1329, 0.15848932));
        if (on(1336)) a *= std::min(levelOf(1337, 1.0), 0.6366197 * levelOf(1338, 0.50118721));
    }
    return a;
}

// True when the in-range values of P may legitimately silence the array
// chain, so that silence proves no fault.
inline bool maySilenceTheChain(const std::vector<float>& P, bool speech) {
    return allowedAttenuation(P, speech) < kCheckedAttenuation;
}

}  // namespace tessaro::test
