#include "tools/host/loopback_feed.h"

#include <algorithm>

namespace tessaro::host {

LoopbackFeed::LoopbackFeed(const EndpointScene& scene, std::uint32_t captureRate, LoopbackReference reference)
    : scene_(scene), captureRate_(std::max<std::uint32_t>(1, captureRate)),
      loopbackRate_(scene.options().loopbackRate), channels_(scene.options().loopbackChannels),
      reference_(reference) {}

void LoopbackFeed::feed(std::uint32_t captureFrames) {
    captured_ += captureFrames;
    // Rates stay below 2^20 and runs below 2^40 frames: no overflow.
    const std::uint64_t dueTotal = captured_ * loopbackRate_ / captureRate_;
    const std::uint64_t due = dueTotal - fed_;
    const std::uint64_t left = reference_.frames > fed_ ? reference_.frames - fed_ : 0;
    const std::uint64_t audible = std::min(due, left);
    push(audible > 0 ? reference_.samples + fed_ * channels_ : nullptr, audible);
    push(nullptr, due - audible);
    fed_ = dueTotal;
}

void LoopbackFeed::push(const float* interleaved, std::uint64_t frames) {
    // A packet never exceeds the stream's one-second buffer, as on a real
    // endpoint; a longer period goes out as several packets.
    const std::uint64_t most = std::max<std::uint64_t>(1, loopbackRate_);
    while (frames > 0) {
        const std::uint64_t n = std::min(frames, most);
        scene_.feedLoopback(interleaved, static_cast<UINT32>(n));
        if (interleaved != nullptr) interleaved += n * channels_;
        frames -= n;
    }
}

}  // namespace tessaro::host
