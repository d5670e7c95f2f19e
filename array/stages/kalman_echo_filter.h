// KalmanEchoFilter: one reference channel's echo path, as a frequency-domain
// adaptive filter of N taps in overlap-save form (2N-point transforms, N + 1
// bins), adapted by a per-bin Kalman gain.
//
// The state is the weight spectrum W and its per-bin covariance P. Each
// block predicts P with the process noise Psi (the smoothed power of the
// filter's own updates), forms the gain K = Pp / (3 Pp Aeff + Phi) from the
// effective reference power Aeff (at least a tenth of the stronger
// neighbour's and of the mean over the bins, so that weak bins of a tonal
// reference take no large steps) and the observation noise Phi, caps |K| at
// 2 / |Aeff|, and applies the gradient-constrained update K E conj(X~) (the
// constraint keeps W an N-tap filter, so overlap-save stays a linear
// convolution). This is the overlap-save frequency-domain Kalman filter of
// stereo echo cancellation.
//
// Life cycle (engine/stage_spec.h): prepare allocates (lock time); reset and
// the rest are real-time safe.
#pragma once

#include <complex>
#include <span>
#include <vector>

#include "array/algorithms/real_fft.h"
#include "array/stages/spectrum_smoother.h"
#include "engine/stage_spec.h"

namespace tessaro {

class KalmanEchoFilter {
public:
    using Complex = std::complex<float>;

    KalmanEchoFilter();

    // Sizes every buffer for the block length N = spec.blockLength, W = 0,
    // P = (1, 0), and prepares the transform of the update's gradient
    // constraint. N must be positive and even.
    void prepare(const StageSpec& spec);
    // W = 0, P = (1, 0), the process noise and the work buffers cleared.
    void reset() noexcept;

    void setProcessSmoothing(float lambda) noexcept { processNoise_.setSmoothing(lambda); }

    // This channel's share of the overlap-save echo spectrum: Y[k] += X[k]
    // W[k] over the N + 1 bins. The canceller sums both channels' shares and
    // takes one inverse transform of the sum (the last N samples of
    // IFFT2N(Y) are the echo estimate), which the linearity of the transform
    // makes equal to one inverse per channel up to float rounding.
    void addEchoSpectrum(const Complex* X, Complex* Y) const noexcept;

    // One Kalman step with the channel's effective power, its decorrelated
    // conjugate reference, the error spectrum E and the observation noise.
    void update(const Complex* effectivePower, const Complex* decorrelatedReference, const Complex* E,
                const float* observationNoise) noexcept;

    int blockLength() const noexcept { return blockLength_; }
    std::span<const Complex> weights() const noexcept { return weights_; }
    std::span<const Complex> covariance() const noexcept { return covariance_; }
    std::span<const Complex> gain() const noexcept { return gain_; }
    // Psi: the smoothed power of the constrained updates G.
    std::span<const float> updatePower() const noexcept { return {processNoise_.power(), weights_.size()}; }
    // Mean over the bins of |P[k]|^2.
    float meanSquaredCovariance() const noexcept;
    // Mean of |P[k]|^2 weighted by weight[k] (one per bin, not negative):
    // how far the filter is from a settled model of the bins the weight
    // stresses. With weights that sum to zero (or a length that does not
    // match) it is the plain mean.
    float weightedSquaredCovariance(std::span<const float> weight) const noexcept;

    // Whether W, P and Psi are all finite.
    bool finite() const noexcept;

private:
    int blockLength_ = 0;
    RealFft fft_;  // 2N points
    std::vector<Complex> predicted_;
    std::vector<Complex> gain_;
    std::vector<Complex> update_;
    std::vector<float> updateTime_;
    std::vector<float> gainLimit_;
    std::vector<float> powerMagnitude_;  // |Aeff| per bin, work buffer of update
    std::vector<Complex> weights_;
    std::vector<Complex> covariance_;
    SpectrumSmoother processNoise_;
};

static_assert(PreparedStage<KalmanEchoFilter>);

}  // namespace tessaro
