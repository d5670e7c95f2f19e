// EchoDelayEstimator: measures the lag between the loopback reference and the
// microphones and aligns the echo path (through the loopback delay or the
// microphone delay line) so that the echo trails its reference by a small,
// known amount.
//
// This is the stage's interface with the behaviour of an estimator that
// never finds a lag: no delay is ever moved and the alignment never locks.
// The full cross-correlation estimator replaces it behind the same interface.
//
// Threading: setBlockLength, setHistoryLength and reset run on a control
// thread while no frame loop runs (lock time); alignEchoPath runs on the
// real-time thread inside the block processing.
#pragma once

#include <cstdint>

#include <Eigen/Core>

namespace tessaro {

class LoopbackCapture;
class SampleRing;

class EchoDelayEstimator {
public:
    EchoDelayEstimator() { reset(); }

    void setBlockLength(int samples) noexcept { blockLength_ = samples; }
    int blockLength() const noexcept { return blockLength_; }
    void setHistoryLength(int samples) noexcept { historyLength_ = samples; }
    int historyLength() const noexcept { return historyLength_; }
    // Sizes and clears the correlation buffers for the current lengths.
    void reset();

    // One alignment step on a block: reference is blockLength() x 2,
    // microphones blockLength() x microphone count (column-major).
    // cancellerBlockLength sets the lag the alignment aims at. May move the
    // loopback delay or the microphone delay line. Writes the accepted lag
    // (0 = none yet) and returns true when the alignment is done and locks.
    bool alignEchoPath(const Eigen::MatrixXf& reference, const Eigen::MatrixXf& microphones,
                       int cancellerBlockLength, LoopbackCapture* loopback, SampleRing& microphoneDelay,
                       std::int32_t& acceptedLag) noexcept;

    std::int32_t acceptedLag() const noexcept { return acceptedLag_; }

private:
    std::int32_t blockLength_ = 1024;
    std::int32_t historyLength_ = 4096;
    std::int32_t acceptedLag_ = 0;
};

}  // namespace tessaro
