#include "array/stages/echo_reference.h"

#include <algorithm>

#include "array/stages/echo_canceller.h"
#include "platform/realtime.h"

namespace tessaro {

EchoReference::EchoReference() {
    prepare(StageSpec::block(0.0, 2, EchoCanceller::kDefaultBlockLength));
}

void EchoReference::prepare(const StageSpec& spec) {
    if (spec.blockLength >= 1) blockLength_ = EchoCanceller::roundedBlockLength(spec.blockLength);
    const StageSpec block = StageSpec::block(spec.sampleRate, 1, blockLength_);
    analyser0_.prepare(block);
    analyser1_.prepare(block);
    frames_.prepare(block);
    const std::size_t bins = static_cast<std::size_t>(blockLength_ / 2 + 1);
    frameMagnitude0_.assign(bins, 0.0f);
    frameMagnitude1_.assign(bins, 0.0f);
    sizedLength_ = blockLength_;
}

TESSARO_REALTIME void EchoReference::reset() noexcept {
    analyser0_.reset();
    analyser1_.reset();
    std::fill(frameMagnitude0_.begin(), frameMagnitude0_.end(), 0.0f);
    std::fill(frameMagnitude1_.begin(), frameMagnitude1_.end(), 0.0f);
}

TESSARO_REALTIME void EchoReference::process(const float* reference0, const float* reference1) noexcept {
    if (blockLength_ != sizedLength_) return;
    analyser0_.analyse(reference0);
    analyser1_.analyse(reference1);
    ResidualEchoInput in{};
    in.previousReference[0] = analyser0_.previousBlock().data();
    in.previousReference[1] = analyser1_.previousBlock().data();
    in.reference[0] = analyser0_.currentBlock().data();
    in.reference[1] = analyser1_.currentBlock().data();
    frames_.referenceMagnitudes(in, frameMagnitude0_.data(), frameMagnitude1_.data());
}

}  // namespace tessaro
