#include "array/stages/kalman_echo_filter.h"

#include <algorithm>
#include <cmath>

#include "array/stages/finite_values.h"
#include "platform/realtime.h"

namespace tessaro {

namespace {
// Weight of the effective power in the gain's denominator (3 instead of the
// plain Kalman gain's 1: a smaller, steadier step).
constexpr float kPowerWeight = 3.0f;
// |K|^2 is capped at kGainLimit / |Aeff|^2, i.e. |K| <= 2 / |Aeff|.
constexpr float kGainLimit = 4.0f;
constexpr float kPowerFloor = 1e-10f;
// Share of the stronger neighbour's power below which a bin's own power does
// not normalise its gain (-10 dB).
constexpr float kNeighbourShare = 0.1f;
// Share of the mean power over all bins below which a bin's own power does
// not normalise its gain (-10 dB).
constexpr float kMeanShare = 0.1f;
const std::complex<float> kZero(0.0f, 0.0f);
const std::complex<float> kOne(1.0f, 0.0f);

// p / d as p conj(d) / |d|^2 in double precision, where neither the square
// nor the product can overflow: the same quotient as the float complex
// division to float rounding, without its library call (a tenth of the
// update's time). A d of zero or beyond the range takes that division and
// its infinities, which the gain limit then caps.
std::complex<float> gainOf(std::complex<float> p, std::complex<float> d) noexcept {
    const double dr = d.real(), di = d.imag();
    const double denominator = dr * dr + di * di;
    if (!(denominator > 0.0) || !std::isfinite(denominator)) return p / d;
    const double pr = p.real(), pi = p.imag();
    return {static_cast<float>((pr * dr + pi * di) / denominator), static_cast<float>((pi * dr - pr * di) / denominator)};
}
}  // namespace

KalmanEchoFilter::KalmanEchoFilter() = default;

void KalmanEchoFilter::prepare(const StageSpec& spec) {
    blockLength_ = std::max(2, spec.blockLength);
    const std::size_t N = static_cast<std::size_t>(blockLength_);
    predicted_.assign(N + 1, kZero);
    gain_.assign(N + 1, kZero);
    update_.assign(N + 1, kZero);
    updateTime_.assign(2 * N, 0.0f);
    gainLimit_.assign(N + 1, 0.0f);
    powerMagnitude_.assign(N + 1, 0.0f);
    weights_.assign(N + 1, kZero);
    covariance_.assign(N + 1, kOne);
    processNoise_.setLength(blockLength_ + 1);
    fft_.setLength(2 * blockLength_);
}

TESSARO_REALTIME void KalmanEchoFilter::reset() noexcept {
    std::fill(predicted_.begin(), predicted_.end(), kZero);
    std::fill(gain_.begin(), gain_.end(), kZero);
    std::fill(update_.begin(), update_.end(), kZero);
    std::fill(updateTime_.begin(), updateTime_.end(), 0.0f);
    std::fill(gainLimit_.begin(), gainLimit_.end(), 0.0f);
    std::fill(weights_.begin(), weights_.end(), kZero);
    std::fill(covariance_.begin(), covariance_.end(), kOne);
    processNoise_.clear();
}

TESSARO_REALTIME void KalmanEchoFilter::addEchoSpectrum(const Complex* X, Complex* Y) const noexcept {
    const std::size_t N = static_cast<std::size_t>(blockLength_);
    for (std::size_t k = 0; k <= N; ++k) Y[k] += X[k] * weights_[k];
}

TESSARO_REALTIME void KalmanEchoFilter::update(const Complex* effectivePower, const Complex* decorrelatedReference,
                                                 const Complex* E, const float* observationNoise) noexcept {
    const std::size_t N = static_cast<std::size_t>(blockLength_);
    const float* psi = processNoise_.power();
    // |Aeff| enters four times per bin (the mean, both neighbours, the bin
    // itself): taken once per bin, it costs a quarter of the magnitudes.
    // Aeff = S (1 - a^2 c conj(c)) is real but for the rounding of the
    // product, and in many bins exactly real (no coherence, a silent
    // channel), where |x + 0i| is |x|; elsewhere the magnitude is the square
    // root of the squared parts in double precision (where they cannot
    // overflow), which agrees with hypotf to float rounding at a fraction of
    // its cost.
    float* const magnitude = powerMagnitude_.data();
    double powerSum = 0.0;
    for (std::size_t k = 0; k <= N; ++k) {
        const double re = effectivePower[k].real(), im = effectivePower[k].imag();
        magnitude[k] = im == 0.0 ? static_cast<float>(std::fabs(re)) : static_cast<float>(std::sqrt(re * re + im * im));
        powerSum += static_cast<double>(magnitude[k]);
    }
    const float meanFloor = kMeanShare * static_cast<float>(powerSum / static_cast<double>(N + 1));
    for (std::size_t k = 0; k <= N; ++k) {
        predicted_[k] = covariance_[k] + psi[k];
        // The gain normalises with the bin's power, but at least with a share
        // of its neighbours' power and of the mean power over the bins: the
        // error spectrum of the zero-padded block and the gradient constraint
        // smear a strong bin over the others, and a weak bin must not turn
        // that into a large update (which the constraint carries back into
        // the strong bin). The neighbours cover the main lobe of a tone; the
        // mean covers the bins further away, which between the tones of loud
        // music lie 30 to 40 dB below them and, once the observation noise
        // has decayed to its floor, took full steps that grew without bound
        // (regularisation with a share of the mean power, as in normalised
        // frequency-domain LMS).
        const float neighbours = std::max(magnitude[k > 0 ? k - 1 : k], magnitude[k < N ? k + 1 : k]);
        const float floorPower = std::max({kNeighbourShare * neighbours, meanFloor, kPowerFloor});
        const Complex Aeff = magnitude[k] >= floorPower ? effectivePower[k] : Complex(floorPower, 0.0f);
        Complex K = gainOf(predicted_[k], kPowerWeight * predicted_[k] * Aeff + observationNoise[k]);
        gainLimit_[k] = kGainLimit / std::norm(Aeff);
        if (std::norm(K) >= gainLimit_[k]) K = Complex(std::sqrt(gainLimit_[k]), 0.0f);
        gain_[k] = K;
        update_[k] = K * E[k] * decorrelatedReference[k];
    }
    // Gradient constraint: only the first N taps of the update survive.
    fft_.inverse(update_.data(), updateTime_.data());
    std::fill(updateTime_.begin() + static_cast<std::ptrdiff_t>(N), updateTime_.end(), 0.0f);
    fft_.forward(updateTime_.data(), update_.data());
    for (std::size_t k = 0; k <= N; ++k) {
        weights_[k] += update_[k];
        covariance_[k] = (kOne - gain_[k] * effectivePower[k]) * predicted_[k];
    }
    processNoise_.smoothPower(update_.data());
}

TESSARO_REALTIME float KalmanEchoFilter::meanSquaredCovariance() const noexcept {
    double sum = 0.0;
    for (const Complex& p : covariance_) sum += static_cast<double>(std::norm(p));
    return covariance_.empty() ? 0.0f : static_cast<float>(sum / static_cast<double>(covariance_.size()));
}

TESSARO_REALTIME float KalmanEchoFilter::weightedSquaredCovariance(std::span<const float> weight) const noexcept {
    if (weight.size() != covariance_.size()) return meanSquaredCovariance();
    double total = 0.0, sum = 0.0;
    for (std::size_t k = 0; k < covariance_.size(); ++k) {
        const double w = weight[k];
        total += w;
        sum += w * static_cast<double>(std::norm(covariance_[k]));
    }
    return total > 0.0 ? static_cast<float>(sum / total) : meanSquaredCovariance();
}

TESSARO_REALTIME bool KalmanEchoFilter::finite() const noexcept {
    return allFinite(weights_) && allFinite(covariance_) && allFinite(updatePower());
}

}  // namespace tessaro
