/*
 * Measures a processed recording of which only the microphones, the output and perhaps a loopback
 * reference exist. reportRecording drives the chain, and each step feeds the next: the reference
 * marks the playback frames, the active frames outside them give the latency, the latency aligns
 * the output, and only then are powers compared. Frames are kFrame samples at the input's rate
 * throughout, so one index means the same stretch of time in each per-frame vector. NaN stands for
 * a measure that could not be taken and is printed as a dash.
 */
#include "tools/report/recording_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bench/scene_metrics.h"
#include "tools/engine/tool_error.h"
#include "tools/engine/wav_file.h"
#include "tools/report/stated_latency.h"

namespace tessaro::report {

namespace {

// Samples are interleaved by frame, so sample n of a channel sits at n * channels + channel: frame
// 3 of channel 0 in a 4-channel clip is samples[12].
std::vector<float> channelOf(const tools::AudioClip& clip, std::uint32_t channel) {
    std::vector<float> x(clip.frames());
    for (std::size_t n = 0; n < x.size(); ++n) x[n] = clip.samples[n * clip.channels + channel];
    return x;
}

// Works on its own copy, since the sort reorders it. The values must not be NaN, which would break
// the ordering std::sort relies on; estimatedErleDb skips NaN frames for that reason. An even
// count averages the middle two, so 10, 12, 20, 30 gives 16.
double median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

std::string cell(double v, const char* format) {
    if (std::isnan(v)) return "-";
    char text[48];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

}  // namespace

std::vector<bool> detectFarEndFrames(const std::vector<std::vector<float>>& reference, int referenceRate, int rate,
                                     std::size_t frames) {
    std::vector<bool> far(frames, false);
    if (reference.empty() || referenceRate <= 0) return far;
    // Reference power in each capture frame's span of time.
    const double step = static_cast<double>(kFrame) * referenceRate / rate;
    std::vector<double> power(frames, 0.0);
    for (std::size_t f = 0; f < frames; ++f) {
        // Both bounds are truncated from the fractional step, so they do not drift over a long
        // file and one frame's end is the next one's start. For a 44100 Hz reference and a 16000
        // Hz capture the step is 1411.2, and frame 1 covers samples 1411 to 2821.
        const auto first = static_cast<std::size_t>(f * step);
        const auto last = static_cast<std::size_t>((f + 1) * step);
        double sum = 0.0;
        std::size_t count = 0;
        for (const std::vector<float>& channel : reference) {
            for (std::size_t n = first; n < last && n < channel.size(); ++n, ++count) sum += double(channel[n]) * channel[n];
        }
        // A frame beyond the reference's end has no samples and counts as silence.
        power[f] = count ? sum / count : 0.0;
    }
    // 0.5 s in whole frames: 15.6 at 16000 Hz rounds to 16, 46.9 at 48000 Hz to 47.
    const int window = std::max(1, static_cast<int>(std::lround(0.5 * rate / kFrame)));
    std::vector<double> windowed(frames, 0.0);
    double running = 0.0, loudest = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
        // A running sum over the last `window` frames, frame f included; the first frames sum what
        // there is. Sums serve in place of means because only their ratio to the loudest counts.
        // Rounding residue can leave the sum just below zero, hence the clamp further down.
        running += power[f];
        if (f >= static_cast<std::size_t>(window)) running -= power[f - window];
        windowed[f] = std::max(running, 0.0);
        loudest = std::max(loudest, windowed[f]);
    }
    // 1e-3 in power is 30 dB. A silent reference leaves loudest at 0 and marks no frame.
    for (std::size_t f = 0; f < frames; ++f) far[f] = loudest > 0.0 && windowed[f] > loudest * 1e-3;
    return far;
}

double estimatedErleDb(const std::vector<float>& microphone, const std::vector<float>& alignedOutput, int lag,
                       int rate, const std::vector<bool>& farEndFrames) {
    const std::vector<double> mic = framePowers(bench::evaluationBand(microphone, rate));
    const std::vector<double> out =
        framePowers(bench::evaluationBand(alignedOutput, rate), alignedOutput.size() - static_cast<std::size_t>(lag));
    std::vector<double> ratios;
    std::ptrdiff_t first = -1;
    // 5 s in whole frames, 156 at 16000 Hz. The wait is counted once, from the first far-end frame
    // that has output, and does not restart after a gap in playback: with that frame at 10, ratios
    // are taken from frame 166 on.
    const std::ptrdiff_t settle = static_cast<std::ptrdiff_t>(5.0 * rate / kFrame);
    for (std::size_t f = 0; f < std::min({mic.size(), out.size(), farEndFrames.size()}); ++f) {
        if (!farEndFrames[f] || std::isnan(out[f])) continue;
        if (first < 0) first = static_cast<std::ptrdiff_t>(f);
        if (static_cast<std::ptrdiff_t>(f) >= first + settle) ratios.push_back(powerDb(mic[f]) - powerDb(out[f]));
    }
    return median(ratios);
}

int maxLatencySearch(int rate) { return rate / 2; }

int correlationLatency(const std::vector<float>& input, const std::vector<float>& output, int rate,
                       const std::vector<bool>& farEndFrames) {
    const std::vector<double> powers = framePowers(bench::evaluationBand(input, rate));
    double loudest = 0.0;
    for (double p : powers) loudest = std::max(loudest, p);
    // Active input (within 30 dB of the loudest frame) without playback, as
    // runs of frames: the segments the metrics' latency search takes.
    std::vector<bench::SceneSegment> ranges;
    for (std::size_t f = 0; f < powers.size(); ++f) {
        const bool far = f < farEndFrames.size() && farEndFrames[f];
        if (loudest <= 0.0 || powers[f] <= loudest * 1e-3 || far) continue;
        const std::int64_t start = static_cast<std::int64_t>(f) * kFrame;
        // A frame that starts where the last range stops extends it, so frames 10 and 11 become
        // one range from 5120 to 6144, the stop excluded.
        if (!ranges.empty() && ranges.back().stop == start) {
            ranges.back().stop += kFrame;
        } else {
            ranges.push_back({"active", start, start + kFrame});
        }
    }
    if (ranges.empty()) return -1;
    return bench::estimateLatency(input, output, ranges, maxLatencySearch(rate));
}

void reportRecording(const RecordingFiles& files) {
    const tools::AudioClip input = tools::readWav(files.input);
    const tools::AudioClip output = tools::readWav(files.output);
    if (input.rate != output.rate) throw tools::failure("'" + files.output + "' is not at the input's rate");
    const int rate = static_cast<int>(input.rate);
    const std::vector<float> mic = channelOf(input, 0);
    std::vector<float> out = channelOf(output, 0);
    out.resize(mic.size(), 0.0f);
    const std::size_t frames = mic.size() / kFrame;
    if (frames < 4) throw tools::failure("'" + files.input + "' is shorter than 4 frames of 512 samples");

    std::vector<std::vector<float>> reference;
    int referenceRate = 0;
    if (!files.reference.empty()) {
        const tools::AudioClip ref = tools::readWav(files.reference);
        for (std::uint32_t c = 0; c < ref.channels; ++c) reference.push_back(channelOf(ref, c));
        referenceRate = static_cast<int>(ref.rate);
    }
    const std::vector<bool> far = detectFarEndFrames(reference, referenceRate, rate, frames);
    const int lag = correlationLatency(mic, out, rate, far);
    // A lag of -1 leaves the output unshifted, while lag itself stays negative so that the table
    // can say no latency was found.
    const std::vector<float> aligned = bench::advance(out, std::max(lag, 0));
    const double erle = reference.empty() ? std::nan("") : estimatedErleDb(mic, aligned, std::max(lag, 0), rate, far);
    const std::vector<double> micPowers = framePowers(bench::evaluationBand(mic, rate));
    const std::vector<double> outPowers =
        framePowers(bench::evaluationBand(aligned, rate), aligned.size() - static_cast<std::size_t>(std::max(lag, 0)));
    const double stated = files.setting.empty()
                              ? std::nan("")
                              : statedLatencyFrames(files.setting, rate, static_cast<int>(input.channels));

    std::printf("Recording report: %s (%u channels, %d Hz, %.1f s) -> %s, output channel 0\n", files.input.c_str(),
                input.channels, rate, static_cast<double>(mic.size()) / rate, files.output.c_str());
    std::printf("Without the recording's components (near end, echo, noise, interferer apart) only these measures\n"
                "can be taken; levels are in the band above 150 Hz, over frames of 512 samples.\n\n");
    std::printf("  %-58s %s\n", "active level of microphone 0 (frames within 40 dB of peak)",
                cell(activeLevelDb(micPowers), "%.1f dBFS").c_str());
    std::printf("  %-58s %s\n", "active level of the output", cell(activeLevelDb(outPowers), "%.1f dBFS").c_str());
    if (lag >= 0) {
        std::printf("  %-58s %d samples (%.1f ms)\n", "latency, by correlation of output and input", lag,
                    1000.0 * lag / rate);
    } else {
        std::printf("  %-58s - (no active input outside playback)\n", "latency, by correlation of output and input");
    }
    // statedLatencyFrames returns 0 when the array pipeline does not run with the setting; the
    // line is then left out, as it is without a setting.
    if (!std::isnan(stated) && stated > 0.0) {
        std::printf("  %-58s %.0f samples (%.1f ms)\n", "latency the array pipeline states at lock", stated,
                    1000.0 * stated / rate);
    }
    if (!reference.empty()) {
        std::size_t count = 0;
        for (bool f : far) count += f ? 1 : 0;
        std::printf("  %-58s %s\n", "echo reduction estimate (ERLE) while the reference plays",
                    cell(erle, "%.1f dB").c_str());
        std::printf("    over %.1f s of playback detected from the reference's level, from 5 s after it starts;\n"
                    "    near-end talk during playback counts as echo left over, so double talk lowers it\n",
                    static_cast<double>(count) * kFrame / rate);
    } else {
        std::printf("  %-58s - (give --loopback REF.wav)\n", "echo reduction estimate (ERLE)");
    }
    std::printf("\nNot measurable without components: near-end level change in double talk, noise reduction in\n"
                "pauses, interferer rejection (the demo's simulated call has them).\n");

    if (!files.series.empty()) {
        FrameSeries series;
        series.rate = rate;
        series.microphone = micPowers;
        series.kind.assign(frames, "");
        series.echoFrame = far;
        for (std::size_t f = 0; f < frames; ++f) series.kind[f] = far[f] ? "far" : "";
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
        // kept; settings/default.reg becomes default.reg.
        const std::string label = files.setting.empty() ? "output" : files.setting.substr(files.setting.find_last_of('/') + 1);
        series.outputs.push_back({label, outPowers});
        writeSeriesCsv(files.series, series);
    }
}

}  // namespace tessaro::report
