// Frame-by-frame levels of a microphone and of processed outputs, for the
// report's pictures: the power of each 32 ms frame (512 samples, the scene
// metrics' frame) in the metrics' evaluation band above 150 Hz, and where a
// frame is a far-end-only frame, its echo reduction (microphone over output
// power). Written as one CSV file that tools/report/plot_report.py reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::report {

inline constexpr int kFrame = 512;

// Mean power of each whole frame of x; with `validSamples` below x's size,
// the frames that reach past it are NaN (an output shifted back by its
// latency has nothing there).
std::vector<double> framePowers(const std::vector<float>& x, std::size_t validSamples = SIZE_MAX);

// 10 log10 of a power, with a floor far below any signal (-200 dB).
double powerDb(double power);

struct SeriesColumn {
    std::string label;            // e.g. "default.reg"
    std::vector<double> level;    // output power per frame; NaN past the output's end
};

struct FrameSeries {
    int rate = 0;
    std::vector<std::string> kind;      // per frame: pause, far, near, double, or "" (unknown)
    std::vector<bool> echoFrame;        // frames whose echo reduction is shown
    std::vector<double> microphone;     // microphone 0 power per frame
    std::vector<SeriesColumn> outputs;  // outputs already aligned with the microphone
};

// Columns: time_s, kind, mic0_dbfs, then per output LABEL_dbfs and
// LABEL_erle_db (empty where the frame is not an echo frame).
void writeSeriesCsv(const std::string& path, const FrameSeries& series);

// Active level in dBFS: the mean power of the frames within 40 dB of the
// loudest frame, of the frames selected (all when `selected` is empty);
// NaN frames are left out.
double activeLevelDb(const std::vector<double>& powers, const std::vector<bool>& selected = {});

}  // namespace tessaro::report
