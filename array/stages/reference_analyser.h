// ReferenceAnalyser: the frequency-domain view of one loopback reference
// channel for the overlap-save echo canceller.
//
// Each block it keeps the previous and the current reference block, takes
// the 2N-point spectrum X of the two together, and smooths the reference
// power spectrum S. Given the other channel's statistics it then forms the
// two quantities the Kalman filter of its channel adapts with: the effective
// power (S reduced by the inter-channel coherence) and the decorrelated
// conjugate reference (conj(X) with part of the other channel's projection
// removed), the usual remedy for the non-uniqueness of stereo echo
// cancellation.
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

class ReferenceAnalyser {
public:
    using Complex = std::complex<float>;

    ReferenceAnalyser();

    // Sizes every buffer for the block length N = spec.blockLength (2N-point
    // transform, N + 1 bins), clears them and prepares the transform. N must
    // be positive and even.
    void prepare(const StageSpec& spec);
    // Clears the blocks, the spectrum and the statistics; sizes stay.
    void reset() noexcept;
    // Clears the statistics (S, effective power, decorrelated reference)
    // only; the blocks and the spectrum stay.
    void clearStatistics() noexcept;

    void setSmoothing(float lambda) noexcept { power_.setSmoothing(lambda); }

    // previous block <- current block, current block <- block (a non-finite
    // sample enters as 0), X = FFT2N([previous, current]).
    void analyse(const float* block) noexcept;
    // analyse with the block of `shared` (an analyser of the same length that
    // has just analysed this block for every canceller of the reference):
    // when this analyser's previous block is bit for bit the one `shared`
    // transformed, its spectrum is taken instead of transformed again, since
    // the same transform of the same samples gives the same bins. Returns
    // whether it was (a history this analyser has cleared since, or another
    // length, transforms its own).
    bool analyseShared(const ReferenceAnalyser& shared) noexcept;
    // S[k] <- lambda S[k] + (1 - lambda) |X[k]|^2.
    void smoothPower() noexcept { power_.smoothPower(spectrum_.data()); }
    // effective power[k] = S[k] factor[k] (factor: 1 - a^2 |coherence|^2).
    void setEffectivePower(const Complex* factor) noexcept;
    // Removes `strength` of the other channel's projection from conj(X):
    // decorrelated[k] = conj(X[k]) - strength c[k] / (S_other[k] + 1e-10) conj(X_other[k]),
    // where `cross` is the smoothed X0 conj(X1) of the pair and c[k] is the
    // projection coefficient of this channel's conjugate reference onto the
    // other's: conj(cross[k]) for channel 0, cross[k] for channel 1.
    void decorrelate(const Complex* cross, const ReferenceAnalyser& other, float strength, bool firstChannel) noexcept;

    int blockLength() const noexcept { return blockLength_; }
    int bins() const noexcept { return blockLength_ + 1; }
    std::span<const Complex> spectrum() const noexcept { return spectrum_; }
    std::span<const float> power() const noexcept { return {power_.power(), spectrum_.size()}; }
    std::span<const Complex> effectivePower() const noexcept { return effectivePower_; }
    std::span<const Complex> decorrelatedReference() const noexcept { return decorrelated_; }
    std::span<const float> previousBlock() const noexcept { return previous_; }
    std::span<const float> currentBlock() const noexcept { return current_; }

    // Whether the statistics and the adaptation quantities are all finite.
    bool finite() const noexcept;

private:
    int blockLength_ = 0;
    RealFft fft_;  // 2N points
    std::vector<float> time_;
    std::vector<Complex> spectrum_;
    std::vector<float> previous_;
    std::vector<float> current_;
    SpectrumSmoother power_;
    std::vector<Complex> effectivePower_;
    std::vector<Complex> decorrelated_;
};

static_assert(PreparedStage<ReferenceAnalyser>);

}  // namespace tessaro
