// The mode effect's quality through the product: tessaro-host (Windows
// build, under Wine, in a prefix of the test's own, the shipped settings
// imported with `reg import`) runs two synthetic scenes built here, and the
// measures of bench/scene_metrics (ERLE, SIR gain) must clear conservative
// bounds, every output sample finite. A wrong alignment, a canceller that
// does not run or a beamformer that is not reached in the product path fails
// it. Skipped when the Windows build or Wine is missing.
//
// The bounds sit well below what bench/product_quality.sh prints for the
// simulated rooms (through the DLL at 16 and 48 kHz: ERLE 40 to 48 dB with
// settings/echo_tuned.reg, 16 to 24 dB with settings/default.reg; SIR gain
// against a fan 9 to 10 dB with default.reg, 14 dB with the echo canceller
// and the gain control off), and well above what the same chain reaches
// without the stage in question (no reference: the canceller has nothing to
// cancel with; no beamformer: the benchmark's noise-suppression-only row
// gains 5 dB against the fan).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unsupported/Eigen/FFT>

#include "bench/acoustic_scene.h"
#include "bench/scene_metrics.h"
#include "tests/apo/wine_host.h"
#include "tools/engine/wav_file.h"

namespace {

namespace fs = std::filesystem;
namespace ht = tessaro::hosttest;
using tessaro::bench::AcousticScene;
using tessaro::bench::Channels;

constexpr int kRate = 16000;
constexpr double kPi = 3.14159265358979323846;
// Bounds a hung Wine run; a scene through the host takes seconds.
constexpr int kHostTimeoutSeconds = 300;

// A speech-like signal: seeded noise with a spectral tilt (a one-pole
// low-pass, about -6 dB per octave above 300 Hz), under a syllable envelope
// (3 to 6 Hz, varying) gated into phrases of a second or two. Peak about 0.3.
std::vector<float> speechLike(std::size_t frames, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<float> x(frames);
    const double pole = std::exp(-2.0 * kPi * 300.0 / kRate);
    double tilted = 0.0, syllablePhase = 0.0, syllableRate = 4.0, phraseLeft = 0.0;
    bool talking = true;
    for (std::size_t n = 0; n < frames; ++n) {
        if (phraseLeft <= 0.0) {
            talking = !talking || uniform(random) < 0.3;
            phraseLeft = talking ? 1.0 + 1.5 * uniform(random) : 0.2 + 0.4 * uniform(random);
        }
        phraseLeft -= 1.0 / kRate;
        if (n % 800 == 0) syllableRate = 3.0 + 3.0 * uniform(random);
        syllablePhase += 2.0 * kPi * syllableRate / kRate;
        const double envelope = talking ? 0.2 + 0.8 * std::pow(std::sin(0.5 * syllablePhase), 2.0) : 0.0;
        tilted = pole * tilted + (1.0 - pole) * noise(random);
        x[n] = static_cast<float>(1.2 * envelope * tilted);
    }
    return x;
}

// A room response: `bulk` samples of render delay, then exponentially
// decaying seeded noise (RT60 0.3 s) for 0.3 s, scaled to unit energy.
std::vector<float> roomResponse(int bulk, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const int length = static_cast<int>(0.3 * kRate);
    std::vector<float> h(static_cast<std::size_t>(bulk + length), 0.0f);
    double energy = 0.0;
    for (int n = 0; n < length; ++n) {
        const double v = noise(random) * std::exp(-3.0 * std::log(10.0) * n / (0.3 * kRate));
        h[static_cast<std::size_t>(bulk + n)] = static_cast<float>(v);
        energy += v * v;
    }
    for (float& v : h) v = static_cast<float>(v / std::sqrt(energy));
    return h;
}

// x convolved with h, cut to x's length (one FFT of the whole signal).
std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
    std::size_t size = 1;
    while (size < x.size() + h.size()) size *= 2;
    Eigen::FFT<float> fft;
    std::vector<float> a(x), b(h), y;
    a.resize(size, 0.0f);
    b.resize(size, 0.0f);
    std::vector<std::complex<float>> A, B;
    fft.fwd(A, a);
    fft.fwd(B, b);
    for (std::size_t k = 0; k < A.size(); ++k) A[k] *= B[k];
    fft.inv(y, A);
    y.resize(x.size());
    return y;
}

