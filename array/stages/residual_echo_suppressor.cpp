#include "array/stages/residual_echo_suppressor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "array/stages/finite_values.h"
#include "platform/realtime.h"

namespace tessaro {

namespace {
constexpr float kPowerFloor = 1e-10f;
const std::complex<float> kZero(0.0f, 0.0f);
}  // namespace

ResidualEchoSuppressor::ResidualEchoSuppressor() = default;

void ResidualEchoSuppressor::prepare(const StageSpec& spec) {
    frameLength_ = std::max(2, spec.blockLength);
    const std::size_t N = static_cast<std::size_t>(frameLength_);
    const std::size_t bins = N / 2 + 1;
    // Symmetric Hann window (denominator N - 1).
    window_.resize(N);
    for (std::size_t i = 0; i < N; ++i)
        window_[i] = static_cast<float>(
            0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(N - 1))));
    referenceMagnitude_.assign(bins, 0.0f);
    coupling_.assign(bins, kInitialCoupling);
    overlapTail_.assign(N, 0.0f);
    errorFrame_.assign(N, 0.0f);
    referenceFrame_.assign(N, 0.0f);
    frameOutput_.assign(N, 0.0f);
    errorSpectrum_.assign(bins, kZero);
    weightedError_.assign(N, 0.0f);
    referenceSpectrum_.assign(bins, kZero);
    weightedReference_.assign(N, 0.0f);
    for (std::vector<float>& magnitude : frameMagnitude_) magnitude.assign(bins, 0.0f);
    residual_.assign(bins, 0.0f);
    gain_.assign(bins, 0.0f);
    outputSpectrum_.assign(bins, kZero);
    fft_.setLength(frameLength_);
}

TESSARO_REALTIME void ResidualEchoSuppressor::reset() noexcept {
    std::fill(referenceMagnitude_.begin(), referenceMagnitude_.end(), 0.0f);
    std::fill(coupling_.begin(), coupling_.end(), kInitialCoupling);
    std::fill(overlapTail_.begin(), overlapTail_.end(), 0.0f);
    std::fill(errorFrame_.begin(), errorFrame_.end(), 0.0f);
    std::fill(referenceFrame_.begin(), referenceFrame_.end(), 0.0f);
    std::fill(frameOutput_.begin(), frameOutput_.end(), 0.0f);
    std::fill(errorSpectrum_.begin(), errorSpectrum_.end(), kZero);
    std::fill(weightedError_.begin(), weightedError_.end(), 0.0f);
    std::fill(referenceSpectrum_.begin(), referenceSpectrum_.end(), kZero);
    std::fill(weightedReference_.begin(), weightedReference_.end(), 0.0f);
    for (std::vector<float>& magnitude : frameMagnitude_) std::fill(magnitude.begin(), magnitude.end(), 0.0f);
    std::fill(residual_.begin(), residual_.end(), 0.0f);
    std::fill(gain_.begin(), gain_.end(), 0.0f);
    std::fill(outputSpectrum_.begin(), outputSpectrum_.end(), kZero);
}

TESSARO_REALTIME void ResidualEchoSuppressor::referenceMagnitudes(const ResidualEchoInput& in, float* frame0,
                                                                    float* frame1) noexcept {
    const std::size_t N = static_cast<std::size_t>(frameLength_);
    const std::size_t H = N / 2;
    // Frame 0 straddles the block boundary; frame 1 is the current block.
    for (std::size_t n = 0; n < H; ++n) {
        referenceFrame_[n] = in.previousReference[0][H + n] + in.previousReference[1][H + n];
        referenceFrame_[H + n] = in.reference[0][n] + in.reference[1][n];
    }
    referenceFrameMagnitude(referenceFrame_.data(), frame0);
    for (std::size_t n = 0; n < N; ++n) referenceFrame_[n] = in.reference[0][n] + in.reference[1][n];
    referenceFrameMagnitude(referenceFrame_.data(), frame1);
}

