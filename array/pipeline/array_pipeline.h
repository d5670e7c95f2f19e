// ArrayPipeline: the processing of the microphone-array chain. It takes the
// device-rate microphone frames one at a time, converts them to the internal
// rate, delays and high-passes them, collects blocks of N samples, cancels
// the echo of the machine's own playback per block, runs beamforming and
// noise suppression per hop of 128 samples, applies automatic gain control
// per sample and converts the result back to the device rate.
//
// Timing at the internal rate: row r of a block is collected at sample
// counter r; when the counter wraps the block processing turns the collected
// block into the output block, whose rows are played out during the next
// block. Each hop of output rows goes through the noise processing just
// before its first row is played. Microphone to output is therefore delayed
// by N internal samples, plus the microphone delay line and the latencies of
// both rate converters (latencyDeviceFrames()).
//
// Threading. Construction, setUp, configureChannels, startLoopback, setRates
// and commitAll run on a control thread while no frame loop is inside the
// pipeline (construction and lock time): they size buffers and rebuild
// converters. configure runs on control threads, the parameter thread
// included, possibly while the real-time thread runs: it only stages
// settings. commit() runs on the real-time thread under the ParameterLock at
// the hand-over and makes the staged settings live that need no allocation
// (switches, mode, gain control, tunings, load test, mute, reference monitor);
// it never allocates. commitAll() does the same and also applies the staged
// structural changes (block length, rates); so a block-length or rate change
// from a parameter reload takes effect at the next lock. processSample runs
// on the real-time thread only.
//
// The stages keep the life cycle of engine/stage_spec.h: setUp and
// configureChannels prepare them, processSample and the block processing
// run them, and a chain that starts running again resets its signal path.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "array/algorithms/array_noise_processing.h"
#include "array/pipeline/automatic_gain_control.h"
#include "array/pipeline/rate_converter.h"
#include "array/stages/echo_canceller.h"
#include "array/stages/echo_delay_estimator.h"
#include "array/stages/echo_reference.h"
#include "array/stages/loopback_capture.h"
#include "array/stages/sample_ring.h"
#include "endpoint/biquad_section.h"
#include "engine/engine_state.h"
#include "engine/slot_frame.h"

namespace tessaro {

class ArrayPipeline {
public:
    static constexpr int kMaxChannels = 16;
    static constexpr int kHop = 128;
    static constexpr int kDefaultBlockLength = 1024;
    static constexpr int kMaxBlockLength = 16384;
    static constexpr int kMicrophoneDelay = 1024;
    static constexpr int kDelayLineCapacity = 16000;
    // Filter load test passes per block (they run on the real-time thread).
    static constexpr int kMaxLoadTestRepetitions = 1000;
    // Rows the load test may filter in one block, all passes together: the
    // passes run inside one device period, so their work is bounded by this
    // (about a quarter of a millisecond) whatever the block length.
    static constexpr int kMaxLoadTestRows = 65536;
    // Passes a block of `blockLength` rows gets for `requested` repetitions.
    static std::int32_t loadTestPasses(std::int32_t requested, std::int32_t blockLength) noexcept;

    // Two microphones, block length 1024, converters 1 Hz -> 1 Hz until the
    // first rate setting.
    ArrayPipeline();
    ~ArrayPipeline();
    ArrayPipeline(const ArrayPipeline&) = delete;
    ArrayPipeline& operator=(const ArrayPipeline&) = delete;

    // Block lengths are brought to a positive multiple of the hop: truncated
    // toward zero, capped at kMaxBlockLength, rounded down to a multiple of
    // 128 and at least 128. Zero, negative and NaN lengths are no length at
    // all: the result is 0 and callers keep their current length.
    static std::int32_t blockLengthFromParameter(float value) noexcept;
    static std::int32_t normalisedBlockLength(std::int64_t samples) noexcept;

    // ---- lock time (no frame loop inside the pipeline) -----------------------
    // Block length N (normalised; a length that is none keeps the current
    // one) and everything sized by it; counters restart.
    void setUp(int blockLength);
    // Microphone count C. Below 2 nothing changes (one microphone is not an
    // array). Above kMaxChannels nothing is resized and the pipeline refuses
    // to run until a count it can serve is configured.
    void configureChannels(int channels);
    void startLoopback();
    // From the next startLoopback on, the echo reference comes from `queue`
    // (the render reference the audio engine feeds an auxiliary input with)
    // instead of the loopback stream; null returns to the stream.
    void useAuxiliaryReference(AuxiliaryReferenceQueue* queue) noexcept {
        if (loopback_) loopback_->useAuxiliaryInput(queue);
    }
    // Device rate d and internal rate r: converters d -> r and r -> d, and the
    // high-pass filters redesigned at r.
    void setRates(int deviceRate, int internalRate);
    // Applies every staged setting, structural ones first.
    void commitAll();

