#include "array/pipeline/array_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/engine_state.h"
#include "engine/param_set.h"

namespace tessaro {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// SignalMode codes as EngineState stores them.
constexpr float kDefault = 0.0f, kRaw = 1.0f, kSpeech = 2.0f, kMedia = 3.0f, kCommunications = 4.0f;

// Butterworth high-pass biquad designed and run in double precision, written
// from the textbook bilinear-transform formulas.
struct HighPassModel {
    double b0, b1, b2, a1, a2;
    double w1 = 0.0, w2 = 0.0;
    HighPassModel(double f, double fs) {
        const double w = 2.0 * kPi * f / fs;
        const double alpha = std::sin(w) / std::sqrt(2.0);
        const double n = 1.0 / (1.0 + alpha);
        b0 = b2 = 0.5 * (1.0 + std::cos(w)) * n;
        b1 = -(1.0 + std::cos(w)) * n;
        a1 = -2.0 * std::cos(w) * n;
        a2 = (1.0 - alpha) * n;
    }
    double process(double x) {
        const double w = x - a1 * w1 - a2 * w2;
        const double y = b0 * w + b1 * w1 + b2 * w2;
        w2 = w1;
        w1 = w;
        return y;
    }
    std::complex<double> response(double f, double fs) const {
        const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * f / fs);
        return (b0 + b1 * z1 + b2 * z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1);
    }
};

struct Tone {
    double frequency, amplitude, phase;
};

// Two pass-band tones per microphone; microphones 4 and up reuse the four
// sets shifted by 53 Hz per group of four, so every microphone differs.
const std::vector<Tone> kTones[4] = {{{440.0, 0.2, 0.1}, {1875.0, 0.15, 1.3}},
                                     {{700.0, 0.2, 0.7}, {3100.0, 0.1, 2.1}},
                                     {{1200.0, 0.2, 2.9}, {5300.0, 0.1, 0.4}},
                                     {{310.0, 0.2, 1.9}, {6800.0, 0.1, 1.1}}};

double toneFrequency(int mic, const Tone& k) { return k.frequency + 53.0 * (mic / 4); }

double toneSample(int mic, double t) {
    double v = 0.0;
    for (const Tone& k : kTones[mic % 4]) v += k.amplitude * std::sin(2.0 * kPi * toneFrequency(mic, k) * t + k.phase);
    return v;
}

// Steady-state output of the 150 Hz high-pass at rate fs for the tones of a
// microphone at time t. Tones above the Nyquist frequency of fs do not pass
// the rate converters.
double highPassedToneSample(int mic, double t, double fs) {
    const HighPassModel hp(150.0, fs);
    double v = 0.0;
    for (const Tone& k : kTones[mic % 4]) {
        const double f = toneFrequency(mic, k);
        if (f >= 0.5 * fs) continue;
        const std::complex<double> h = hp.response(f, fs);
        v += k.amplitude * std::abs(h) * std::sin(2.0 * kPi * f * t + k.phase + std::arg(h));
    }
    return v;
}

// A pipeline with the ParamSet and EngineState the engine would give it, and
// the engine's lock-time sequence.
struct Rig {
    ArrayPipeline pipeline;
    std::vector<float> P = std::vector<float>(kParamSetSize, 0.0f);
    std::vector<float> E = std::vector<float>(kEngineStateSize, 0.0f);
    int channels;

    Rig(int microphones, float signalMode, float deviceRate) : channels(microphones) {
        E[state::kSignalMode] = signalMode;
        E[state::kSampleRate] = deviceRate;
        E[state::kMasterVolume] = 1.0f;
        P[param::kEngineMaster] = 1.0f;
    }
    void lock() {
        pipeline.setUp(1024);
        pipeline.configureChannels(channels);
        pipeline.configure(P.data(), E.data());
        pipeline.commitAll();
    }
    // Interleaved frames in, interleaved frames out (slots 0 .. channels-1).
    std::vector<float> run(const std::vector<float>& in) {
        std::vector<float> out(in.size());
        const std::size_t C = static_cast<std::size_t>(channels);
        for (std::size_t f = 0; f < in.size() / C; ++f) {
            SlotFrame s;
            for (std::size_t c = 0; c < C; ++c) s.slot[c] = in[f * C + c];
            pipeline.processSample(s);
            for (std::size_t c = 0; c < C; ++c) out[f * C + c] = s.slot[c];
        }
        return out;
    }
};

std::vector<float> toneFrames(int channels, int frames, double rate) {
    std::vector<float> v(static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames));
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) v[static_cast<std::size_t>(f * channels + c)] = static_cast<float>(toneSample(c, f / rate));
    }
    return v;
}

std::vector<float> noiseFrames(int channels, int frames, std::uint32_t seed) {
    std::vector<float> v(static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames));
    std::uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<double>(s >> 8) / 16777216.0 - 0.5);
    }
    return v;
}

// ---- construction and configuration ----------------------------------------------------

