// Both effects through the product and through the engine tool:
// tessaro-host (Windows build, under Wine, in a prefix of the test's own with
// the setting imported by `reg import`) and tessaro-engine (this build) run
// the same recording with the same setting (and, for the mode effect, the
// same loopback reference) and must agree: the endpoint effect to float
// rounding, the mode effect as its adaptive stages allow (see its test).
// Also the host's effects list against the tool's description, and the
// host's answer to bad input. Skipped when the Windows build or Wine is
// missing.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/apo/wine_host.h"

namespace {

namespace fs = std::filesystem;
namespace ht = tessaro::hosttest;
using ht::CommandResult;
using ht::slurp;
using ht::windowsPath;

// Bounds a hung run; the longest, twelve seconds of four channels at 48 kHz
// through the mode effect, takes seconds.
constexpr int kTimeoutSeconds = 300;

fs::path windowsBuild() { return ht::windowsBuild(TESSARO_SOURCE_DIR); }

struct Audio {
    int rate = 0, channels = 0;
    std::vector<float> samples;
};

Audio readAudio(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Audio a;
    if (f == nullptr) return a;
    a.rate = info.samplerate;
    a.channels = info.channels;
    a.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
    sf_readf_float(f, a.samples.data(), info.frames);
    sf_close(f);
    return a;
}

void writeAudio(const fs::path& path, int rate, int channels, const std::vector<float>& samples, int format) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

class HostEquivalenceTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        host_ = ht::hostExecutable(windowsBuild());
        dll_ = ht::builtDll(windowsBuild());
        if (!fs::exists(host_) || !fs::exists(dll_)) return;
        if (!ht::wineInstalled()) return;
        dir_ = fs::temp_directory_path() / ("tessaro-host-equivalence-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        writeSetting(dir_ / "setting.reg");
        // One prefix for every process of this test (made once, under a
        // lock); it holds nothing but the imported setting.
        prefixReady_ = makePrefix(prefix_) &&
                       wine({"reg", "import", windowsPath(dir_ / "setting.reg")}).exitCode == 0;
    }
    static bool makePrefix(const fs::path& path) { return ht::makePrefix(path, dir_ / "stderr.txt"); }
    static void TearDownTestSuite() {
        if (dir_.empty()) return;
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void SetUp() override {
        if (!fs::exists(host_) || !fs::exists(dll_)) GTEST_SKIP() << "no Windows build at " << windowsBuild();
        if (dir_.empty()) GTEST_SKIP() << "wine is not installed";
        ASSERT_TRUE(prefixReady_) << "the test's Wine prefix could not be made or the setting imported";
    }

    // Peaking bands on both sides (index of "ParamN" is N - 1).
    static void writeSetting(const fs::path& path) {
        struct Band {
            int first;
            float frequency, gain, q;
        };
        const Band bands[] = {{1181, 120.0f, 1.8f, 2.0f},  {1186, 1500.0f, 0.4f, 3.0f}, {1191, 7000.0f, 2.5f, 4.0f},
                              {1231, 300.0f, 0.6f, 1.5f},  {1236, 3000.0f, 1.7f, 2.5f}};
        std::ofstream out(path, std::ios::binary);
        const char* key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrel\\Tessaro\\Parameters\\"
                          "{DFF21CE1-F70F-11D0-B917-00A0C9223196}\\Settings";
        out << "Windows Registry Editor Version 5.00\r\n\r\n[" << key << "]\r\n\"ActiveSetting\"=\"1\"\r\n\r\n[" << key
            << "\\1]\r\n";
        auto value = [&](int index, float v) {
            std::uint32_t bits;
            std::memcpy(&bits, &v, 4);
            char line[48];
            std::snprintf(line, sizeof line, "\"Param%d\"=dword:%08x\r\n", index + 1, bits);
            out << line;
        };
        value(1283, 1.0f);
        value(1180, 1.0f);
        for (const Band& b : bands) {
            value(b.first, 1.0f);
            value(b.first + 1, 1.0f);
            value(b.first + 2, b.frequency);
            value(b.first + 3, b.gain);
            value(b.first + 4, b.q);
        }
    }

    // `command` with its standard output kept.
    static CommandResult shell(const std::string& command) {
        return ht::runCommand(command, dir_ / "stderr.txt", kTimeoutSeconds, dir_ / "stdout.txt");
    }
    static CommandResult wine(const std::vector<std::string>& args, const fs::path& prefix = prefix_) {
        return shell(ht::wineCommand(prefix, args));
    }
    static CommandResult host(std::vector<std::string> args, const fs::path& prefix = prefix_) {
        args.insert(args.begin(), host_.string());
        args.insert(args.end(), {"--dll", dll_.string()});
        return wine(args, prefix);
    }
    static CommandResult engine(const std::vector<std::string>& args) {
        return shell(ht::shellCommand(TESSARO_ENGINE_TOOL, args));
    }

    // A second of two tones per channel over low-level noise; the tones of
    // even channels sit on the left bands, those of odd channels on the right.
    static std::vector<float> recording(int rate, int channels) {
        std::vector<float> x(static_cast<std::size_t>(rate) * channels);
        const double pi = std::acos(-1.0);
        std::uint32_t seed = 12345;
        for (int n = 0; n < rate; ++n) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
            const double t = static_cast<double>(n) / rate;
            for (int c = 0; c < channels; ++c) {
                const double a = c % 2 == 0 ? 1500 : 3000, b = c % 2 == 0 ? 120 : 300;
                x[static_cast<std::size_t>(n) * channels + c] =
                    static_cast<float>(0.3 * std::sin(2 * pi * a * t) + 0.2 * std::sin(2 * pi * b * t) +
                                       (c % 2 == 0 ? noise : -noise));
            }
        }
        return x;
    }

