#include "array/algorithms/array_noise_processing.h"

#include "engine/param_set.h"
#include "platform/realtime_section.h"

namespace tessaro {

NoiseSuppressionTuning NoiseSuppressionTuning::fromParameters(const float* P) noexcept {
    const float* p = P + param::kNoiseTuningFirst;
    NoiseSuppressionTuning t;
    t.gainDecisionWeight = p[0];
    t.gain1SnrOffset = p[1];
    t.gain1Exponent = p[2];
    t.gain1Floor = p[3];
    t.gain2SnrOffset = p[4];
    t.gain2Exponent = p[5];
    t.gain2Floor = p[6];
    t.smoothingHalfWidth = truncateToInt(p[7]);
    t.firstTimeSmoothing = p[8];
    t.minimumBias = p[9];
    t.zeta0 = p[10];
    t.gamma0 = p[11];
    t.gamma1 = p[12];
    t.noiseSmoothing = p[13];
    t.estimatorDecisionWeight = p[14];
    t.presenceSnrFloor = p[15];
    t.minimumWindow = truncateToInt(p[16]);
    return t;
}

ArrayNoiseProcessing::ArrayNoiseProcessing(int channels, int frameLength) : channels_(channels) {
    const bool accepted = frameLength >= 64 && frameLength <= 4096 && (frameLength & (frameLength - 1)) == 0;
    frameLength_ = accepted ? frameLength : 512;
}

TESSARO_RT_SECTION void ArrayNoiseProcessing::process(const InputView& input, OutputView& output) noexcept {
    if (output.data() == input.data()) return;  // laid over column 0: already in place
    output = input.col(0);
}

}  // namespace tessaro
