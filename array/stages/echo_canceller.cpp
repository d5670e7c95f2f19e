#include "array/stages/echo_canceller.h"

#include <algorithm>

#include "engine/param_set.h"
#include "platform/realtime_section.h"

namespace tessaro {

EchoCancellerTuning EchoCancellerTuning::fromParameters(const float* P) noexcept {
    const float* p = P + param::kEchoTuningFirst;
    EchoCancellerTuning t;
    t.observationSmoothing = p[0];
    t.processSmoothing = p[1];
    t.overSubtraction = p[2];
    t.couplingStep = p[3];
    t.referenceSmoothing = p[4];
    t.microphoneSmoothing = p[5];
    t.gainFloor = p[6];
    t.decorrelation = p[7];
    t.silenceThreshold = p[8];
    t.warmUpBlocks = truncateToInt(p[9]);
    t.settledThreshold = p[10];
    return t;
}

// The pass-through keeps no per-block state.
void EchoCanceller::initialise() {}

TESSARO_RT_SECTION void EchoCanceller::process(const float* reference0, const float* reference1, const float* microphone,
                            float* output) noexcept {
    (void)reference0;
    (void)reference1;
    if (output != microphone) std::copy(microphone, microphone + blockLength_, output);
}

}  // namespace tessaro
