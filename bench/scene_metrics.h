// Quality measures of a processed scene against its known components, for
// the echo and array quality benchmarks. They look only at the signals (the
// scene's components and a system's output), never inside the system under
// test, so the same code measures our chain and its peers.
//
// All measures work in an evaluation band above 150 Hz (a second-order
// Butterworth high-pass of this file, applied alike to components and
// outputs), so that a system's own low-cut filter does not count as a level
// change, and on frames of 32 ms.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "bench/acoustic_scene.h"
#include "endpoint/biquad_section.h"

namespace tessaro::bench {

// x through the evaluation-band high-pass.
std::vector<float> evaluationBand(const std::vector<float>& x, int rate);

// The lag (0 .. maxLag samples) by which `output` trails `input`, found as the
// peak of their normalised cross-correlation over the given ranges.
int estimateLatency(const std::vector<float>& input, const std::vector<float>& output,
                    const std::vector<SceneSegment>& ranges, int maxLag);

// Our chain's microphone high-pass (150 Hz, Q 0.7) at `rate`, designed.
BiquadSection microphoneHighPass(int rate);

// The scene with its capture and every component through our chain's
// microphone high-pass: what the rows for our chain and the
// product are measured against, so that the filter's phase does not count as
// lost near end in double talk.
AcousticScene highPassedScene(const AcousticScene& scene);

// output shifted earlier by `lag` samples (zero-filled at the end).
std::vector<float> advance(const std::vector<float>& output, int lag);

// Echo measures on microphone 0.
// NaN where the scene has no material for a measure.
struct EchoQuality {
    // Median frame ERLE over far-end-only speech from 5 s after its onset.
    double medianErleDb = std::numeric_limits<double>::quiet_NaN();
    // First time the ERLE over the latest 0.5 s of far-end-only speech reaches
    // 20 dB, counted from the far end's onset; -1: never.
    double timeTo20DbSeconds = -1.0;
    // Double talk: the near end's level in the output relative to the
    // microphone, and the near end's power against everything else (residual
    // echo, noise, distortion) in the output and at the microphone.
    double nearLevelChangeDb = std::numeric_limits<double>::quiet_NaN();
    double doubleTalkSnrDb = std::numeric_limits<double>::quiet_NaN();
    double inputDoubleTalkSnrDb = std::numeric_limits<double>::quiet_NaN();
};

// `output` must already be aligned with the scene (see estimateLatency).
EchoQuality measureEcho(const AcousticScene& scene, const std::vector<float>& output);

}  // namespace tessaro::bench

namespace tessaro::bench {

// Array measures of an enhanced single-channel output against microphone 0
// (and, for interference, the best single microphone).
struct ArrayQuality {
    double pauseNoiseReductionDb = std::numeric_limits<double>::quiet_NaN();  // output vs mic 0, near end silent
    double segmentalSnrGainDb = std::numeric_limits<double>::quiet_NaN();     // near-end speech frames
    double sirGainDb = std::numeric_limits<double>::quiet_NaN();              // over the best single microphone
    double targetLevelChangeDb = std::numeric_limits<double>::quiet_NaN();
};

// `output` aligned with the scene. The near end's and the interferer's share
// of each output frame come from a least-squares fit of the frame onto those
// components at every microphone (a beamformer's output is close to such a
// combination); the rest counts as noise.
ArrayQuality measureArray(const AcousticScene& scene, const std::vector<float>& output);

}  // namespace tessaro::bench
