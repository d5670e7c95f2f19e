// Settings no chain can run, through the product: tessaro-host (Windows
// build, under Wine, in a prefix of the test's own with the DLL registered by
// regsvr32 and each setting imported by `reg import`) drives the mode effect
// in speech and default mode with 2 and 4 microphones and the endpoint effect
// in stereo, with every ParamSet entry at one degenerate value (alone and
// with the chains' switches on) and with a few seeded random bit patterns
// (alone and with the switches on). Every run must exit 0 (no crash, no hang
// within its time limit) and give finite output of the input's length. The
// mode effect's output must carry the input once the array chain's latency
// has passed, unless the setting's in-range values may silence the chain
// (tests/support/degenerate_settings.h, shared with the engine-level test);
// the engine silences non-finite chain output at its exit, so a chain that
// overflows shows here as that silence.
//
// Each host run is a process start under Wine, so only a few random
// patterns run here; the 1000 random patterns run at engine level on both
// targets (tests/engine/random_settings_test.cpp), which also counts the
// allocations inside the process calls. The DLL allocates through its own
// runtime, which a Linux process cannot count; the in-process allocation
// tests of the effect objects count it on the Windows target. Skipped when
// the Windows build or Wine is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/param_set.h"
#include "tests/apo/wine_host.h"
#include "tests/support/degenerate_settings.h"
#include "tools/engine/wav_file.h"

namespace {

namespace fs = std::filesystem;
namespace ht = tessaro::hosttest;
using tessaro::test::Setting;

constexpr int kRate = 48000;
// Every run: 6.5 s of input, of which the last half second must carry the
// input. The longest latency the chain's ranges allow is under 6 s (see the
// engine-level test); the defaults give 0.2 s, and the saturated lengths of
// all +Inf or all 1e30 with the chains on 2.8 s.
constexpr double kSeconds = 6.5;
constexpr double kCheckedSeconds = 0.5;
constexpr int kRandomPatterns = 3;
// A host run of a few seconds of audio takes well under a second.
constexpr int kHostTimeoutSeconds = 60;

struct HostRun {
    const char* effect;
    const char* mode;
    int channels;
};
const HostRun kRuns[] = {{"mfx", "speech", 2}, {"mfx", "speech", 4}, {"mfx", "default", 2},
                         {"mfx", "default", 4}, {"efx", "default", 2}};

// A 440 Hz tone (its phase shifted per channel) over noise, about -20 dBFS.
std::vector<float> toneOverNoise(int channels, std::size_t frames) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<float> x(frames * static_cast<std::size_t>(channels));
    for (std::size_t n = 0; n < frames; ++n)
        for (int c = 0; c < channels; ++c)
            x[n * channels + c] = static_cast<float>(
                0.1 * std::sin(2.0 * 3.141592653589793 * 440.0 * static_cast<double>(n) / kRate + c) +
                0.02 * noise(rng));
    return x;
}

// The active setting with every ParamN at its value of P.
void writeSetting(const fs::path& path, const std::vector<float>& P) {
    const char* key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrel\\Tessaro\\Parameters\\"
                      "{DFF21CE1-F70F-11D0-B917-00A0C9223196}\\Settings";
    std::ofstream out(path, std::ios::binary);
    out << "Windows Registry Editor Version 5.00\r\n\r\n[" << key << "]\r\n\"ActiveSetting\"=\"1\"\r\n\r\n[" << key
        << "\\1]\r\n";
    for (std::size_t i = 0; i < P.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &P[i], sizeof bits);
        char line[48];
        std::snprintf(line, sizeof line, "\"Param%zu\"=dword:%08x\r\n", i + 1, static_cast<unsigned>(bits));
        out << line;
    }
}

class HostSettingsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path build = ht::windowsBuild(TESSARO_SOURCE_DIR);
        host_ = ht::hostExecutable(build);
        dll_ = ht::builtDll(build);
        if (!fs::exists(host_) || !fs::exists(dll_) || !ht::wineInstalled()) return;
        dir_ = fs::temp_directory_path() / ("tessaro-host-settings-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    static void TearDownTestSuite() {
        if (dir_.empty()) return;
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void SetUp() override {
        if (!fs::exists(host_) || !fs::exists(dll_)) GTEST_SKIP() << "no Windows build at " << host_.parent_path();
        if (dir_.empty()) GTEST_SKIP() << "wine is not installed";
        // A prefix per test, so that tests running side by side do not
        // import into each other's registry.
        prefix_ = std::string(TESSARO_HOST_TEST_PREFIX) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(ht::makePrefix(prefix_, dir_ / "stderr.txt")) << "the test's Wine prefix could not be made";
        const ht::CommandResult r = wine({"regsvr32", "/s", ht::windowsPath(dll_)});
        ASSERT_EQ(r.exitCode, 0) << "regsvr32 could not register the DLL: " << r.err;
    }

    ht::CommandResult wine(const std::vector<std::string>& args) const {
        return ht::runCommand(ht::wineCommand(prefix_, args), dir_ / "stderr.txt", kHostTimeoutSeconds);
    }

    // Imports each setting and runs every effect, mode and channel count of
    // kRuns.
    void runSettings(const std::vector<Setting>& settings) const {
        const std::size_t frames = static_cast<std::size_t>(kSeconds * kRate);
        int soundChecked = 0;
        for (const Setting& s : settings) {
            SCOPED_TRACE(s.name);
            const fs::path file = dir_ / "setting.reg";
            writeSetting(file, s.P);
            const ht::CommandResult imported = wine({"reg", "import", ht::windowsPath(file)});
            ASSERT_EQ(imported.exitCode, 0) << imported.err;
            for (const HostRun& run : kRuns) runOne(s.P, run, frames, soundChecked);
        }
        std::printf("%zu settings, %zu runs each; %d runs of the mode effect checked for sound\n", settings.size(),
                    std::size(kRuns), soundChecked);
    }

private:
    // One run of the host with the imported setting P; counts it in
    // `soundChecked` when its output is checked for sound.
    void runOne(const std::vector<float>& P, const HostRun& run, std::size_t frames, int& soundChecked) const {
        SCOPED_TRACE(testing::Message() << "--effect " << run.effect << " --mode " << run.mode << ", "
                                        << run.channels << " channels");
        const std::vector<float> x = toneOverNoise(run.channels, frames);
        const fs::path in = dir_ / ("in" + std::to_string(run.channels) + "_" + std::to_string(frames) + ".wav");
        const fs::path out = dir_ / "out.wav";
        if (!fs::exists(in)) {
            tessaro::tools::AudioClip clip;
            clip.rate = kRate;
            clip.channels = static_cast<std::uint32_t>(run.channels);
            clip.samples = x;
            tessaro::tools::writeFloatWav(in.string(), clip);
        }
        fs::remove(out);
        const ht::CommandResult r =
            wine({host_.string(), "process", "--effect", run.effect, "--mode", run.mode, "--in", in.string(), "--out",
                  out.string()});
        ASSERT_EQ(r.exitCode, 0) << (r.exitCode == 124 ? "the host hung; " : "") << r.err;

        tessaro::tools::AudioClip y;
        try {
            y = tessaro::tools::readWav(out.string());
        } catch (const std::exception& e) {
            FAIL() << "no readable output: " << e.what();
        }
        ASSERT_EQ(y.rate, static_cast<std::uint32_t>(kRate));
        ASSERT_EQ(y.channels, static_cast<std::uint32_t>(run.channels));
        ASSERT_EQ(y.frames(), frames);
        const auto bad = std::count_if(y.samples.begin(), y.samples.end(), [](float v) { return !std::isfinite(v); });
        EXPECT_EQ(bad, 0) << "non-finite output samples";

        if (std::string(run.effect) != "mfx") return;
        const bool speech = std::string(run.mode) == "speech";
        const auto on = [&](int i) { return tessaro::isSwitchOn(P[static_cast<std::size_t>(i)]); };
        if (on(tessaro::param::kEngineMaster) && on(tessaro::param::kKeepArrayOn)) {
            // The chain runs and delays the signal: the setting reached it.
            double changed = 0.0;
            for (std::size_t i = 0; i < x.size(); ++i)
                changed = std::max(changed, std::fabs(static_cast<double>(y.samples[i]) - x[i]));
            EXPECT_GT(changed, 0.01) << "the output is the input: did the setting reach the effect?";
        }
        if (tessaro::test::maySilenceTheChain(P, speech)) return;
        ++soundChecked;
        const std::size_t from = (frames - static_cast<std::size_t>(kCheckedSeconds * kRate)) * run.channels;
        double inEnergy = 0.0, outEnergy = 0.0;
        for (std::size_t i = from; i < x.size(); ++i) {
            inEnergy += static_cast<double>(x[i]) * x[i];
            outEnergy += static_cast<double>(y.samples[i]) * y.samples[i];
        }
        EXPECT_GT(outEnergy, tessaro::test::kSilenceRatio * inEnergy)
            << "silent output in the last " << kCheckedSeconds << " s (" << 10.0 * std::log10(outEnergy / inEnergy)
            << " dB)";
    }

    static inline fs::path host_, dll_, dir_;
    fs::path prefix_;
};

TEST_F(HostSettingsTest, DegenerateValuesInEveryEntryKeepTheEffectsRunning) {
    runSettings(tessaro::test::degenerateSettings());
}

TEST_F(HostSettingsTest, RandomBitPatternsKeepTheEffectsRunning) {
    std::mt19937 rng(20240611);
    std::vector<Setting> settings;
    for (int i = 0; i < kRandomPatterns; ++i) {
        settings.push_back({"random " + std::to_string(i), tessaro::test::randomSetting(rng)});
        Setting tuning{"random tuning " + std::to_string(i), tessaro::test::randomSetting(rng)};
        tessaro::test::switchChainsOn(tuning.P);
        settings.push_back(tuning);
    }
    runSettings(settings);
}

}  // namespace