TESSARO_REALTIME void ResidualEchoSuppressor::suppressBlock(const ResidualEchoInput& in, float* output) noexcept {
    const std::size_t N = static_cast<std::size_t>(frameLength_);
    const std::size_t H = N / 2;
    const float* magnitude0 = in.referenceMagnitude[0];
    const float* magnitude1 = in.referenceMagnitude[1];
    if (magnitude0 == nullptr || magnitude1 == nullptr) {
        referenceMagnitudes(in, frameMagnitude_[0].data(), frameMagnitude_[1].data());
        magnitude0 = frameMagnitude_[0].data();
        magnitude1 = frameMagnitude_[1].data();
    }

    // Frame 0 straddles the block boundary.
    for (std::size_t n = 0; n < H; ++n) {
        errorFrame_[n] = in.previousError[H + n];
        errorFrame_[H + n] = in.error[n];
    }
    suppressFrameWithMagnitude(errorFrame_.data(), magnitude0, in.microphoneEnergy, in.meanObservationNoise,
                               frameOutput_.data());
    for (std::size_t n = 0; n < H; ++n) output[n] = frameOutput_[n] + overlapTail_[N - H + n];
    std::copy(frameOutput_.begin(), frameOutput_.end(), overlapTail_.begin());

    // Frame 1 is the current block.
    suppressFrameWithMagnitude(in.error, magnitude1, in.microphoneEnergy, in.meanObservationNoise,
                               frameOutput_.data());
    for (std::size_t n = 0; n < H; ++n) output[H + n] = frameOutput_[n] + overlapTail_[N - H + n];
    std::copy(frameOutput_.begin(), frameOutput_.end(), overlapTail_.begin());
}

TESSARO_REALTIME void ResidualEchoSuppressor::suppressFrame(const float* errorFrame, const float* referenceFrame,
                                                              float microphoneEnergy, float meanObservationNoise,
                                                              float* frameOutput) noexcept {
    referenceFrameMagnitude(referenceFrame, frameMagnitude_[0].data());
    suppressFrameWithMagnitude(errorFrame, frameMagnitude_[0].data(), microphoneEnergy, meanObservationNoise,
                               frameOutput);
}

TESSARO_REALTIME void ResidualEchoSuppressor::referenceFrameMagnitude(const float* referenceFrame,
                                                                        float* magnitude) noexcept {
    const std::size_t N = static_cast<std::size_t>(frameLength_);
    for (std::size_t n = 0; n < N; ++n) weightedReference_[n] = window_[n] * referenceFrame[n];
    fft_.forward(weightedReference_.data(), referenceSpectrum_.data());
    for (std::size_t k = 0; k < referenceSpectrum_.size(); ++k) magnitude[k] = std::abs(referenceSpectrum_[k]);
}

TESSARO_REALTIME void ResidualEchoSuppressor::suppressFrameWithMagnitude(const float* errorFrame,
                                                                           const float* referenceMagnitude,
                                                                           float microphoneEnergy,
                                                                           float meanObservationNoise,
                                                                           float* frameOutput) noexcept {
    const std::size_t N = static_cast<std::size_t>(frameLength_);
    const std::size_t bins = N / 2 + 1;
    const ResidualEchoSuppressorSettings& s = settings_;

    for (std::size_t n = 0; n < N; ++n) weightedError_[n] = window_[n] * errorFrame[n];
    fft_.forward(weightedError_.data(), errorSpectrum_.data());

    // The microphone power moves once per frame, so twice per block with the
    // same block energy.
    microphonePower_ = s.microphoneSmoothing * microphonePower_ +
                       (1.0f - s.microphoneSmoothing) * (microphoneEnergy / static_cast<float>(N));
    const float beta = s.overSubtraction * microphonePower_;
    const float mu = s.couplingStep / (meanObservationNoise + 1.0f);
    const float lambda = s.referenceSmoothing;

    for (std::size_t k = 0; k < bins; ++k) {
        referenceMagnitude_[k] = lambda * referenceMagnitude_[k] + (1.0f - lambda) * referenceMagnitude[k];
        const float R = referenceMagnitude_[k] * coupling_[k];
        residual_[k] = R;
        const float errorPower = std::norm(errorSpectrum_[k]);
        const float g = 1.0f - beta * R * R / std::max(errorPower, kPowerFloor);
        gain_[k] = std::min(std::max(g, s.gainFloor), 1.0f);
        // The coupling learns from this frame with the residual of the old C.
        // A coupling is a magnitude ratio: it stays at or above 0. Without
        // the bound a strong bin (large A) overshoots below 0, where the
        // -mu A C^2 term runs away to -inf.
        coupling_[k] = std::max(0.0f, coupling_[k] + mu * (std::sqrt(errorPower) - R * coupling_[k]));
        outputSpectrum_[k] = gain_[k] * errorSpectrum_[k];
    }
    fft_.inverse(outputSpectrum_.data(), frameOutput);
}

TESSARO_REALTIME bool ResidualEchoSuppressor::finite() const noexcept {
    return std::isfinite(microphonePower_) && allFinite(referenceMagnitude_) && allFinite(coupling_) &&
           allFinite(overlapTail_);
}

}  // namespace tessaro
