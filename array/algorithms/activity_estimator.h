// ActivityEstimator: speech presence probability and noise power tracking for
// one microphone channel, bin by bin, after Gerkmann and Hendriks ("Unbiased
// MMSE-based noise power estimation with low complexity and low tracking
// delay"): the a posteriori presence from a fixed a priori SNR of 15 dB and
// equal priors, a slowly smoothed presence that keeps the noise estimate
// from stagnating, and a recursive noise update weighted by the absence
// probability.
//
// The input is the channel's power spectrum (K rows, first column used); the
// output receives the presence probability of every bin. The adaptive
// beamformer owns one estimator per microphone and reads noiseFloor() right
// after each process call.
//
// The noise floor is held at or above kNoiseFloorMinimum, so long digital
// silence (a muted microphone) never drives it to zero or into subnormal
// numbers, where P / N would become 0 / 0. A bin whose power is not a finite,
// non-negative number carries no observation: its state stays and its
// presence output is 0.
#pragma once

#include <Eigen/Core>

#include "array/algorithms/algorithm_base.h"
#include "array/algorithms/bounded_parameter.h"

namespace tessaro {

class ActivityEstimator : public AlgorithmBase<Eigen::ArrayXXf, Eigen::ArrayXf> {
public:
    // Lowest noise power the estimator holds: far above the smallest normal
    // float (1.2e-38) and below any power a 24-bit quantised signal produces
    // (about 1e-13 per bin for a 512-point transform).
    static constexpr float kNoiseFloorMinimum = 1e-30f;
    // Noise floor and smoothed presence after reset.
    static constexpr float kInitialNoiseFloor = 1e-5f;
    static constexpr float kInitialPresence = 0.5f;

    explicit ActivityEstimator(int bins = 257, float frameRate = 125.0f);

    // Sizes N and the smoothed presence to K and fills them with their
    // initial values. There is nothing owned, so full makes no difference.
    bool reset(bool full) override;

    // One frame: bins 0 .. min(K, input rows, output size) - 1 are processed.
    void process(const InputView& input, OutputView& output) noexcept override;

    // Noise power estimate per bin, as updated by the last process call.
    const Eigen::ArrayXf& noiseFloor() const noexcept { return noise_; }
    // Smoothed presence probability per bin.
    const Eigen::ArrayXf& smoothedPresence() const noexcept { return smoothedPresence_; }

    // Tuning records, written while the object is built.
    BoundedParameter<float> presenceTimeConstant;  // tau1, seconds
    BoundedParameter<float> noiseTimeConstant;     // tau2, seconds
    BoundedParameter<int> bins;                    // K
    BoundedParameter<float> frameRate;             // frames per second
    BoundedParameter<float> presenceSmoothing;     // beta1, derived from tau1
    BoundedParameter<float> noiseSmoothing;        // beta2, derived from tau2
    BoundedParameter<float> priorRatio;            // presence prior / absence prior
    BoundedParameter<float> offset;                // -ln(1 + xi), xi = 15 dB
    BoundedParameter<float> slope;                 // xi / (1 + xi)

private:
    void updatePresenceSmoothing();
    void updateNoiseSmoothing();

    Eigen::ArrayXf noise_;
    Eigen::ArrayXf smoothedPresence_;
};

}  // namespace tessaro