TEST(ArrayPipeline, ConstructionValues) {
    ArrayPipeline p;
    EXPECT_EQ(p.channelCount(), 2);
    EXPECT_EQ(p.blockLength(), 1024);
    EXPECT_TRUE(p.runnable());
    EXPECT_TRUE(p.enabled());
    EXPECT_TRUE(p.echoCancellationOn());
    EXPECT_TRUE(p.noiseSuppressionOn());
    EXPECT_TRUE(p.beamformingOn());
    EXPECT_FALSE(p.gainControlOn());
    EXPECT_FALSE(p.gainControl().on());
    EXPECT_EQ(p.sampleCounter(), 0);
    EXPECT_EQ(p.loadTestRepetitions(), 10);
    EXPECT_FALSE(p.filterLoadTestOn());
    EXPECT_FALSE(p.referenceMonitorOn());
    EXPECT_FALSE(p.endpointMuted());
    EXPECT_FALSE(p.alignmentLocked());

    EXPECT_EQ(p.inputConverter().channelCount(), 2);
    EXPECT_EQ(p.outputConverter().channelCount(), 2);
    EXPECT_EQ(p.inputConverter().sourceRate(), 1.0);
    EXPECT_EQ(p.outputConverter().destinationRate(), 1.0);

    EXPECT_EQ(p.microphoneDelayLine().capacity(), 16000);
    EXPECT_EQ(p.microphoneDelayLine().channels(), 2);
    EXPECT_EQ(p.microphoneDelayLine().delay(), 1024u);
    EXPECT_EQ(p.echoDelayEstimator().blockLength(), 1024);
    EXPECT_EQ(p.echoDelayEstimator().historyLength(), 4096);
    ASSERT_EQ(p.echoCancellerCount(), 2);
    EXPECT_EQ(p.echoCanceller(1).blockLength(), 1024);
    EXPECT_EQ(p.noiseProcessing().channels(), 2);
    EXPECT_EQ(p.noiseProcessing().frameLength(), 512);
    EXPECT_TRUE(p.noiseProcessing().beamformingOn());
    EXPECT_TRUE(p.noiseProcessing().noiseSuppressionOn());
    ASSERT_NE(p.loopbackCapture(), nullptr);
    EXPECT_EQ(p.loopbackCapture()->delay(), 0);
    EXPECT_EQ(p.loopbackCapture()->destinationRate(), 16000.0);

    // The high-pass sections stay identity until a set-up or rate setting.
    EXPECT_EQ(p.highPass(0).b0, 1.0f);
    EXPECT_EQ(p.highPass(1).a1, 0.0f);
    EXPECT_EQ(p.microphoneMatrix().rows(), 1024);
    EXPECT_EQ(p.outputMatrix().cols(), 2);
    EXPECT_TRUE(p.outputMatrix().isZero(0.0f));
}

