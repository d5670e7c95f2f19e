// ResidualEchoSuppressor: the last step of the echo canceller, a spectral
// gain against the echo the linear filters leave (loudspeaker non-linearity,
// model error, the tail beyond the filter length).
//
// It runs on its own short-time grid: frames of N samples at a hop of N/2, a
// symmetric Hann analysis window, N/2 + 1 bins, overlap-add without a
// synthesis window; its output is N/2 samples later than its input. Per bin
// it tracks the smoothed reference magnitude A and learns an echo coupling C
// from the error magnitude, takes R = A C as the residual echo magnitude and
// applies g = 1 - beta R^2 / |E'|^2, held within [gain floor, 1], where beta
// grows with the smoothed microphone power.
//
// Life cycle (engine/stage_spec.h): prepare allocates (lock time); reset and
// the rest are real-time safe.
#pragma once

#include <complex>
#include <span>
#include <vector>

#include "array/algorithms/real_fft.h"
#include "engine/stage_spec.h"

namespace tessaro {

struct ResidualEchoSuppressorSettings {
    float referenceSmoothing = 0.7f;
    float gainFloor = 0.0316f;
    float overSubtraction = 30.0f;
    float couplingStep = 0.01f;
    float microphoneSmoothing = 0.999f;
};

// One block of the echo canceller as the suppressor reads it: the previous
// and the current error block, the previous and the current block of both
// references (N samples each), the microphone block energy and the mean of
// the canceller's observation-noise spectrum. referenceMagnitude may hold
// the magnitude spectra of both reference frames of this block (frame 0,
// frame 1; N/2 + 1 bins each) as referenceMagnitudes computes them, when
// another suppressor of the same length has already taken them from the
// same reference blocks; null entries make the suppressor take its own.
struct ResidualEchoInput {
    const float* previousError;
    const float* error;
    const float* previousReference[2];
    const float* reference[2];
    float microphoneEnergy;
    float meanObservationNoise;
    const float* referenceMagnitude[2] = {nullptr, nullptr};
};

class ResidualEchoSuppressor {
public:
    using Complex = std::complex<float>;

    static constexpr float kInitialCoupling = 0.001f;

    ResidualEchoSuppressor();

    // Frame length N = spec.blockLength (hop N/2), buffers sized and
    // cleared, the Hann window built, the transform prepared. N must be
    // positive and even. The smoothed microphone power is kept.
    void prepare(const StageSpec& spec);
    // A = 0, C = 0.001, the overlap tail and the frame buffers cleared; the
    // smoothed microphone power is kept.
    void reset() noexcept;

    void setSettings(const ResidualEchoSuppressorSettings& settings) noexcept { settings_ = settings; }
    const ResidualEchoSuppressorSettings& settings() const noexcept { return settings_; }

    // Two frames at half overlap: [last half of the previous block, first
    // half of the current one], then the current block. output (N samples)
    // holds the error delayed by N/2.
    void suppressBlock(const ResidualEchoInput& input, float* output) noexcept;

    // One frame of N samples (error and reference frame) to frameOutput (N
    // samples, before overlap-add).
    void suppressFrame(const float* errorFrame, const float* referenceFrame, float microphoneEnergy,
                       float meanObservationNoise, float* frameOutput) noexcept;

    // The magnitude spectra |FFT(window (r0 + r1))| of the block's two
    // reference frames (the reference parts of input) into frame0 and frame1
    // (N/2 + 1 bins each): what suppressBlock takes of the reference, so
    // that one suppressor can take it for every canceller of the same
    // reference. Changes no state.
    void referenceMagnitudes(const ResidualEchoInput& input, float* frame0, float* frame1) noexcept;

    // Sets the smoothed microphone power to 0 (for a value that is no longer
    // finite; prepare and reset keep it).
    void clearMicrophonePower() noexcept { microphonePower_ = 0.0f; }

    int frameLength() const noexcept { return frameLength_; }
    int hop() const noexcept { return frameLength_ / 2; }
    std::span<const float> window() const noexcept { return window_; }
    std::span<const float> referenceMagnitude() const noexcept { return referenceMagnitude_; }
    std::span<const float> coupling() const noexcept { return coupling_; }
    std::span<const float> residual() const noexcept { return residual_; }
    std::span<const float> gain() const noexcept { return gain_; }
    float microphonePower() const noexcept { return microphonePower_; }

    // Whether A, C, the overlap tail and the smoothed microphone power are
    // all finite.
    bool finite() const noexcept;

private:
    // |FFT(window referenceFrame)| into magnitude.
    void referenceFrameMagnitude(const float* referenceFrame, float* magnitude) noexcept;
    // suppressFrame with the reference frame's magnitude spectrum given.
    void suppressFrameWithMagnitude(const float* errorFrame, const float* referenceMagnitude, float microphoneEnergy,
                                    float meanObservationNoise, float* frameOutput) noexcept;

    ResidualEchoSuppressorSettings settings_;
    float microphonePower_ = 0.0f;
    int frameLength_ = 0;
    std::vector<float> window_;
    std::vector<float> referenceMagnitude_;
    std::vector<float> coupling_;
    std::vector<float> overlapTail_;
    std::vector<float> errorFrame_;
    std::vector<float> referenceFrame_;
    std::vector<float> frameOutput_;
    std::vector<Complex> errorSpectrum_;
    std::vector<float> weightedError_;
    std::vector<Complex> referenceSpectrum_;
    std::vector<float> weightedReference_;
    std::vector<float> frameMagnitude_[2];  // the reference frames' |spectrum|
    std::vector<float> residual_;
    std::vector<float> gain_;
    std::vector<Complex> outputSpectrum_;
    RealFft fft_;  // N points
};

static_assert(PreparedStage<ResidualEchoSuppressor>);

}  // namespace tessaro
