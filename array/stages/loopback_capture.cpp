#include "array/stages/loopback_capture.h"

#include "platform/realtime_section.h"

namespace tessaro {

bool LoopbackCapture::initialise() { return false; }

bool LoopbackCapture::start() {
    if (initialised_ == 0 && !initialise()) return false;
    started_ = 1;
    return true;
}

TESSARO_RT_SECTION void LoopbackCapture::poll() noexcept {}

TESSARO_RT_SECTION bool LoopbackCapture::readBlock(float* const* destination, int count) noexcept {
    (void)destination;
    (void)count;
    return false;
}

TESSARO_RT_SECTION bool LoopbackCapture::setDelay(std::int64_t frames) noexcept {
    if (frames < 0) return false;
    delay_ = frames;
    return true;
}

}  // namespace tessaro