// x delayed by `delay` samples (fractional), by a Hann-windowed sinc.
std::vector<float> delayed(const std::vector<float>& x, double delay) {
    constexpr int kHalf = 32;
    const int whole = static_cast<int>(std::floor(delay));
    const double fraction = delay - whole;
    std::vector<double> taps(2 * kHalf + 1);
    for (int k = -kHalf; k <= kHalf; ++k) {
        const double t = k - fraction;
        const double sinc = std::fabs(t) < 1e-12 ? 1.0 : std::sin(kPi * t) / (kPi * t);
        taps[static_cast<std::size_t>(k + kHalf)] = sinc * (0.5 + 0.5 * std::cos(kPi * t / (kHalf + 1)));
    }
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t n = 0; n < x.size(); ++n) {
        double v = 0.0;
        for (int k = -kHalf; k <= kHalf; ++k) {
            const long m = static_cast<long>(n) - whole - k;
            if (m >= 0 && m < static_cast<long>(x.size())) v += taps[static_cast<std::size_t>(k + kHalf)] * x[m];
        }
        y[n] = static_cast<float>(v);
    }
    return y;
}

std::vector<float> seededNoise(std::size_t frames, double rms, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, rms);
    std::vector<float> x(frames);
    for (float& v : x) v = static_cast<float>(noise(random));
    return x;
}

// Segments from "kind:seconds" pairs.
void setTimeline(AcousticScene& scene, const std::vector<std::pair<std::string, double>>& timeline) {
    std::int64_t at = 0;
    for (const auto& [kind, seconds] : timeline) {
        const std::int64_t stop = at + static_cast<std::int64_t>(seconds * kRate);
        scene.segments.push_back({kind, at, stop});
        at = stop;
    }
    scene.frames = at;
}

