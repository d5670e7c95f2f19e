#include "array/algorithms/noise_suppressor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/param_set.h"
#include "platform/realtime_section.h"

namespace tessaro {

namespace {

bool validHalfSize(int n) noexcept {
    return n >= NoiseSuppressor::kMinHalfSize && n <= NoiseSuppressor::kMaxHalfSize && (n & (n - 1)) == 0;
}

// The range of each float entry: weights of recursive averages and gain
// floors 0 .. 1, offsets and exponents at least 0, thresholds any finite
// value. gamma1 has its own rule (its bias factor must exist).
struct FloatRange {
    float NoiseSuppressionTuning::*field;
    float lower;
    float upper;
};

constexpr float kHuge = std::numeric_limits<float>::max();

constexpr FloatRange kFloatRanges[] = {
    {&NoiseSuppressionTuning::gainDecisionWeight, 0.0f, 1.0f},
    {&NoiseSuppressionTuning::gain1SnrOffset, 0.0f, kHuge},
    {&NoiseSuppressionTuning::gain1Exponent, 0.0f, kHuge},
    {&NoiseSuppressionTuning::gain1Floor, 0.0f, 1.0f},
    {&NoiseSuppressionTuning::gain2SnrOffset, 0.0f, kHuge},
    {&NoiseSuppressionTuning::gain2Exponent, 0.0f, kHuge},
    {&NoiseSuppressionTuning::gain2Floor, 0.0f, 1.0f},
    {&NoiseSuppressionTuning::firstTimeSmoothing, 0.0f, 1.0f},
    {&NoiseSuppressionTuning::minimumBias, -kHuge, kHuge},
    {&NoiseSuppressionTuning::zeta0, -kHuge, kHuge},
    {&NoiseSuppressionTuning::gamma0, -kHuge, kHuge},
    {&NoiseSuppressionTuning::noiseSmoothing, 0.0f, 1.0f},
    {&NoiseSuppressionTuning::estimatorDecisionWeight, 0.0f, 1.0f},
    {&NoiseSuppressionTuning::presenceSnrFloor, 0.0f, kHuge},
};

}  // namespace

NoiseSuppressionTuning NoiseSuppressionTuning::fromParameters(const float* P) noexcept {
    const float* p = P + param::kNoiseTuningFirst;
    NoiseSuppressionTuning t;
    t.gainDecisionWeight = p[0];
    t.gain1SnrOffset = p[1];
    t.gain1Exponent = p[2];
    t.gain1Floor = p[3];
    t.gain2SnrOffset = p[4];
    t.gain2Exponent = p[5];
    t.gain2Floor = p[6];
    t.smoothingHalfWidth = truncateToInt(p[7]);
    t.firstTimeSmoothing = p[8];
    t.minimumBias = p[9];
    t.zeta0 = p[10];
    t.gamma0 = p[11];
    t.gamma1 = p[12];
    t.noiseSmoothing = p[13];
    t.estimatorDecisionWeight = p[14];
    t.presenceSnrFloor = p[15];
    t.minimumWindow = truncateToInt(p[16]);
    return t;
}

NoiseSuppressor::NoiseSuppressor(int halfSize)
    : halfSize_(validHalfSize(halfSize) ? halfSize : 256), estimator_(halfSize_ + 1), gain_(halfSize_ + 1) {
    sizeArrays();
    applyTuning(tuning_);
}

void NoiseSuppressor::sizeArrays() {
    const Eigen::Index K = halfSize_ + 1;
    estimator_.size(static_cast<int>(K));
    gain_.size(static_cast<int>(K));
    power_.setZero(K);
    gainValues_.setZero(K);
    enhancedPower_.setZero(K);
}

bool NoiseSuppressor::setHalfSize(int n) {
    if (n == halfSize_) return true;
    const bool valid = validHalfSize(n);
    if (valid) halfSize_ = n;
    sizeArrays();
    // The half-width limit depends on the size.
    applyTuning(tuning_);
    return valid;
}

TESSARO_RT_SECTION void NoiseSuppressor::applyTuning(const NoiseSuppressionTuning& requested) noexcept {
    NoiseSuppressionTuning t = tuning_;
    for (const FloatRange& r : kFloatRanges) {
        const float v = requested.*r.field;
        if (std::isfinite(v)) t.*r.field = std::clamp(v, r.lower, r.upper);
    }
    const float beta = NoiseEstimator::bias(requested.gamma1);
    if (std::isfinite(requested.gamma1) && std::isfinite(beta) && beta > 0.0f) t.gamma1 = requested.gamma1;
    t.smoothingHalfWidth = std::clamp(requested.smoothingHalfWidth, 0, halfSize_);
    t.minimumWindow = std::clamp(requested.minimumWindow, 1, NoiseEstimator::kMaxWindowLength);
    tuning_ = t;

    SuppressionGain::Settings g;
    g.decisionWeight = t.gainDecisionWeight;
    g.snrOffset1 = t.gain1SnrOffset;
    g.exponent1 = t.gain1Exponent;
    g.floor1 = t.gain1Floor;
    g.snrOffset2 = t.gain2SnrOffset;
    g.exponent2 = t.gain2Exponent;
    g.floor2 = t.gain2Floor;
    gain_.setSettings(g);

    NoiseEstimator::Settings e;
    e.alphaS = t.firstTimeSmoothing;
    e.minimumBias = t.minimumBias;
    e.zeta0 = t.zeta0;
    e.gamma0 = t.gamma0;
    e.gamma1 = t.gamma1;
    e.alphaD = t.noiseSmoothing;
    e.decisionWeight = t.estimatorDecisionWeight;
    e.presenceSnrFloor = t.presenceSnrFloor;
    estimator_.setSettings(e);
    estimator_.setSmoothingHalfWidth(t.smoothingHalfWidth);
    estimator_.setWindowLength(t.minimumWindow);
}

TESSARO_RT_SECTION void NoiseSuppressor::reset() noexcept {
    estimator_.reset();
    gain_.reset();
}

TESSARO_RT_SECTION void NoiseSuppressor::process(const Eigen::ArrayXcf& X, Eigen::ArrayXcf& Y) noexcept {
    power_ = X.abs2();
    estimator_.process(power_, enhancedPower_);
    gain_.process(power_, estimator_.noise(), gainValues_);
    if (!power_.allFinite() || !estimator_.noise().allFinite() || !gainValues_.allFinite()) {
        ++recoveries_;
        estimator_.restart();
        gain_.restart();
        gainValues_.setOnes();
        enhancedPower_.setZero();
        for (Eigen::Index k = 0; k < X.size(); ++k) {
            const bool finite = std::isfinite(X(k).real()) && std::isfinite(X(k).imag());
            Y(k) = finite ? X(k) : std::complex<float>(0.0f, 0.0f);
        }
        return;
    }
    enhancedPower_ = power_ * gainValues_.square();
    Y = X * gainValues_.cast<std::complex<float>>();
}

}  // namespace tessaro
