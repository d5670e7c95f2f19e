// ArrayPipeline: the processing of the microphone-array chain.
//
// PLACEHOLDER until the array pipeline lands: it holds the construction values
// of the switches that the engine's configure reads and passes frames
// unchanged. The interface below is the one the engine relies on.
//
// Threading: construction, setUp, configureChannels, startLoopback and
// configure run on control threads; configure only stages settings. commit()
// makes the staged settings live that need no allocation (switches, gains,
// tunings); it runs on the real-time thread under the ParameterLock at the
// hand-over. commitAll() also applies staged changes that re-size buffers or
// rebuild converters (block length, rates); it runs only on a control thread
// while no frame loop runs (lock time), so such changes from a parameter
// reload take effect at the next lock.
#pragma once

#include <cstdint>

#include "engine/slot_frame.h"

namespace tessaro {

class ArrayPipeline {
public:
    ArrayPipeline() = default;

    void setUp(int blockLength) { blockLength_ = blockLength; }
    void configureChannels(int channels) {
        if (channels >= 2) channels_ = channels;
    }
    void startLoopback() {}
    void configure(const float* P, const float* E) { (void)P; (void)E; }
    void commit() noexcept {}
    void commitAll() {}

    bool echoCancellationOn() const noexcept { return echoCancellation_ != 0; }
    bool noiseSuppressionOn() const noexcept { return noiseSuppression_ != 0; }
    bool beamformingOn() const noexcept { return beamforming_ != 0; }
    bool gainControlOn() const noexcept { return gainControl_ != 0; }

    void processSample(SlotFrame& s) noexcept { (void)s; }

private:
    int blockLength_ = 1024;
    int channels_ = 2;
    std::uint8_t echoCancellation_ = 1;
    std::uint8_t noiseSuppression_ = 1;
    std::uint8_t beamforming_ = 1;
    std::uint8_t gainControl_ = 0;
};

}  // namespace tessaro
