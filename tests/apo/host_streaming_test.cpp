// tessaro-host (Windows build, under Wine) on what real recordings bring:
// its usage, help and version and the exit status of each kind of error;
// odd data chunks (empty, truncated, size unset), RF64 and odd chunk layouts,
// passed through unchanged by the endpoint effect of a prefix without a
// setting; an output that would overwrite an input; and flat memory over a
// long 8-channel input with its loopback reference through the mode effect
// with the shipped setting, the inputs generated as sparse files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/apo/wine_host.h"
#include "tests/tools/measured_run.h"
#include "tests/tools/wav_bytes.h"

namespace {

namespace fs = std::filesystem;
namespace ht = tessaro::hosttest;
using namespace tessaro::wavtest;

constexpr int kTimeoutSeconds = 600;

// The sample bytes of a float file the host wrote, after checking that its
// sizes match the file; "<bad>" else.
std::string writtenSamples(const fs::path& p) {
    const WrittenWav w = parseWritten(p);
    return w.valid && w.riffSizeMatches ? w.data : "<bad>";
}

class HostStreamingTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path build = ht::windowsBuild(TESSARO_SOURCE_DIR);
        host_ = ht::hostExecutable(build);
        dll_ = ht::builtDll(build);
        if (!fs::exists(host_) || !fs::exists(dll_) || !ht::wineInstalled()) return;
        dir_ = fs::temp_directory_path() / ("tessaro-host-streaming-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // Without a setting (the endpoint effect passes audio unchanged), and
        // with the shipped one (the mode effect runs its whole chain).
        bare_ = fs::path(TESSARO_HOST_TEST_PREFIX) / "bare";
        shipped_ = fs::path(TESSARO_HOST_TEST_PREFIX) / "shipped";
        ready_ = ht::makePrefix(bare_, dir_ / "prefix.err") && ht::makePrefix(shipped_, dir_ / "prefix.err") &&
                 ht::runCommand(ht::wineCommand(shipped_, {"reg", "import",
                                                           ht::windowsPath(fs::path(TESSARO_SOURCE_DIR) /
                                                                           "settings" / "default.reg")}),
                                dir_ / "prefix.err", kTimeoutSeconds)
                         .exitCode == 0;
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }
    void SetUp() override {
        if (!fs::exists(host_) || !fs::exists(dll_)) GTEST_SKIP() << "no Windows build";
        if (dir_.empty()) GTEST_SKIP() << "wine is not installed";
        ASSERT_TRUE(ready_) << "the test's Wine prefixes could not be made";
    }

    static ht::CommandResult host(std::vector<std::string> args, const fs::path& prefix = bare_) {
        args.insert(args.begin(), host_.string());
        return ht::runCommand(ht::wineCommand(prefix, args), dir_ / "stderr.txt", kTimeoutSeconds,
                              dir_ / "stdout.txt");
    }
    static std::vector<std::string> process(const std::string& effect, const fs::path& in, const fs::path& out) {
        return {"process", "--effect", effect, "--dll", dll_.string(), "--in", in.string(), "--out", out.string()};
    }

    static fs::path host_, dll_, dir_, bare_, shipped_;
    static bool ready_;
};
fs::path HostStreamingTest::host_, HostStreamingTest::dll_, HostStreamingTest::dir_, HostStreamingTest::bare_,
    HostStreamingTest::shipped_;
bool HostStreamingTest::ready_ = false;

