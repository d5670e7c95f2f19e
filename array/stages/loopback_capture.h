// LoopbackCapture: the echo reference source of the microphone-array chain,
// the signal that the default render endpoint plays, queued at the internal
// rate for the block processing.
//
// This is the stage's interface with the behaviour of a pipeline that has no
// reference: it never starts a stream and never delivers a block, so every
// block is processed without echo cancellation. The full capture stage
// replaces it behind the same interface.
//
// Threading: initialise, start and destruction run on the thread that resets
// or tears down the engine; poll, readBlock, setDelay and delay run on the
// real-time thread inside the block processing.
#pragma once

#include <cstdint>

namespace tessaro {

class LoopbackCapture {
public:
    LoopbackCapture() = default;

    // Opens the loopback stream of the default render endpoint. False: no
    // stream.
    bool initialise();
    // Initialises if needed and starts the stream. False: not started.
    bool start();
    bool initialised() const noexcept { return initialised_ != 0; }
    bool started() const noexcept { return started_ != 0; }

    // Drains the packets that arrived since the last poll. Real-time safe.
    void poll() noexcept;
    // Reads `count` reference frames into destination[0] and destination[1].
    // False and nothing read when the block cannot be filled.
    bool readBlock(float* const* destination, int count) noexcept;

    // Lag of the reader behind the writer, in frames. False and nothing
    // changed for a negative delay.
    bool setDelay(std::int64_t frames) noexcept;
    std::int64_t delay() const noexcept { return delay_; }

    // Rate of the queued reference frames (the chain's internal rate).
    void setDestinationRate(double rate) noexcept { destinationRate_ = rate; }
    double destinationRate() const noexcept { return destinationRate_; }

private:
    std::int64_t delay_ = 0;
    double destinationRate_ = 16000.0;
    std::uint8_t initialised_ = 0;
    std::uint8_t started_ = 0;
};

}  // namespace tessaro
