#include "array/stages/echo_delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "array/stages/loopback_capture.h"
#include "array/stages/sample_ring.h"
#include "platform/realtime.h"

namespace tessaro {
namespace {

// Floor of the phase-transform weighting, as a share of the strongest bin
// of the cross spectrum (-120 dB), and its absolute floor for silence.
constexpr float kPhaseTransformFloor = 1e-6f;
constexpr float kSmallestMagnitude = 1e-30f;
// Each end of a history is faded in or out over this share of its length.
constexpr std::int32_t kTaperDivisor = 16;

// Nearest integer, halves away from zero.
std::int64_t nearest(double value) noexcept { return std::llround(value); }

// A sample that is not finite enters a history as silence, so one bad input
// never poisons the correlation of the blocks after it.
void clearNonFinite(float* samples, std::int32_t count) noexcept {
    for (std::int32_t i = 0; i < count; ++i) {
        if (!std::isfinite(samples[i])) samples[i] = 0.0f;
    }
}

// Drops the oldest `count` samples and returns where the newest `count` go.
float* shiftForBlock(std::vector<float>& history, std::int32_t count) noexcept {
    std::copy(history.begin() + count, history.end(), history.begin());
    return history.data() + (history.size() - static_cast<std::size_t>(count));
}

}  // namespace

EchoDelayEstimator::EchoDelayEstimator() {
    prepare(StageSpec::block(0.0, 1, 1024));
}

void EchoDelayEstimator::prepare(const StageSpec& spec) {
    prepare(spec, kHistoryBlocks * std::clamp<std::int32_t>(spec.blockLength, 1, kMaxBlockLength));
}

void EchoDelayEstimator::prepare(const StageSpec& spec, int historyLength) {
    blockLength_ = std::clamp<std::int32_t>(spec.blockLength, 1, kMaxBlockLength);
    historyLength_ = std::clamp<std::int32_t>(historyLength, kMinHistoryLength, kMaxHistoryLength);
    const auto L = static_cast<std::size_t>(historyLength_);
    referenceHistory_.assign(L, 0.0f);
    microphoneHistory_.assign(L, 0.0f);
    referenceTime_.assign(2 * L, 0.0f);
    microphoneTime_.assign(2 * L, 0.0f);
    referenceSpectrum_.assign(L + 1, {});
    microphoneSpectrum_.assign(L + 1, {});
    pastReferenceSpectra_.assign(static_cast<std::size_t>(kObservedShiftBlocks) * (L + 1), {});
    pastSlot_ = 0;
    crossSpectrum_.assign(L + 1, {});
    crossMagnitude_.assign(L + 1, 0.0f);
    correlation_.assign(2 * L, 0.0f);
    // Raised-cosine fade: taper_[i] multiplies sample i from the oldest and
    // from the newest end.
    taper_.resize(static_cast<std::size_t>(std::max<std::int32_t>(1, historyLength_ / kTaperDivisor)));
    for (std::size_t i = 0; i < taper_.size(); ++i) {
        const double phase = std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(taper_.size());
        taper_[i] = static_cast<float>(0.5 - 0.5 * std::cos(phase));
    }

    const std::int32_t size = 2 * historyLength_;
    if (size != transformSize_) {
        fft_.setLength(size);
        transformSize_ = size;
    }
    reset();
}

TESSARO_REALTIME void EchoDelayEstimator::reset() noexcept {
    std::fill(referenceHistory_.begin(), referenceHistory_.end(), 0.0f);
    std::fill(microphoneHistory_.begin(), microphoneHistory_.end(), 0.0f);
    std::fill(referenceTime_.begin(), referenceTime_.end(), 0.0f);
    std::fill(microphoneTime_.begin(), microphoneTime_.end(), 0.0f);
    std::fill(referenceSpectrum_.begin(), referenceSpectrum_.end(), std::complex<float>{});
    std::fill(microphoneSpectrum_.begin(), microphoneSpectrum_.end(), std::complex<float>{});
    std::fill(pastReferenceSpectra_.begin(), pastReferenceSpectra_.end(), std::complex<float>{});
    pastBlocks_ = 0;
    std::fill(crossSpectrum_.begin(), crossSpectrum_.end(), std::complex<float>{});
    std::fill(correlation_.begin(), correlation_.end(), 0.0f);
}

TESSARO_REALTIME bool EchoDelayEstimator::estimate(const Eigen::MatrixXf& reference,
                                                     const Eigen::MatrixXf& microphones) noexcept {
    const std::int32_t B = blockLength_;
    const std::int32_t L = historyLength_;
    if (reference.rows() < B || microphones.rows() < B || reference.cols() < 1 || microphones.cols() < 1) {
        return false;
    }
    // A block longer than the history contributes its newest L rows.
    const std::int32_t count = std::min(B, L);
    const std::int32_t first = B - count;

    float* referenceTail = shiftForBlock(referenceHistory_, count);
    const float* left = reference.col(0).data() + first;
    if (reference.cols() >= 2) {
        const float* right = reference.col(1).data() + first;
        for (std::int32_t i = 0; i < count; ++i) referenceTail[i] = left[i] + right[i];
    } else {
        std::copy(left, left + count, referenceTail);
    }
    clearNonFinite(referenceTail, count);

    float* microphoneTail = shiftForBlock(microphoneHistory_, count);
    const float* column = microphones.col(0).data() + first;
    std::copy(column, column + count, microphoneTail);
    for (Eigen::Index c = 1; c < microphones.cols(); ++c) {
        column = microphones.col(c).data() + first;
        for (std::int32_t i = 0; i < count; ++i) microphoneTail[i] += column[i];
    }
    clearNonFinite(microphoneTail, count);

    // The upper halves of the time buffers are never written: they stay the
    // zero padding that makes the circular correlation a linear one.
    std::copy(referenceHistory_.begin(), referenceHistory_.end(), referenceTime_.begin());
    std::copy(microphoneHistory_.begin(), microphoneHistory_.end(), microphoneTime_.begin());
    // The ends of the histories fade in and out: cut off hard, every steady
    // tone would put the two ends' steps into all bins, and the
    // phase-weighted correlation of a held chord would peak at lag 0 and at
    // the history length (where the ends of the two histories meet) with no
    // echo behind it.
    const std::size_t fade = std::min(taper_.size(), referenceHistory_.size() / 2);
    for (std::size_t i = 0; i < fade; ++i) {
        const std::size_t last = referenceHistory_.size() - 1 - i;
        referenceTime_[i] *= taper_[i];
        referenceTime_[last] *= taper_[i];
        microphoneTime_[i] *= taper_[i];
        microphoneTime_[last] *= taper_[i];
    }
    fft_.forward(referenceTime_.data(), referenceSpectrum_.data());
    fft_.forward(microphoneTime_.data(), microphoneSpectrum_.data());

    // The reference against its own history a few blocks earlier: that
    // history moved by exactly `shift` samples, so a reference that can show
    // a lag at all shows this one (r peaks at -shift). Steady tones (a held
    // chord) cannot: they look alike at every shift by their period, and the
    // phase-weighted correlation then peaks near lag 0 whatever the true lag.
    // The shift is as many blocks as leave one block in common, so what
    // passes is content in the oldest block of the history, whose echo
    // (up to the history length less a block later) lies within the
    // microphone history too; a change the echo has not reached yet (a new
    // chord in the newest blocks) does not pass. Such a block gives no
    // measurement. Until that many blocks have entered since the histories
    // were cleared the shift is the blocks there are; with nothing to
    // compare (the first block, a reference silent so far, or a history no
    // longer than a block) the check has no say.
    const std::int32_t blocksBack =
        std::min({kObservedShiftBlocks, (L - 1) / count, pastBlocks_});
    bool observable = true;
    const std::size_t bins = referenceSpectrum_.size();
    if (blocksBack >= 1) {
        const std::size_t slot =
            static_cast<std::size_t>((pastSlot_ + kObservedShiftBlocks - blocksBack) % kObservedShiftBlocks);
        float selfPeak = 0.0f;
        const std::int32_t selfIndex =
            correlate(pastReferenceSpectra_.data() + slot * bins, referenceSpectrum_.data(), selfPeak);
        observable = selfPeak == 0.0f || lagFromIndex(selfIndex, L) == -blocksBack * count;
    }
    std::copy(referenceSpectrum_.begin(), referenceSpectrum_.end(),
              pastReferenceSpectra_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(pastSlot_) * bins));
    pastSlot_ = (pastSlot_ + 1) % kObservedShiftBlocks;
    pastBlocks_ = std::min(pastBlocks_ + 1, kObservedShiftBlocks);
    lastObservable_ = observable;

