// Product quality benchmark: the mode effect's echo and array figures
// measured through the product itself, beside the stage-level figures of the
// echo and array quality benchmarks for the same scenes. Each scene runs
// through tessaro-engine (the Linux engine tool, --params) and through the
// DLL in tessaro-host under Wine (the setting imported into the registry of
// a Wine prefix), with the shipped settings and with variants of them that
// switch the stages the stage benchmark does not run off, at the scene's rate
// and at 48 kHz (the scene resampled with sox, the output resampled back).
// Prints one table; it is a measurement, not a test.
//
//   product_quality_bench --settings DIR --engine TOOL [--host EXE --dll DLL --wineprefix DIR]
//       [--echo-bench BIN] [--array-bench BIN] [--work DIR] [--rates 16000,48000]
//       echo:LABEL=SCENE_FOLDER ... array:LABEL=SCENE_FOLDER ...
//
// Echo scenes play their reference on the loopback stream (--loopback);
// array scenes run without one. Measures come from bench/scene_metrics.h
// on output channel 0, aligned by cross-correlation as the stage benchmarks
// align theirs: the product's latency (rate converters, the microphone delay
// line, one block, the cancellers' half block, the STFT frame, the gain
// control's look-ahead) differs from theirs.
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/acoustic_scene.h"
#include "bench/scene_metrics.h"
#include "bench/tuning_file.h"
#include "engine/param_set.h"
#include "tools/engine/tool_error.h"
#include "tools/engine/wav_file.h"

namespace tessaro::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLatency = 16000;  // longest product latency searched for, samples at the scene rate

