// StageSpec: what a processing stage is prepared for, and the life cycle the
// stages of both chains share:
//
//   prepare(spec)  lock time, while no frame loop is inside the stage: takes
//                  the description, sizes every buffer (it may allocate) and
//                  leaves the stage as freshly built for it;
//   process(...)   the real-time thread: one block, hop or frame;
//   reset()        real-time safe: back to the state prepare left it in,
//                  with its sizes and settings kept; allocates nothing.
//
// Settings that need no allocation (tunings, switches) have setters of their
// own and become live at the hand-over; they are not part of the life cycle.
#pragma once

#include <cstdint>

namespace tessaro {

struct StageSpec {
    double sampleRate = 0.0;        // Hz at the stage's input
    double outputRate = 0.0;        // Hz at its output; exactly 0: the input rate (only a rate converter differs)
    std::int32_t channels = 0;      // channels the stage processes
    std::int32_t blockLength = 0;   // samples per channel that one process call takes

    // The rate the stage delivers at.
    constexpr double deliveredRate() const noexcept { return outputRate == 0.0 ? sampleRate : outputRate; }

    // `channels` channels of `blockLength` samples per call at `rate`.
    static constexpr StageSpec block(double rate, std::int32_t channels, std::int32_t blockLength) noexcept {
        return StageSpec{rate, 0.0, channels, blockLength};
    }
    // A rate converter's: `channels` channels, one frame per call, from
    // `source` to `destination` Hz.
    static constexpr StageSpec conversion(double source, double destination, std::int32_t channels) noexcept {
        return StageSpec{source, destination, channels, 1};
    }
};

// A stage that keeps the life cycle above: prepare from a description, reset
// without allocating. (process differs in shape from stage to stage.)
template <typename Stage>
concept PreparedStage = requires(Stage& stage, const StageSpec& spec) {
    stage.prepare(spec);
    { stage.reset() } noexcept;
};

}  // namespace tessaro