    // ---- control threads: staging only ------------------------------------------
    // Reads ParamSet P and EngineState E (signal mode, rate, volume).
    void configure(const float* P, const float* E) { staged_ = stagedSettings(P, E); }
    // What configure stages for P and E, computed without a pipeline, and
    // the settings staged now.
    struct Staged;
    static Staged stagedSettings(const float* P, const float* E);
    void stage(const Staged& settings) noexcept;
    const Staged& staged() const noexcept { return staged_; }

    // ---- real-time thread ----------------------------------------------------------
    void commit() noexcept;
    // One device frame: slots 0 .. C-1 hold the microphones on entry and the
    // processed frame on return.
    void processSample(SlotFrame& s) noexcept;

    // ---- switch queries: the values of the latest configure ----------------------
    bool echoCancellationOn() const noexcept { return staged_.echoCancellation != 0; }
    bool noiseSuppressionOn() const noexcept { return staged_.noiseSuppression != 0; }
    bool beamformingOn() const noexcept { return staged_.beamforming != 0; }
    bool gainControlOn() const noexcept { return staged_.gainControl.on != 0; }
    bool enabledConfigured() const noexcept { return staged_.enabled != 0; }

    // ---- inspection (live state) ----------------------------------------------------
    bool runnable() const noexcept { return runnable_ != 0; }
    bool enabled() const noexcept { return enabled_ != 0; }
    ArrayMode arrayMode() const noexcept { return mode_; }
    int channelCount() const noexcept { return channels_; }
    int blockLength() const noexcept { return blockLength_; }
    int deviceRate() const noexcept { return deviceRate_; }
    int internalRate() const noexcept { return internalRate_; }
    std::int32_t sampleCounter() const noexcept { return sampleCounter_; }
    std::uint64_t blocksProcessed() const noexcept { return blocksProcessed_; }
    bool filterLoadTestOn() const noexcept { return filterLoadTest_ != 0; }
    std::int32_t loadTestRepetitions() const noexcept { return loadTestRepetitions_; }
    bool referenceMonitorOn() const noexcept { return referenceMonitor_ != 0; }
    bool endpointMuted() const noexcept { return endpointMuted_ != 0; }
    bool alignmentLocked() const noexcept { return alignmentLocked_ != 0; }
    // Device frames from a microphone frame entering to its processed frame
    // leaving: both converters' latencies plus N, the microphone delay line,
    // half a block while the echo cancellers run, the short-time Fourier
    // frame's delay while beamforming or noise suppression runs and the gain
    // control's look-ahead while it is on, all at the internal rate, in
    // device frames.
    double latencyDeviceFrames() const noexcept;

    const RateConverter& inputConverter() const noexcept { return inputConverter_; }
    const RateConverter& outputConverter() const noexcept { return outputConverter_; }
    const SampleRing& microphoneDelayLine() const noexcept { return microphoneDelay_; }
    const BiquadSection& highPass(int c) const { return highPass_[static_cast<std::size_t>(c)]; }
    const EchoCanceller& echoCanceller(int c) const { return cancellers_[static_cast<std::size_t>(c)]; }
    int echoCancellerCount() const noexcept { return static_cast<int>(cancellers_.size()); }
    const EchoDelayEstimator& echoDelayEstimator() const noexcept { return estimator_; }
    const ArrayNoiseProcessing& noiseProcessing() const noexcept { return *noiseProcessing_; }
    const AutomaticGainControl& gainControl() const noexcept { return gainControl_; }
    const LoopbackCapture* loopbackCapture() const noexcept { return loopback_.get(); }
    const Eigen::MatrixXf& microphoneMatrix() const noexcept { return microphones_; }
    const Eigen::MatrixXf& outputMatrix() const noexcept { return output_; }

