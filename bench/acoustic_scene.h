// AcousticScene: one scene folder written by tools/scenes/make_scene.py,
// loaded for the quality benchmarks: the capture, the loopback reference,
// each component as received at every microphone, and the timeline.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::bench {

// A stretch of the timeline: "pause", "far" (far end only), "near" (near end
// only) or "double" (both talk). Samples [start, stop).
struct SceneSegment {
    std::string kind;
    std::int64_t start = 0;
    std::int64_t stop = 0;
};

using Channels = std::vector<std::vector<float>>;  // [channel][sample]

struct AcousticScene {
    std::string folder;
    int rate = 0;
    int channels = 0;
    std::int64_t frames = 0;
    std::int64_t bulkDelay = 0;         // reference to loudspeaker, samples
    double echoDirectDelay = 0.0;       // reference to the echo's direct path at microphone 0
    double nearDirectDelay = 0.0;       // near-end mouth to microphone 0
    std::vector<SceneSegment> segments;
    Channels capture;     // channels x frames
    Channels reference;   // 2 x frames
    Channels nearEnd;     // channels x frames
    Channels echo;
    Channels noise;
    Channels interferer;
    std::vector<float> nearDirect;  // microphone 0 only

    // Sample ranges of the segments of one kind, in timeline order.
    std::vector<SceneSegment> segmentsOf(const std::string& kind) const;
};

class SceneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads scene.txt and the WAVs of a scene folder; throws SceneError naming
// the file and the problem.
AcousticScene loadScene(const std::string& folder);

}  // namespace tessaro::bench
