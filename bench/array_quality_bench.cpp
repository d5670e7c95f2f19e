// Array quality benchmark: our array noise processing (beamforming and noise
// suppression, one 128-sample hop at a time at 16 kHz, as the pipeline runs
// it) against SpeexDSP's preprocessor noise suppression and WebRTC audio
// processing's noise suppression and its beamformer, on the same simulated
// scenes in the same run. Prints one table; it is a measurement, not a test.
//
//   array_quality_bench [--tuning SETTING.reg] LABEL=SCENE_FOLDER ...
//
// Scene folders come from tools/scenes/make_scene.py with --reference none
// (bench/array_quality.sh generates the standard set). Measures are in
// bench/scene_metrics.h; outputs are aligned by cross-correlation. With
// --tuning, our chain also runs with the noise suppression tuning (ParamSet
// entries 1287 to 1303) read from that registry file.
//
// SIR is the gain against the scene's interferer (a second talker); where
// the scene's noise is a fan, "fanSIR" is the same gain with the fan taken as
// the interferer (and the talker, if any, as noise).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "array/algorithms/array_noise_processing.h"
#include "array/algorithms/stft_channel.h"
#include "bench/acoustic_scene.h"
#include "bench/scene_metrics.h"
#include "bench/tuning_file.h"
#include "engine/param_set.h"

