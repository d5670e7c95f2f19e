#include "array/stages/echo_delay_estimator.h"

#include "platform/realtime_section.h"

namespace tessaro {

// Nothing to size while no correlation is computed.
void EchoDelayEstimator::reset() {}

TESSARO_RT_SECTION bool EchoDelayEstimator::alignEchoPath(const Eigen::MatrixXf& reference, const Eigen::MatrixXf& microphones,
                                       int cancellerBlockLength, LoopbackCapture* loopback,
                                       SampleRing& microphoneDelay, std::int32_t& acceptedLag) noexcept {
    (void)reference;
    (void)microphones;
    (void)cancellerBlockLength;
    (void)loopback;
    (void)microphoneDelay;
    // No lag has been accepted: nothing moves and the next block tries again.
    acceptedLag = acceptedLag_;
    return false;
}

}  // namespace tessaro
