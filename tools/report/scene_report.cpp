/*
 * Measures each processed output of a simulated call against the scene's separate components and
 * prints the figures as a table, one column per output. A single routine, measure, serves the two
 * microphone columns and the processed ones alike: it finds the output's lag, shifts the output
 * back and takes the echo and array figures and the per-frame levels. Labels and figures grow in
 * step and are matched by index alone, so a push to one needs a push to the other. The optional
 * CSV reuses the levels already computed for the table.
 */
#include "tools/report/scene_report.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "bench/acoustic_scene.h"
#include "bench/scene_metrics.h"
#include "tools/engine/tool_error.h"
#include "tools/engine/wav_file.h"
#include "tools/report/frame_series.h"
#include "tools/report/recording_report.h"
#include "tools/report/stated_latency.h"

namespace tessaro::report {

namespace {

using bench::AcousticScene;

// One table column. Figures that may not apply start as NaN, which cell prints as a dash: the
// microphone columns keep statedLatency at NaN, and without near segments fanRejection stays there
// too.
struct ColumnFigures {
    int echoLag = 0;
    int arrayLag = 0;
    double statedLatency = std::nan("");
    bench::EchoQuality echo;
    bench::ArrayQuality array;
    double fanRejection = std::nan("");  // the SIR gain with the fan as the interferer
    double estimatedErle = std::nan("");
    double nearOutputLevel = std::nan("");
    std::vector<double> levels;  // per frame, aligned on the microphone
};

std::string cell(double v, const char* format) {
    if (std::isnan(v)) return "-";
    char text[48];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// Frame f lies in a segment of `kind` when its middle does.
std::vector<std::string> frameKinds(const AcousticScene& scene, std::size_t frames) {
    std::vector<std::string> kinds(frames, "");
    for (std::size_t f = 0; f < frames; ++f) {
        const std::int64_t middle = static_cast<std::int64_t>(f) * kFrame + kFrame / 2;
        // Segments are half-open, so a middle that falls on a shared boundary belongs to the later
        // one; frame 3 has its middle at 1536 + 256 = 1792. Where segments overlap, the last
        // listed wins, and a frame outside them keeps the empty kind.
        for (const bench::SceneSegment& s : scene.segments) {
            if (middle >= s.start && middle < s.stop) kinds[f] = s.kind;
        }
    }
    return kinds;
}

}  // namespace

void reportScene(const std::string& sceneFolder, const std::vector<SceneColumn>& columns,
                 const std::string& seriesPath) {
    const AcousticScene scene = bench::loadScene(sceneFolder);
    const AcousticScene highPassed = bench::highPassedScene(scene);
    const int rate = scene.rate;
    const std::size_t frames = static_cast<std::size_t>(scene.frames / kFrame);
    const std::vector<std::string> kinds = frameKinds(scene, frames);
    std::vector<bool> nearOnly(frames), echoFrames(frames, false);
    for (std::size_t f = 0; f < frames; ++f) nearOnly[f] = kinds[f] == "near";
    // Echo frames as measureEcho counts them: far-end only, with echo within
    // 40 dB of the loudest echo frame.
    const std::vector<double> echoPowers = framePowers(bench::evaluationBand(highPassed.echo[0], rate));
    // The peak is taken over far frames alone, so echo during double talk does not raise the
    // threshold. If the echo is silent there, the strict comparison below marks no frame.
    double loudestEcho = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
        if (kinds[f] == "far") loudestEcho = std::max(loudestEcho, echoPowers[f]);
    }
    for (std::size_t f = 0; f < frames; ++f) echoFrames[f] = kinds[f] == "far" && echoPowers[f] > loudestEcho * 1e-4;
    // Built from the reference alone, unlike echoFrames, so the ERLE estimate knows no more of
    // playback than a recording's report would.
    const std::vector<bool> farFromReference = detectFarEndFrames(scene.reference, rate, rate, frames);

    std::vector<bench::SceneSegment> echoMatching = scene.segmentsOf("near");
    // A scene without near-only talk falls back to double talk for the echo lag. The array lag has
    // no such fallback: arrayMatching stays empty and measure leaves the array figures at their
    // defaults.
    if (echoMatching.empty()) echoMatching = scene.segmentsOf("double");
    const std::vector<bench::SceneSegment> arrayMatching = scene.segmentsOf("near");
    const int maxLag = maxLatencySearch(rate);

