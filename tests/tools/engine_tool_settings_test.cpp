// tessaro-engine process with settings no chain can run: every ParamSet
// entry at one degenerate value (alone, or with the chains' switches on) or
// at seeded random bit patterns, written to a setting file. The tool must
// exit cleanly with finite output, and unless the setting's in-range values
// may silence the array chain (the rule the engine and host settings tests
// share), the output after its latency must carry the input.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/param_set.h"
#include "tests/support/degenerate_settings.h"

namespace {

namespace fs = std::filesystem;
using tessaro::test::Setting;

constexpr int kParamCount = tessaro::kParamSetSize;
constexpr int kRate = 48000;
constexpr int kChannels = 2;
// Long enough that the last quarter, the only part measured for sound, starts at 3 s; a shorter
// input would let the latency reach into it.
constexpr int kSeconds = 4;

// Ten settings, each run with two effects and two modes, so every entry added here costs four more
// runs of the tool.
std::vector<Setting> cases() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<Setting> c;
    // Fills first and switches on second: the other way round, the fill would overwrite the
    // switches.
    auto add = [&](const std::string& name, float v, bool on) {
        std::vector<float> P = tessaro::test::filledSetting(v);
        if (on) tessaro::test::switchChainsOn(P);
        c.push_back({name, P});
    };
    add("all NaN", nan, false);
    add("all -Inf", -inf, false);
    add("all subnormal", std::numeric_limits<float>::denorm_min(), false);
    add("all 1.0", 1.0f, false);
    add("all NaN, chains on", nan, true);
    add("all +Inf, chains on", inf, true);
    add("all 1e30, chains on", 1e30f, true);
    // One seeded generator feeds all three random settings in turn, so they repeat from run to
    // run, but an extra draw before or between them changes those that follow.
    std::mt19937 rng(77);
    for (int r = 0; r < 3; ++r) c.push_back({"random " + std::to_string(r), tessaro::test::randomSetting(rng)});
    return c;
}

class EngineToolSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's files;
        // a folder left under a reused id is cleared first.
        dir_ = fs::temp_directory_path() / ("tessaro-tool-settings-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Writes each float as its bit pattern in hex (1.0 becomes 3f800000), so that NaN payloads,
    // infinities and subnormals reach the file exactly. Names count from 1: entry 0 is Param1. The
    // stream closes on return, before the tool is started.
    void writeSetting(const std::string& file, const std::vector<float>& P) const {
        const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrel\\Tessaro\\Parameters\\"
                                "{DFF21CE1-F70F-11D0-B917-00A0C9223196}\\Settings";
        std::ofstream out(file);
        out << "Windows Registry Editor Version 5.00\r\n\r\n[" << key << "]\r\n\"ActiveSetting\"=\"1\"\r\n\r\n";
        out << "[" << key << "\\1]\r\n";
        for (int i = 0; i < kParamCount; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &P[static_cast<std::size_t>(i)], sizeof bits);
            char line[48];
            std::snprintf(line, sizeof line, "\"Param%d\"=dword:%08x\r\n", i + 1, bits);
            out << line;
        }
    }

    static void writeInput(const std::string& file) {
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = kChannels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        std::vector<float> x(static_cast<std::size_t>(kSeconds * kRate * kChannels));
        // The integer division gives both channels of a frame the same tone phase (0.0576 rad per
        // frame, about 440 Hz at 48 kHz), while the noise is drawn per sample and differs between
        // them.
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = 0.1f * std::sin(0.0576f * static_cast<float>(i / kChannels)) + noise(rng);
        SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        sf_writef_float(f, x.data(), kSeconds * kRate);
        sf_close(f);
    }

    // Returns samples, so it cannot use ASSERT_NE, which needs a void function; a file that does
    // not open gives an empty vector, which then fails the caller's size check.
    static std::vector<float> readOutput(const std::string& file) {
        SF_INFO info{};
        SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
        EXPECT_NE(f, nullptr) << file;
        if (f == nullptr) return {};
        std::vector<float> y(static_cast<std::size_t>(info.frames * info.channels));
        sf_readf_float(f, y.data(), info.frames);
        sf_close(f);
        return y;
    }

    int runTool(const std::string& effect, const std::string& mode) const {
        const std::string command = "'" TESSARO_ENGINE_TOOL "' process --effect " + effect + " --mode " + mode +
                                    " --in '" + path("in.wav") + "' --out '" + path("out.wav") + "' --params '" +
                                    path("setting.reg") + "' >/dev/null 2>'" + path("stderr.txt") + "'";
        // The result is a wait status, not the exit code, hence the macros. A tool killed by a
        // signal still fails the caller's check for 0: the shell reports a non-zero code, or -1 is
        // returned.
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status)) << "the tool did not exit normally: " << command;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
};

TEST_F(EngineToolSettings, DegenerateAndRandomSettingsGiveFiniteOutputAndKeepAnEnabledChainSounding) {
    writeInput(path("in.wav"));
    for (const Setting& c : cases()) {
        writeSetting(path("setting.reg"), c.P);
        for (const char* effect : {"mfx", "efx"}) {
            for (const char* mode : {"speech", "default"}) {
                SCOPED_TRACE(c.name + ", " + effect + ", " + mode);
                // Without this, a run that wrote nothing could pass on the output of the run
                // before.
                fs::remove(path("out.wav"));
                ASSERT_EQ(runTool(effect, mode), 0);
                const std::vector<float> y = readOutput(path("out.wav"));
                ASSERT_EQ(y.size(), static_cast<std::size_t>(kSeconds * kRate * kChannels));
                double energy = 0.0;
                for (std::size_t i = 0; i < y.size(); ++i) {
                    ASSERT_TRUE(std::isfinite(y[i])) << "sample " << i;
                    // Of 384000 interleaved samples, those from 288000 on count, which is frame
                    // 144000 or 3 s.
                    if (i >= y.size() / 4 * 3) energy += static_cast<double>(y[i]) * y[i];
                }
                // The last second: past the longest latency of these settings
                // (a block of 16384 at 16 kHz and the longest look-ahead: 2.8 s).
                const bool speech = std::string(mode) == "speech";
                // The mode matters because speech counts the suppression and cancellation floors
                // even with their switches off. For "all 1.0" the two gain control stages allow
                // 0.6366 * 0.6366 = 0.405, far above the 1e-5 limit, so its output is checked for
                // sound.
                if (std::string(effect) == "mfx" && !tessaro::test::maySilenceTheChain(c.P, speech)) {
                    EXPECT_GT(energy, 1e-20) << "silent output";
                }
            }
        }
    }
}

}  // namespace