Channels silence(int channels, std::int64_t frames) {
    return Channels(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
}

// A laptop-like echo scene, 2 microphones: a speech-like far end on two
// correlated loudspeaker channels (the right one 0.7 of the left plus a
// second voice), each loudspeaker-to-microphone path its own room response
// behind a 100 ms render delay, a noise floor 50 dB under the echo, and at
// the end a near-end talker (for the alignment of the output).
AcousticScene echoScene() {
    AcousticScene scene;
    scene.rate = kRate;
    scene.channels = 2;
    setTimeline(scene, {{"pause", 0.5}, {"far", 11.0}, {"near", 1.5}});
    const auto frames = static_cast<std::size_t>(scene.frames);
    const std::int64_t farStop = scene.segments[1].stop;
    std::vector<float> left = speechLike(frames, 11), other = speechLike(frames, 12);
    std::vector<float> right(frames);
    for (std::size_t n = 0; n < frames; ++n) {
        if (static_cast<std::int64_t>(n) < scene.segments[0].stop || static_cast<std::int64_t>(n) >= farStop)
            left[n] = other[n] = 0.0f;
        right[n] = 0.7f * left[n] + 0.4f * other[n];
    }
    scene.bulkDelay = kRate / 10;
    scene.reference = {left, right};
    scene.capture = silence(2, scene.frames);
    scene.echo = silence(2, scene.frames);
    scene.nearEnd = silence(2, scene.frames);
    scene.noise = silence(2, scene.frames);
    scene.interferer = silence(2, scene.frames);
    const std::vector<float> talker = speechLike(frames, 13);
    for (int c = 0; c < 2; ++c) {
        const std::vector<float> fromLeft = convolve(left, roomResponse(1600 + 8 * c, 100 + 2 * c));
        const std::vector<float> fromRight = convolve(right, roomResponse(1604 + 8 * c, 101 + 2 * c));
        scene.noise[c] = seededNoise(frames, 3e-5, 200 + c);
        for (std::size_t n = 0; n < frames; ++n) {
            scene.echo[c][n] = 0.3f * (fromLeft[n] + fromRight[n]);
            if (static_cast<std::int64_t>(n) >= farStop) scene.nearEnd[c][n] = 0.3f * talker[n];
            scene.capture[c][n] = scene.echo[c][n] + scene.nearEnd[c][n] + scene.noise[c][n];
        }
    }
    return scene;
}

// A 4-microphone linear array (3.5 cm spacing) in free field: a talker-like
// target from broadside (the same signal at every microphone) and a fan (a
// broadband noise with hum harmonics of 100 Hz) as a plane wave from 30
// degrees (pure delays between the microphones), 5 dB under the target's
// active level of -28 dBFS, and a low independent noise per microphone.
AcousticScene fanScene() {
    AcousticScene scene;
    scene.rate = kRate;
    scene.channels = 4;
    setTimeline(scene, {{"pause", 2.0}, {"near", 4.0}, {"pause", 2.0}, {"near", 4.0}});
    const auto frames = static_cast<std::size_t>(scene.frames);
    std::vector<float> target = speechLike(frames, 21);
    for (const auto& s : scene.segments)
        if (s.kind == "pause")
            std::fill(target.begin() + s.start, target.begin() + s.stop, 0.0f);
    std::vector<float> fan = seededNoise(frames, 1.0, 22);
    double lowPassed = 0.0;
    for (std::size_t n = 0; n < frames; ++n) {
        lowPassed = 0.5 * lowPassed + 0.5 * fan[n];
        double hum = 0.0;
        for (int k = 2; k <= 8; ++k) hum += 0.6 / k * std::sin(2.0 * kPi * 100.0 * k * n / kRate + k);
        fan[n] = static_cast<float>(lowPassed + hum);
    }
    // Levels: the target's active level -28 dBFS, the fan 5 dB under it.
    auto rms = [&](const std::vector<float>& x) {
        double sum = 0.0;
        std::int64_t count = 0;
        for (const auto& s : scene.segments) {
            if (s.kind != "near") continue;
            for (std::int64_t n = s.start; n < s.stop; ++n) sum += double(x[n]) * x[n];
            count += s.stop - s.start;
        }
        return std::sqrt(sum / static_cast<double>(count));
    };
    const double targetScale = 0.04 / rms(target), fanScale = 0.04 / std::pow(10.0, 5.0 / 20.0) / rms(fan);
    for (float& v : target) v = static_cast<float>(v * targetScale);
    for (float& v : fan) v = static_cast<float>(v * fanScale);
    scene.capture = silence(4, scene.frames);
    scene.nearEnd = silence(4, scene.frames);
    scene.echo = silence(4, scene.frames);
    scene.noise = silence(4, scene.frames);
    scene.interferer = silence(4, scene.frames);
    scene.reference = silence(2, scene.frames);
    const double positions[] = {-0.0525, -0.0175, 0.0175, 0.0525};
    for (int c = 0; c < 4; ++c) {
        // Delays from the far end of the array, so that every one is positive.
        const double delay = (positions[c] + 0.0525) * std::sin(30.0 * kPi / 180.0) / 343.0 * kRate;
        scene.interferer[c] = delayed(fan, delay + 1.0);
        scene.nearEnd[c] = delayed(target, 1.0);
        scene.noise[c] = seededNoise(frames, 1e-4, 300 + c);
        for (std::size_t n = 0; n < frames; ++n)
            scene.capture[c][n] = scene.nearEnd[c][n] + scene.interferer[c][n] + scene.noise[c][n];
    }
    return scene;
}

void writeWav(const fs::path& path, const Channels& channels) {
    tessaro::tools::AudioClip clip;
    clip.rate = kRate;
    clip.channels = static_cast<std::uint32_t>(channels.size());
    clip.samples.resize(channels.size() * channels[0].size());
    for (std::size_t n = 0; n < channels[0].size(); ++n)
        for (std::size_t c = 0; c < channels.size(); ++c) clip.samples[n * channels.size() + c] = channels[c][n];
    tessaro::tools::writeFloatWav(path.string(), clip);
}

class HostQualityTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        host_ = ht::hostExecutable(windowsBuild());
        dll_ = ht::builtDll(windowsBuild());
        if (!fs::exists(host_) || !fs::exists(dll_)) return;
        if (!ht::wineInstalled()) return;
        dir_ = fs::temp_directory_path() / ("tessaro-host-quality-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        prefixReady_ = ht::makePrefix(prefix_, dir_ / "stderr.txt");
    }
    static void TearDownTestSuite() {
        if (dir_.empty()) return;
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void SetUp() override {
        if (!fs::exists(host_) || !fs::exists(dll_)) GTEST_SKIP() << "no Windows build at " << windowsBuild();
        if (dir_.empty()) GTEST_SKIP() << "wine is not installed";
        ASSERT_TRUE(prefixReady_) << "the test's Wine prefix could not be made";
    }

    static fs::path windowsBuild() { return ht::windowsBuild(TESSARO_SOURCE_DIR); }
    static ht::CommandResult wine(const std::vector<std::string>& args) {
        return ht::runCommand(ht::wineCommand(prefix_, args), dir_ / "stderr.txt", kHostTimeoutSeconds);
    }

    // A shipped setting, optionally with one "ParamN" line switched off.
    static fs::path setting(const std::string& name, const std::string& switchedOff = "") {
        const fs::path shipped = fs::path(TESSARO_SOURCE_DIR) / "settings" / name;
        if (switchedOff.empty()) return shipped;
        std::string text = ht::fileBytes(shipped);
        const std::string on = "\"" + switchedOff + "\"=dword:3f800000";
        const auto at = text.find(on);
        if (at == std::string::npos) return {};
        text.replace(at, on.size(), "\"" + switchedOff + "\"=dword:00000000");
        const fs::path derived = dir_ / (name + "-without-" + switchedOff + ".reg");
        std::ofstream(derived, std::ios::binary) << text;
        return derived;
    }

    // Output channel 0 of the mode effect over the scene's capture (with its
    // reference on the loopback stream when asked), with `settingFile` in
    // the registry; the test fails when the run fails or a sample of any
    // output channel is not finite.
    static std::vector<float> throughHost(const AcousticScene& scene, const fs::path& settingFile, bool loopback) {
        const fs::path in = dir_ / "capture.wav", ref = dir_ / "reference.wav", out = dir_ / "out.wav";
        writeWav(in, scene.capture);
        writeWav(ref, scene.reference);
        fs::remove(out);
        ht::CommandResult r = wine({"reg", "import", ht::windowsPath(settingFile)});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> args = {host_.string(), "process", "--effect", "mfx", "--in", in.string(),
                                         "--out", out.string(), "--dll", dll_.string()};
        if (loopback) args.insert(args.end(), {"--loopback", ref.string()});
        r = wine(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (r.exitCode != 0) return {};
        const tessaro::tools::AudioClip clip = tessaro::tools::readWav(out.string());
        EXPECT_EQ(clip.channels, static_cast<std::uint32_t>(scene.channels));
        EXPECT_EQ(clip.frames(), static_cast<std::size_t>(scene.frames));
        const auto bad = std::count_if(clip.samples.begin(), clip.samples.end(), [](float v) { return !std::isfinite(v); });
        EXPECT_EQ(bad, 0) << "non-finite output samples";
        if (bad != 0 || clip.channels == 0) return {};
        std::vector<float> channel0(clip.frames());
        for (std::size_t n = 0; n < clip.frames(); ++n) channel0[n] = clip.samples[n * clip.channels];
        channel0.resize(static_cast<std::size_t>(scene.frames), 0.0f);
        return channel0;
    }

    // The product's latency is a few thousand samples (converters, the
    // microphone delay line, one block, half a block, the STFT frame).
    static constexpr int kMaxLatency = 8000;

    // The scene's components through a 150 Hz high-pass like the product's
    // microphone high-pass (the metrics' own evaluation band), so that the
    // filter's phase does not count as lost target or as residual.
    static AcousticScene asMeasured(const AcousticScene& scene) {
        AcousticScene out = scene;
        for (Channels* components : {&out.capture, &out.nearEnd, &out.echo, &out.noise, &out.interferer})
            for (std::vector<float>& channel : *components) channel = tessaro::bench::evaluationBand(channel, kRate);
        return out;
    }

    static double erle(const AcousticScene& scene, const std::vector<float>& out) {
        const int lag = tessaro::bench::estimateLatency(scene.capture[0], out, scene.segmentsOf("near"), kMaxLatency);
        return tessaro::bench::measureEcho(asMeasured(scene), tessaro::bench::advance(out, lag)).medianErleDb;
    }
    static double sirGain(const AcousticScene& scene, const std::vector<float>& out) {
        const int lag = tessaro::bench::estimateLatency(scene.nearEnd[0], out, scene.segmentsOf("near"), kMaxLatency);
        return tessaro::bench::measureArray(asMeasured(scene), tessaro::bench::advance(out, lag)).sirGainDb;
    }

    static inline fs::path host_, dll_, dir_;
    static inline const fs::path prefix_ = TESSARO_HOST_TEST_PREFIX;
    static inline bool prefixReady_ = false;
};

TEST_F(HostQualityTest, EchoIsReducedWithTheShippedSettings) {
    const AcousticScene scene = echoScene();
    // Without a reference the chain has nothing to cancel with: the measure
    // must see that, or the bounds below would prove nothing.
    const std::vector<float> unreferenced = throughHost(scene, setting("default.reg"), false);
    ASSERT_FALSE(unreferenced.empty());
    const double without = erle(scene, unreferenced);
    std::printf("ERLE with default.reg and no loopback reference: %.1f dB\n", without);

    struct Case {
        const char* setting;
        double atLeastDb;  // see the file comment
    };
    // Half or less of the rooms' figures in dB (16 to 24 dB with default.reg,
    // 40 to 48 dB with echo_tuned.reg), both far above the unreferenced run.
    for (const Case& c : {Case{"default.reg", 8.0}, Case{"echo_tuned.reg", 20.0}}) {
        SCOPED_TRACE(c.setting);
        const std::vector<float> out = throughHost(scene, setting(c.setting), true);
        ASSERT_FALSE(out.empty());
        const double with = erle(scene, out);
        std::printf("ERLE with %s: %.1f dB\n", c.setting, with);
        EXPECT_GE(with, c.atLeastDb);
        EXPECT_GE(with - without, c.atLeastDb) << "the reference hardly matters: is the canceller running?";
    }
}

TEST_F(HostQualityTest, ArrayTurnsAwayFromAFan) {
    const AcousticScene scene = fanScene();
    const fs::path withoutBeamforming = setting("default.reg", "Param1324");
    ASSERT_FALSE(withoutBeamforming.empty()) << "default.reg no longer switches beamforming on";
    const std::vector<float> beamformed = throughHost(scene, setting("default.reg"), false);
    const std::vector<float> suppressedOnly = throughHost(scene, withoutBeamforming, false);
    ASSERT_FALSE(beamformed.empty());
    ASSERT_FALSE(suppressedOnly.empty());
    const double with = sirGain(scene, beamformed), without = sirGain(scene, suppressedOnly);
    std::printf("SIR gain against the fan with default.reg: %.1f dB, without beamforming: %.1f dB\n", with, without);
    // The rooms give 9 to 14 dB through the DLL, and the stages 14 dB with
    // the beamformer against 5 dB without it: 6 dB, and 3 dB of it from the
    // beamformer, leave room for a free field that differs from those rooms.
    EXPECT_GE(with, 6.0);
    EXPECT_GE(with - without, 3.0) << "beamforming adds little: is the beamformer reached?";
}

}  // namespace