    float peak = 0.0f;
    const std::int32_t peakIndex = correlate(referenceSpectrum_.data(), microphoneSpectrum_.data(), peak);
    lastPeak_ = peak;
    if (observable) acceptLag(lagFromIndex(peakIndex, L));
    return true;
}

TESSARO_REALTIME std::int32_t EchoDelayEstimator::correlate(const std::complex<float>* first,
                                                             const std::complex<float>* second, float& peak) noexcept {
    // Each bin's magnitude is taken once and kept for the weighting below,
    // as the square root of the squared parts in double precision (where
    // they cannot overflow): hypotf's care for overflow cost a third of the
    // estimate, and the two agree to float rounding.
    float* const magnitude = crossMagnitude_.data();
    float largest = 0.0f;
    for (std::size_t k = 0; k < crossSpectrum_.size(); ++k) {
        crossSpectrum_[k] = std::conj(first[k]) * second[k];
        const double re = crossSpectrum_[k].real(), im = crossSpectrum_[k].imag();
        magnitude[k] = static_cast<float>(std::sqrt(re * re + im * im));
        if (magnitude[k] > largest) largest = magnitude[k];
    }
    // Phase transform (GCC-PHAT): every bin enters with unit weight, so the
    // strong bins of tonal music (whose plain correlation repeats with the
    // period of the chord and peaks wherever the overlap is largest) do not
    // outweigh the broadband content that marks the true lag. The floor, a
    // small share of the strongest bin, keeps bins that carry nothing from
    // entering at full weight and leaves silence at zero.
    const float weightFloor = std::max(kPhaseTransformFloor * largest, kSmallestMagnitude);
    for (std::size_t k = 0; k < crossSpectrum_.size(); ++k) crossSpectrum_[k] /= std::max(magnitude[k], weightFloor);
    // r[n]: the weighted correlation of first[m] and second[m + n].
    fft_.inverse(crossSpectrum_.data(), correlation_.data());

    // First strict maximum of |r|; a NaN never wins a comparison.
    std::int32_t peakIndex = 0;
    peak = std::abs(correlation_[0]);
    if (!(peak >= 0.0f)) peak = 0.0f;
    for (std::int32_t n = 1; n < transformSize_; ++n) {
        const float magnitude = std::abs(correlation_[static_cast<std::size_t>(n)]);
        if (magnitude > peak) {
            peak = magnitude;
            peakIndex = n;
        }
    }
    return peakIndex;
}