namespace tessaro::bench {
namespace {

constexpr int kRate = 16000;
constexpr int kMaxLatency = 4096;

struct SystemOutput {
    std::string name;
    std::vector<float> output;
};

// How our chain is run: which of its two stages are on, and the noise
// suppression tuning.
struct OursVariant {
    std::string label;
    bool beamforming = true;
    bool noiseSuppression = true;
    NoiseSuppressionTuning tuning;
};

// Our ArrayNoiseProcessing over all microphones, one hop per call.
SystemOutput runOurs(const AcousticScene& scene, const OursVariant& variant) {
    const int C = scene.channels;
    ArrayNoiseProcessing processing(C, 512);
    processing.setBeamforming(variant.beamforming);
    processing.setNoiseSuppression(variant.noiseSuppression);
    processing.setTuning(variant.tuning);
    const int hop = processing.hop();
    Eigen::ArrayXXf block(hop, C);
    Eigen::ArrayXf out(hop);
    SystemOutput result{variant.label + " (" + std::to_string(C) + " mic)",
                        std::vector<float>(static_cast<std::size_t>(scene.frames), 0.0f)};
    for (std::int64_t first = 0; first + hop <= scene.frames; first += hop) {
        for (int c = 0; c < C; ++c) {
            for (int r = 0; r < hop; ++r) block(r, c) = scene.capture[c][static_cast<std::size_t>(first + r)];
        }
        const ArrayNoiseProcessing::InputView input(block.data(), hop, C, Eigen::OuterStride<>(hop));
        ArrayNoiseProcessing::OutputView output(out.data(), hop);
        processing.process(input, output);
        for (int r = 0; r < hop; ++r) result.output[static_cast<std::size_t>(first + r)] = out(r);
    }
    return result;
}

// Known answer for the measures and our frame's alignment: microphone 0
// through one StftChannel, every spectrum synthesised unchanged. It must read
// latency 384 and 0 dB everywhere.
SystemOutput runFrameCheck(const AcousticScene& scene) {
    StftChannel channel(512);
    const int hop = channel.hop();
    std::vector<StftChannel::Complex> spectrum(static_cast<std::size_t>(channel.bins()));
    SystemOutput result{"check: microphone 0 through our STFT frame unchanged",
                        std::vector<float>(static_cast<std::size_t>(scene.frames), 0.0f)};
    for (std::int64_t first = 0; first + hop <= scene.frames; first += hop) {
        const auto at = static_cast<std::size_t>(first);
        channel.analyse(scene.capture[0].data() + at, spectrum.data());
        channel.synthesise(spectrum.data(), result.output.data() + at);
    }
    return result;
}

// The noise suppression tuning (ParamSet entries 1287 to 1303, registry
// values "Param1288" to "Param1304") from a setting in registry-file form;
// throws when the file cannot be read or lacks one of them.
NoiseSuppressionTuning readNoiseTuning(const std::string& path) {
    return NoiseSuppressionTuning::fromParameters(readTuningEntries(path, param::kNoiseTuningFirst, 17).data());
}

// Whether the scene's noise is a fan alone (its manifest says so), so that
// the noise component can stand for a point interferer.
bool noiseIsFan(const AcousticScene& scene) {
    std::ifstream in(scene.folder + "/scene.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("\"noise\": \"fan\"") != std::string::npos;
}

// The scene with its fan as the interferer and its talking interferer as
// noise, for the SIR gain against the fan.
AcousticScene withFanAsInterferer(const AcousticScene& scene) {
    AcousticScene swapped = scene;
    std::swap(swapped.noise, swapped.interferer);
    return swapped;
}

std::int16_t toPcm(float x) {
    const float v = std::round(x * 32768.0f);
    return static_cast<std::int16_t>(std::fmax(-32768.0f, std::fmin(32767.0f, v)));
}

// SpeexDSP's preprocessor, noise suppression only, on microphone 0.
SystemOutput runSpeex(const AcousticScene& scene) {
    constexpr int kFrame = 256;
    SpeexPreprocessState* pre = speex_preprocess_state_init(kFrame, kRate);
    std::vector<std::int16_t> frame(kFrame);
    SystemOutput result{"speex preprocessor noise suppression (mic 0)",
                        std::vector<float>(static_cast<std::size_t>(scene.frames), 0.0f)};
    for (std::int64_t first = 0; first + kFrame <= scene.frames; first += kFrame) {
        for (int i = 0; i < kFrame; ++i) frame[i] = toPcm(scene.capture[0][static_cast<std::size_t>(first + i)]);
        speex_preprocess_run(pre, frame.data());
        for (int i = 0; i < kFrame; ++i) result.output[static_cast<std::size_t>(first + i)] = frame[i] / 32768.0f;
    }
    speex_preprocess_state_destroy(pre);
    return result;
}

// WebRTC audio processing: noise suppression (high) on microphone 0, or its
// beamformer over the whole array (target at broadside, the near end's
// direction) followed by the same noise suppression.
SystemOutput runWebRtc(const AcousticScene& scene, const std::vector<std::vector<double>>& geometry, bool beamform) {
    constexpr int kFrame = kRate / 100;
    webrtc::Config config;
    const int C = beamform ? scene.channels : 1;
    if (beamform) {
        std::vector<webrtc::Point> points;
        for (const auto& p : geometry) {
            points.emplace_back(static_cast<float>(p[0] - geometry[0][0]), static_cast<float>(p[1] - geometry[0][1]),
                                static_cast<float>(p[2] - geometry[0][2]));
        }
        config.Set<webrtc::Beamforming>(new webrtc::Beamforming(
            true, points, webrtc::SphericalPointf(static_cast<float>(M_PI) / 2.0f, 0.0f, 1.0f)));
    }
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->high_pass_filter()->Enable(false);
    apm->gain_control()->Enable(false);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
    const webrtc::StreamConfig input(kRate, C), output(kRate, 1);
    std::vector<std::vector<float>> frames(static_cast<std::size_t>(C), std::vector<float>(kFrame));
    std::vector<float> out(kFrame);
    std::vector<const float*> in;
    for (auto& f : frames) in.push_back(f.data());
    float* outPointers[] = {out.data()};
    SystemOutput result{beamform ? "webrtc beamformer + noise suppression (" + std::to_string(C) + " mic)"
                                 : "webrtc noise suppression, high (mic 0)",
                        std::vector<float>(static_cast<std::size_t>(scene.frames), 0.0f)};
    for (std::int64_t first = 0; first + kFrame <= scene.frames; first += kFrame) {
        for (int c = 0; c < C; ++c) {
            for (int i = 0; i < kFrame; ++i) frames[c][i] = scene.capture[c][static_cast<std::size_t>(first + i)];
        }
        if (apm->ProcessStream(in.data(), input, output, outPointers) != 0) {
            result.name += " [processing error]";
            break;
        }
        std::copy(out.begin(), out.end(), result.output.begin() + first);
    }
    return result;
}

std::string cell(double v) {
    if (std::isnan(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f", v);
    return text;
}

// Microphone positions from the manifest's facts are not in scene.txt; the
// layouts are fixed by the scene simulator's array names.
std::vector<std::vector<double>> geometryFor(int channels) {
    if (channels == 2) return {{-0.025, 0, 0}, {0.025, 0, 0}};
    return {{-0.0525, 0, 0}, {-0.0175, 0, 0}, {0.0175, 0, 0}, {0.0525, 0, 0}};
}

int run(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::fprintf(argc < 2 ? stderr : stdout,
                     "usage: array_quality_bench [--tuning SETTING.reg] LABEL=SCENE_FOLDER ...\n"
                     "Runs our array noise processing, SpeexDSP and WebRTC noise suppression and WebRTC's\n"
                     "beamformer on each scene (tools/scenes/make_scene.py, 16 kHz, laptop2 or linear4)\n"
                     "and prints one table. --tuning adds rows for our chain with the noise suppression\n"
                     "tuning of that setting.\n");
        return argc < 2 ? 2 : 0;
    }
    std::vector<OursVariant> variants = {{"ours, defaults", true, true, {}},
                                         {"ours, defaults, beamformer only", true, false, {}},
                                         {"ours, defaults, noise suppression only", false, true, {}}};
    std::vector<std::string> scenes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tuning") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "array_quality_bench: --tuning needs a setting file\n");
                return 2;
            }
            const std::string path = argv[++i];
            const std::string file = path.substr(path.find_last_of('/') + 1);
            const NoiseSuppressionTuning tuning = readNoiseTuning(path);
            variants.push_back({"ours, " + file, true, true, tuning});
            variants.push_back({"ours, " + file + ", noise suppression only", false, true, tuning});
            continue;
        }
        const std::size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) {
            std::fprintf(stderr, "array_quality_bench: '%s' is not LABEL=SCENE_FOLDER\n", arg.c_str());
            return 2;
        }
        scenes.push_back(arg);
    }
    std::printf("Array quality, 16 kHz. NR: noise reduction in speech pauses vs microphone 0; segSNR: gain of\n"
                "segmental SNR (clamped -10..35 dB) on near-end speech frames; SIR: gain over the best single\n"
                "microphone against the second talker; fanSIR: the same against the fan where the scene's noise\n"
                "is a fan; level: target level change. Shares by per-frame least squares onto each component at\n"
                "every microphone; evaluation band above 150 Hz; outputs aligned by cross-correlation.\n\n");
    std::printf("%-18s %-60s %7s %7s %7s %7s %7s %7s\n", "scene", "system", "latency", "NR dB", "segSNR", "SIR",
                "fanSIR", "level");
    for (const std::string& arg : scenes) {
        const std::size_t eq = arg.find('=');
        const AcousticScene scene = loadScene(arg.substr(eq + 1));
        if (scene.rate != kRate || (scene.channels != 2 && scene.channels != 4)) {
            std::fprintf(stderr, "array_quality_bench: %s must be a 16 kHz scene with 2 or 4 microphones\n",
                         scene.folder.c_str());
            return 1;
        }
        const bool fan = noiseIsFan(scene);
        const AcousticScene fanScene = fan ? withFanAsInterferer(scene) : AcousticScene{};
        std::vector<SystemOutput> outputs;
        outputs.push_back({"check: microphone 0, unprocessed", scene.capture[0]});
        outputs.push_back(runFrameCheck(scene));
        for (const OursVariant& v : variants) outputs.push_back(runOurs(scene, v));
        outputs.push_back(runSpeex(scene));
        outputs.push_back(runWebRtc(scene, geometryFor(scene.channels), false));
        outputs.push_back(runWebRtc(scene, geometryFor(scene.channels), true));
        std::vector<SceneSegment> matching = scene.segmentsOf("near");
        for (const SystemOutput& o : outputs) {
            const int latency = estimateLatency(scene.nearEnd[0], o.output, matching, kMaxLatency);
            const std::vector<float> aligned = advance(o.output, latency);
            const ArrayQuality q = measureArray(scene, aligned);
            const double fanSir = fan ? measureArray(fanScene, aligned).sirGainDb : std::nan("");
            std::printf("%-18s %-60s %7d %7s %7s %7s %7s %7s\n", arg.substr(0, eq).c_str(), o.name.c_str(), latency,
                        cell(q.pauseNoiseReductionDb).c_str(), cell(q.segmentalSnrGainDb).c_str(),
                        cell(q.sirGainDb).c_str(), cell(fanSir).c_str(), cell(q.targetLevelChangeDb).c_str());
        }
    }
    return 0;
}

}  // namespace
}  // namespace tessaro::bench

int main(int argc, char** argv) {
    return tessaro::bench::runReportingErrors("array_quality_bench", tessaro::bench::run, argc, argv);
}
