// The demo's table: a simulated call (a scene folder of
// tools/scenes/make_scene.py) processed with one or more settings, measured
// against the scene's components with the quality benchmarks' own code
// (bench/scene_metrics.h), driven as the benchmarks drive it: echo measures
// as bench/echo_quality_bench.cpp takes them (output aligned on microphone
// 0), array measures as bench/array_quality_bench.cpp takes them (output
// aligned on the near end). The processed outputs are measured against the
// components passed through the chain's 150 Hz input high-pass, as the echo
// benchmark does for its rows of our chain, so that the filter's phase does
// not count as lost near end or as noise; the microphone columns against the
// scene as it is, as the benchmarks' check rows.
#pragma once

#include <string>
#include <vector>

namespace tessaro::report {

struct SceneColumn {
    std::string label;    // column heading, e.g. "default.reg"
    std::string setting;  // the setting file it was processed with
    std::string output;   // the processed capture (channel 0 is measured)
};

// Prints the table on stdout and, when `seriesPath` is not empty, writes the
// levels over time (see frame_series.h). Two columns come first: microphone
// 0 as captured, and microphone 0 less its echo component (the echo
// reduction that the scene's noise and second talker leave room for).
// Throws a ToolError or SceneError.
void reportScene(const std::string& sceneFolder, const std::vector<SceneColumn>& columns,
                 const std::string& seriesPath);

}  // namespace tessaro::report
