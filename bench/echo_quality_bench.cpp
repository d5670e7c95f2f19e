// Echo quality benchmark: our echo path (delay alignment, then one echo
// canceller per microphone per 1024-sample block) against SpeexDSP's MDF
// canceller with its preprocessor's residual echo suppression (1024 and 4096
// taps) and WebRTC audio processing's echo canceller, on the same simulated
// scenes in the same run. Prints one table; it is a measurement, not a test.
//
//   echo_quality_bench [--tuning SETTING.reg] LABEL=SCENE_FOLDER ...
//
// With --tuning, our echo path also runs with the echo canceller's tuning
// (ParamSet entries 1306 to 1316) read from that registry file.
//
// Scene folders come from tools/scenes/make_scene.py (bench/echo_quality.sh
// generates the standard set). Every system sees microphone 0 of the capture
// and the stereo loopback reference at 16 kHz; the measures (bench/
// scene_metrics.h) compare each output, aligned by cross-correlation, with
// the scene's components.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "array/stages/echo_canceller.h"
#include "array/stages/echo_delay_estimator.h"
#include "array/stages/loopback_capture.h"
#include "array/stages/sample_ring.h"
#include "bench/acoustic_scene.h"
#include "bench/scene_metrics.h"
#include "bench/tuning_file.h"
#include "endpoint/biquad_section.h"
#include "engine/param_set.h"

