#include "array/stages/echo_canceller.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "array/stages/echo_canceller_tuning_fields.h"
#include "array/stages/finite_values.h"
#include "engine/param_set.h"
#include "platform/realtime.h"

namespace tessaro {

namespace {

constexpr float kPowerFloor = 1e-10f;
// Floor of the tracked observation noise and of the decaying one.
constexpr float kTrackedNoiseFloor = 0.00001f;
constexpr float kDecayedNoiseFloor = 0.1f;
// Error energy above the microphone energy by more than this means the
// filters add echo instead of removing it.
constexpr float kDivergenceMargin = 70.0f;
// A reference channel whose power lies this far below the other's (-60 dB)
// counts as silent for the misalignment measure.
constexpr double kSilentChannelShare = 1e-6;
// Share of the bins that must have settled for convergence.
constexpr double kSettledShare = 0.95;
const std::complex<float> kZero(0.0f, 0.0f);

}  // namespace

EchoCancellerTuning EchoCancellerTuning::fromParameters(const float* P) noexcept {
    return readTuning(P, kEchoCancellerTuningFields);
}

// ---- lock time ---------------------------------------------------------------------------

EchoCanceller::EchoCanceller() {
    setTuning(EchoCancellerTuning{});
    initialise();
}

int EchoCanceller::roundedBlockLength(int n) noexcept {
    const int capped = std::clamp(n, 1, kMaxBlockLength);
    return std::max(kBlockGranule, capped - capped % kBlockGranule);
}

void EchoCanceller::prepare(const StageSpec& spec) {
    if (spec.blockLength >= 1) blockLength_ = roundedBlockLength(spec.blockLength);
    initialise();
}

void EchoCanceller::initialise() {
    const int n = blockLength_;
    const std::size_t N = static_cast<std::size_t>(n);
    // The transforms and statistics do not depend on the rate.
    const StageSpec block = StageSpec::block(0.0, 1, n);
    filter0_.prepare(block);
    filter1_.prepare(block);
    summedUpdatePower_.assign(N + 1, 0.0f);
    analyser0_.prepare(block);
    analyser1_.prepare(block);
    cross_.setLength(n + 1);
    observationNoise_.assign(N + 1, kInitialObservationNoise);
    previousError_.assign(N, 0.0f);
    error_.assign(N, 0.0f);
    echo_.assign(N, 0.0f);
    paddedEcho_.assign(2 * N, 0.0f);
    paddedMicrophone_.assign(2 * N, 0.0f);
    echoSpectrum_.assign(N + 1, kZero);
    echoSum_.assign(N + 1, kZero);
    echoTime_.assign(2 * N, 0.0f);
    microphoneSpectrum_.assign(N + 1, kZero);
    trackedNoise_.assign(N + 1, 0.0f);
    errorSpectrum_.assign(N + 1, kZero);
    coherence_.assign(N + 1, kZero);
    decorrelationFactor_.assign(N + 1, kZero);
    output_.assign(N, 0.0f);
    suppressor_.prepare(block);
    fft_.setLength(2 * n);
    sizedLength_ = blockLength_;
}

// ---- real-time thread ------------------------------------------------------------------------

TESSARO_REALTIME void EchoCanceller::setTuning(const EchoCancellerTuning& tuning) noexcept {
    // A non-finite entry takes its construction value; the smoothing weights
    // and the gain floor are held within [0, 1].
    const EchoCancellerTuning t = limitTuning(tuning, EchoCancellerTuning{}, kEchoCancellerTuningFields);
    tuning_ = t;

    analyser0_.setSmoothing(t.observationSmoothing);
    analyser1_.setSmoothing(t.observationSmoothing);
    cross_.setSmoothing(t.observationSmoothing);
    filter0_.setProcessSmoothing(t.processSmoothing);
    filter1_.setProcessSmoothing(t.processSmoothing);
    ResidualEchoSuppressorSettings s;
    s.referenceSmoothing = t.referenceSmoothing;
    s.gainFloor = t.gainFloor;
    s.overSubtraction = t.overSubtraction;
    s.couplingStep = t.couplingStep;
    s.microphoneSmoothing = t.microphoneSmoothing;
    suppressor_.setSettings(s);
}

TESSARO_REALTIME void EchoCanceller::restartAdaptation() noexcept {
    filter0_.reset();
    filter1_.reset();
    std::fill(summedUpdatePower_.begin(), summedUpdatePower_.end(), 0.0f);
    analyser0_.clearStatistics();
    analyser1_.clearStatistics();
    cross_.clear();
    std::fill(observationNoise_.begin(), observationNoise_.end(), kInitialObservationNoise);
    std::fill(trackedNoise_.begin(), trackedNoise_.end(), 0.0f);
    std::fill(coherence_.begin(), coherence_.end(), kZero);
    std::fill(decorrelationFactor_.begin(), decorrelationFactor_.end(), kZero);
    suppressor_.reset();
}

TESSARO_REALTIME void EchoCanceller::restartAll() noexcept {
    restartAdaptation();
    analyser0_.reset();
    analyser1_.reset();
    std::fill(previousError_.begin(), previousError_.end(), 0.0f);
    std::fill(error_.begin(), error_.end(), 0.0f);
    std::fill(echo_.begin(), echo_.end(), 0.0f);
    if (!std::isfinite(suppressor_.microphonePower())) suppressor_.clearMicrophonePower();
    misalignment_ = measureMisalignment();
}

TESSARO_REALTIME void EchoCanceller::reset() noexcept {
    if (blockLength_ != sizedLength_) return;
    restartAll();
    blockCounter_ = 0;
    converged_ = 0;
}

TESSARO_REALTIME void EchoCanceller::process(const float* reference0, const float* reference1,
                                               const float* microphone, float* output) noexcept {
    processBlock(nullptr, reference0, reference1, microphone, output);
}

TESSARO_REALTIME void EchoCanceller::process(const EchoReference& reference, const float* microphone,
                                               float* output) noexcept {
    processBlock(&reference, nullptr, nullptr, microphone, output);
}

TESSARO_REALTIME void EchoCanceller::processBlock(const EchoReference* shared, const float* reference0,
                                                    const float* reference1, const float* microphone,
                                                    float* output) noexcept {
    const std::size_t N = static_cast<std::size_t>(sizedLength_);
    if (blockLength_ != sizedLength_) {
        // Buffers not sized for this length: nothing is adapted.
        if (output != microphone) std::copy(microphone, microphone + blockLength_, output);
        return;
    }
    float* const d = paddedMicrophone_.data() + N;

    // Reference spectra of [previous, current] block, taken from the shared
    // analysis where this canceller's history is the same.
    bool sharedFrames = false;
    if (shared != nullptr) {
        const bool shared0 = analyser0_.analyseShared(shared->analyser(0));
        const bool shared1 = analyser1_.analyseShared(shared->analyser(1));
        sharedFrames = shared0 && shared1;
    } else {
        analyser0_.analyse(reference0);
        analyser1_.analyse(reference1);
    }

    // Overlap-save echo estimate of both filters: one inverse transform of
    // the summed echo spectra.
    std::fill(echoSum_.begin(), echoSum_.end(), kZero);
    filter0_.addEchoSpectrum(analyser0_.spectrum().data(), echoSum_.data());
    filter1_.addEchoSpectrum(analyser1_.spectrum().data(), echoSum_.data());
    fft_.inverse(echoSum_.data(), echoTime_.data());
    std::copy(echoTime_.begin() + static_cast<std::ptrdiff_t>(N), echoTime_.end(), echo_.begin());

    std::copy(error_.begin(), error_.end(), previousError_.begin());
    double energy = 0.0;
    for (std::size_t n = 0; n < N; ++n) {
        d[n] = std::isfinite(microphone[n]) ? microphone[n] : 0.0f;
        error_[n] = d[n] - echo_[n];
        paddedEcho_[N + n] = echo_[n];
        energy += static_cast<double>(d[n]) * d[n];
    }
    microphoneEnergy_ = static_cast<float>(energy);
    fft_.forward(paddedEcho_.data(), echoSpectrum_.data());
    fft_.forward(paddedMicrophone_.data(), microphoneSpectrum_.data());
    for (std::size_t k = 0; k <= N; ++k) errorSpectrum_[k] = microphoneSpectrum_[k] - echoSpectrum_[k];

    analyser0_.smoothPower();
    analyser1_.smoothPower();
    cross_.smoothCross(analyser0_.spectrum().data(), analyser1_.spectrum().data());
    estimateObservationNoise();
    decorrelateReferences();

    filter0_.update(analyser0_.effectivePower().data(), analyser0_.decorrelatedReference().data(),
                    errorSpectrum_.data(), observationNoise_.data());
    filter1_.update(analyser1_.effectivePower().data(), analyser1_.decorrelatedReference().data(),
                    errorSpectrum_.data(), observationNoise_.data());
    const std::span<const float> psi0 = filter0_.updatePower(), psi1 = filter1_.updatePower();
    for (std::size_t k = 0; k <= N; ++k) summedUpdatePower_[k] = psi0[k] + psi1[k];

    if (healthCheck()) {
        // The restarted filters estimate no echo: this block's error is the
        // microphone block, so the near end is not lost with the diverged
        // estimate.
        std::fill(echo_.begin(), echo_.end(), 0.0f);
        std::copy(d, d + N, error_.begin());
    }

    double noiseSum = 0.0;
    for (float phi : observationNoise_) noiseSum += phi;
    ResidualEchoInput in{};
    in.previousError = previousError_.data();
    in.error = error_.data();
    in.previousReference[0] = analyser0_.previousBlock().data();
    in.previousReference[1] = analyser1_.previousBlock().data();
    in.reference[0] = analyser0_.currentBlock().data();
    in.reference[1] = analyser1_.currentBlock().data();
    in.microphoneEnergy = microphoneEnergy_;
    in.meanObservationNoise = static_cast<float>(noiseSum / static_cast<double>(N + 1));
    if (sharedFrames) {
        in.referenceMagnitude[0] = shared->frameMagnitude(0).data();
        in.referenceMagnitude[1] = shared->frameMagnitude(1).data();
    }
    suppressor_.suppressBlock(in, output_.data());

    if (!stateFinite() || !allFinite(output_)) {
        // A poisoned state would stay poisoned: start afresh and pass the
        // (finite) microphone block for this one.
        ++nonFiniteRestarts_;
        restartAll();
        std::copy(d, d + N, output);
        return;
    }
    std::copy(output_.begin(), output_.end(), output);
}

TESSARO_REALTIME void EchoCanceller::estimateObservationNoise() noexcept {
    // Warm-up: Phi stays at its initial value for the first warm-up + 1
    // blocks (the counter stops where it can no longer grow).
    if (blockCounter_ <= tuning_.warmUpBlocks) {
        if (blockCounter_ < std::numeric_limits<std::int32_t>::max()) ++blockCounter_;
        return;
    }
    const float lambda = tuning_.observationSmoothing;
    for (std::size_t k = 0; k < observationNoise_.size(); ++k) {
        const float unexplained = std::norm(microphoneSpectrum_[k]) - std::norm(echoSpectrum_[k]);
        trackedNoise_[k] = lambda * observationNoise_[k] + (1.0f - lambda) * std::max(unexplained, kTrackedNoiseFloor);
        observationNoise_[k] = std::max(kDecayedNoiseFloor, lambda * observationNoise_[k]);
        // While a bin's filters still move its noise decays (faster
        // adaptation); once they have settled it follows what the echo
        // estimate does not explain.
        if (summedUpdatePower_[k] < tuning_.settledThreshold) observationNoise_[k] = trackedNoise_[k];
    }
}

TESSARO_REALTIME void EchoCanceller::decorrelateReferences() noexcept {
    const float a = tuning_.decorrelation;
    const float* S00 = analyser0_.power().data();
    const float* S11 = analyser1_.power().data();
    const Complex* S01 = cross_.cross();
    for (std::size_t k = 0; k < coherence_.size(); ++k) {
        coherence_[k] = S01[k] / (std::sqrt(S00[k] * S11[k]) + kPowerFloor);
        decorrelationFactor_[k] = 1.0f - a * a * coherence_[k] * std::conj(coherence_[k]);
    }
    analyser0_.setEffectivePower(decorrelationFactor_.data());
    analyser1_.setEffectivePower(decorrelationFactor_.data());
    analyser0_.decorrelate(S01, analyser1_, a, true);
    analyser1_.decorrelate(S01, analyser0_, a, false);
}

TESSARO_REALTIME float EchoCanceller::measureMisalignment() const noexcept {
    double power0 = 0.0, power1 = 0.0;
    for (float s : analyser0_.power()) power0 += s;
    for (float s : analyser1_.power()) power1 += s;
    const double loudest = std::max(power0, power1);
    // A silent channel (a mono endpoint) teaches its filter nothing, so its
    // covariance stays at 1 and says nothing about the model of the path.
    const bool counts0 = power0 > 0.0 && power0 >= kSilentChannelShare * loudest;
    const bool counts1 = power1 > 0.0 && power1 >= kSilentChannelShare * loudest;
    // Within a channel the same holds per bin: a bin the reference does not
    // excite (between the tones of music) keeps P near 1 whatever the model
    // of the excited bins, so each bin counts by its smoothed reference power.
    const float m0 = filter0_.weightedSquaredCovariance(analyser0_.power());
    const float m1 = filter1_.weightedSquaredCovariance(analyser1_.power());
    if (counts0 == counts1) return m0 + m1;
    return counts0 ? m0 : m1;
}

TESSARO_REALTIME bool EchoCanceller::healthCheck() noexcept {
    misalignment_ = measureMisalignment();
    if (converged_ == 0) {
        bool adapting = false;
        int settled = 0;
        for (float power : summedUpdatePower_) {
            if (std::fabs(power) > tuning_.silenceThreshold) adapting = true;
            if (power < tuning_.settledThreshold) ++settled;
        }
        // Nothing has adapted yet (no reference, for instance).
        if (!adapting) return false;
        const long required = std::lround(kSettledShare * static_cast<double>(sizedLength_));
        if (settled <= required) return false;
        converged_ = 1;
    }
    double errorEnergy = 0.0;
    for (float e : error_) errorEnergy += static_cast<double>(e) * e;
    if (static_cast<float>(errorEnergy) > microphoneEnergy_ + kDivergenceMargin) {
        ++divergenceRestarts_;
        restartAdaptation();
        return true;
    }
    return false;
}

TESSARO_REALTIME bool EchoCanceller::stateFinite() const noexcept {
    return filter0_.finite() && filter1_.finite() && analyser0_.finite() && analyser1_.finite() &&
           allFinite(std::span<const Complex>(cross_.cross(), errorSpectrum_.size())) &&
           allFinite(observationNoise_) && allFinite(summedUpdatePower_) && suppressor_.finite() &&
           std::isfinite(misalignment_);
}

}  // namespace tessaro