TEST(ArrayPipeline, ConfigureAppliesTheArrayModeRulesToTheSwitches) {
    struct Case {
        const char* name;
        float mode;
        float ns, aec, bf, keep, agc;
        bool enabled, expectAec, expectBf, expectNs, expectAgc;
    };
    const Case cases[] = {
        {"speech forces echo cancellation and noise suppression", kSpeech, 0, 0, 0, 0, 0, true, true, false, true, false},
        {"speech keeps the other switches", kSpeech, 0, 0, 1, 0, 1, true, true, true, true, true},
        {"a switch of 2.0 is off", kSpeech, 0, 0, 2, 0, 2, true, true, false, true, false},
        {"default without keep-on is all off", kDefault, 1, 1, 1, 0, 1, false, false, false, false, false},
        {"default with keep-on applies the switches", kDefault, 1, 0, 1, 1, 0, true, false, true, true, false},
        {"media without keep-on is all off", kMedia, 1, 1, 1, 0, 1, false, false, false, false, false},
        {"communications with keep-on", kCommunications, 0, 1, 0, 1, 1, true, true, false, false, true},
        {"raw is all off even with keep-on", kRaw, 1, 1, 1, 1, 1, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(2, c.mode, 48000.0f);
        rig.P[param::kNoiseSuppression] = c.ns;
        rig.P[param::kEchoCancellation] = c.aec;
        rig.P[param::kBeamforming] = c.bf;
        rig.P[param::kKeepArrayOn] = c.keep;
        rig.P[param::kAutomaticGainControl] = c.agc;
        rig.lock();
        const ArrayPipeline& p = rig.pipeline;
        EXPECT_EQ(p.enabledConfigured(), c.enabled);
        EXPECT_EQ(p.echoCancellationOn(), c.expectAec);
        EXPECT_EQ(p.beamformingOn(), c.expectBf);
        EXPECT_EQ(p.noiseSuppressionOn(), c.expectNs);
        EXPECT_EQ(p.gainControlOn(), c.expectAgc);
        // Made live by the commit.
        EXPECT_EQ(p.enabled(), c.enabled);
        EXPECT_EQ(p.noiseProcessing().beamformingOn(), c.expectBf);
        EXPECT_EQ(p.noiseProcessing().noiseSuppressionOn(), c.expectNs);
        EXPECT_EQ(p.gainControl().on(), c.expectAgc);
    }
}

TEST(ArrayPipeline, ConfigureOnlyStagesAndCommitMakesTheSettingsLive) {
    Rig rig(2, kSpeech, 48000.0f);
    rig.lock();
    ASSERT_FALSE(rig.pipeline.noiseProcessing().beamformingOn());

    rig.P[param::kBeamforming] = 1.0f;
    rig.P[param::kAutomaticGainControl] = 1.0f;
    rig.P[param::kArrayBlockLength] = 2048.0f;
    rig.P[param::kInternalRate] = 8000.0f;
    rig.P[param::kReferenceMonitor] = 1.0f;
    rig.E[state::kMasterVolume] = 0.0f;
    rig.pipeline.configure(rig.P.data(), rig.E.data());
    EXPECT_TRUE(rig.pipeline.beamformingOn());  // the query reports the configuration
    EXPECT_FALSE(rig.pipeline.noiseProcessing().beamformingOn());
    EXPECT_FALSE(rig.pipeline.gainControl().on());
    EXPECT_FALSE(rig.pipeline.referenceMonitorOn());

    // The real-time commit applies switches and tunings, never the structure.
    rig.pipeline.commit();
    EXPECT_TRUE(rig.pipeline.noiseProcessing().beamformingOn());
    EXPECT_TRUE(rig.pipeline.gainControl().on());
    EXPECT_TRUE(rig.pipeline.referenceMonitorOn());
    EXPECT_TRUE(rig.pipeline.endpointMuted());
    EXPECT_EQ(rig.pipeline.blockLength(), 1024);
    EXPECT_EQ(rig.pipeline.internalRate(), 16000);

    rig.pipeline.commitAll();
    EXPECT_EQ(rig.pipeline.blockLength(), 2048);
    EXPECT_EQ(rig.pipeline.internalRate(), 8000);
}

TEST(ArrayPipeline, InternalAndDeviceRateRules) {
    struct Case {
        float internal, device;
        int expectInternal, expectDevice;
    };
    const Case cases[] = {{0.0f, 48000.0f, 16000, 48000},      {250000.0f, 48000.0f, 16000, 48000},
                          {8000.0f, 48000.0f, 8000, 48000},    {8000.9f, 44100.0f, 8000, 44100},
                          {-16000.0f, 16000.0f, 16000, 16000}, {kNaN, 0.0f, 16000, 48000},
                          {16000.0f, 250000.0f, 16000, 48000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.internal << " Hz internal, " << c.device << " Hz device");
        Rig rig(2, kSpeech, c.device);
        rig.P[param::kInternalRate] = c.internal;
        rig.lock();
        const ArrayPipeline& p = rig.pipeline;
        EXPECT_EQ(p.internalRate(), c.expectInternal);
        EXPECT_EQ(p.deviceRate(), c.expectDevice);
        EXPECT_EQ(p.inputConverter().sourceRate(), c.expectDevice);
        EXPECT_EQ(p.inputConverter().destinationRate(), c.expectInternal);
        EXPECT_EQ(p.outputConverter().sourceRate(), c.expectInternal);
        EXPECT_EQ(p.outputConverter().destinationRate(), c.expectDevice);
        EXPECT_EQ(p.loopbackCapture()->destinationRate(), c.expectInternal);
        // Every microphone high-pass is the 150 Hz Butterworth at the internal rate.
        const HighPassModel model(150.0, c.expectInternal);
        for (int ch = 0; ch < 2; ++ch) {
            const BiquadSection& s = p.highPass(ch);
            EXPECT_EQ(s.sampleRate, static_cast<float>(c.expectInternal));
            EXPECT_NEAR(s.b0, model.b0, 1e-6);
            EXPECT_NEAR(s.b1, model.b1, 1e-6);
            EXPECT_NEAR(s.a1, model.a1, 1e-6);
            EXPECT_NEAR(s.a2, model.a2, 1e-6);
        }
    }
}

// At an internal rate of 300 Hz or less the 150 Hz corner is at or above the
// Nyquist frequency, where the high-pass design has poles on or outside the
// unit circle. The sections then stay identity, so the output stays finite
// and the signal passes; above 300 Hz the high-pass is designed as usual.
// Internal rates the chain cannot run (below 8000 Hz, where its fixed delay
// of some 2900 samples grows to minutes, and where the 150 Hz high-pass is
// not realisable) fall back to the nominal 16000 Hz, and the chain carries
// the signal.
TEST(ArrayPipeline, InternalRatesTooLowForTheChainFallBackToTheNominalRate) {
    for (const float internal : {150.0f, 200.0f, 300.0f, 301.0f, 7999.0f}) {
        SCOPED_TRACE(testing::Message() << internal << " Hz internal");
        Rig rig(2, kSpeech, 16000.0f);
        rig.P[param::kInternalRate] = internal;
        rig.P[param::kArrayBlockLength] = 128.0f;
        rig.lock();
        ASSERT_EQ(rig.pipeline.internalRate(), 16000);
        EXPECT_FALSE(rig.pipeline.highPass(0).b0 == 1.0f && rig.pipeline.highPass(0).a1 == 0.0f);

        // Well past the start: the chain's latency and a block more.
        const int frames = static_cast<int>(rig.pipeline.latencyDeviceFrames()) + 4096;
        const std::vector<float> out = rig.run(noiseFrames(2, frames, 3));
        double energy = 0.0;
        for (float v : out) {
            ASSERT_TRUE(std::isfinite(v));
            energy += static_cast<double>(v) * v;
        }
        EXPECT_GT(energy, 0.0);
    }
}

TEST(ArrayPipeline, BlockLengthIsBroughtToAMultipleOfTheHop) {
    struct Case {
        float parameter;
        int expected;
    };
    const Case cases[] = {{1024.0f, 1024}, {2048.0f, 2048}, {1000.0f, 896},   {100.0f, 128},   {128.9f, 128},
                          {0.0f, 1024},    {-5.0f, 1024},   {kNaN, 1024},     {1e9f, 16384},   {16500.0f, 16384},
                          {16383.0f, 16256}, {std::numeric_limits<float>::infinity(), 16384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameter);
        Rig rig(3, kSpeech, 16000.0f);
        rig.P[param::kArrayBlockLength] = c.parameter;
        rig.lock();
        const ArrayPipeline& p = rig.pipeline;
        EXPECT_EQ(p.blockLength(), c.expected);
        EXPECT_EQ(p.microphoneMatrix().rows(), c.expected);
        EXPECT_EQ(p.microphoneMatrix().cols(), 3);
        EXPECT_EQ(p.outputMatrix().rows(), c.expected);
        EXPECT_EQ(p.echoDelayEstimator().blockLength(), c.expected);
        EXPECT_EQ(p.echoDelayEstimator().historyLength(), 4 * c.expected);
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(p.echoCanceller(ch).blockLength(), c.expected);
    }
}

TEST(ArrayPipeline, ChannelConfiguration) {
    ArrayPipeline p;
    p.configureChannels(1);  // one microphone is not an array
    EXPECT_EQ(p.channelCount(), 2);
    EXPECT_EQ(p.noiseProcessing().channels(), 2);

    p.configureChannels(4);
    EXPECT_EQ(p.channelCount(), 4);
    EXPECT_EQ(p.echoCancellerCount(), 4);
    EXPECT_EQ(p.inputConverter().channelCount(), 4);
    EXPECT_EQ(p.outputConverter().channelCount(), 4);
    EXPECT_EQ(p.noiseProcessing().channels(), 4);
    EXPECT_EQ(p.microphoneDelayLine().channels(), 4);
    EXPECT_EQ(p.outputMatrix().cols(), 4);
    EXPECT_TRUE(p.runnable());

    // More microphones than a frame carries: refused, nothing resized, and
    // the frames pass untouched.
    p.configureChannels(17);
    EXPECT_FALSE(p.runnable());
    EXPECT_EQ(p.channelCount(), 4);
    EXPECT_EQ(p.outputMatrix().cols(), 4);
    SlotFrame s;
    for (int c = 0; c < kSlotCount; ++c) s.slot[c] = 0.1f * static_cast<float>(c + 1);
    const SlotFrame before = s;
    for (int n = 0; n < 5000; ++n) p.processSample(s);
    for (int c = 0; c < kSlotCount; ++c) EXPECT_EQ(s.slot[c], before.slot[c]);

    p.configureChannels(3);
    EXPECT_TRUE(p.runnable());
    EXPECT_EQ(p.channelCount(), 3);
}

// ---- scheduler -------------------------------------------------------------------------------

TEST(ArrayPipeline, AtSixteenKilohertzEveryCallCollectsOneRow) {
    Rig rig(2, kSpeech, 16000.0f);
    rig.lock();
    SlotFrame s;
    for (int n = 1; n <= 3 * 1024; ++n) {
        s.slot[0] = 0.01f;
        rig.pipeline.processSample(s);
        ASSERT_EQ(rig.pipeline.sampleCounter(), n % 1024) << n;
        ASSERT_EQ(rig.pipeline.blocksProcessed(), static_cast<std::uint64_t>(n / 1024)) << n;
    }
}

TEST(ArrayPipeline, AtFortyEightKilohertzABlockIsProcessedEvery3072Frames) {
    Rig rig(2, kSpeech, 48000.0f);
    rig.lock();
    const int startup = rig.pipeline.inputConverter().latencyInputFrames();
    const int outputStart = startup + 3 * rig.pipeline.outputConverter().latencyInputFrames();
    std::vector<int> blockEnds;
    std::int32_t counter = 0;
    SlotFrame s;
    for (int n = 0; n < 5 * 3072 + startup; ++n) {
        for (int c = 0; c < 2; ++c) s.slot[c] = 0.25f;
        const std::uint64_t before = rig.pipeline.blocksProcessed();
        rig.pipeline.processSample(s);
        if (rig.pipeline.blocksProcessed() != before) blockEnds.push_back(n);
        // Before the output converter starts the pipeline emits silence.
        if (n < outputStart) {
            ASSERT_EQ(s.slot[0], 0.0f) << n;
        }
        // One internal row on every third call once the converter delivers.
        const std::int32_t now = rig.pipeline.sampleCounter();
        const bool rowCollected = now != counter;
        counter = now;
        ASSERT_EQ(rowCollected, n >= startup && (n - startup) % 3 == 0) << n;
    }
    ASSERT_GE(blockEnds.size(), 4u);
    for (std::size_t i = 1; i < blockEnds.size(); ++i) EXPECT_EQ(blockEnds[i] - blockEnds[i - 1], 3072);
}

// The rows collected after device frame k are exactly those the rate ratio
// gives once the input converter's latency has passed:
// ceil((k + 1 - latency) * 16000 / d), with the documented latencies of the
// device rates against 16 kHz. Blocks end at every 1024th row, so at
// 44100 Hz 160 blocks take exactly 451584 device frames.
TEST(ArrayPipeline, RowsAndBlocksFollowTheExactRateRatio) {
    const struct {
        float deviceRate;
        int latency;  // input converter, device frames
    } cases[] = {{16000.0f, 0}, {44100.0f, 264}, {48000.0f, 288}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deviceRate);
        Rig rig(2, kSpeech, c.deviceRate);
        rig.lock();
        const std::int64_t d = static_cast<std::int64_t>(c.deviceRate), r = 16000;
        const std::int64_t frames = 160 * 1024 * d / r + c.latency;
        SlotFrame s;
        for (std::int64_t k = 0; k < frames; ++k) {
            s.slot[0] = s.slot[1] = 0.125f;
            rig.pipeline.processSample(s);
            const std::int64_t expected = k + 1 <= c.latency ? 0 : ((k + 1 - c.latency) * r + d - 1) / d;
            const std::int64_t rows = static_cast<std::int64_t>(rig.pipeline.blocksProcessed()) * 1024 +
                                      rig.pipeline.sampleCounter();
            ASSERT_EQ(rows, expected) << "device frame " << k;
        }
        EXPECT_EQ(rig.pipeline.blocksProcessed(), 160u);
        EXPECT_EQ(rig.pipeline.sampleCounter(), 0);
    }
}

