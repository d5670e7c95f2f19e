#include "array/stages/reference_analyser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "array/stages/finite_values.h"
#include "platform/realtime.h"

namespace tessaro {

namespace {
constexpr float kPowerFloor = 1e-10f;
}  // namespace

ReferenceAnalyser::ReferenceAnalyser() = default;

void ReferenceAnalyser::prepare(const StageSpec& spec) {
    blockLength_ = std::max(2, spec.blockLength);
    const std::size_t N = static_cast<std::size_t>(blockLength_);
    time_.assign(2 * N, 0.0f);
    spectrum_.assign(N + 1, Complex(0.0f, 0.0f));
    previous_.assign(N, 0.0f);
    current_.assign(N, 0.0f);
    power_.setLength(blockLength_ + 1);
    effectivePower_.assign(N + 1, Complex(0.0f, 0.0f));
    decorrelated_.assign(N + 1, Complex(0.0f, 0.0f));
    fft_.setLength(2 * blockLength_);
}

TESSARO_REALTIME void ReferenceAnalyser::reset() noexcept {
    std::fill(time_.begin(), time_.end(), 0.0f);
    std::fill(spectrum_.begin(), spectrum_.end(), Complex(0.0f, 0.0f));
    std::fill(previous_.begin(), previous_.end(), 0.0f);
    std::fill(current_.begin(), current_.end(), 0.0f);
    clearStatistics();
}

TESSARO_REALTIME void ReferenceAnalyser::clearStatistics() noexcept {
    power_.clear();
    std::fill(effectivePower_.begin(), effectivePower_.end(), Complex(0.0f, 0.0f));
    std::fill(decorrelated_.begin(), decorrelated_.end(), Complex(0.0f, 0.0f));
}

TESSARO_REALTIME void ReferenceAnalyser::analyse(const float* block) noexcept {
    const std::size_t N = previous_.size();
    std::copy(current_.begin(), current_.end(), previous_.begin());
    for (std::size_t n = 0; n < N; ++n) current_[n] = std::isfinite(block[n]) ? block[n] : 0.0f;
    std::copy(previous_.begin(), previous_.end(), time_.begin());
    std::copy(current_.begin(), current_.end(), time_.begin() + static_cast<std::ptrdiff_t>(N));
    fft_.forward(time_.data(), spectrum_.data());
}

TESSARO_REALTIME bool ReferenceAnalyser::analyseShared(const ReferenceAnalyser& shared) noexcept {
    const std::size_t N = previous_.size();
    const bool sameHistory = shared.previous_.size() == N &&
                             std::memcmp(current_.data(), shared.previous_.data(), N * sizeof(float)) == 0;
    if (!sameHistory) {
        if (shared.current_.size() == N) {
            analyse(shared.current_.data());
        } else {
            // Another length: nothing of it fits; this block is silence.
            std::fill(time_.begin(), time_.end(), 0.0f);
            analyse(time_.data());
        }
        return false;
    }
    std::copy(current_.begin(), current_.end(), previous_.begin());
    std::copy(shared.current_.begin(), shared.current_.end(), current_.begin());
    std::copy(shared.time_.begin(), shared.time_.end(), time_.begin());
    std::copy(shared.spectrum_.begin(), shared.spectrum_.end(), spectrum_.begin());
    return true;
}

TESSARO_REALTIME void ReferenceAnalyser::setEffectivePower(const Complex* factor) noexcept {
    const float* S = power_.power();
    for (std::size_t k = 0; k < effectivePower_.size(); ++k) effectivePower_[k] = S[k] * factor[k];
}

TESSARO_REALTIME void ReferenceAnalyser::decorrelate(const Complex* cross, const ReferenceAnalyser& other,
                                                       float strength, bool firstChannel) noexcept {
    const float* otherPower = other.power_.power();
    const Complex* otherSpectrum = other.spectrum_.data();
    for (std::size_t k = 0; k < decorrelated_.size(); ++k) {
        // X0 ~ (S01 / S11) X1 and X1 ~ conj(S01) / S00 X0, so the conjugate
        // references project with conj(S01) / S11 and S01 / S00.
        const Complex coefficient = firstChannel ? std::conj(cross[k]) : cross[k];
        const Complex projection = strength * coefficient / (otherPower[k] + kPowerFloor);
        decorrelated_[k] = std::conj(spectrum_[k]) - projection * std::conj(otherSpectrum[k]);
    }
}

TESSARO_REALTIME bool ReferenceAnalyser::finite() const noexcept {
    return allFinite(spectrum_) && allFinite(power()) && allFinite(effectivePower_) && allFinite(decorrelated_);
}

}  // namespace tessaro
