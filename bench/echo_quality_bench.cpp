// Echo quality benchmark: our echo path (delay alignment, then one echo
// canceller per microphone per 1024-sample block) against SpeexDSP's MDF
// canceller with its preprocessor's residual echo suppression (1024 and 4096
// taps) and WebRTC audio processing's echo canceller, on the same simulated
// scenes in the same run. Prints one table; it is a measurement, not a test.
//
//   echo_quality_bench LABEL=SCENE_FOLDER ...
//
// Scene folders come from tools/scenes/make_scene.py (bench/echo_quality.sh
// generates the standard set). Every system sees microphone 0 of the capture
// and the stereo loopback reference at 16 kHz; the measures (bench/
// scene_metrics.h) compare each output, aligned by cross-correlation, with
// the scene's components.
#include <cmath>
#include <cstdio>
#include <memory>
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
#include "endpoint/biquad_section.h"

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
};

// Our echo path as the array pipeline's block processing runs it: the 150 Hz
// microphone high-pass and the microphone delay line of the sample path, then
// per block the echo-path alignment while unlocked (with the unlock rule) and
// one EchoCanceller per microphone. The loopback reference is read from the
// scene with the delay the alignment set on the LoopbackCapture, which stands
// in for the capture's own reference queue.
SystemOutput runOurs(const AcousticScene& scene) {
    const int C = scene.channels;
    const std::int64_t blocks = scene.frames / kBlock;
    std::vector<EchoCanceller> cancellers(static_cast<std::size_t>(C));
    for (EchoCanceller& c : cancellers) {
        c.setBlockLength(kBlock);
        c.initialise();
    }
    EchoDelayEstimator estimator;
    estimator.setBlockLength(kBlock);
    estimator.reset();
    estimator.setHistoryLength(4 * kBlock);
    estimator.reset();
    LoopbackCapture loopback;
    SampleRing microphoneDelay;
    microphoneDelay.setCapacity(kDelayLineCapacity);
    microphoneDelay.setChannels(C);
    microphoneDelay.setDelay(kMicrophoneDelay);
    std::vector<BiquadSection> highPass(static_cast<std::size_t>(C));
    for (BiquadSection& s : highPass) {
        s.type = static_cast<std::int32_t>(BiquadType::HighPass);
        s.frequency = 150.0f;
        s.Q = 0.7f;
        s.gain = 1.0f;
        s.sampleRate = static_cast<float>(kRate);
        s.design();
    }

    Eigen::MatrixXf microphones(kBlock, C), reference(kBlock, 2);
    std::vector<std::vector<float>> frame(static_cast<std::size_t>(C), std::vector<float>(1));
    std::vector<float*> framePointers;
    for (auto& f : frame) framePointers.push_back(f.data());
    std::vector<float> cancelled(kBlock);
    std::int32_t acceptedLag = 0;
    bool locked = false;
    SystemOutput result{"ours", std::vector<float>(static_cast<std::size_t>(scene.frames), 0.0f)};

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
        }
        const std::int64_t lag = loopback.delay();
        for (int r = 0; r < kBlock; ++r) {
            const std::int64_t n = first + r - lag;
            for (int i = 0; i < 2; ++i) reference(r, i) = n >= 0 ? scene.reference[i][static_cast<std::size_t>(n)] : 0.0f;
        }
        if (!locked) {
            locked = estimator.alignEchoPath(reference, microphones, cancellers[0].blockLength(), &loopback,
                                             microphoneDelay, acceptedLag);
        } else if (cancellers[0].converged() && cancellers[0].misalignment() > 0.03f) {
            locked = false;
        }
        for (int c = 0; c < C; ++c) {
            cancellers[static_cast<std::size_t>(c)].process(reference.col(0).data(), reference.col(1).data(),
                                                            microphones.col(c).data(), cancelled.data());
            if (c == 0) std::copy(cancelled.begin(), cancelled.end(), result.output.begin() + first);
        }
    }
    result.name = "ours (stages; loopback delay " + std::to_string(loopback.delay()) + ", mic delay " +
                  std::to_string(microphoneDelay.delay()) + (locked ? ", locked)" : ", never locked)");
    return result;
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
                     "usage: echo_quality_bench LABEL=SCENE_FOLDER ...\n"
                     "Runs our echo path, SpeexDSP and WebRTC echo cancellers on each scene (from\n"
                     "tools/scenes/make_scene.py, 16 kHz) and prints one table of echo measures.\n");
        return argc < 2 ? 2 : 0;
    }
    std::vector<std::pair<std::string, AcousticScene>> scenes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
                "near-end component. Evaluation band above 150 Hz; outputs aligned by cross-correlation.\n"
                "Ours runs the stage classes (alignment, then one canceller per microphone per block) with the\n"
                "reference pre-delayed by the loopback delay the alignment chose, not the full pipeline; the\n"
                "peers get the reference pre-delayed (Speex) or the stream delay (WebRTC) from the known render delay.\n\n");
    std::printf("%-12s %-60s %7s %9s %7s %7s %14s\n", "scene", "system", "latency", "ERLE dB", "t20 s", "dNear",
                "DT SNR in>out");
    for (const auto& [label, scene] : scenes) {
        std::vector<SystemOutput> outputs = calibrationRows(scene);
        outputs.push_back(runOurs(scene));
        outputs.push_back(runSpeex(scene, 1024));
        outputs.push_back(runSpeex(scene, 4096));
        outputs.push_back(runWebRtc(scene));
        std::vector<SceneSegment> matching = scene.segmentsOf("near");
        if (matching.empty()) matching = scene.segmentsOf("double");
        for (const SystemOutput& o : outputs) {
            const int latency = estimateLatency(scene.capture[0], o.output, matching, kMaxLatency);
            const EchoQuality q = measureEcho(scene, advance(o.output, latency));
            const std::string t20 = q.timeTo20DbSeconds < 0.0 ? "never" : cell(q.timeTo20DbSeconds, "%.1f");
            std::printf("%-12s %-60s %7d %9s %7s %7s %6s > %5s\n", label.c_str(), o.name.c_str(), latency,
                        cell(q.medianErleDb, "%.1f").c_str(), t20.c_str(), cell(q.nearLevelChangeDb, "%+.1f").c_str(),
                        cell(q.inputDoubleTalkSnrDb, "%.1f").c_str(), cell(q.doubleTalkSnrDb, "%.1f").c_str());
        }
    }
    return 0;
}

}  // namespace
}  // namespace tessaro::bench

int main(int argc, char** argv) {
    try {
        return tessaro::bench::run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "echo_quality_bench: %s\n", error.what());
        return 1;
    }
}