namespace tessaro::bench {
namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 1024;              // the array chain's block length
constexpr int kMicrophoneDelay = 1024;    // the microphone delay line at set-up
constexpr int kDelayLineCapacity = 16000;
constexpr int kMaxLatency = 8192;         // longest output latency searched for

struct SystemOutput {
    std::string name;
    std::vector<float> output;  // microphone 0
    // The system high-passes its microphones as our chain does (150 Hz,
    // Q 0.7): it is measured against components that went through the same
    // fixed filter, so that the filter's phase does not count as near-end loss
    // in double talk.
    bool inputHighPass = false;
};

// How our echo path is run: the tuning of its cancellers, and whether they
// restart when the alignment moves a delay (the block processing of the
// array pipeline does; the rows without it show what the restart is worth).
struct OursVariant {
    std::string label;
    EchoCancellerTuning tuning;
    bool restartOnDelayMove = false;
};

// Our echo path as the array pipeline's block processing runs it: the 150 Hz
// microphone high-pass and the microphone delay line of the sample path, then
// per block the echo-path alignment while unlocked (with the unlock rule) and
// one EchoCanceller per microphone. The loopback reference is read from the
// scene with the delay the alignment set on the LoopbackCapture, which stands
// in for the capture's own reference queue.
//
// With `knownEcho` the cancellers are replaced by a system whose answer is
// known: each microphone block minus its echo component (delayed and
// high-passed like the microphone), delayed by the suppressor's half block.
// Its measures must match those of the check row "microphone minus its echo
// component", which shows that the block delays are accounted for.
SystemOutput runOurs(const AcousticScene& scene, const OursVariant& variant, bool knownEcho = false) {
    const int C = scene.channels;
    const std::int64_t blocks = scene.frames / kBlock;
    std::vector<EchoCanceller> cancellers(static_cast<std::size_t>(C));
    for (EchoCanceller& c : cancellers) {
        c.prepare(StageSpec{.blockLength = kBlock});
        c.setTuning(variant.tuning);
    }
    EchoDelayEstimator estimator;
    estimator.prepare(StageSpec{.blockLength = kBlock});
    LoopbackCapture loopback;
    SampleRing microphoneDelay, echoDelay;
    for (SampleRing* ring : {&microphoneDelay, &echoDelay}) {
        ring->setCapacity(kDelayLineCapacity);
        ring->setChannels(C);
        ring->setDelay(kMicrophoneDelay);
    }
    std::vector<BiquadSection> highPass(static_cast<std::size_t>(C), microphoneHighPass(kRate));

    std::vector<BiquadSection> echoHighPass = highPass;

    Eigen::MatrixXf microphones(kBlock, C), echoes(kBlock, C), reference(kBlock, 2);
    std::vector<std::vector<float>> frame(static_cast<std::size_t>(C), std::vector<float>(1));
    std::vector<std::vector<float>> echoFrame = frame;
    std::vector<float*> framePointers, echoPointers;
    for (auto& f : frame) framePointers.push_back(f.data());
    for (auto& f : echoFrame) echoPointers.push_back(f.data());
    std::vector<float> cancelled(kBlock), knownError(kBlock, 0.0f);
    std::int32_t acceptedLag = 0;
    bool locked = false, everLocked = false;
    SystemOutput result{"ours", std::vector<float>(static_cast<std::size_t>(scene.frames), 0.0f), true};

    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::int64_t first = b * kBlock;
        for (int r = 0; r < kBlock; ++r) {
            for (int c = 0; c < C; ++c) frame[c][0] = scene.capture[c][static_cast<std::size_t>(first + r)];
            microphoneDelay.write(framePointers.data(), 1);
            microphoneDelay.read(framePointers.data(), 1);
            for (int c = 0; c < C; ++c) {
                float x = frame[c][0];
                highPass[static_cast<std::size_t>(c)].process(x);
                microphones(r, c) = x;
            }
            if (knownEcho) {
                for (int c = 0; c < C; ++c) echoFrame[c][0] = scene.echo[c][static_cast<std::size_t>(first + r)];
                echoDelay.setDelay(microphoneDelay.delay());
                echoDelay.write(echoPointers.data(), 1);
                echoDelay.read(echoPointers.data(), 1);
                for (int c = 0; c < C; ++c) {
                    float x = echoFrame[c][0];
                    echoHighPass[static_cast<std::size_t>(c)].process(x);
                    echoes(r, c) = x;
                }
            }
        }
        const std::int64_t lag = loopback.delay();
        for (int r = 0; r < kBlock; ++r) {
            const std::int64_t n = first + r - lag;
            for (int i = 0; i < 2; ++i) reference(r, i) = n >= 0 ? scene.reference[i][static_cast<std::size_t>(n)] : 0.0f;
        }
        if (!locked) {
            const std::int64_t loopbackBefore = loopback.delay();
            const std::int64_t microphoneBefore = microphoneDelay.delay();
            locked = estimator.alignEchoPath(reference, microphones, cancellers[0].blockLength(), &loopback,
                                             microphoneDelay, acceptedLag);
            const bool moved = loopback.delay() != loopbackBefore || microphoneDelay.delay() != microphoneBefore;
            if (moved && variant.restartOnDelayMove) {
                for (EchoCanceller& c : cancellers) c.reset();
            }
            everLocked = everLocked || locked;
        } else if (cancellers[0].converged() && cancellers[0].misalignment() > 0.03f) {
            // The array pipeline's unlock rule.
            locked = false;
        }
        if (knownEcho) {
            // Microphone 0 minus its echo, half a block late.
            constexpr int kHalf = kBlock / 2;
            for (int n = 0; n < kHalf; ++n) result.output[static_cast<std::size_t>(first + n)] = knownError[kHalf + n];
            for (int n = 0; n < kBlock; ++n) knownError[n] = microphones(n, 0) - echoes(n, 0);
            for (int n = kHalf; n < kBlock; ++n)
                result.output[static_cast<std::size_t>(first + n)] = knownError[n - kHalf];
            continue;
        }
        for (int c = 0; c < C; ++c) {
            cancellers[static_cast<std::size_t>(c)].process(reference.col(0).data(), reference.col(1).data(),
                                                            microphones.col(c).data(), cancelled.data());
            if (c == 0) std::copy(cancelled.begin(), cancelled.end(), result.output.begin() + first);
        }
    }
    if (knownEcho) {
        result.name = "check: mic minus its echo through our block delays";
        return result;
    }
    result.name = variant.label + " (loopback " + std::to_string(loopback.delay()) + ", mic " +
                  std::to_string(microphoneDelay.delay()) +
                  (locked ? ")" : everLocked ? ", unlocked at the end)" : ", never locked)");
    return result;
}

// The echo canceller's tuning (ParamSet entries 1306 to 1316, registry values
// "Param1307" to "Param1317") from a setting in registry-file form; throws
// when the file cannot be read or lacks one of them.
EchoCancellerTuning readEchoTuning(const std::string& path) {
    return EchoCancellerTuning::fromParameters(readTuningEntries(path, param::kEchoTuningFirst, 11).data());
}