    // Settings written by configure and made live by commit/commitAll; the
    // defaults are the construction values. Public so that an owner can
    // stage settings before it builds the pipeline.
    struct Staged {
        std::uint8_t enabled = 1;
        std::uint8_t echoCancellation = 1;
        std::uint8_t beamforming = 1;
        std::uint8_t noiseSuppression = 1;
        std::uint8_t referenceMonitor = 0;
        std::uint8_t endpointMuted = 0;
        std::uint8_t filterLoadTest = 0;
        std::int32_t loadTestRepetitions = 10;
        ArrayMode mode = ArrayMode::DefaultLike;
        AutomaticGainControlSettings gainControl = AutomaticGainControlSettings::defaults();
        NoiseSuppressionTuning noise;
        EchoCancellerTuning echo;
        std::int32_t blockLength = 0;  // 0: keep the current one
        std::int32_t deviceRate = 0;   // 0: no rates configured yet
        std::int32_t internalRate = 0;
    };

private:
    // The frame loop runs the chain (see processSample's first test).
    bool running() const noexcept { return runnable_ != 0 && enabled_ != 0 && mode_ != ArrayMode::Raw; }
    // A chain that starts running again starts from silence: the delay line,
    // the high-pass memories, the block matrices, the converters and the
    // block counters forget the audio of before it stopped. Real-time safe.
    void restartSignalPath() noexcept;
    void processInternalFrame() noexcept;
    void processBlock() noexcept;
    void alignOrUnlock() noexcept;
    // After the echo path moved (a delay moved, the capture resynchronised).
    void restartCancellers() noexcept;
    void designHighPass(float sampleRate);
    // Both converters rebuilt for the channel count, at their rates.
    void prepareConverters();
    void updateRunnable() noexcept;

    // The loopback capture is released first at destruction.
    std::unique_ptr<LoopbackCapture> loopback_;

    // Everything below is real-time state unless marked otherwise: sized at
    // construction and lock time, used by processSample/processBlock.
    std::array<std::vector<float>, 2> referenceVectors_;  // one block per reference channel
    std::array<float*, 2> referencePointers_{};
    std::array<float, kMaxChannels> frame_{};             // one frame between the stages
    std::array<float*, kMaxChannels> framePointers_{};
    SampleRing microphoneDelay_;
    EchoDelayEstimator estimator_;
    std::vector<float> cancellerOutput_;                  // one canceller's output block
    std::array<float, kMaxChannels> outputRow_{};         // one internal-rate output frame
    Eigen::MatrixXf microphones_;                         // N x C, the block being collected
    Eigen::MatrixXf reference_;                           // N x 2, its echo reference
    Eigen::MatrixXf output_;                              // N x C, the block being played out
    std::int32_t channels_ = 2;
    std::int32_t sampleCounter_ = 0;
    std::int32_t hopCounter_ = 0;
    std::int32_t blockLength_ = kDefaultBlockLength;
    std::int32_t acceptedLag_ = 0;
    std::int32_t deviceRate_ = 1;
    std::int32_t internalRate_ = 1;
    RateConverter inputConverter_;
    RateConverter outputConverter_;
    std::uint8_t outputAvailable_ = 0;  // the output converter has started producing
    BiquadPair testFilters_;
    std::vector<BiquadSection> highPass_;
    std::uint8_t alignmentLocked_ = 0;
    std::uint64_t resynchronisationsSeen_ = 0;  // the capture's count at the last block
    std::uint8_t referenceMonitor_ = 0;
    std::uint8_t enabled_ = 1;
    std::uint8_t echoCancellation_ = 1;
    std::uint8_t endpointMuted_ = 0;
    std::uint8_t runnable_ = 1;         // channel count and converters fit the frame
    std::uint8_t channelsRefused_ = 0;  // the latest channel request exceeded kMaxChannels
    // Rebuilt whole for a new channel count (its parameter records are
    // bound to the object, so it is never copied or moved).
    std::unique_ptr<ArrayNoiseProcessing> noiseProcessing_;
    AutomaticGainControl gainControl_;
    std::uint8_t filterLoadTest_ = 0;
    std::int32_t loadTestRepetitions_ = 10;
    std::vector<EchoCanceller> cancellers_;
    EchoReference echoReference_;  // the reference analysed once per block for all cancellers
    ArrayMode mode_ = ArrayMode::DefaultLike;
    std::uint64_t blocksProcessed_ = 0;

    // Written by configure, read by commit and commitAll. The parameter
    // thread stages and the hand-over commits under the ParameterLock, so
    // the two never overlap.
    Staged staged_;
};

}  // namespace tessaro