TEST_F(HostStreamingTest, CommandLineGivesUsageHelpVersionAndAnExitStatusPerKindOfError) {
    const ht::CommandResult none = host({});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err.rfind("usage:", 0), 0u) << none.err;
    const ht::CommandResult help = host({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out, none.err);
    EXPECT_EQ(help.err, "");
    const ht::CommandResult version = host({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "tessaro-host " TESSARO_PROJECT_VERSION "\n");

    writeFile(dir_ / "good.wav", riff(chunk("fmt ", formatBody(Tag::Float, 32, 2, 48000, false)) +
                                      chunk("data", floatBytes(2 * 480))));
    const std::string good = (dir_ / "good.wav").string(), out = (dir_ / "out.wav").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
    };
    const Case cases[] = {
        {"unknown command", {"play"}, 2},
        {"unknown option", {"process", "--effect", "efx", "--in", good, "--out", out, "--gain", "2"}, 2},
        {"option without its value", {"process", "--effect", "efx", "--in"}, 2},
        {"missing --out", {"process", "--effect", "efx", "--in", good}, 2},
        {"unknown effect", {"process", "--effect", "sfx", "--in", good, "--out", out}, 2},
        {"unknown mode", {"effects", "--effect", "mfx", "--mode", "loud"}, 2},
        {"period 0", {"process", "--effect", "efx", "--in", good, "--out", out, "--period", "0"}, 2},
        {"missing input file", {"process", "--effect", "efx", "--in", (dir_ / "none.wav").string(), "--out", out}, 1},
        {"input is not audio", {"process", "--effect", "efx", "--in", TESSARO_SOURCE_DIR "/README.md", "--out", out}, 1},
        {"output is the input", {"process", "--effect", "efx", "--in", good, "--out", good}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ht::CommandResult r = host(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind("tessaro-host: ", 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(writtenSamples(good), floatBytes(2 * 480));  // still whole
}

TEST_F(HostStreamingTest, OddDataChunksAreSaidInOneLineAndProcessedAsFarAsTheyGo) {
    const std::string all = oddDataSamples();
    for (const OddDataFile& c : oddDataFiles()) {
        SCOPED_TRACE(c.what);
        writeFile(dir_ / "in.wav", c.file);
        std::vector<std::string> args = process("efx", dir_ / "in.wav", dir_ / "out.wav");
        args.insert(args.end(), {"--period", "333"});
        const ht::CommandResult r = host(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        expectNotice(r.err, c.notice, "tessaro-host");
        EXPECT_EQ(writtenSamples(dir_ / "out.wav"), all.substr(0, 8 * c.frames));
    }
}

TEST_F(HostStreamingTest, LongEightChannelInputStreamsInFlatMemory) {
    // 8 microphones at 48 kHz with a stereo loopback reference, each case
    // over a short and a long run: the mode effect running its chain with the
    // shipped setting, and the endpoint effect, which never reads the
    // loopback stream (a feed that kept what nobody reads would grow by
    // 0.4 MB per second of reference). A host that held the files would need
    // over 100 MB more for the longer run of either case.
    struct Case {
        const char* effect;
        fs::path prefix;
        std::uint64_t seconds[2];
    };
    for (const Case& c : {Case{"mfx", shipped_, {10, 40}}, Case{"efx", bare_, {20, 120}}}) {
        long peak[2] = {0, 0};
        for (int run = 0; run < 2; ++run) {
            const std::uint64_t seconds = c.seconds[run];
            SCOPED_TRACE(std::string(c.effect) + ", " + std::to_string(seconds) + " s");
            sparseRecording(dir_ / "mics.wav", 48000, 8, seconds);
            sparseRecording(dir_ / "ref.wav", 48000, 2, seconds);
            std::vector<std::string> args = {"env", "WINEDEBUG=-all", "WINEPREFIX=" + c.prefix.string(), "wine",
                                             host_.string()};
            for (const std::string& a : process(c.effect, dir_ / "mics.wav", dir_ / "out.wav")) args.push_back(a);
            args.insert(args.end(), {"--loopback", (dir_ / "ref.wav").string()});
            const tessaro::tooltest::MeasuredRun r = tessaro::tooltest::runMeasured(args, dir_);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            peak[run] = r.peakKilobytes;
            std::printf("%s, %llu s of 8 channels: peak resident memory %ld kB\n", c.effect,
                        static_cast<unsigned long long>(seconds), peak[run]);
            // Extensible 8-channel float: RIFF, JUNK (36), fmt (48), fact (12), data (8): 116 bytes.
            std::string head(120, '\0');
            std::ifstream(dir_ / "out.wav", std::ios::binary).read(head.data(), 120);
            const std::uint64_t size = fs::file_size(dir_ / "out.wav");
            EXPECT_EQ(head.substr(0, 4), "RIFF");
            EXPECT_EQ(get32(head, 4), size - 8);
            EXPECT_EQ(size, 116 + seconds * 48000 * 8 * 4);
            fs::remove(dir_ / "out.wav");
        }
        EXPECT_LT(peak[1], 200 * 1024) << c.effect;
        EXPECT_LT(peak[1] - peak[0], 16 * 1024) << c.effect;
    }
}

}  // namespace