// ---- signal path -------------------------------------------------------------------------------

struct PathCase {
    const char* name;
    float mode;
    float bf, ns, agc;
    float deviceRate, internalRate;
    bool channelZeroEverywhere;
    int microphones = 4;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class ArrayPipelinePath : public ::testing::TestWithParam<PathCase> {};

// A multichannel recording leaves the pipeline delayed by its stated latency
// and, with beamforming and noise suppression off, otherwise unchanged in the
// pass band, high-passed at 150 Hz: microphone c on channel c. While either
// runs, the short-time Fourier frame adds 384 internal samples and its one
// enhanced signal goes to every channel.
TEST_P(ArrayPipelinePath, PassBandReachesTheOutputDelayedByTheStatedLatency) {
    const PathCase& c = GetParam();
    const int mics = c.microphones;
    Rig rig(mics, c.mode, c.deviceRate);
    if (c.mode == kDefault) rig.P[param::kKeepArrayOn] = 1.0f;
    rig.P[param::kBeamforming] = c.bf;
    rig.P[param::kNoiseSuppression] = c.ns;
    rig.P[param::kInternalRate] = c.internalRate;
    rig.lock();
    const ArrayPipeline& p = rig.pipeline;

    const double d = c.deviceRate, r = c.internalRate;
    // Block and microphone delay line at the internal rate, the input
    // converter's latency, and the output converter's, counted from the device
    // frame in which it takes its first internal frame.
    const double stft = c.channelZeroEverywhere ? 512 - 128 : 0;
    // Speech mode keeps echo cancellation on: the cancellers' half block.
    const double echo = c.mode == kSpeech ? 512 : 0;
    const double expectedLatency = p.inputConverter().latencyInputFrames() +
                                   std::floor(p.outputConverter().latencyInputFrames() * d / r) +
                                   (1024 + 1024 + stft + echo) * d / r;
    EXPECT_NEAR(p.latencyDeviceFrames(), expectedLatency, 1e-9);

    const int frames = static_cast<int>(1.5 * d);
    const std::vector<float> out = rig.run(toneFrames(mics, frames, d));
    if (c.channelZeroEverywhere) {
        // The enhanced signal: finite, present, the same on every channel.
        double energy = 0.0;
        for (int f = 0; f < frames; ++f) {
            const float x0 = out[static_cast<std::size_t>(f * mics)];
            ASSERT_TRUE(std::isfinite(x0)) << f;
            if (f >= static_cast<int>(0.8 * d)) energy += static_cast<double>(x0) * x0;
            for (int ch = 1; ch < mics; ++ch) ASSERT_EQ(out[static_cast<std::size_t>(f * mics + ch)], x0) << f;
        }
        EXPECT_GT(energy, 0.0);
        return;
    }
    double worst = 0.0;
    for (int f = static_cast<int>(0.8 * d); f < frames; ++f) {
        const double t = (f - expectedLatency) / d;
        for (int ch = 0; ch < mics; ++ch) {
            const double expected = highPassedToneSample(c.channelZeroEverywhere ? 0 : ch, t, r);
            worst = std::max(worst, std::fabs(out[static_cast<std::size_t>(f * mics + ch)] - expected));
        }
    }
    EXPECT_LT(worst, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, ArrayPipelinePath,
    ::testing::Values(PathCase{"speech_master_only_16k", kSpeech, 0, 0, 0, 16000, 16000, true},
                      PathCase{"speech_master_only_48k", kSpeech, 0, 0, 0, 48000, 16000, true},
                      PathCase{"beamforming_only", kDefault, 1, 0, 0, 48000, 16000, true},
                      PathCase{"noise_suppression_only", kDefault, 0, 1, 0, 16000, 16000, true},
                      PathCase{"both_off_48k", kDefault, 0, 0, 0, 48000, 16000, false},
                      PathCase{"both_off_44k", kDefault, 0, 0, 0, 44100, 16000, false},
                      PathCase{"both_off_internal_8k", kDefault, 0, 0, 0, 48000, 8000, false},
                      // The widest frame: sixteen microphones, each on its own channel.
                      PathCase{"both_off_16_microphones", kDefault, 0, 0, 0, 44100, 16000, false, 16},
                      PathCase{"speech_master_only_44k", kSpeech, 0, 0, 0, 44100, 16000, true},
                      // An internal rate above the device rate: every converted
                      // frame is processed, none piles up.
                      PathCase{"both_off_internal_above_device", kDefault, 0, 0, 0, 16000, 48000, false}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// In the steady state every device frame takes exactly one new frame from the
// output converter: a repeated frame (the converter's queue empty at a pull)
// or a skipped one shifts the output by a whole device frame against the
// ideal delayed tone, an error of about 2 pi f A / d (0.06 and more here),
// far above the tolerance. Speech mode with only the master switch on, so
// microphone 0, high-passed, reaches every channel. The rates include the
// ones whose conversion ratio is not an integer (production and consumption
// of the output queue then drift by a frame within each period of the
// ratio).
TEST(ArrayPipeline, NoDeviceFrameIsRepeatedOrSkippedInTheSteadyState) {
    constexpr double kFrequency = 1000.0, kAmplitude = 0.5;
    for (const double d : {44100.0, 22050.0, 48000.0, 32000.0, 16000.0}) {
        SCOPED_TRACE(testing::Message() << d << " Hz device rate");
        // Every stage that changes the signal off, so the tone shows the
        // frame schedule alone.
        Rig rig(2, kDefault, static_cast<float>(d));
        rig.P[param::kKeepArrayOn] = 1.0f;
        rig.lock();
        const double r = 16000.0;
        const double latency = rig.pipeline.latencyDeviceFrames();
        const HighPassModel hp(150.0, r);
        const std::complex<double> h = hp.response(kFrequency, r);

        const int frames = static_cast<int>(8.0 * d);
        const int start = static_cast<int>(std::ceil(latency)) + static_cast<int>(0.1 * d);
        int worstFrame = -1;
        double worst = 0.0;
        SlotFrame s;
        for (int f = 0; f < frames; ++f) {
            const float x = static_cast<float>(kAmplitude * std::sin(2.0 * kPi * kFrequency * f / d));
            s.slot[0] = x;
            s.slot[1] = -x;
            rig.pipeline.processSample(s);
            if (f < start) continue;
            const double t = (f - latency) / d;
            const double expected = kAmplitude * std::abs(h) * std::sin(2.0 * kPi * kFrequency * t + std::arg(h));
            for (int ch = 0; ch < 2; ++ch) {
                const double e = std::fabs(s.slot[ch] - (ch == 0 ? expected : -expected));
                if (e > worst) {
                    worst = e;
                    worstFrame = f;
                }
            }
        }
        EXPECT_LT(worst, 1e-4) << "at device frame " << worstFrame;
    }
}

// With echo cancellation on the cancellers run on every block, also while no
// reference is flowing (on a silent reference), so the chain keeps one
// latency whether or not something plays: the microphone comes out delayed by
// the stated latency, which counts their half-block delay. The residual
// suppressor's symmetric Hann overlap-add leaves a ripple of at most
// sin(pi / (2 (N - 1))) of the level.
TEST(ArrayPipeline, EchoCancellationWithoutReferenceKeepsTheStatedLatency) {
    constexpr double kFrequency = 1000.0, kAmplitude = 0.5;
    for (const double d : {16000.0, 48000.0}) {
        SCOPED_TRACE(testing::Message() << d << " Hz device rate");
        Rig rig(2, kDefault, static_cast<float>(d));
        rig.P[param::kKeepArrayOn] = 1.0f;
        rig.P[param::kEchoCancellation] = 1.0f;
        rig.lock();
        const double r = 16000.0;
        const double latency = rig.pipeline.latencyDeviceFrames();
        const double blockPart = (1024.0 + 1024.0 + 512.0) * d / r;
        EXPECT_NEAR(latency - std::floor(latency - blockPart + 0.5), blockPart, 1.0);
        const HighPassModel hp(150.0, r);
        const std::complex<double> h = hp.response(kFrequency, r);
        const double ripple = kAmplitude * std::abs(h) * std::sin(kPi / (2.0 * 1023.0));
        const int frames = static_cast<int>(3.0 * d);
        const int start = static_cast<int>(std::ceil(latency)) + static_cast<int>(0.1 * d);
        double worst = 0.0;
        SlotFrame s;
        for (int f = 0; f < frames; ++f) {
            const float x = static_cast<float>(kAmplitude * std::sin(2.0 * kPi * kFrequency * f / d));
            s.slot[0] = s.slot[1] = x;
            rig.pipeline.processSample(s);
            if (f < start) continue;
            const double t = (f - latency) / d;
            const double expected = kAmplitude * std::abs(h) * std::sin(2.0 * kPi * kFrequency * t + std::arg(h));
            for (int ch = 0; ch < 2; ++ch) worst = std::max(worst, std::fabs(s.slot[ch] - expected));
        }
        EXPECT_LT(worst, ripple + 1e-4);
    }
}

TEST(ArrayPipeline, RawModeAndADisabledPipelinePassFramesUnchanged) {
    struct Case {
        const char* name;
        float mode, master, keep;
    };
    const Case cases[] = {{"raw", kRaw, 1.0f, 1.0f},
                          {"master off", kSpeech, 0.0f, 0.0f},
                          {"master 0.5", kSpeech, 0.5f, 0.0f},
                          {"default without keep-on", kDefault, 1.0f, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(4, c.mode, 48000.0f);
        rig.P[param::kEngineMaster] = c.master;
        rig.P[param::kKeepArrayOn] = c.keep;
        rig.P[param::kAutomaticGainControl] = 1.0f;
        rig.lock();
        const std::vector<float> in = noiseFrames(4, 20000, 5);
        EXPECT_EQ(rig.run(in), in);
    }
}

TEST(ArrayPipeline, GainControlPutsTheControlledChannelZeroOnEveryChannel) {
    Rig rig(3, kDefault, 16000.0f);
    rig.P[param::kKeepArrayOn] = 1.0f;
    rig.P[param::kAutomaticGainControl] = 1.0f;
    const float stage1[8] = {31.622776f, 0.15848932f, 0.01f, 0.1f, 6.0f, 1.0f, 60.0f, 1.7782794f};
    const float stage2[8] = {1.0f, 0.50118721f, 0.0001f, 0.0005f, 0.005f, 0.0f, 60.0f, 1.7783f};
    std::copy(stage1, stage1 + 8, rig.P.begin() + 1328);
    rig.P[1336] = 1.0f;
    std::copy(stage2, stage2 + 8, rig.P.begin() + 1337);
    rig.P[1345] = 1.0f;
    rig.P[1346] = 0.004f;
    rig.lock();
    const std::vector<float> in = toneFrames(3, 16000, 16000.0);
    const std::vector<float> out = rig.run(in);
    bool gained = false;
    for (std::size_t f = 0; f < 16000; ++f) {
        ASSERT_EQ(out[f * 3 + 1], out[f * 3]) << f;
        ASSERT_EQ(out[f * 3 + 2], out[f * 3]) << f;
        if (f >= 2048 + 64 + 200 && std::fabs(out[f * 3]) > 1e-3f) gained = true;
    }
    EXPECT_TRUE(gained);
}

// The load test filters microphones 0 and 1 in place with the 800 Hz
// high-pass pair, ten passes per block with the pair's state carried on;
// other microphones only see the 150 Hz high-pass.
TEST(ArrayPipeline, FilterLoadTestFiltersMicrophonesZeroAndOneTenTimesPerBlock) {
    const int mics = 3, N = 1024, D = 1024, frames = 6 * N;
    Rig rig(mics, kDefault, 16000.0f);
    rig.P[param::kKeepArrayOn] = 1.0f;
    rig.P[param::kFilterLoadTest] = 1.0f;
    rig.P[param::kFilterLoadTestRepetitions] = 10.0f;
    rig.P[param::kEchoCancellation] = 1.0f;
    rig.P[param::kReferenceMonitor] = 1.0f;  // no effect: the load test skips the echo path
    rig.lock();
    const std::vector<float> in = noiseFrames(mics, frames, 9);
    const std::vector<float> out = rig.run(in);

    for (int ch = 0; ch < mics; ++ch) {
        SCOPED_TRACE(ch);
        HighPassModel hp(150.0, 16000.0), test(800.0, 16000.0);
        // Collected rows: the delayed, high-passed microphone.
        std::vector<double> rows(static_cast<std::size_t>(frames), 0.0);
        for (int n = D; n < frames; ++n) rows[static_cast<std::size_t>(n)] = hp.process(in[static_cast<std::size_t>((n - D) * mics + ch)]);
        if (ch < 2) {
            for (int b = 0; b + N <= frames; b += N) {
                for (int k = 0; k < 10; ++k) {
                    for (int r = 0; r < N; ++r) rows[static_cast<std::size_t>(b + r)] = test.process(rows[static_cast<std::size_t>(b + r)]);
                }
            }
        }
        double worst = 0.0;
        for (int n = N; n < frames; ++n) {
            worst = std::max(worst, std::fabs(out[static_cast<std::size_t>(n * mics + ch)] - rows[static_cast<std::size_t>(n - N)]));
        }
        EXPECT_LT(worst, 1e-4);
    }
}

// The passes of one block run inside one device period, so their rows are
// bounded: a long block with many repetitions gets only as many passes as fit
// kMaxLoadTestRows (65536 rows, 4 passes of 16384), a short one all it asks
// for up to that bound.
TEST(ArrayPipeline, FilterLoadTestWorkPerBlockIsBounded) {
    const struct {
        int blockLength;
        float repetitions;
        int passes;
    } cases[] = {{1024, 10.0f, 10}, {1024, 1000.0f, 64}, {16384, 1000.0f, 4}, {16384, 3.0f, 3}, {128, 1000.0f, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "N " << c.blockLength << ", repetitions " << c.repetitions);
        EXPECT_EQ(ArrayPipeline::loadTestPasses(static_cast<std::int32_t>(c.repetitions), c.blockLength), c.passes);
        const int mics = 2, N = c.blockLength, D = 1024, frames = 3 * N + D;
        Rig rig(mics, kDefault, 16000.0f);
        rig.P[param::kKeepArrayOn] = 1.0f;
        rig.P[param::kFilterLoadTest] = 1.0f;
        rig.P[param::kFilterLoadTestRepetitions] = c.repetitions;
        rig.P[param::kArrayBlockLength] = static_cast<float>(N);
        rig.lock();
        ASSERT_EQ(rig.pipeline.blockLength(), N);
        const std::vector<float> in = noiseFrames(mics, frames, 5);
        const std::vector<float> out = rig.run(in);
        HighPassModel hp(150.0, 16000.0), test(800.0, 16000.0);
        std::vector<double> rows(static_cast<std::size_t>(frames), 0.0);
        for (int n = D; n < frames; ++n) rows[static_cast<std::size_t>(n)] = hp.process(in[static_cast<std::size_t>((n - D) * mics)]);
        for (int b = 0; b + N <= frames; b += N)
            for (int k = 0; k < c.passes; ++k)
                for (int r = 0; r < N; ++r) rows[static_cast<std::size_t>(b + r)] = test.process(rows[static_cast<std::size_t>(b + r)]);
        double worst = 0.0;
        for (int n = N; n < frames; ++n)
            worst = std::max(worst, std::fabs(out[static_cast<std::size_t>(n * mics)] - rows[static_cast<std::size_t>(n - N)]));
        EXPECT_LT(worst, 1e-3);
    }
}

// Switching the chain off and on again by a hand-over starts it from
// silence: none of the audio collected before it stopped (a block, the delay
// line, the converters' queues) comes out after it runs again.
TEST(ArrayPipeline, ReenabledChainReplaysNothingFromBeforeTheSwitch) {
    const struct {
        const char* name;
        int switchIndex;  // the entry that turns the chain off in default mode
        float deviceRate;
    } cases[] = {{"keep-on, 16 kHz", param::kKeepArrayOn, 16000.0f},
                 {"keep-on, 48 kHz", param::kKeepArrayOn, 48000.0f},
                 {"engine master, 48 kHz", param::kEngineMaster, 48000.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int mics = 2;
        Rig rig(mics, kDefault, c.deviceRate);
        rig.P[param::kKeepArrayOn] = 1.0f;
        rig.lock();
        const int second = static_cast<int>(c.deviceRate);
        rig.run(toneFrames(mics, second / 2, c.deviceRate));
        auto hand = [&](float value) {
            rig.P[static_cast<std::size_t>(c.switchIndex)] = value;
            rig.pipeline.configure(rig.P.data(), rig.E.data());
            rig.pipeline.commit();
        };
        hand(0.0f);
        ASSERT_FALSE(rig.pipeline.enabled() && rig.pipeline.arrayMode() != ArrayMode::Raw && c.switchIndex == param::kEngineMaster);
        const std::vector<float> silence(static_cast<std::size_t>(mics * second / 2), 0.0f);
        rig.run(silence);
        hand(1.0f);
        const std::vector<float> out = rig.run(silence);
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "sample " << i;
    }
}

// Without a loopback reference no block is cancelled; the reference monitor
// then silences microphone 1, unless the echo path is skipped altogether.
TEST(ArrayPipeline, ReferenceMonitorWithoutReferenceSilencesMicrophoneOne) {
    struct Case {
        const char* name;
        float aec, volume;
        bool silenced;
    };
    const Case cases[] = {{"echo cancellation on", 1.0f, 1.0f, true},
                          {"endpoint muted", 1.0f, 0.0f, false},
                          {"echo cancellation off", 0.0f, 1.0f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(2, kDefault, 16000.0f);
        rig.P[param::kKeepArrayOn] = 1.0f;
        rig.P[param::kEchoCancellation] = c.aec;
        rig.P[param::kReferenceMonitor] = 1.0f;
        rig.E[state::kMasterVolume] = c.volume;
        rig.lock();
        const std::vector<float> in = noiseFrames(2, 6 * 1024, 13);
        const std::vector<float> out = rig.run(in);
        double channel0 = 0.0, channel1 = 0.0;
        for (std::size_t f = 2048; f < in.size() / 2; ++f) {
            channel0 += out[f * 2] * out[f * 2];
            channel1 += out[f * 2 + 1] * out[f * 2 + 1];
        }
        EXPECT_GT(channel0, 1.0);
        if (c.silenced) {
            EXPECT_EQ(channel1, 0.0);
        } else {
            EXPECT_GT(channel1, 1.0);
        }
    }
}

}  // namespace
}  // namespace tessaro
