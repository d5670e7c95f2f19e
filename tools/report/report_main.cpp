// tessaro-report: measures a processed capture and prints the report table.
//
//   tessaro-report scene SCENE_FOLDER --column LABEL SETTING.reg OUT.wav ...
//                  [--series FILE.csv]
//       a simulated call (tools/scenes/make_scene.py) against its components,
//       one column per processed output after two for microphone 0 (as
//       captured, and less its echo component)
//   tessaro-report recording --in IN.wav --output OUT.wav [--loopback REF.wav]
//                  [--setting FILE.reg] [--series FILE.csv]
//       a recording without components: levels, latency, ERLE estimate
//   tessaro-report latency --setting FILE.reg [--microphones N]
//       the latency the array pipeline states at each rate the effect takes
//
// --series writes the levels over time for tools/report/plot_report.py.
// Errors: one line on stderr; exit status 2 for a wrong command line, 1 for
// a file that cannot be used.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/acoustic_scene.h"
#include "tools/engine/tool_error.h"
#include "tools/report/recording_report.h"
#include "tools/report/scene_report.h"
#include "tools/report/stated_latency.h"

namespace {

using namespace tessaro;

constexpr const char* kUsage =
    "usage: tessaro-report scene SCENE_FOLDER --column LABEL SETTING.reg OUT.wav ... [--series FILE.csv]\n"
    "       tessaro-report recording --in IN.wav --output OUT.wav [--loopback REF.wav] [--setting FILE.reg]\n"
    "                      [--series FILE.csv]\n"
    "       tessaro-report latency --setting FILE.reg [--microphones N]\n";

std::string valueOf(int argc, char** argv, int& i) {
    if (i + 1 >= argc) throw tools::usageError(std::string("option '") + argv[i] + "' needs a value");
    return argv[++i];
}

int run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return tools::kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "scene") {
        if (argc < 3) throw tools::usageError("scene needs a SCENE_FOLDER");
        const std::string folder = argv[2];
        std::vector<report::SceneColumn> columns;
        std::string series;
        for (int i = 3; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--column") {
                if (i + 3 >= argc) throw tools::usageError("--column needs LABEL SETTING.reg OUT.wav");
                columns.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
                i += 3;
            } else if (arg == "--series") {
                series = valueOf(argc, argv, i);
            } else {
                throw tools::usageError("unknown argument '" + arg + "' for scene");
            }
        }
        report::reportScene(folder, columns, series);
        return 0;
    }
    if (command == "recording") {
        report::RecordingFiles files;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--in") files.input = valueOf(argc, argv, i);
            else if (arg == "--output") files.output = valueOf(argc, argv, i);
            else if (arg == "--loopback") files.reference = valueOf(argc, argv, i);
            else if (arg == "--setting") files.setting = valueOf(argc, argv, i);
            else if (arg == "--series") files.series = valueOf(argc, argv, i);
            else throw tools::usageError("unknown argument '" + arg + "' for recording");
        }
        if (files.input.empty() || files.output.empty()) throw tools::usageError("recording needs --in and --output");
        report::reportRecording(files);
        return 0;
    }
    if (command == "latency") {
        std::string setting;
        int microphones = 4;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--setting") {
                setting = valueOf(argc, argv, i);
            } else if (arg == "--microphones") {
                const std::string v = valueOf(argc, argv, i);
                char* end = nullptr;
                const long n = std::strtol(v.c_str(), &end, 10);
                if (end == v.c_str() || *end != '\0' || n < 2 || n > 16) {
                    throw tools::usageError("--microphones must be 2 to 16, not '" + v + "'");
                }
                microphones = static_cast<int>(n);
            } else {
                throw tools::usageError("unknown argument '" + arg + "' for latency");
            }
        }
        if (setting.empty()) throw tools::usageError("latency needs --setting FILE.reg");
        const int rates[] = {16000, 44100, 48000};
        double frames[3];
        for (int i = 0; i < 3; ++i) frames[i] = report::statedLatencyFrames(setting, rates[i], microphones);
        std::printf("%-10s %14s %10s\n", "rate, Hz", "device frames", "ms");
        for (int i = 0; i < 3; ++i) std::printf("%-10d %14.0f %10.1f\n", rates[i], frames[i], 1000.0 * frames[i] / rates[i]);
        return 0;
    }
    throw tools::usageError("unknown command '" + command + "' (scene, recording or latency)");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const tools::ToolError& error) {
        std::fprintf(stderr, "tessaro-report: %s\n", error.what());
        return error.exitCode();
    } catch (const bench::SceneError& error) {
        std::fprintf(stderr, "tessaro-report: %s\n", error.what());
        return tools::kExitFailure;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tessaro-report: %s\n", error.what());
        return tools::kExitFailure;
    }
}
