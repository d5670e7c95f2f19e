// The packaged peers' CPU time per 10 ms of one 16 kHz microphone with a
// stereo loudspeaker reference, on microphone 0 of the cost scene: SpeexDSP's
// MDF echo canceller with 1024 taps (alone, and with its preprocessor's
// residual echo suppression), WebRTC audio processing's echo canceller alone,
// and WebRTC audio processing with echo cancellation, noise suppression and
// gain control. The configurations are those of the echo quality benchmark.
// These libraries are linked into the benchmark only.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "bench/cost_measures.h"

namespace tessaro::bench {
namespace {

std::int16_t toPcm(float x) {
    const float v = std::round(x * 32768.0f);
    return static_cast<std::int16_t>(std::fmax(-32768.0f, std::fmin(32767.0f, v)));
}

double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// One pass of MDF (and, if asked, the preprocessor) over the scene; CPU µs
// per 10 ms. The PCM conversion is done beforehand and not timed.
double speexPass(const CostScene& scene, bool preprocess) {
    constexpr int kFrame = 256;
    const std::int64_t frames = scene.frames() - scene.frames() % kFrame;
    std::vector<std::int16_t> mic(static_cast<std::size_t>(frames)), play(2 * static_cast<std::size_t>(frames));
    for (std::int64_t n = 0; n < frames; ++n) {
        const auto i = static_cast<std::size_t>(n);
        mic[i] = toPcm(scene.microphone[0][i]);
        play[2 * i] = toPcm(scene.reference[0][i]);
        play[2 * i + 1] = toPcm(scene.reference[1][i]);
    }
    SpeexEchoState* echo = speex_echo_state_init_mc(kFrame, 1024, 1, 2);
    int rate = kInternalRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pre = speex_preprocess_state_init(kFrame, kInternalRate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    std::vector<std::int16_t> out(kFrame);
    const double t0 = threadMicroseconds();
    for (std::int64_t first = 0; first < frames; first += kFrame) {
        const auto i = static_cast<std::size_t>(first);
        speex_echo_cancellation(echo, mic.data() + i, play.data() + 2 * i, out.data());
        if (preprocess) speex_preprocess_run(pre, out.data());
    }
    const double us = threadMicroseconds() - t0;
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
    return us / (static_cast<double>(frames) / kInternalPeriod);
}

// One pass of WebRTC audio processing over the scene, 10 ms frames, the
// stereo reference as the reverse stream; CPU µs per 10 ms, or -1 on error.
double webRtcPass(const CostScene& scene, bool everyEffect) {
    constexpr int kFrame = kInternalPeriod;
    webrtc::Config config;
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->high_pass_filter()->Enable(everyEffect);
    apm->noise_suppression()->Enable(everyEffect);
    if (everyEffect) apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm->gain_control()->Enable(everyEffect);
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->Enable(true);
    const webrtc::StreamConfig capture(kInternalRate, 1), render(kInternalRate, 2);
    std::vector<float> mic(kFrame), left(kFrame), right(kFrame);
    float* micPointers[] = {mic.data()};
    float* renderPointers[] = {left.data(), right.data()};
    double us = 0.0;
    std::int64_t periods = 0;
    for (std::int64_t first = 0; first + kFrame <= scene.frames(); first += kFrame, ++periods) {
        for (int i = 0; i < kFrame; ++i) {
            const auto n = static_cast<std::size_t>(first + i);
            mic[static_cast<std::size_t>(i)] = scene.microphone[0][n];
            left[static_cast<std::size_t>(i)] = scene.reference[0][n];
            right[static_cast<std::size_t>(i)] = scene.reference[1][n];
        }
        const double t0 = threadMicroseconds();
        const bool ok = apm->ProcessReverseStream(renderPointers, render, render, renderPointers) == 0 &&
                        apm->set_stream_delay_ms(0) == 0 &&
                        apm->ProcessStream(micPointers, capture, capture, micPointers) == 0;
        us += threadMicroseconds() - t0;
        if (!ok) return -1.0;
    }
    return periods > 0 ? us / static_cast<double>(periods) : -1.0;
}

}  // namespace

PeerCost measurePeers(const CostScene& scene16k, int repeats) {
    std::vector<double> mdf, mdfPre, echo, full;
    for (int r = 0; r < repeats; ++r) {
        mdf.push_back(speexPass(scene16k, false));
        mdfPre.push_back(speexPass(scene16k, true));
        echo.push_back(webRtcPass(scene16k, false));
        full.push_back(webRtcPass(scene16k, true));
    }
    PeerCost cost;
    cost.speexMdfUs = median(mdf);
    cost.speexMdfPreprocessUs = median(mdfPre);
    cost.webRtcEchoUs = median(echo);
    cost.webRtcFullUs = median(full);
    cost.webRtcOk = *std::min_element(echo.begin(), echo.end()) >= 0.0 && *std::min_element(full.begin(), full.end()) >= 0.0;
    return cost;
}

}  // namespace tessaro::bench
