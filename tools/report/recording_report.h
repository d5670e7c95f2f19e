// Measures of a processed recording that need none of a scene's components:
// levels, the latency found by correlating output and input, and, with a
// loopback reference, an echo reduction estimate over the stretches in which
// the reference plays. The demo prints the estimate beside the true figure
// for its scene, so its bias on known material is visible.
#pragma once

#include <string>
#include <vector>

#include "tools/report/frame_series.h"

namespace tessaro::report {

// Frames in which the far end plays, detected from the reference alone: the
// reference's mean power over the 0.5 s up to the frame's end (render delays
// up to about that long put the echo inside the frame) is within 30 dB of its
// loudest such window. `reference` holds the reference's channels at
// `referenceRate`; frames are kFrame samples at `rate`.
std::vector<bool> detectFarEndFrames(const std::vector<std::vector<float>>& reference, int referenceRate, int rate,
                                     std::size_t frames);

// Median of microphone over output power (evaluation band) in the far-end
// frames from 5 s after the first one; NaN without such frames. The output
// must be aligned with the microphone (shifted back by `lag` samples, so its
// last `lag` samples hold nothing). Near-end talk during playback counts
// as echo left over, so double talk pulls the estimate down.
double estimatedErleDb(const std::vector<float>& microphone, const std::vector<float>& alignedOutput, int lag,
                       int rate, const std::vector<bool>& farEndFrames);

// Lag (samples) by which output trails the input, by the scene metrics'
// correlation search over up to 3 s of active input outside far-end frames;
// -1 when the input has no such material.
int correlationLatency(const std::vector<float>& input, const std::vector<float>& output, int rate,
                       const std::vector<bool>& farEndFrames);

// Longest lag searched for: 0.5 s.
int maxLatencySearch(int rate);

struct RecordingFiles {
    std::string input;       // the microphones as recorded
    std::string output;      // the processed file
    std::string reference;   // the loopback reference, or empty
    std::string setting;     // the setting it was processed with, or empty
    std::string series;      // CSV of the levels over time, or empty
};

// Prints the report table on stdout; throws a ToolError for unreadable or
// mismatched files.
void reportRecording(const RecordingFiles& files);

}  // namespace tessaro::report
