// SampleRing: a multichannel float ring with a settable reader lag.
//
// One float vector of `capacity` frames per channel. The writer never looks at
// the reader: `write` always succeeds and simply overwrites the oldest frames.
// The reader takes frames only when at least the requested number is stored.
// The fill level is (write - read) modulo capacity, so a completely full ring
// and an empty ring both show 0 (a ring is sized well above what it holds).
//
// The delay is the number of frames by which the reader lags the writer after
// a (re)allocation: it is the ring's latency. Used as a delay line (the
// microphone delay line), as the queue of converted frames inside a
// RateConverter and as the loopback reference queue.
//
// Threading: setCapacity, setChannels and the reallocation they run allocate
// and belong to a control thread while no real-time thread uses the ring.
// setDelay, write, read, clear and the queries allocate nothing and may run on
// the real-time thread; the ring itself is not synchronised, so writer and
// reader must be the same thread or be serialised by the caller.
#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

class SampleRing {
public:
    // Bounds that keep a wrong size from ever reaching an allocation.
    static constexpr int kMinCapacity = 2;
    static constexpr int kMaxCapacity = 1 << 24;  // frames (about 87 s at 192 kHz)
    static constexpr int kMaxChannels = 64;

    // Indices 0, capacity 100, one channel, delay 0, then reallocation.
    SampleRing();

    // capacity = max(2, frames), then reallocation. Refuses (false, nothing
    // changed) a capacity above kMaxCapacity.
    bool setCapacity(int frames);
    // channel count = channels, then reallocation. Refuses (false, nothing
    // changed) a count outside 1..kMaxChannels.
    bool setChannels(int channels);

    // Moves the reader so that it lags by `frames`. False and nothing changed
    // for a negative delay or one above the capacity. On a primed ring the
    // read index moves by the change of delay and the write index stays; on an
    // unprimed ring both indices are placed afresh. Real-time safe.
    bool setDelay(std::int64_t frames) noexcept;

    // Writes `count` frames, source[c][frame] for each ring channel c
    // (source holds at least channels() vectors). Never fails.
    void write(const float* const* source, int count) noexcept;
    // Reads `count` frames into destination[c][i] (at least channels()
    // vectors). False and nothing read when fewer than `count` frames are
    // stored; true for count < 1.
    bool read(float* const* destination, int count) noexcept;
    // Sets every stored sample to 0; the indices stay.
    void clear() noexcept;
    // Starts afresh without reallocating: every sample 0, write index 0 and
    // the reader `delay` frames behind it, as after a reallocation.
    void restart() noexcept;

    int capacity() const noexcept { return capacity_; }
    int channels() const noexcept { return channels_; }
    std::uint32_t delay() const noexcept { return delay_; }
    bool primed() const noexcept { return primed_ != 0; }
    int fillLevel() const noexcept;
    std::int32_t readIndex() const noexcept { return read_; }
    std::int32_t writeIndex() const noexcept { return write_; }

private:
    void reallocate();

    // Indices are kept in [0, capacity).
    std::int32_t read_ = 0;
    std::int32_t write_ = 0;
    std::int32_t capacity_ = 100;
    std::int32_t channels_ = 1;
    std::vector<std::vector<float>> storage_;
    std::uint32_t delay_ = 0;
    std::uint8_t primed_ = 0;
};

}  // namespace tessaro