TESSARO_REALTIME void EchoDelayEstimator::acceptLag(std::int32_t raw) noexcept {
    if (raw != acceptedLag_) {
        ++agreements_;
        const std::int64_t jump = std::llabs(static_cast<std::int64_t>(raw) - lastRawLag_);
        const std::int64_t tolerance =
            std::llabs(nearest(static_cast<double>(lastRawLag_) * static_cast<double>(kToleranceFraction)));
        if (jump > tolerance) agreements_ = 0;
        if (agreements_ >= kRequiredAgreements) acceptedLag_ = raw;
    }
    lastRawLag_ = raw;
}

TESSARO_REALTIME bool EchoDelayEstimator::alignEchoPath(const Eigen::MatrixXf& reference,
                                                          const Eigen::MatrixXf& microphones,
                                                          int cancellerBlockLength, LoopbackCapture* loopback,
                                                          SampleRing& microphoneDelay,
                                                          std::int32_t& acceptedLag) noexcept {
    const bool estimated = estimate(reference, microphones);
    acceptedLag = acceptedLag_;
    // A block that gave no estimate decides nothing.
    if (!estimated || acceptedLag_ == 0) return false;

    // The echo should trail its reference by a tenth of the canceller's block
    // (102 samples for 1024), give or take 30 % of that.
    const std::int64_t target = nearest(0.1 * static_cast<double>(std::max(cancellerBlockLength, 0)));
    const std::int64_t window = nearest(0.3 * static_cast<double>(target));
    const std::int64_t lag = acceptedLag_;
    if (lag > target + window || lag < target - window) {
        const std::int64_t move = lag - target;
        // Delaying the reference is preferred; when its delay would become
        // negative (or there is no loopback), the microphones wait instead.
        // A microphone delay that cannot be set leaves both as they are.
        const bool referenceMoved = loopback != nullptr && loopback->setDelay(loopback->delay() + move);
        if (!referenceMoved) microphoneDelay.setDelay(static_cast<std::int64_t>(microphoneDelay.delay()) - move);
    }
    acceptedLag_ = 0;
    lastRawLag_ = 0;
    agreements_ = 0;
    reset();
    return true;
}

}  // namespace tessaro
