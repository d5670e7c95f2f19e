// RateConverter: converts multichannel frames from a source rate to a
// destination rate, one input frame per push, and queues the converted frames
// in a SampleRing from which the caller pulls them.
//
// One PolyphaseResampler runs every channel in step (one schedule, one
// filter bank, the channels' inner products side by side). A push that
// completes no output frame returns false; the resamplers withhold their
// output until their latency has passed, so the first frame pulled is time
// aligned with the first frame pushed. Output is smooth: one push yields at
// most ceil(destination / source) frames and, over time, exactly
// destination / source frames per input frame.
//
// Life cycle (engine/stage_spec.h): construction, prepare and setRates
// allocate and run on a control thread while no real-time thread is inside
// the converter. push and pull (its process), reset and the queries allocate
// nothing and run on the real-time thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "array/pipeline/polyphase_resampler.h"
#include "array/stages/sample_ring.h"
#include "engine/stage_spec.h"

namespace tessaro {

class RateConverter {
public:
    static constexpr int kMaxChannels = 16;
    static constexpr double kMinRate = 1.0;
    static constexpr double kMaxRate = 192000.0;

    // Two channels, rates 2.0 -> 2.0, then configure.
    RateConverter();

    // spec.channels channels from spec.sampleRate to spec.deliveredRate():
    // stores them and configures. False and nothing changed for a channel
    // count outside 1..16 or a rate that is not a number in 1..192000 Hz
    // (rates are taken to the nearest integer Hz).
    bool prepare(const StageSpec& spec);
    // Channels the converter is built for: push reads and pull writes
    // exactly this many.
    int channelCount() const noexcept { return channels_; }

    // When either rate differs from the stored one: stores both and
    // configures; the channel count stays. False and nothing changed for a
    // rate prepare would refuse.
    bool setRates(double source, double destination);
    double sourceRate() const noexcept { return sourceRate_; }
    double destinationRate() const noexcept { return destinationRate_; }
    bool configured() const noexcept { return configured_ != 0; }

    // One frame in, frame[c] for each channel c < channelCount(). Returns
    // false when no converted frame came out (lastOutputCount() < 1); else
    // the converted frames are in the ring.
    bool push(const float* frame) noexcept;
    // The same for a frame whose channels all carry channel 0's signal:
    // only channel 0 is converted and its output goes to every channel.
    // Channels 1 and up take nothing meanwhile; a later push() first gives
    // them channel 0's history (the signal they carried), so every channel
    // stays on the one schedule and no frame of any channel is lost or
    // repeated.
    bool pushCopiesOfChannelZero(const float* frame) noexcept;
    // Reads `count` frames into channels[c][i], one vector per converter
    // channel. False and the vectors untouched when the ring holds fewer.
    bool pull(float* const* channels, int count) noexcept;
    // Forgets every frame taken so far (resampler histories and the queued
    // frames) without reallocating: the next push starts like the first one
    // after prepare.
    void reset() noexcept;

    int lastOutputCount() const noexcept { return lastOutputCount_; }
    int framesQueued() const noexcept { return ring_.fillLevel(); }
    // Latency of the resamplers: destination frames between the push of an
    // input frame and the push that delivers the output frame aligned with
    // it (0 when the rates are equal).
    double latencyFrames() const noexcept;
    // The same in source frames (an integer).
    int latencyInputFrames() const noexcept;
    // Most frames one push can produce: ceil(destination / source).
    int maxOutputFramesPerPush() const noexcept;
    // Transition band of the resamplers, percent of the lower rate's Nyquist
    // band (the top of it, below the lower Nyquist frequency).
    static constexpr double transitionBandPercent() noexcept { return 100.0 * ResamplerKernel::kTransitionFraction; }

private:
    // Sizes the per-channel vectors and the ring (capacity one second of
    // destination frames), builds a new resampler per channel and sets the
    // ring's delay.
    void configure();

    int channels_ = 2;
    double destinationRate_ = 2.0;
    double sourceRate_ = 2.0;
    int lastOutputCount_ = 0;
    std::uint32_t delay_ = 0;  // ring delay
    int maxOutputFrames_ = 100;  // room per push and channel; grown to ceil(d/s) when larger
    std::shared_ptr<const ResamplerKernel> kernel_;
    PolyphaseResampler resampler_;  // all configured channels
    std::vector<std::vector<float>> converted_;  // per channel, maxOutputFrames_
    std::array<float*, kMaxChannels> convertedPointers_{};
    SampleRing ring_;
    std::uint8_t configured_ = 0;
};

static_assert(PreparedStage<RateConverter>);

}  // namespace tessaro
