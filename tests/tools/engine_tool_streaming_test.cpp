// tessaro-engine on what real recordings bring: the command line's usage,
// help and version; the audio engine's format rules and --any-format; odd
// data chunks (empty, truncated, size unset), RF64 and odd chunk layouts;
// an output that would overwrite an input; and flat memory over a long
// 8-channel input with its loopback reference, generated as sparse files.
// Files are built byte by byte (tests/tools/wav_bytes.h); expected samples
// are the input's own (the engine passes audio unchanged without a setting).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/measured_run.h"
#include "tests/tools/wav_bytes.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaro::wavtest;
using tessaro::tooltest::MeasuredRun;
using tessaro::tooltest::runMeasured;

// The samples of a 32-bit float file the tool wrote; not valid if its data
// chunk does not end the file or its samples are not 32 bits wide.
WrittenWav parseOutput(const fs::path& p) {
    WrittenWav w = parseWritten(p);
    if (w.bits != 32) w.valid = false;
    return w;
}

class EngineToolStreaming : public ::testing::Test {
protected:
    EngineToolStreaming()
        : folder_(std::string("engine-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

    MeasuredRun tool(std::vector<std::string> args) {
        args.insert(args.begin(), TESSARO_ENGINE_TOOL);
        return runMeasured(args, folder_ / "");
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // A float WAV of `frames` frames.
    std::string floatFile(const std::string& name, std::uint32_t rate, int channels, std::size_t frames,
                          bool extensible = false, std::uint32_t mask = 0) {
        writeFile(path(name), riff(chunk("fmt ", formatBody(Tag::Float, 32, channels, rate, extensible, mask)) +
                                   chunk("data", floatBytes(frames * static_cast<std::size_t>(channels)))));
        return path(name);
    }

    ScratchFolder folder_;
};

TEST_F(EngineToolStreaming, CommandLineGivesUsageHelpAndVersion) {
    const MeasuredRun none = tool({});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err.rfind("usage:", 0), 0u) << none.err;
    EXPECT_TRUE(holds(none.err, "tessaro-engine process"));

    for (const char* help : {"--help", "-h", "help"}) {
        const MeasuredRun r = tool({help});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, none.err);  // the same text
        EXPECT_TRUE(holds(r.out, "--any-format"));
    }
    const MeasuredRun version = tool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, "tessaro-engine " TESSARO_PROJECT_VERSION "\n");

    const MeasuredRun twice = tool({"process", "--effect", "efx", "--in", "a.wav", "--out", "b.wav", "--any-format",
                                    "--any-format"});
    EXPECT_EQ(twice.exitCode, 2);
    EXPECT_EQ(lines(twice.err), 1);
}