    // Column 0: microphone 0 as recorded, measured as the benchmarks' check
    // rows are (against the scene as it is); the same figures as their rows
    // "check: microphone ... unprocessed".
    std::vector<std::string> labels = {"microphone 0"};
    std::vector<ColumnFigures> figures;
    // Both lags are found against the unfiltered scene in every column; echoScene only sets the
    // components that the echo and array figures are measured against. The echo figures use the
    // output aligned on microphone 0, the array figures a second alignment on the near end, and
    // the two lags may differ.
    auto measure = [&](const std::vector<float>& output, const AcousticScene& echoScene) {
        ColumnFigures c;
        c.echoLag = bench::estimateLatency(scene.capture[0], output, echoMatching, maxLag);
        const std::vector<float> aligned = bench::advance(output, c.echoLag);
        c.echo = bench::measureEcho(echoScene, aligned);
        if (!arrayMatching.empty()) {
            c.arrayLag = bench::estimateLatency(scene.nearEnd[0], output, arrayMatching, maxLag);
            const std::vector<float> alignedOnNear = bench::advance(output, c.arrayLag);
            c.array = bench::measureArray(echoScene, alignedOnNear);
            // As the array benchmark's fanSIR: the fan taken as the
            // interferer, the second talker as noise.
            bench::AcousticScene fanScene = echoScene;
            // Exchanging the two components in a copy makes sirGainDb speak for the fan, while
            // echoScene stays as it is.
            std::swap(fanScene.noise, fanScene.interferer);
            c.fanRejection = bench::measureArray(fanScene, alignedOnNear).sirGainDb;
        }
        c.estimatedErle = estimatedErleDb(highPassed.capture[0], aligned, c.echoLag, rate, farFromReference);
        // The shift leaves nothing in the last echoLag samples, so frames that reach into them
        // become NaN and drop out of the near-end level.
        c.levels = framePowers(bench::evaluationBand(aligned, rate), aligned.size() - static_cast<std::size_t>(c.echoLag));
        c.nearOutputLevel = activeLevelDb(c.levels, nearOnly);
        return c;
    };
    figures.push_back(measure(scene.capture[0], scene));
    // Column 1: microphone 0 without its echo component, the echo reduction
    // that the rest of the scene (noise, second talker) leaves room for.
    std::vector<float> withoutEcho = scene.capture[0];
    for (std::size_t n = 0; n < withoutEcho.size(); ++n) withoutEcho[n] -= scene.echo[0][n];
    labels.push_back("mic 0 - echo");
    figures.push_back(measure(withoutEcho, scene));
    for (const SceneColumn& column : columns) {
        const tools::AudioClip clip = tools::readWav(column.output);
        if (static_cast<int>(clip.rate) != rate) {
            throw tools::failure("'" + column.output + "' is not at the scene's rate of " + std::to_string(rate) + " Hz");
        }
        // Zero-filled to the scene's length: a shorter file ends in silence and a longer one is
        // cut, so the measured output is as long as the scene.
        std::vector<float> output(static_cast<std::size_t>(scene.frames), 0.0f);
        for (std::size_t n = 0; n < output.size() && n < clip.frames(); ++n) output[n] = clip.samples[n * clip.channels];
        ColumnFigures c = measure(output, highPassed);
        c.statedLatency = statedLatencyFrames(column.setting, rate, scene.channels);
        figures.push_back(std::move(c));
        labels.push_back(column.label);
    }

    std::printf("%-44s", "");
    for (const std::string& l : labels) std::printf(" %16s", l.c_str());
    std::printf("\n");
    // Calls value on each column in push order and pads to the 16 characters the labels use, so
    // cells stay under their headings.
    auto row = [&](const char* name, auto value) {
        std::printf("%-44s", name);
        for (const ColumnFigures& c : figures) std::printf(" %16s", value(c).c_str());
        std::printf("\n");
    };
    row("echo reduction, ERLE (far end only), dB", [](const ColumnFigures& c) { return cell(c.echo.medianErleDb, "%.1f"); });
    row("  time until the ERLE reaches 20 dB, s", [](const ColumnFigures& c) {
        // A negative time means 20 dB was not reached; NaN fails the comparison and comes out as a
        // dash.
        return c.echo.timeTo20DbSeconds < 0.0 ? std::string("never") : cell(c.echo.timeTo20DbSeconds, "%.1f");
    });
    row("  ERLE estimated from the reference alone", [](const ColumnFigures& c) { return cell(c.estimatedErle, "%.1f"); });
    row("near-end level change in double talk, dB", [](const ColumnFigures& c) { return cell(c.echo.nearLevelChangeDb, "%+.1f"); });
    row("  near end to the rest in double talk, dB", [](const ColumnFigures& c) { return cell(c.echo.doubleTalkSnrDb, "%.1f"); });
    row("noise reduction in pauses, dB", [](const ColumnFigures& c) { return cell(c.array.pauseNoiseReductionDb, "%.1f"); });
    row("interferer rejection (SIR gain), dB", [](const ColumnFigures& c) { return cell(c.array.sirGainDb, "%+.1f"); });
    row("  rejection of the fan (as its SIR gain), dB", [](const ColumnFigures& c) { return cell(c.fanRejection, "%+.1f"); });
    row("  segmental SNR gain in near-end talk, dB", [](const ColumnFigures& c) { return cell(c.array.segmentalSnrGainDb, "%+.1f"); });
    row("output level, near-end talk, dBFS", [](const ColumnFigures& c) { return cell(c.nearOutputLevel, "%.1f"); });
    row("  near-end level change, dB", [](const ColumnFigures& c) { return cell(c.array.targetLevelChangeDb, "%+.1f"); });
    row("latency by correlation, ms", [rate](const ColumnFigures& c) { return cell(1000.0 * c.echoLag / rate, "%.1f"); });
    row("  as the pipeline states it at lock, ms", [rate](const ColumnFigures& c) {
        return cell(1000.0 * c.statedLatency / rate, "%.1f");
    });

    if (!seriesPath.empty()) {
        FrameSeries series;
        series.rate = rate;
        series.kind = kinds;
        series.echoFrame = echoFrames;
        series.microphone = framePowers(bench::evaluationBand(highPassed.capture[0], rate));
        // Starts at 2 to skip the two microphone columns; the microphone's levels go into the file
        // separately, from the high-passed capture.
        for (std::size_t i = 2; i < figures.size(); ++i) series.outputs.push_back({labels[i], figures[i].levels});
        writeSeriesCsv(seriesPath, series);
    }
}

}  // namespace tessaro::report