struct BenchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string firstLine(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    const std::size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

struct CommandResult {
    int exitCode = -1;
    std::string out, err;
};

// Runs a shell command with a time limit, so that a hanging tool costs at
// most that long; its output and error text are returned.
CommandResult shell(const fs::path& work, const std::string& command, int seconds = 600) {
    const fs::path out = work / "command.out", err = work / "command.err";
    const std::string line =
        "timeout " + std::to_string(seconds) + " sh -c " + quote(command) + " >" + quote(out) + " 2>" + quote(err);
    const int status = std::system(line.c_str());
    CommandResult r;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// One setting: a registry file, shipped or derived from a shipped one.
struct Setting {
    std::string label;
    fs::path file;
};

// A copy of `source` with the given parameter indices set (each "ParamN"
// line replaced); throws when one of them is not in the file.
Setting deriveSetting(const Setting& source, const std::string& label, const std::map<int, float>& values,
                      const fs::path& work) {
    std::string text = slurp(source.file);
    for (const auto& [index, value] : values) {
        const std::regex line("\"Param" + std::to_string(index + 1) + "\"=dword:[0-9a-fA-F]{8}");
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        char replacement[48];
        std::snprintf(replacement, sizeof replacement, "\"Param%d\"=dword:%08x", index + 1, bits);
        if (!std::regex_search(text, line))
            throw BenchError(source.file.string() + " has no Param" + std::to_string(index + 1));
        text = std::regex_replace(text, line, replacement);
    }
    std::string name = label;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    Setting derived{label, work / (name + ".reg")};
    std::ofstream(derived.file, std::ios::binary) << text;
    return derived;
}

// Where the product runs: the engine tool, and the host with the DLL in a
// Wine prefix (absent when the Windows build or Wine is missing).
struct Product {
    fs::path engine;
    fs::path host, dll, prefix;
    bool hostReady = false;
    fs::path work;

    std::string wine(const std::vector<std::string>& args) const {
        std::string c = "WINEDEBUG=-all WINEPREFIX=" + quote(prefix.string()) + " wine";
        for (const std::string& a : args) c += " " + quote(a);
        return c;
    }
};

std::string windowsPath(const fs::path& p) {
    std::string s = "Z:" + fs::absolute(p).string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// The reason the host rows cannot run, or "" when they can (the prefix is
// made here when it does not exist yet).
std::string prepareHost(Product& product) {
    if (product.host.empty() || product.dll.empty()) return "no --host and --dll given";
    if (!fs::exists(product.host)) return "no Windows build: " + product.host.string() + " is missing";
    if (!fs::exists(product.dll)) return "no Windows build: " + product.dll.string() + " is missing";
    if (std::system("command -v wine >/dev/null 2>&1") != 0) return "wine is not installed";
    fs::create_directories(product.prefix);
    if (!fs::exists(product.prefix / "system.reg")) {
        const CommandResult r = shell(product.work, "WINEDEBUG=-all WINEPREFIX=" + quote(product.prefix.string()) +
                                                        " wineboot -i", 300);
        if (r.exitCode != 0) return "the Wine prefix " + product.prefix.string() + " could not be made";
    }
    product.hostReady = true;
    return "";
}

// One run's output channel 0 at the scene's rate, or why there is none.
struct ProductOutput {
    std::vector<float> channel0;
    std::size_t samples = 0, nonFinite = 0;
    std::string error;
};

bool haveSox() { return std::system("command -v sox >/dev/null 2>&1") == 0; }

// `in` resampled to `rate` as 32-bit float (sox's linear-phase converter,
// its delay compensated); optionally only channel 1 of it. sox clips float
// samples to full scale as it reads them, and the scenes' references peak
// above it (a linear canceller cannot model the clipping), so the signal goes
// through sox scaled below full scale by a power of two and comes back scaled
// up by the same power, both exact in float.
void resample(const Product& product, const fs::path& in, const fs::path& out, int rate, bool firstChannelOnly) {
    tools::AudioClip clip = tools::readWav(in.string());
    float peak = 0.0f;
    for (float x : clip.samples) peak = std::max(peak, std::fabs(x));
    float scale = 1.0f;
    while (peak * scale >= 0.5f) scale *= 0.5f;
    for (float& x : clip.samples) x *= scale;
    const fs::path scaledIn = out.string() + ".scaled-in.wav", scaledOut = out.string() + ".scaled-out.wav";
    tools::writeFloatWav(scaledIn.string(), clip);
    const CommandResult r = shell(product.work, "sox " + quote(scaledIn.string()) + " -e floating-point -b 32 " +
                                                    quote(scaledOut.string()) + (firstChannelOnly ? " remix 1" : "") +
                                                    " rate -v " + std::to_string(rate));
    fs::remove(scaledIn);
    if (r.exitCode != 0) throw BenchError("sox could not resample " + in.string() + ": " + firstLine(r.err));
    if (r.err.find("clipped") != std::string::npos)
        throw BenchError("sox clipped while resampling " + in.string() + ": " + firstLine(r.err));
    tools::AudioClip back = tools::readWav(scaledOut.string());
    fs::remove(scaledOut);
    for (float& x : back.samples) x /= scale;
    tools::writeFloatWav(out.string(), back);
}

// The scene's capture and reference at the device rate (copies made once).
struct DeviceInput {
    fs::path capture, reference;
};

DeviceInput deviceInput(const Product& product, const AcousticScene& scene, const std::string& label, int rate) {
    const DeviceInput original{fs::path(scene.folder) / "capture.wav", fs::path(scene.folder) / "reference.wav"};
    if (rate == scene.rate) return original;
    const fs::path dir = product.work / (label + "-" + std::to_string(rate));
    fs::create_directories(dir);
    DeviceInput d{dir / "capture.wav", dir / "reference.wav"};
    if (!fs::exists(d.capture)) resample(product, original.capture, d.capture, rate, false);
    if (!fs::exists(d.reference)) resample(product, original.reference, d.reference, rate, false);
    return d;
}

ProductOutput runProduct(const Product& product, bool viaHost, const DeviceInput& input, bool loopback,
                         const Setting& setting, const AcousticScene& scene, int rate) {
    ProductOutput result;
    const fs::path out = product.work / (viaHost ? "host_out.wav" : "engine_out.wav");
    fs::remove(out);
    std::vector<std::string> args = {"process", "--effect", "mfx", "--in", input.capture.string(),
                                     "--out",   out.string()};
    if (loopback) args.insert(args.end(), {"--loopback", input.reference.string()});
    CommandResult r;
    if (viaHost) {
        r = shell(product.work, product.wine({"reg", "import", windowsPath(setting.file)}));
        if (r.exitCode != 0) {
            result.error = "reg import failed: " + firstLine(r.err);
            return result;
        }
        args.insert(args.begin(), product.host.string());
        args.insert(args.end(), {"--dll", product.dll.string()});
        r = shell(product.work, product.wine(args));
    } else {
        args.insert(args.end(), {"--params", setting.file.string()});
        std::string c = quote(product.engine.string());
        for (const std::string& a : args) c += " " + quote(a);
        r = shell(product.work, c);
    }
    if (r.exitCode != 0) {
        result.error = "exit " + std::to_string(r.exitCode) + ": " + firstLine(r.err);
        return result;
    }
    tools::AudioClip clip;
    try {
        clip = tools::readWav(out.string());
    } catch (const tools::ToolError& e) {
        result.error = e.what();
        return result;
    }
    result.samples = clip.samples.size();
    for (float v : clip.samples) result.nonFinite += std::isfinite(v) ? 0 : 1;
    if (result.nonFinite > 0 || clip.channels == 0) return result;  // not measured
    if (rate != scene.rate) {
        const fs::path back = product.work / "output_scene_rate.wav";
        try {
            resample(product, out, back, scene.rate, true);
            clip = tools::readWav(back.string());
        } catch (const std::exception& e) {
            result.error = e.what();
            return result;
        }
    }
    result.channel0.resize(clip.frames());
    for (std::size_t n = 0; n < clip.frames(); ++n) result.channel0[n] = clip.samples[n * clip.channels];
    result.channel0.resize(static_cast<std::size_t>(scene.frames), 0.0f);
    return result;
}

// One row of the table: every measure as text ("-" where it does not apply).
struct Row {
    std::string scene, setting, path, rate, latency = "-", erle = "-", t20 = "-", sir = "-", nr = "-", level = "-",
                                                  finite = "-";
};

std::string cell(double v, const char* format) {
    if (std::isnan(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

void printRow(const Row& r) {
    std::printf("%-14s %-34s %-13s %6s %7s %7s %6s %7s %7s %7s %9s\n", r.scene.c_str(), r.setting.c_str(),
                r.path.c_str(), r.rate.c_str(), r.latency.c_str(), r.erle.c_str(), r.t20.c_str(), r.sir.c_str(),
                r.nr.c_str(), r.level.c_str(), r.finite.c_str());
}

// A row of one of the stage benchmarks' tables, as whitespace-separated
// tokens, found by scene label and the start of its system name.
std::optional<std::vector<std::string>> stageRow(const std::string& table, const std::string& label,
                                                 const std::string& system) {
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(label + " ", 0) != 0) continue;
        const std::size_t name = line.find_first_not_of(' ', label.size());
        if (name == std::string::npos || line.compare(name, system.size(), system) != 0) continue;
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string w; words >> w;) tokens.push_back(w);
        return tokens;
    }
    return std::nullopt;
}

struct SceneArg {
    bool echo = true;
    std::string label;
    fs::path folder;
};

// Whether the scene's noise is a fan alone (its manifest says so): then the
// SIR gain is the one against the fan, the fan taken as the interferer.
bool noiseIsFan(const AcousticScene& scene) {
    return slurp(fs::path(scene.folder) / "scene.json").find("\"noise\": \"fan\"") != std::string::npos;
}

int run(int argc, char** argv) {
    std::map<std::string, std::string> options;
    std::vector<SceneArg> scenes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("usage: product_quality_bench --settings DIR --engine TOOL [--host EXE --dll DLL "
                        "--wineprefix DIR]\n"
                        "         [--echo-bench BIN] [--array-bench BIN] [--work DIR] [--rates 16000,48000]\n"
                        "         echo:LABEL=SCENE_FOLDER ... array:LABEL=SCENE_FOLDER ...\n"
                        "Runs the mode effect over each scene through tessaro-engine and through the DLL in\n"
                        "tessaro-host under Wine and prints the echo and array measures beside the stage\n"
                        "benchmarks' figures for the same scenes.\n");
            return 0;
        }
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) throw BenchError("option " + arg + " needs a value");
            options[arg.substr(2)] = argv[++i];
            continue;
        }
        const std::size_t colon = arg.find(':'), eq = arg.find('=');
        const std::string kind = colon == std::string::npos ? "" : arg.substr(0, colon);
        if ((kind != "echo" && kind != "array") || eq == std::string::npos || eq <= colon + 1 || eq + 1 == arg.size())
            throw BenchError("'" + arg + "' is not echo:LABEL=SCENE_FOLDER or array:LABEL=SCENE_FOLDER");
        scenes.push_back({kind == "echo", arg.substr(colon + 1, eq - colon - 1), arg.substr(eq + 1)});
    }
    for (const char* required : {"settings", "engine"})
        if (!options.count(required)) throw BenchError(std::string("missing --") + required);
    if (scenes.empty()) throw BenchError("no scene given");
    std::vector<AcousticScene> loaded;  // read first, so that a bad scene fails before any run
    for (const SceneArg& s : scenes) loaded.push_back(loadScene(s.folder.string()));

    Product product;
    product.engine = options["engine"];
    if (!fs::exists(product.engine)) throw BenchError(product.engine.string() + " is missing; build tessaro-engine");
    product.host = options["host"];
    product.dll = options["dll"];
    product.work = options.count("work") ? fs::path(options["work"]) : fs::temp_directory_path() / "product-quality";
    product.prefix = options.count("wineprefix") ? fs::path(options["wineprefix"]) : product.work / "wineprefix";
    fs::create_directories(product.work);
    product.work = fs::absolute(product.work);
    product.prefix = fs::absolute(product.prefix);

    std::vector<int> rates;
    {
        std::istringstream list(options.count("rates") ? options["rates"] : "16000,48000");
        for (std::string r; std::getline(list, r, ',');) rates.push_back(std::stoi(r));
    }

    const fs::path settings = options["settings"];
    const Setting shipped{"default.reg", settings / "default.reg"};
    const Setting echoTuned{"echo_tuned.reg", settings / "echo_tuned.reg"};
    const Setting noiseTuned{"noise_tuned.reg", settings / "noise_tuned.reg"};
    for (const Setting* s : {&shipped, &echoTuned, &noiseTuned})
        if (!fs::exists(s->file)) throw BenchError(s->file.string() + " is missing");
    // The stage benchmarks run the echo path alone, and the beamformer with
    // noise suppression alone: these variants of the settings run the same
    // stages through the product.
    const std::map<int, float> echoOnly = {
        {param::kBeamforming, 0.0f}, {param::kNoiseSuppression, 0.0f}, {param::kAutomaticGainControl, 0.0f}};
    const std::map<int, float> arrayOnly = {{param::kEchoCancellation, 0.0f}, {param::kAutomaticGainControl, 0.0f}};

    const std::string hostSkip = prepareHost(product);
    bool sox = haveSox();

    // Stage-level figures: the two benchmarks' own tables for the same scenes.
    std::string echoTable, arrayTable, echoArgs, arrayArgs;
    for (const SceneArg& s : scenes)
        (s.echo ? echoArgs : arrayArgs) += " " + quote(s.label + "=" + s.folder.string());
    std::vector<std::string> notes;
    auto stageTable = [&](const char* option, const std::string& tuning, const std::string& args) -> std::string {
        if (args.empty()) return "";
        if (!options.count(option)) {
            notes.push_back(std::string("no stage rows from --") + option + ": not given");
            return "";
        }
        const CommandResult r =
            shell(product.work, quote(options[option]) + " --tuning " + quote(tuning) + args, 1800);
        if (r.exitCode != 0) notes.push_back(options[option] + " failed: " + firstLine(r.err));
        return r.out;
    };
    echoTable = stageTable("echo-bench", echoTuned.file.string(), echoArgs);
    arrayTable = stageTable("array-bench", noiseTuned.file.string(), arrayArgs);

    std::printf("Mode effect through the product, output channel 0. Paths: 'stage bench' is the stage-level\n"
                "benchmark's own row for the same scene (echo_quality_bench, array_quality_bench), 'stage+restart'\n"
                "its row whose cancellers restart when the alignment moves a delay, as the pipeline's do; 'engine' is\n"
                "tessaro-engine --params; 'host (DLL)' is tessaro-host with TessaroAPO64c.dll under Wine, the\n"
                "setting imported with reg import. The device rate is the scene's (16 kHz) or 48 kHz (capture and\n"
                "reference resampled with sox, output channel 0 resampled back). Echo scenes play their reference\n"
                "on the loopback stream. ERLE: median over far-end-only speech from 5 s after its onset; t20: time\n"
                "to 20 dB. SIR: gain over the best single microphone against the interferer (the fan where the\n"
                "scene's noise is a fan); NR: noise reduction in speech pauses; level: target level change.\n"
                "Product rows are measured against the components through the product's 150 Hz microphone\n"
                "high-pass, aligned by cross-correlation (latency in samples at the scene rate). 'echo only':\n"
                "beamforming, noise suppression and gain control off; 'no echo, no AGC': echo cancellation and\n"
                "gain control off. finite: non-finite samples over all output channels.\n");
    if (!hostSkip.empty()) std::printf("Host rows skipped: %s.\n", hostSkip.c_str());
    if (!sox) std::printf("48 kHz rows skipped: sox is not installed.\n");
    for (const std::string& n : notes) std::printf("Note: %s.\n", n.c_str());
    std::printf("\n");
    printRow({"scene", "setting", "path", "rate", "latency", "ERLE dB", "t20 s", "SIR dB", "NR dB", "level", "finite"});

    for (std::size_t i = 0; i < scenes.size(); ++i) {
        const SceneArg& arg = scenes[i];
        const AcousticScene& scene = loaded[i];
        const AcousticScene measured = highPassedScene(scene);
        const bool fan = !arg.echo && noiseIsFan(scene);
        AcousticScene fanScene;
        if (fan) {
            fanScene = measured;
            std::swap(fanScene.noise, fanScene.interferer);
        }
        // A setting with the stage benchmark's rows that run the same stages:
        // (path column, start of the benchmark's system name).
        struct Group {
            Setting setting;
            std::vector<std::pair<std::string, std::string>> stageRows;
        };
        std::vector<Group> groups;
        if (arg.echo) {
            // The array pipeline restarts its cancellers when the alignment
            // moves a delay: the "restart on move" rows run the stages so.
            groups = {{shipped, {}},
                      {deriveSetting(shipped, "default.reg, echo only", echoOnly, product.work),
                       {{"stage bench", "ours, defaults ("}, {"stage+restart", "ours, defaults, restart on move ("}}},
                      {echoTuned, {}},
                      {deriveSetting(echoTuned, "echo_tuned.reg, echo only", echoOnly, product.work),
                       {{"stage bench", "ours, echo_tuned.reg ("},
                        {"stage+restart", "ours, echo_tuned.reg, restart on move ("}}}};
        } else {
            groups = {{shipped, {}},
                      {deriveSetting(shipped, "default.reg, no echo, no AGC", arrayOnly, product.work),
                       {{"stage bench", "ours, defaults ("}}},
                      {noiseTuned, {}},
                      {deriveSetting(noiseTuned, "noise_tuned.reg, no echo, no AGC", arrayOnly, product.work),
                       {{"stage bench", "ours, noise_tuned.reg ("}}}};
        }
        for (const Group& g : groups) {
            for (const auto& [path, system] : g.stageRows) {
                Row row{arg.label, g.setting.label, path, std::to_string(scene.rate)};
                const auto tokens = stageRow(arg.echo ? echoTable : arrayTable, arg.label, system);
                if (!tokens) {
                    row.latency = "(none)";
                } else if (arg.echo && tokens->size() >= 8) {
                    // ... latency ERLE t20 dNear in > out
                    const auto n = tokens->size();
                    row.latency = (*tokens)[n - 7];
                    row.erle = (*tokens)[n - 6];
                    row.t20 = (*tokens)[n - 5];
                } else if (!arg.echo && tokens->size() >= 8) {
                    // ... latency NR segSNR SIR fanSIR level
                    const auto n = tokens->size();
                    row.latency = (*tokens)[n - 6];
                    row.nr = (*tokens)[n - 5];
                    row.sir = fan ? (*tokens)[n - 2] : (*tokens)[n - 3];
                    row.level = (*tokens)[n - 1];
                }
                printRow(row);
            }
            for (int rate : rates) {
                if (rate != scene.rate && !sox) continue;
                const DeviceInput input = deviceInput(product, scene, arg.label, rate);
                for (bool viaHost : {false, true}) {
                    if (viaHost && !product.hostReady) continue;
                    Row row{arg.label, g.setting.label, viaHost ? "host (DLL)" : "engine", std::to_string(rate)};
                    const ProductOutput o = runProduct(product, viaHost, input, arg.echo, g.setting, scene, rate);
                    if (!o.error.empty()) {
                        row.latency = "failed";
                        printRow(row);
                        std::printf("  %s\n", o.error.c_str());
                        continue;
                    }
                    row.finite = o.nonFinite == 0 ? "all" : std::to_string(o.nonFinite) + " bad";
                    if (o.nonFinite == 0) {
                        if (arg.echo) {
                            std::vector<SceneSegment> matching = scene.segmentsOf("near");
                            if (matching.empty()) matching = scene.segmentsOf("double");
                            const int lag = estimateLatency(scene.capture[0], o.channel0, matching, kMaxLatency);
                            const EchoQuality q = measureEcho(measured, advance(o.channel0, lag));
                            row.latency = std::to_string(lag);
                            row.erle = cell(q.medianErleDb, "%.1f");
                            row.t20 = q.timeTo20DbSeconds < 0.0 ? "never" : cell(q.timeTo20DbSeconds, "%.1f");
                        } else {
                            const int lag =
                                estimateLatency(scene.nearEnd[0], o.channel0, scene.segmentsOf("near"), kMaxLatency);
                            const std::vector<float> aligned = advance(o.channel0, lag);
                            const ArrayQuality q = measureArray(measured, aligned);
                            row.latency = std::to_string(lag);
                            row.sir = cell(fan ? measureArray(fanScene, aligned).sirGainDb : q.sirGainDb, "%+.1f");
                            row.nr = cell(q.pauseNoiseReductionDb, "%+.1f");
                            row.level = cell(q.targetLevelChangeDb, "%+.1f");
                        }
                    }
                    printRow(row);
                    std::fflush(stdout);
                }
            }
        }
    }
    return 0;
}

}  // namespace
}  // namespace tessaro::bench

int main(int argc, char** argv) {
    return tessaro::bench::runReportingErrors("product_quality_bench", tessaro::bench::run, argc, argv);
}
