// EchoReference: the per-block analysis of the stereo loopback reference
// that every microphone's echo canceller needs alike, taken once per block
// for all of them: each channel's 2N-point spectrum of [previous, current]
// block and the magnitude spectra of the residual echo suppressor's two
// reference frames. A canceller given it copies these instead of
// transforming the same reference again, so its results stay bit for bit
// those of a canceller that analyses the reference itself; one whose own
// history differs (restarted since) transforms its own, as before.
//
// Life cycle (engine/stage_spec.h): prepare allocates (lock time); process
// and reset are real-time safe.
#pragma once

#include <span>
#include <vector>

#include "array/stages/reference_analyser.h"
#include "array/stages/residual_echo_suppressor.h"
#include "engine/stage_spec.h"

namespace tessaro {

class EchoReference {
public:
    // Block length 1024, sized.
    EchoReference();

    // Takes spec.blockLength as EchoCanceller::prepare does and sizes every
    // buffer for it; the history is silence.
    void prepare(const StageSpec& spec);
    int blockLength() const noexcept { return blockLength_; }
    // The history back to silence.
    void reset() noexcept;

    // One block of both reference channels (blockLength() samples each; a
    // non-finite sample enters as 0). After a prepare that ran out of memory
    // the block is not taken.
    void process(const float* reference0, const float* reference1) noexcept;

    const ReferenceAnalyser& analyser(int channel) const noexcept { return channel == 0 ? analyser0_ : analyser1_; }
    // The suppressor's reference frames of the latest block: frame 0
    // straddles the block boundary, frame 1 is the block (N/2 + 1 bins).
    std::span<const float> frameMagnitude(int frame) const noexcept {
        return frame == 0 ? frameMagnitude0_ : frameMagnitude1_;
    }

private:
    int blockLength_ = 0;
    int sizedLength_ = 0;
    ReferenceAnalyser analyser0_;
    ReferenceAnalyser analyser1_;
    // Used only for its reference frames (its window and transform).
    ResidualEchoSuppressor frames_;
    std::vector<float> frameMagnitude0_;
    std::vector<float> frameMagnitude1_;
};

static_assert(PreparedStage<EchoReference>);

}  // namespace tessaro
