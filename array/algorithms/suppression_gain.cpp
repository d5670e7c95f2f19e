#include "array/algorithms/suppression_gain.h"

#include <algorithm>
#include <cmath>

#include "platform/realtime_section.h"

namespace tessaro {

namespace {

// Mean power of a half spectrum of K values over the full symmetric
// spectrum of N = 2K - 2 points.
template <typename Array>
float meanPower(const Array& x, int length) noexcept {
    const Eigen::Index K = x.size();
    return (x.square().sum() + x.segment(1, K - 2).square().sum()) / static_cast<float>(length);
}

}  // namespace

SuppressionGain::SuppressionGain(int bins) { size(bins); }

void SuppressionGain::size(int bins) {
    int n = 4;
    while (n < 2 * bins - 2 && n < (1 << 28)) n *= 2;
    length_ = n;
    bins_ = n / 2 + 1;
    fft_.setLength(length_);
    lagWindow_.resize(length_);
    const float step = 6.2831855f * (1.0f / static_cast<float>(length_ - 1));
    for (int i = 0; i < length_; ++i) lagWindow_(i) = 0.54f - 0.46f * std::cos(static_cast<float>(i) * step);
    previousEnhancedPower_.setZero(bins_);
    secondGain_.setZero(bins_);
    impulseResponse_.setZero(length_);
    spectrum_.setZero(bins_);
    firstFrame_ = true;
}

TESSARO_RT_SECTION void SuppressionGain::restart() noexcept {
    previousEnhancedPower_.setZero();
    firstFrame_ = true;
}

TESSARO_RT_SECTION void SuppressionGain::process(const Eigen::ArrayXf& P, const Eigen::ArrayXf& noise,
                                                 Eigen::ArrayXf& G) noexcept {
    const Settings& s = settings_;
    const Eigen::Index K = bins_;
    const float eps = kEpsilon;

    for (Eigen::Index k = 0; k < K; ++k) {
        const float lambda = std::max(eps, noise(k));
        const float xiML = std::max(kMaximumLikelihoodFloor, P(k) / lambda - 1.0f);
        // In the first frame the previous enhanced power counts as equal to the noise.
        const float r = firstFrame_ ? 1.0f : previousEnhancedPower_(k) / lambda;
        const float xiDD = s.decisionWeight * r + (1.0f - s.decisionWeight) * xiML;
        const float g1 = std::max(s.floor1, std::pow(xiDD / std::max(xiDD + s.snrOffset1, eps), s.exponent1));
        const float x = P(k) * g1 * g1 / lambda;
        secondGain_(k) = std::max(s.floor2, std::pow(x / std::max(x + s.snrOffset2, eps), s.exponent2));
    }
    firstFrame_ = false;

    // Lag windowing: the window's centre on lag 0, its ends on lags +-N/2.
    const float e1 = meanPower(secondGain_, length_);
    spectrum_.real() = secondGain_;
    spectrum_.imag().setZero();
    fft_.inverse(spectrum_.data(), impulseResponse_.data());
    const Eigen::Index half = length_ / 2;
    impulseResponse_.head(half) *= lagWindow_.tail(half);
    impulseResponse_.tail(half) *= lagWindow_.head(half);
    fft_.forward(impulseResponse_.data(), spectrum_.data());
    G = spectrum_.abs();
    const float e2 = meanPower(G, length_);
    G *= std::sqrt(std::max(e1 / std::max(e2, eps), 0.0f));

    previousEnhancedPower_ = P * G.square();
}

}  // namespace tessaro