// Two rows that check the measures themselves: the microphone unprocessed
// (ERLE 0 dB, no level change, SNR unchanged) and an ideal canceller that
// removes exactly the echo component (ERLE limited only by the noise).
std::vector<SystemOutput> calibrationRows(const AcousticScene& scene) {
    SystemOutput microphone{"check: microphone, unprocessed", scene.capture[0]};
    SystemOutput ideal{"check: microphone minus its echo component", scene.capture[0]};
    for (std::size_t n = 0; n < ideal.output.size(); ++n) ideal.output[n] -= scene.echo[0][n];
    return {microphone, ideal};
}

std::int16_t toPcm(float x) {
    const float v = std::round(x * 32768.0f);
    return static_cast<std::int16_t>(std::fmax(-32768.0f, std::fmin(32767.0f, v)));
}

// SpeexDSP: the multichannel MDF canceller (one microphone, two loudspeakers)
// and the preprocessor with the echo state attached, which adds its residual
// echo suppression (and, as it comes, its noise suppression). The reference
// is pre-delayed by the known render delay, as an application using it must.
SystemOutput runSpeex(const AcousticScene& scene, int taps) {
    constexpr int kFrame = 256;
    SpeexEchoState* echo = speex_echo_state_init_mc(kFrame, taps, 1, 2);
    int rate = kRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pre = speex_preprocess_state_init(kFrame, kRate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    std::vector<std::int16_t> mic(kFrame), play(2 * kFrame), out(kFrame);
    SystemOutput result{"speex mdf " + std::to_string(taps) + " taps + preprocessor",
                        std::vector<float>(static_cast<std::size_t>(scene.frames), 0.0f)};
    for (std::int64_t first = 0; first + kFrame <= scene.frames; first += kFrame) {
        for (int i = 0; i < kFrame; ++i) {
            const std::int64_t n = first + i, m = n - scene.bulkDelay;
            mic[i] = toPcm(scene.capture[0][static_cast<std::size_t>(n)]);
            for (int ch = 0; ch < 2; ++ch) {
                play[2 * i + ch] = m >= 0 ? toPcm(scene.reference[ch][static_cast<std::size_t>(m)]) : 0;
            }
        }
        speex_echo_cancellation(echo, mic.data(), play.data(), out.data());
        speex_preprocess_run(pre, out.data());
        for (int i = 0; i < kFrame; ++i) result.output[static_cast<std::size_t>(first + i)] = out[i] / 32768.0f;
    }
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
    return result;
}

// WebRTC audio processing: its echo canceller alone (high-pass, noise
// suppression and gain control off), 10 ms frames, the stereo reference as
// the reverse stream and the render delay given as the stream delay.
SystemOutput runWebRtc(const AcousticScene& scene) {
    constexpr int kFrame = kRate / 100;
    webrtc::Config config;
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->high_pass_filter()->Enable(false);
    apm->noise_suppression()->Enable(false);
    apm->gain_control()->Enable(false);
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->Enable(true);
    const webrtc::StreamConfig capture(kRate, 1), render(kRate, 2);
    const int delayMs = static_cast<int>(std::lround(1000.0 * scene.bulkDelay / kRate));
    std::vector<float> mic(kFrame), left(kFrame), right(kFrame);
    float* micPointers[] = {mic.data()};
    float* renderPointers[] = {left.data(), right.data()};
    SystemOutput result{"webrtc aec (stream delay " + std::to_string(delayMs) + " ms)",
                        std::vector<float>(static_cast<std::size_t>(scene.frames), 0.0f)};
    for (std::int64_t first = 0; first + kFrame <= scene.frames; first += kFrame) {
        for (int i = 0; i < kFrame; ++i) {
            const auto n = static_cast<std::size_t>(first + i);
            mic[i] = scene.capture[0][n];
            left[i] = scene.reference[0][n];
            right[i] = scene.reference[1][n];
        }
        if (apm->ProcessReverseStream(renderPointers, render, render, renderPointers) != 0 ||
            apm->set_stream_delay_ms(delayMs) != 0 || apm->ProcessStream(micPointers, capture, capture, micPointers) != 0) {
            result.name += " [processing error]";
            break;
        }
        std::copy(mic.begin(), mic.end(), result.output.begin() + first);
    }
    return result;
}

std::string cell(double v, const char* format) {
    if (std::isnan(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

int run(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::fprintf(argc < 2 ? stderr : stdout,
                     "usage: echo_quality_bench [--tuning SETTING.reg] LABEL=SCENE_FOLDER ...\n"
                     "Runs our echo path, SpeexDSP and WebRTC echo cancellers on each scene (from\n"
                     "tools/scenes/make_scene.py, 16 kHz) and prints one table of echo measures.\n"
                     "--tuning adds rows for our echo path with the echo canceller tuning of that setting.\n");
        return argc < 2 ? 2 : 0;
    }
    std::vector<OursVariant> variants = {{"ours, defaults", EchoCancellerTuning{}, false},
                                         {"ours, defaults, restart on move", EchoCancellerTuning{}, true}};
    std::vector<std::pair<std::string, AcousticScene>> scenes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tuning") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "echo_quality_bench: --tuning needs a setting file\n");
                return 2;
            }
            const std::string path = argv[++i];
            const std::string file = path.substr(path.find_last_of('/') + 1);
            const EchoCancellerTuning tuning = readEchoTuning(path);
            variants.push_back({"ours, " + file, tuning, false});
            variants.push_back({"ours, " + file + ", restart on move", tuning, true});
            continue;
        }
        const std::size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) {
            std::fprintf(stderr, "echo_quality_bench: '%s' is not LABEL=SCENE_FOLDER\n", arg.c_str());
            return 2;
        }
        AcousticScene scene = loadScene(arg.substr(eq + 1));
        if (scene.rate != kRate) {
            std::fprintf(stderr, "echo_quality_bench: %s is at %d Hz; the benchmark runs at %d Hz\n",
                         scene.folder.c_str(), scene.rate, kRate);
            return 1;
        }
        scenes.emplace_back(arg.substr(0, eq), std::move(scene));
    }

    std::printf("Echo quality, microphone 0, 16 kHz. ERLE: median over far-end-only speech from 5 s after its onset;\n"
                "t20: time from the far end's onset until the ERLE over 0.5 s reaches 20 dB. Double talk: near-end\n"
                "level change and near-end-to-rest SNR (microphone -> output) by per-frame projection onto the\n"
                "near-end component. Evaluation band above 150 Hz; outputs aligned by cross-correlation. Our rows\n"
                "are measured against components through our 150 Hz input high-pass.\n"
                "Ours runs the stage classes (alignment, then one canceller per microphone per block) with the\n"
                "reference pre-delayed by the loopback delay the alignment chose, not the full pipeline; the\n"
                "peers get the reference pre-delayed (Speex) or the stream delay (WebRTC) from the known render delay.\n"
                "'restart on move': the cancellers start over when the alignment moves a delay.\n\n");
    std::printf("%-12s %-66s %7s %9s %7s %7s %14s\n", "scene", "system", "latency", "ERLE dB", "t20 s", "dNear",
                "DT SNR in>out");
    for (const auto& [label, scene] : scenes) {
        std::vector<SystemOutput> outputs = calibrationRows(scene);
        outputs.push_back(runOurs(scene, variants[0], true));
        for (const OursVariant& v : variants) outputs.push_back(runOurs(scene, v));
        outputs.push_back(runSpeex(scene, 1024));
        outputs.push_back(runSpeex(scene, 4096));
        outputs.push_back(runWebRtc(scene));
        const AcousticScene highPassed = highPassedScene(scene);
        std::vector<SceneSegment> matching = scene.segmentsOf("near");
        if (matching.empty()) matching = scene.segmentsOf("double");
        for (const SystemOutput& o : outputs) {
            const int latency = estimateLatency(scene.capture[0], o.output, matching, kMaxLatency);
            const EchoQuality q = measureEcho(o.inputHighPass ? highPassed : scene, advance(o.output, latency));
            const std::string t20 = q.timeTo20DbSeconds < 0.0 ? "never" : cell(q.timeTo20DbSeconds, "%.1f");
            std::printf("%-12s %-66s %7d %9s %7s %7s %6s > %5s\n", label.c_str(), o.name.c_str(), latency,
                        cell(q.medianErleDb, "%.1f").c_str(), t20.c_str(), cell(q.nearLevelChangeDb, "%+.1f").c_str(),
                        cell(q.inputDoubleTalkSnrDb, "%.1f").c_str(), cell(q.doubleTalkSnrDb, "%.1f").c_str());
        }
    }
    return 0;
}

}  // namespace
}  // namespace tessaro::bench

int main(int argc, char** argv) {
    return tessaro::bench::runReportingErrors("echo_quality_bench", tessaro::bench::run, argc, argv);
}
