#include "array/pipeline/array_pipeline.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/frame_contracts.h"
#include "engine/param_set.h"
#include "engine/param_table.h"
#include "platform/realtime.h"

namespace tessaro {

namespace {

constexpr float kHighPassFrequency = 150.0f;
constexpr float kTestFilterFrequency = 800.0f;
constexpr float kFilterQ = 0.7f;
constexpr float kNominalRate = 16000.0f;
constexpr int kNoiseFrameLength = 512;
constexpr float kMisalignmentLimit = 0.03f;

// ArrayMode of a SignalMode: speech 0, raw 2, every other mode 1. (Kept
// here: the array library does not link the engine's.)
ArrayMode arrayModeOf(SignalMode mode) noexcept {
    switch (mode) {
        case SignalMode::Speech: return ArrayMode::Speech;
        case SignalMode::Raw: return ArrayMode::Raw;
        default: return ArrayMode::DefaultLike;
    }
}

}  // namespace

std::int32_t ArrayPipeline::normalisedBlockLength(std::int64_t samples) noexcept {
    if (samples <= 0) return 0;
    const std::int64_t capped = std::min<std::int64_t>(samples, kMaxBlockLength);
    return static_cast<std::int32_t>(std::max<std::int64_t>(kHop, capped - capped % kHop));
}

std::int32_t ArrayPipeline::loadTestPasses(std::int32_t requested, std::int32_t blockLength) noexcept {
    if (blockLength <= 0) return 0;
    return std::clamp(requested, 0, kMaxLoadTestRows / blockLength);
}

std::int32_t ArrayPipeline::blockLengthFromParameter(float value) noexcept {
    return normalisedBlockLength(truncateToInt(value));
}

ArrayPipeline::ArrayPipeline()
    : noiseProcessing_(std::make_unique<ArrayNoiseProcessing>(2, kNoiseFrameLength)), cancellers_(2) {
    for (int c = 0; c < kMaxChannels; ++c) framePointers_[static_cast<std::size_t>(c)] = &frame_[static_cast<std::size_t>(c)];
    // Without a loopback capture the pipeline simply runs without reference.
    loopback_.reset(new (std::nothrow) LoopbackCapture());
    setUp(kDefaultBlockLength);
    testFilters_.designPair(BiquadType::HighPass, kTestFilterFrequency, 1.0f, kFilterQ, kNominalRate);
    // The microphone high-pass sections start as identity; the next set-up or
    // rate setting designs them.
    highPass_.assign(static_cast<std::size_t>(channels_), BiquadSection());
    prepareConverters();
    updateRunnable();
}

ArrayPipeline::~ArrayPipeline() { loopback_.reset(); }

// ---- lock time ---------------------------------------------------------------------------

void ArrayPipeline::setUp(int blockLength) {
    const std::int32_t n = normalisedBlockLength(blockLength);
    if (n != 0) blockLength_ = n;
    contracts::checkWholeHops(blockLength_, kHop);
    const Eigen::Index N = blockLength_;
    sampleCounter_ = 0;
    hopCounter_ = 0;
    // The block stages run at the internal rate, nominally 16 kHz.
    const StageSpec microphoneBlock = StageSpec::block(kNominalRate, 1, blockLength_);
    const StageSpec referenceBlock = StageSpec::block(kNominalRate, 2, blockLength_);

    cancellerOutput_.assign(static_cast<std::size_t>(N), 0.0f);
    outputRow_.fill(0.0f);
    for (EchoCanceller& canceller : cancellers_) canceller.prepare(microphoneBlock);
    echoReference_.prepare(referenceBlock);
    microphones_.setZero(N, channels_);
    reference_.setZero(N, 2);
    output_.setZero(N, channels_);
    for (std::size_t i = 0; i < referenceVectors_.size(); ++i) {
        referenceVectors_[i].assign(static_cast<std::size_t>(N), 0.0f);
        referencePointers_[i] = referenceVectors_[i].data();
    }
    if (loopback_) {
        loopback_->setDelay(0);
        loopback_->setDestinationRate(kNominalRate);
    }
    microphoneDelay_.setCapacity(kDelayLineCapacity);
    microphoneDelay_.setChannels(channels_);
    microphoneDelay_.setDelay(kMicrophoneDelay);
    // The line starts silent rather than replaying a previous stream.
    microphoneDelay_.clear();
    // Its history: four blocks.
    estimator_.prepare(referenceBlock);
    // Neutral rates until the configured ones are set.
    inputConverter_.setRates(1.0, 1.0);
    outputConverter_.setRates(1.0, 1.0);
    deviceRate_ = 1;
    internalRate_ = 1;
    designHighPass(kNominalRate);
    // The rebuilt output converter has produced nothing yet: silence until it does.
    outputAvailable_ = 0;
    frame_.fill(0.0f);
    updateRunnable();
}

void ArrayPipeline::configureChannels(int channels) {
    if (channels < 2) return;
    if (channels > kMaxChannels) {
        // No buffer is sized for a count the frame and converters cannot carry.
        channelsRefused_ = 1;
        updateRunnable();
        return;
    }
    channelsRefused_ = 0;
    channels_ = channels;
    frame_.fill(0.0f);
    cancellers_.resize(static_cast<std::size_t>(channels));
    highPass_.resize(static_cast<std::size_t>(channels));
    prepareConverters();
    noiseProcessing_ = std::make_unique<ArrayNoiseProcessing>(channels, kNoiseFrameLength);
    setUp(blockLength_);
}

void ArrayPipeline::prepareConverters() {
    const auto convert = [this](const RateConverter& converter) {
        return StageSpec::conversion(converter.sourceRate(), converter.destinationRate(), channels_);
    };
    inputConverter_.prepare(convert(inputConverter_));
    outputConverter_.prepare(convert(outputConverter_));
}

void ArrayPipeline::startLoopback() {
    if (loopback_) loopback_->start();
}

void ArrayPipeline::setRates(int deviceRate, int internalRate) {
    inputConverter_.setRates(deviceRate, internalRate);
    outputConverter_.setRates(internalRate, deviceRate);
    deviceRate_ = static_cast<std::int32_t>(inputConverter_.sourceRate());
    internalRate_ = static_cast<std::int32_t>(inputConverter_.destinationRate());
    if (loopback_) {
        loopback_->setDestinationRate(internalRate_);
        designHighPass(static_cast<float>(internalRate_));
    }
    updateRunnable();
}

void ArrayPipeline::designHighPass(float sampleRate) {
    // At a rate of 300 Hz or less the corner is at or above the Nyquist
    // frequency, where the design puts poles on or outside the unit circle
    // and the output runs away to infinity. The whole band then lies below
    // the corner anyway: the sections stay identity.
    if (!(kHighPassFrequency < 0.5f * sampleRate)) {
        for (BiquadSection& section : highPass_) section = BiquadSection();
        return;
    }
    for (BiquadSection& section : highPass_) {
        section.type = static_cast<std::int32_t>(BiquadType::HighPass);
        section.frequency = kHighPassFrequency;
        section.gain = 1.0f;
        section.Q = kFilterQ;
        section.sampleRate = sampleRate;
        section.design();
    }
}

void ArrayPipeline::updateRunnable() noexcept {
    const bool fits = channelsRefused_ == 0 && channels_ <= kMaxChannels &&
                      inputConverter_.channelCount() >= channels_ && outputConverter_.channelCount() >= channels_ &&
                      inputConverter_.configured() && outputConverter_.configured();
    runnable_ = fits ? 1 : 0;
}

void ArrayPipeline::commitAll() {
    // Structural changes first, in the order configure decided them.
    if (staged_.blockLength != 0 && staged_.blockLength != blockLength_) setUp(staged_.blockLength);
    if (staged_.deviceRate != 0) setRates(staged_.deviceRate, staged_.internalRate);
    commit();
}

// The output converter's first frame is taken in the device frame whose
// input completes its latency-th internal frame; from then on one frame per
// device frame. Exact for every pair of integer rates.
//
// The output queue never runs dry in that schedule, so no frame is repeated:
// with Li and Lo the converters' latencies in input frames, output frame m
// comes from internal frame n = floor(m r / d) + Lo, which the input converter
// completes in device frame floor(n d / r) + Li <= m + floor(Lo d / r) + Li,
// the device frame that takes frame m. The queue only runs ahead, by at most
// ceil(d / r) frames.
double ArrayPipeline::latencyDeviceFrames() const noexcept {
    const double ratio = static_cast<double>(deviceRate_) / static_cast<double>(internalRate_);
    // The short-time Fourier frame of beamforming and noise suppression adds
    // its frame length less one hop (384 samples) while either runs.
    const bool frequencyDomain = noiseProcessing_->beamformingOn() || noiseProcessing_->noiseSuppressionOn();
    const double stft = frequencyDomain ? noiseProcessing_->frameLength() - noiseProcessing_->hop() : 0;
    // The echo cancellers run on every block while echo cancellation is on;
    // their residual suppressor delays by half a block.
    const bool cancelling = echoCancellation_ != 0 && referenceMonitor_ == 0 && filterLoadTest_ == 0;
    const double echo = cancelling ? static_cast<double>(cancellers_[0].blockLength() / 2) : 0.0;
    // The gain control's look-ahead holds the signal back by its length.
    const AutomaticGainControlSettings& agc = gainControl_.settings();
    const double lookAhead = (agc.on != 0 && agc.lookAheadOn != 0) ? agc.lookAheadLength : 0;
    const double block = static_cast<double>(blockLength_) + microphoneDelay_.delay() + stft + echo + lookAhead;
    return inputConverter_.latencyInputFrames() + std::floor(outputConverter_.latencyInputFrames() * ratio) +
           block * ratio;
}

// ---- staging ---------------------------------------------------------------------------------

void ArrayPipeline::stage(const Staged& settings) noexcept { staged_ = settings; }

ArrayPipeline::Staged ArrayPipeline::stagedSettings(const float* P, const float* E) {
    Staged s;
    s.enabled = isSwitchOn(P[param::kEngineMaster]);
    s.blockLength = blockLengthFromParameter(P[param::kArrayBlockLength]);
    const EngineStateView engineState(E);
    s.mode = arrayModeOf(engineState.signalMode());

    bool enabled = s.enabled != 0;
    bool beamforming = isSwitchOn(P[param::kBeamforming]);
    bool noiseSuppression = isSwitchOn(P[param::kNoiseSuppression]);
    bool echoCancellation = isSwitchOn(P[param::kEchoCancellation]);
    bool gainControl = isSwitchOn(P[param::kAutomaticGainControl]);
    const bool allOff = s.mode == ArrayMode::Raw || (s.mode == ArrayMode::DefaultLike && !isSwitchOn(P[param::kKeepArrayOn]));
    if (s.mode == ArrayMode::Speech) {
        noiseSuppression = true;
        echoCancellation = true;
    } else if (allOff) {
        enabled = beamforming = noiseSuppression = echoCancellation = gainControl = false;
    }
    s.enabled = enabled ? 1 : 0;
    s.beamforming = beamforming ? 1 : 0;
    s.noiseSuppression = noiseSuppression ? 1 : 0;
    s.echoCancellation = echoCancellation ? 1 : 0;

    s.noise = NoiseSuppressionTuning::fromParameters(P);
    s.echo = EchoCancellerTuning::fromParameters(P);
    s.gainControl = AutomaticGainControlSettings::fromParameters(P);
    s.gainControl.on = gainControl ? 1 : 0;

    s.deviceRate = deviceRateOrDefault(engineState.sampleRate());
    s.internalRate = internalRateOrDefault(P[param::kInternalRate]);

    s.endpointMuted = engineState.masterVolume() == 0.0f ? 1 : 0;
    s.referenceMonitor = isSwitchOn(P[param::kReferenceMonitor]) ? 1 : 0;
    s.filterLoadTest = isSwitchOn(P[param::kFilterLoadTest]) ? 1 : 0;
    // The repetitions run on the real-time thread once per block; a bound
    // keeps a stray value from stalling it.
    s.loadTestRepetitions = std::clamp(truncateToInt(P[param::kFilterLoadTestRepetitions]), 0, kMaxLoadTestRepetitions);
    return s;
}

// ---- real-time thread ------------------------------------------------------------------------

TESSARO_REALTIME void ArrayPipeline::commit() noexcept {
    const bool wasRunning = running();
    enabled_ = staged_.enabled;
    mode_ = staged_.mode;
    echoCancellation_ = staged_.echoCancellation;
    referenceMonitor_ = staged_.referenceMonitor;
    endpointMuted_ = staged_.endpointMuted;
    filterLoadTest_ = staged_.filterLoadTest;
    loadTestRepetitions_ = staged_.loadTestRepetitions;
    gainControl_.apply(staged_.gainControl);
    noiseProcessing_->setBeamforming(staged_.beamforming != 0);
    noiseProcessing_->setNoiseSuppression(staged_.noiseSuppression != 0);
    noiseProcessing_->setTuning(staged_.noise);
    for (EchoCanceller& canceller : cancellers_) canceller.setTuning(staged_.echo);
    // Without this, the rows collected before the chain stopped (a block, the
    // delay line and the converters' queues: some 130 ms) would come out
    // first when it runs again.
    if (!wasRunning && running()) restartSignalPath();
}

TESSARO_REALTIME void ArrayPipeline::restartSignalPath() noexcept {
    microphoneDelay_.restart();
    inputConverter_.reset();
    outputConverter_.reset();
    for (BiquadSection& section : highPass_) section.clear();
    microphones_.setZero();
    output_.setZero();
    frame_.fill(0.0f);
    outputRow_.fill(0.0f);
    sampleCounter_ = 0;
    hopCounter_ = 0;
    outputAvailable_ = 0;
}

TESSARO_REALTIME void ArrayPipeline::processSample(SlotFrame& s) noexcept {
    if (runnable_ == 0 || enabled_ == 0 || mode_ == ArrayMode::Raw) return;
    contracts::checkChannelsWithinFrame(channels_);

    // At most one internal frame per device frame while the internal rate
    // does not exceed the device rate; above it every converted frame is
    // processed, so that none is left to pile up in the converter.
    if (inputConverter_.push(s.slot)) {
        while (inputConverter_.pull(framePointers_.data(), 1)) processInternalFrame();
    }

    // Once the output converter has produced its first frame, every device
    // frame takes one frame from it; its ring absorbs the difference between
    // produced and taken frames. An empty ring leaves the frame as it was.
    const int C = channels_;
    if (outputAvailable_ != 0) {
        outputConverter_.pull(framePointers_.data(), 1);
        s.slot[0] = frame_[0];
        const bool separateChannels = !noiseProcessing_->beamformingOn() && !noiseProcessing_->noiseSuppressionOn();
        for (int c = 1; c < C; ++c) s.slot[c] = separateChannels ? frame_[static_cast<std::size_t>(c)] : s.slot[0];
    } else {
        for (int c = 0; c < C; ++c) s.slot[c] = 0.0f;
    }
}

TESSARO_REALTIME void ArrayPipeline::processInternalFrame() noexcept {
    const int C = channels_;
    const Eigen::Index row = sampleCounter_;

    microphoneDelay_.write(framePointers_.data(), 1);
    microphoneDelay_.read(framePointers_.data(), 1);
    for (int c = 0; c < C; ++c) {
        float& x = frame_[static_cast<std::size_t>(c)];
        highPass_[static_cast<std::size_t>(c)].process(x);
        microphones_(row, c) = x;
    }

    if (gainControl_.on()) {
        const float g = gainControl_.process(output_(row, 0));
        for (int c = 0; c < C; ++c) output_(row, c) = g;
    }
    for (int c = 0; c < C; ++c) outputRow_[static_cast<std::size_t>(c)] = output_(row, c);
    // With the gain control on every channel carries its output, and with
    // beamforming or noise suppression on only channel 0's enhanced signal
    // is played: one conversion serves every channel then.
    const bool oneSignal =
        gainControl_.on() || noiseProcessing_->beamformingOn() || noiseProcessing_->noiseSuppressionOn();
    const bool converted = oneSignal ? outputConverter_.pushCopiesOfChannelZero(outputRow_.data())
                                     : outputConverter_.push(outputRow_.data());
    if (converted) outputAvailable_ = 1;

    if (++sampleCounter_ == blockLength_) {
        sampleCounter_ = 0;
        hopCounter_ = 0;
        processBlock();
    }
    if ((sampleCounter_ & (kHop - 1)) == 0) {
        float* hop = output_.data() + static_cast<Eigen::Index>(hopCounter_) * kHop;
        const ArrayNoiseProcessing::InputView input(hop, kHop, C, Eigen::OuterStride<>(blockLength_));
        ArrayNoiseProcessing::OutputView out(hop, kHop);
        contracts::checkViewShape(input, noiseProcessing_->hop(), noiseProcessing_->channels());
        TESSARO_CHECK((hopCounter_ + 1) * kHop <= blockLength_, "hop view within the block");
        noiseProcessing_->process(input, out);
        ++hopCounter_;
    }
}

TESSARO_REALTIME void ArrayPipeline::restartCancellers() noexcept {
    for (EchoCanceller& canceller : cancellers_) canceller.reset();
}

// The echo-path alignment while unlocked; once locked, the unlock rule.
TESSARO_REALTIME void ArrayPipeline::alignOrUnlock() noexcept {
    if (alignmentLocked_ == 0) {
        const std::int64_t loopbackDelay = loopback_ ? loopback_->delay() : 0;
        const std::uint32_t microphoneDelay = microphoneDelay_.delay();
        if (estimator_.alignEchoPath(reference_, microphones_, cancellers_[0].blockLength(), loopback_.get(),
                                     microphoneDelay_, acceptedLag_)) {
            alignmentLocked_ = 1;
        }
        // The cancellers adapted to the echo path as it was before the move
        // (and, while the echo lay beyond their taps, shrank their
        // covariances on nothing): they start over on the aligned path.
        const bool moved = (loopback_ ? loopback_->delay() : 0) != loopbackDelay || microphoneDelay_.delay() != microphoneDelay;
        if (moved) restartCancellers();
    } else if (cancellers_[0].converged() && cancellers_[0].misalignment() > kMisalignmentLimit) {
        alignmentLocked_ = 0;
    }
}

TESSARO_REALTIME void ArrayPipeline::processBlock() noexcept {
    ++blocksProcessed_;
    const Eigen::Index N = blockLength_;

    if (filterLoadTest_ != 0) {
        const std::int32_t passes = loadTestPasses(loadTestRepetitions_, blockLength_);
        for (std::int32_t k = 0; k < passes; ++k) {
            for (Eigen::Index r = 0; r < N; ++r) testFilters_.processPair(microphones_(r, 0), microphones_(r, 1));
        }
    } else if (echoCancellation_ != 0) {
        if (loopback_) loopback_->poll();
        // The reference is taken from the ring even while the render endpoint
        // is muted, so the ring keeps its place and the alignment stays valid.
        const bool haveReference = loopback_ && loopback_->readBlock(referencePointers_.data(), static_cast<int>(N));
        if (loopback_ && loopback_->resynchronisations() != resynchronisationsSeen_) {
            // Clock drift made the capture move its reader: the echo now
            // trails the reference by another lag, so the path is measured
            // and aligned again.
            resynchronisationsSeen_ = loopback_->resynchronisations();
            alignmentLocked_ = 0;
            restartCancellers();
        }
        const bool echoPossible = haveReference && endpointMuted_ == 0;
        if (echoPossible) {
            for (Eigen::Index i = 0; i < 2; ++i) {
                reference_.col(i) =
                    Eigen::Map<const Eigen::VectorXf>(referenceVectors_[static_cast<std::size_t>(i)].data(), N);
            }
        } else {
            // Nothing plays (no reference, or the endpoint is muted): the
            // cancellers still run, on a silent reference, so the chain keeps
            // its latency. Skipping them would shift the output by their
            // N/2-sample delay whenever playback starts or stops, losing or
            // repeating that much of the talker's audio.
            reference_.setZero();
        }
        if (referenceMonitor_ != 0) {
            // Microphone 1 shows the reference; with the endpoint muted the
            // block is left as it is.
            if (endpointMuted_ == 0) {
                if (haveReference) {
                    microphones_.col(1) = reference_.col(0);
                } else {
                    microphones_.col(1).setZero();
                }
            }
        } else {
            if (echoPossible) alignOrUnlock();
            // The reference is analysed once for every canceller. The output
            // goes through a preallocated block, not a temporary copy of the
            // column.
            echoReference_.process(reference_.col(0).data(), reference_.col(1).data());
            for (int c = 0; c < channels_; ++c) {
                cancellers_[static_cast<std::size_t>(c)].process(echoReference_, microphones_.col(c).data(),
                                                                cancellerOutput_.data());
                microphones_.col(c) = Eigen::Map<const Eigen::VectorXf>(cancellerOutput_.data(), N);
            }
        }
    }
    // Same shape by construction: a copy, no allocation.
    output_ = microphones_;
}

}  // namespace tessaro