TEST_F(EngineToolStreaming, RefusesWhatTheAudioEngineWouldNotAcceptUnlessRunAnyway) {
    struct Case {
        const char* what;
        const char* effect;
        std::uint32_t rate;
        int channels;
        bool extensible;
        std::uint32_t mask;
        const char* mode;
        const char* rule;  // words of the one line; nullptr: accepted
    };
    const Case cases[] = {
        {"efx at 32 kHz", "efx", 32000, 2, false, 0, "default", "16000, 44100 or 48000 Hz, not 32000 Hz"},
        {"mfx at 96 kHz", "mfx", 96000, 2, false, 0, "default", "not 96000 Hz"},
        {"mfx at 22.05 kHz, 8 channels", "mfx", 22050, 8, false, 0, "raw", "not 22050 Hz"},
        {"mfx in communications", "mfx", 48000, 2, false, 0, "communications",
         "runs the mode effect only in the default, raw and speech modes, not in 'communications'"},
        {"efx in media", "efx", 48000, 2, false, 0, "media", "the endpoint effect only in the default, raw and speech modes, not in 'media'"},
        {"mfx in movie", "mfx", 16000, 1, false, 0, "movie", "not in 'movie'"},
        {"efx in notification", "efx", 44100, 2, false, 0, "notification", "not in 'notification'"},
        {"extensible stereo with mask 0x5", "mfx", 48000, 2, true, 0x5, "default", "channel mask 0x5"},
        {"mode and rate both wrong: the mode is named", "mfx", 96000, 2, false, 0, "media", "not in 'media'"},
        {"extensible 6 channels, mask 0x3F", "mfx", 48000, 6, true, 0x3F, "speech", nullptr},
        {"extensible 4 channels, mask 0", "efx", 44100, 4, true, 0, "raw", nullptr},
        {"8 plain channels at 16 kHz", "mfx", 16000, 8, false, 0, "default", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t frames = 500;
        const std::string in = floatFile("in.wav", c.rate, c.channels, frames, c.extensible, c.mask);
        const std::string out = path("out.wav");
        fs::remove(out);
        const std::vector<std::string> args = {"process", "--effect", c.effect, "--in", in, "--out", out,
                                               "--mode", c.mode};
        const MeasuredRun r = tool(args);
        if (c.rule != nullptr) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(lines(r.err), 1) << r.err;
            EXPECT_TRUE(holds(r.err, c.rule)) << r.err;
            EXPECT_TRUE(holds(r.err, "in.wav")) << r.err;
            EXPECT_TRUE(holds(r.err, "--any-format")) << r.err;
            EXPECT_FALSE(fs::exists(out));
        }
        std::vector<std::string> anyway = args;
        anyway.push_back("--any-format");
        const MeasuredRun ran = c.rule != nullptr ? tool(anyway) : r;
        EXPECT_EQ(ran.exitCode, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        const WrittenWav w = parseOutput(out);
        ASSERT_TRUE(w.valid);
        EXPECT_EQ(w.rate, c.rate);
        EXPECT_EQ(w.channels, c.channels);
        EXPECT_EQ(w.data, floatBytes(frames * static_cast<std::size_t>(c.channels)));
    }
}

TEST_F(EngineToolStreaming, OddDataChunksAreSaidInOneLineAndProcessedAsFarAsTheyGo) {
    const std::string all = oddDataSamples();
    for (const OddDataFile& c : oddDataFiles()) {
        SCOPED_TRACE(c.what);
        writeFile(path("in.wav"), c.file);
        const MeasuredRun r = tool({"process", "--effect", "efx", "--in", path("in.wav"), "--out", path("out.wav"),
                                    "--period", "333"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        expectNotice(r.err, c.notice, "tessaro-engine");
        const WrittenWav w = parseOutput(path("out.wav"));
        ASSERT_TRUE(w.valid);
        EXPECT_EQ(w.data, all.substr(0, 8 * c.frames));
    }

    // A truncated loopback reference is said too, and the run goes on.
    const std::string fmt = chunk("fmt ", formatBody(Tag::Float, 32, 2, 48000, false));
    std::string truncated = "data";
    put32(truncated, 8000);
    writeFile(path("in.wav"), riff(fmt + chunk("data", all)));
    writeFile(path("ref.wav"), riff(fmt + truncated + all.substr(0, 800)));
    const MeasuredRun r = tool({"process", "--effect", "mfx", "--in", path("in.wav"), "--out", path("out.wav"),
                                "--loopback", path("ref.wav")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_TRUE(holds(r.err, "ref.wav")) << r.err;
    EXPECT_TRUE(holds(r.err, "truncated")) << r.err;
}

TEST_F(EngineToolStreaming, AnOutputThatIsAnInputIsRefusedAndTheInputKept) {
    const std::string in = floatFile("in.wav", 48000, 2, 480);
    const std::string ref = floatFile("ref.wav", 48000, 2, 480);
    const std::string before = readFile(in);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"process", "--effect", "efx", "--in", in, "--out", in},
          std::vector<std::string>{"process", "--effect", "mfx", "--in", in, "--out", ref, "--loopback", ref},
          std::vector<std::string>{"process", "--effect", "efx", "--in", in, "--out", (folder_ / "." / "in.wav").string()}}) {
        const MeasuredRun r = tool(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_TRUE(holds(r.err, "must be another file")) << r.err;
    }
    EXPECT_EQ(readFile(in), before);
    EXPECT_EQ(readFile(ref).size(), before.size());
}

TEST_F(EngineToolStreaming, LongEightChannelInputStreamsInFlatMemory) {
    // The mode effect with 8 microphones and a stereo loopback reference at
    // 48 kHz, each case over a short and a long run: with the shipped
    // setting (the whole chain runs), and without a setting (the chain is off
    // and never reads the loopback stream, which must not keep what it is
    // fed). A tool that held the files would need over 90 MB more for the
    // longer run of either case.
    struct Case {
        const char* what;
        bool shippedSetting;
        std::uint64_t seconds[2];
    };
    for (const Case& c : {Case{"shipped setting", true, {10, 40}}, Case{"chain off", false, {20, 120}}}) {
        long peak[2] = {0, 0};
        for (int run = 0; run < 2; ++run) {
            const std::uint64_t seconds = c.seconds[run];
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(seconds) + " s");
            sparseRecording(path("mics.wav"), 48000, 8, seconds);
            sparseRecording(path("ref.wav"), 48000, 2, seconds);
            std::vector<std::string> args = {"process", "--effect", "mfx", "--in", path("mics.wav"), "--out",
                                             path("out.wav"), "--loopback", path("ref.wav")};
            if (c.shippedSetting) args.insert(args.end(), {"--params", TESSARO_SOURCE_DIR "/settings/default.reg"});
            const MeasuredRun r = tool(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "");
            peak[run] = r.peakKilobytes;
            std::printf("%s, %llu s of 8 channels: peak resident memory %ld kB\n", c.what,
                        static_cast<unsigned long long>(seconds), peak[run]);
            // Only the header is read: the test's own memory would count in
            // the child's peak (the child starts as a copy of this process).
            std::string head(120, '\0');
            std::ifstream(path("out.wav"), std::ios::binary).read(head.data(), 120);
            const std::uint64_t size = fs::file_size(path("out.wav"));
            EXPECT_EQ(head.substr(0, 4), "RIFF");
            EXPECT_EQ(get32(head, 4), size - 8);
            EXPECT_EQ(size, 94 + seconds * 48000 * 8 * 4);  // RIFF, JUNK (36), fmt (26), fact (12), data (8)
            fs::remove(path("out.wav"));
        }
#if !defined(__SANITIZE_ADDRESS__)
        // (Under the address sanitizer its shadow memory and the quarantine
        // that holds freed blocks back count in the peak: only the run and
        // the header are checked there.)
        EXPECT_LT(peak[1], 200 * 1024) << c.what;
        EXPECT_LT(peak[1] - peak[0], 8 * 1024) << c.what;
#endif
    }
}

}  // namespace
