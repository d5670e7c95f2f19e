#include "bench/acoustic_scene.h"

#include <fstream>
#include <sstream>

#include "tools/engine/tool_error.h"
#include "tools/engine/wav_file.h"

namespace tessaro::bench {

namespace {

Channels readChannels(const std::string& path, int rate, std::int64_t frames, int expectedChannels) {
    tools::AudioClip clip;
    try {
        clip = tools::readWav(path);
    } catch (const tools::ToolError& error) {
        throw SceneError(error.what());
    }
    if (static_cast<int>(clip.rate) != rate) throw SceneError("'" + path + "' is not at the scene rate");
    if (static_cast<int>(clip.channels) != expectedChannels) {
        throw SceneError("'" + path + "' has " + std::to_string(clip.channels) + " channels, expected " +
                         std::to_string(expectedChannels));
    }
    if (static_cast<std::int64_t>(clip.frames()) != frames) {
        throw SceneError("'" + path + "' does not have the scene's " + std::to_string(frames) + " frames");
    }
    Channels out(static_cast<std::size_t>(expectedChannels), std::vector<float>(static_cast<std::size_t>(frames)));
    for (std::int64_t n = 0; n < frames; ++n) {
        for (int c = 0; c < expectedChannels; ++c) {
            out[static_cast<std::size_t>(c)][static_cast<std::size_t>(n)] =
                clip.samples[static_cast<std::size_t>(n * expectedChannels + c)];
        }
    }
    return out;
}

}  // namespace

std::vector<SceneSegment> AcousticScene::segmentsOf(const std::string& kind) const {
    std::vector<SceneSegment> out;
    for (const SceneSegment& s : segments) {
        if (s.kind == kind) out.push_back(s);
    }
    return out;
}

AcousticScene loadScene(const std::string& folder) {
    AcousticScene scene;
    scene.folder = folder;
    const std::string factsPath = folder + "/scene.txt";
    std::ifstream facts(factsPath);
    if (!facts) throw SceneError("cannot read '" + factsPath + "' (generate the scene with tools/scenes/make_scene.py)");
    std::string line;
    int lineNumber = 0;
    while (std::getline(facts, line)) {
        ++lineNumber;
        std::istringstream in(line);
        std::string key;
        if (!(in >> key)) continue;
        bool ok = true;
        if (key == "rate") ok = static_cast<bool>(in >> scene.rate);
        else if (key == "channels") ok = static_cast<bool>(in >> scene.channels);
        else if (key == "frames") ok = static_cast<bool>(in >> scene.frames);
        else if (key == "bulk_delay_samples") ok = static_cast<bool>(in >> scene.bulkDelay);
        else if (key == "echo_direct_delay_samples") ok = static_cast<bool>(in >> scene.echoDirectDelay);
        else if (key == "near_direct_delay_samples") ok = static_cast<bool>(in >> scene.nearDirectDelay);
        else if (key == "segment") {
            SceneSegment s;
            ok = static_cast<bool>(in >> s.kind >> s.start >> s.stop) && s.start >= 0 && s.stop >= s.start;
            if (ok) scene.segments.push_back(s);
        }
        if (!ok) throw SceneError("'" + factsPath + "' line " + std::to_string(lineNumber) + " is malformed");
    }
    if (scene.rate < 8000 || scene.rate > 48000 || scene.channels < 1 || scene.channels > 8 || scene.frames < 1 ||
        scene.segments.empty() || scene.segments.back().stop != scene.frames) {
        throw SceneError("'" + factsPath + "' lacks a valid rate, channel count, length or timeline");
    }
    scene.capture = readChannels(folder + "/capture.wav", scene.rate, scene.frames, scene.channels);
    scene.reference = readChannels(folder + "/reference.wav", scene.rate, scene.frames, 2);
    scene.nearEnd = readChannels(folder + "/near.wav", scene.rate, scene.frames, scene.channels);
    scene.echo = readChannels(folder + "/echo.wav", scene.rate, scene.frames, scene.channels);
    scene.noise = readChannels(folder + "/noise.wav", scene.rate, scene.frames, scene.channels);
    scene.interferer = readChannels(folder + "/interferer.wav", scene.rate, scene.frames, scene.channels);
    scene.nearDirect = readChannels(folder + "/near_direct.wav", scene.rate, scene.frames, 1)[0];
    return scene;
}

}  // namespace tessaro::bench