    static inline fs::path host_, dll_, dir_;
    static inline const fs::path prefix_ = TESSARO_HOST_TEST_PREFIX;
    static inline bool prefixReady_ = false;
};

TEST_F(HostEquivalenceTest, EndpointEffectMatchesTheEngineTool) {
    struct Case {
        int rate;
        int channels;
        const char* period;
    };
    for (const Case& c : {Case{48000, 2, "480"}, Case{44100, 2, "441"}, Case{16000, 2, "100"}, Case{48000, 4, "333"}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        const fs::path in = dir_ / ("in" + std::to_string(c.rate) + "_" + std::to_string(c.channels) + ".wav");
        const fs::path viaHost = dir_ / "host.wav", viaEngine = dir_ / "engine.wav";
        const std::vector<float> x = recording(c.rate, c.channels);
        writeAudio(in, c.rate, c.channels, x, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

        const CommandResult h = host({"process", "--effect", "efx", "--in", in.string(), "--out", viaHost.string(), "--period",
                            c.period});
        ASSERT_EQ(h.exitCode, 0) << h.err;
        const CommandResult e = engine({"process", "--effect", "efx", "--in", in.string(), "--out", viaEngine.string(),
                              "--params", (dir_ / "setting.reg").string(), "--period", c.period});
        ASSERT_EQ(e.exitCode, 0) << e.err;

        const Audio a = readAudio(viaHost), b = readAudio(viaEngine);
        ASSERT_EQ(a.rate, c.rate);
        ASSERT_EQ(a.channels, c.channels);
        ASSERT_EQ(a.samples.size(), x.size());
        ASSERT_EQ(b.samples.size(), x.size());
        double worst = 0.0, changed = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            worst = std::max(worst, std::fabs(double(a.samples[i]) - b.samples[i]));
            changed = std::max(changed, std::fabs(double(a.samples[i]) - x[i]));
        }
        EXPECT_GT(changed, 0.05) << "the setting did not reach the effect";
        // Single-precision filtering of signals below 1.0: a few ulps.
        EXPECT_LE(worst, 1e-5) << "largest difference " << worst;
        std::printf("%d Hz, %d channels: largest difference host vs engine tool %.3g\n", c.rate, c.channels, worst);
    }
}

TEST_F(HostEquivalenceTest, ModeEffectRunsWithALoopbackReferenceAndRenderVolume) {
    const fs::path in = dir_ / "mic.wav", ref = dir_ / "ref.wav", out = dir_ / "mic_out.wav";
    writeAudio(in, 16000, 4, recording(16000, 4), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeAudio(ref, 48000, 2, recording(48000, 2), SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const CommandResult r = host({"process", "--effect", "mfx", "--in", in.string(), "--out", out.string(), "--loopback",
                                  ref.string(), "--render-volume-db", "-12", "--render-muted", "--mode", "speech",
                                  "--period", "160"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Audio a = readAudio(out);
    EXPECT_EQ(a.rate, 16000);
    EXPECT_EQ(a.channels, 4);
    EXPECT_EQ(a.samples.size(), 16000u * 4);
}

// A far-end signal for each of two channels: 24 tones of random frequency
// (150 Hz to 6 kHz) and phase per channel, a function of time, so that it is
// the same signal at every rate and can be delayed exactly.
class FarEnd {
public:
    FarEnd() {
        std::uint32_t seed = 777;
        auto next = [&] {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<double>(seed >> 8) / 16777216.0;
        };
        for (auto& channel : tones_)
            for (Tone& t : channel) t = {150.0 + 5850.0 * next(), 6.283185307179586 * next()};
    }
    double operator()(int channel, double t) const {
        double v = 0.0;
        for (const Tone& tone : tones_[channel]) v += std::sin(6.283185307179586 * tone.frequency * t + tone.phase);
        return 0.03 * v;  // about -21 dBFS
    }

private:
    struct Tone {
        double frequency, phase;
    };
    Tone tones_[2][24];
};

TEST_F(HostEquivalenceTest, ModeEffectWithALoopbackReferenceMatchesTheEngineTool) {
    // Four microphones at 48 kHz hear the far end through a 60 ms bulk delay
    // (a little later at each microphone) and a near-end tone with low noise;
    // the reference plays at 44.1 kHz, so both converters of the capture run.
    const int rate = 48000, channels = 4, referenceRate = 44100;
    const double seconds = 12.0;
    const FarEnd far;
    std::vector<float> mics(static_cast<std::size_t>(rate * seconds) * channels);
    std::uint32_t seed = 4242;
    for (std::size_t n = 0; n < mics.size() / channels; ++n) {
        const double t = static_cast<double>(n) / rate;
        const double near = 0.05 * std::sin(6.283185307179586 * 330.0 * t) * (1.0 + std::sin(3.14159 * t));
        for (int c = 0; c < channels; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const double hiss = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.002;
            const double d = 0.060 + 0.0001 * c;
            mics[n * channels + c] =
                static_cast<float>(0.5 * far(0, t - d) + 0.3 * far(1, t - d - 0.0003) + near + hiss);
        }
    }
    std::vector<float> reference(static_cast<std::size_t>(referenceRate * seconds) * 2);
    for (std::size_t n = 0; n < reference.size() / 2; ++n) {
        const double t = static_cast<double>(n) / referenceRate;
        reference[2 * n] = static_cast<float>(far(0, t));
        reference[2 * n + 1] = static_cast<float>(far(1, t));
    }
    const fs::path in = dir_ / "mics.wav", ref = dir_ / "reference.wav";
    writeAudio(in, rate, channels, mics, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeAudio(ref, referenceRate, 2, reference, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

    // The default setting as shipped, and the same with beamforming off
    // ("Param1324", index 1323).
    const fs::path shipped = fs::path(TESSARO_SOURCE_DIR) / "settings" / "default.reg";
    std::string text = slurp(shipped);
    const std::string beamformingOn = "\"Param1324\"=dword:3f800000";
    const auto at = text.find(beamformingOn);
    ASSERT_NE(at, std::string::npos) << "the default setting no longer switches beamforming on";
    text.replace(at, beamformingOn.size(), "\"Param1324\"=dword:00000000");
    const fs::path withoutBeamforming = dir_ / "default_without_beamforming.reg";
    std::ofstream(withoutBeamforming, std::ios::binary) << text;

    // The registry holds one active setting for both effects: a prefix of its own.
    const fs::path prefix = prefix_.string() + "-mode";
    ASSERT_TRUE(makePrefix(prefix));

    struct Case {
        const char* what;
        fs::path setting;
        bool beamforming;
    };
    for (const Case& c : {Case{"default setting", shipped, true},
                          Case{"default setting without beamforming", withoutBeamforming, false}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(wine({"reg", "import", windowsPath(c.setting)}, prefix).exitCode, 0);
        const fs::path viaHost = dir_ / "mode_host.wav", viaEngine = dir_ / "mode_engine.wav";
        const CommandResult h = host({"process", "--effect", "mfx", "--in", in.string(), "--out", viaHost.string(),
                                      "--loopback", ref.string()},
                                     prefix);
        ASSERT_EQ(h.exitCode, 0) << h.err;
        const CommandResult e = engine({"process", "--effect", "mfx", "--in", in.string(), "--out",
                                        viaEngine.string(), "--loopback", ref.string(), "--params",
                                        c.setting.string()});
        ASSERT_EQ(e.exitCode, 0) << e.err;
        const Audio a = readAudio(viaHost), b = readAudio(viaEngine);
        ASSERT_EQ(a.channels, channels);
        ASSERT_EQ(a.samples.size(), mics.size());
        ASSERT_EQ(b.samples.size(), mics.size());

        double worst = 0.0, changed = 0.0;
        for (std::size_t i = 0; i < mics.size(); ++i) {
            worst = std::max(worst, std::fabs(double(a.samples[i]) - b.samples[i]));
            changed = std::max(changed, std::fabs(double(a.samples[i]) - mics[i]));
        }
        EXPECT_GT(changed, 0.05) << "the setting did not reach the effect";
        if (!c.beamforming) {
            // Rate conversion, echo cancellation, noise suppression and gain
            // control in single precision: the two builds (glibc and the
            // mingw-w64 runtime) round a few math functions differently by
            // an ulp, and the adaptive stages carry that on, to some hundreds
            // of ulps of the output while they converge (measured 4e-6 to
            // 3e-5 as their tuning changed). The bound, 74 dB below full
            // scale, stays far below anything a listener or a measurement of
            // the chain would notice.
            EXPECT_LE(worst, 2e-4) << "largest difference " << worst;
            std::printf("mode effect, %s: largest difference host vs engine tool %.3g\n", c.what, worst);
            continue;
        }
        // With beamforming the ulp differences go through the beamformer's
        // eigen-solution while the echo cancellers are still converging,
        // which magnifies them to a few per cent of the output for a few
        // seconds; as the adaptation settles they shrink again. So: levels
        // of every half second within 1 dB, and in the last two seconds the
        // difference at least 20 dB below the output (measured 32 to 44 dB).
        const std::size_t segment = rate / 2, frames = mics.size() / channels;
        double worstLevel = 0.0, tailDifference = 0.0, tailOutput = 0.0;
        for (int ch = 0; ch < channels; ++ch) {
            for (std::size_t start = 0; start + segment <= frames; start += segment) {
                double ea = 0.0, eb = 0.0, ed = 0.0;
                for (std::size_t n = start; n < start + segment; ++n) {
                    const double x = a.samples[n * channels + ch], y = b.samples[n * channels + ch];
                    ea += x * x;
                    eb += y * y;
                    ed += (x - y) * (x - y);
                }
                if (ea > 0.0 || eb > 0.0)
                    worstLevel = std::max(worstLevel, std::fabs(10.0 * std::log10((ea + 1e-30) / (eb + 1e-30))));
                if (start >= frames - 2 * static_cast<std::size_t>(rate)) {
                    tailDifference += ed;
                    tailOutput += ea;
                }
            }
        }
        const double tailDb = 10.0 * std::log10((tailDifference + 1e-30) / (tailOutput + 1e-30));
        EXPECT_LE(worstLevel, 1.0);
        EXPECT_LE(tailDb, -20.0);
        std::printf("mode effect, %s: largest difference %.3g, half-second levels within %.2f dB, last 2 s "
                    "difference %.1f dB below the output\n",
                    c.what, worst, worstLevel, -tailDb);
    }
}

TEST_F(HostEquivalenceTest, EffectsListMatchesTheEngineToolsDescription) {
    const CommandResult h = host({"effects", "--effect", "efx"});
    ASSERT_EQ(h.exitCode, 0) << h.err;
    EXPECT_EQ(h.out, "equalizer\n");
    const CommandResult e = engine({"describe", "--effect", "efx", "--rate", "48000", "--channels", "2", "--params",
                          (dir_ / "setting.reg").string()});
    ASSERT_EQ(e.exitCode, 0) << e.err;
    EXPECT_NE(e.out.find("\"equalizer\""), std::string::npos) << e.out;
}

TEST_F(HostEquivalenceTest, BadInputGetsOneLineAndAFailure) {
    const fs::path pcm96 = dir_ / "pcm96.wav";
    writeAudio(pcm96, 96000, 2, std::vector<float>(960, 0.0f), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::vector<std::vector<std::string>> cases = {
        {"process", "--effect", "xfx", "--in", pcm96.string(), "--out", (dir_ / "x.wav").string()},
        {"process", "--effect", "efx", "--in", (dir_ / "missing.wav").string(), "--out", (dir_ / "x.wav").string()},
        {"process", "--effect", "efx", "--in", pcm96.string(), "--out", (dir_ / "x.wav").string()},
        {"process", "--effect", "efx", "--in", pcm96.string()},
        {"process", "--effect", "efx", "--in", pcm96.string(), "--out", (dir_ / "x.wav").string(), "--period", "0"},
        {"formats", "--effect", "efx", "--in-format", "float:48000", "--out-format", "float:48000:2"},
        {"formats", "--effect", "efx", "--in-format", "any", "--out-format", "any"},
        {"effects", "--effect", "mfx", "--mode", "loud"},
        {"play"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 2 ? args[2] : ""));
        const CommandResult r = host(args);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("tessaro-host: ", 0), 0u) << r.err;
    }
}

TEST_F(HostEquivalenceTest, FormatsCommandAnswersAsNegotiationDoes) {
    struct Case {
        const char* in;
        const char* out;
        const char* answer;
    };
    const Case cases[] = {
        {"ext-float:48000:4:0", "ext-float:48000:2:0x3", "supported\n"},
        {"ext-float:96000:4:0", "ext-float:96000:2:0x3", "not supported\n"},
        {"float:48000:2", "ext-float:48000:2:0x3", "not supported\n"},
        {"pcm:48000:2", "pcm:48000:2", "not supported\n"},
        {"ext-float:44100:6:0x3F", "float:44100:2", "not supported\n"},
        {"float:16000:1", "float:16000:2", "supported\n"},
        // "any": a null opposite format, the other side judged alone.
        {"any", "float:48000:2", "supported\n"},
        {"float:48000:2", "any", "supported\n"},
        {"ext-float:44100:6:0x3F", "any", "supported\n"},
        {"any", "ext-float:16000:4:0x33", "supported\n"},
        {"any", "float:96000:2", "not supported\n"},
        {"pcm:48000:2", "any", "not supported\n"},
        {"any", "ext-float:48000:2:0x5", "not supported\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const CommandResult r = host({"formats", "--effect", "mfx", "--in-format", c.in, "--out-format", c.out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.answer);
    }
    const CommandResult r = host({"formats", "--effect", "efx", "--in-format", "float:48000:2", "--out-format",
                        "float:48000:2", "--mode", "communications"});
    EXPECT_EQ(r.out, "not supported\n");
}

}  // namespace
