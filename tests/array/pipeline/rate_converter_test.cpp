#include "array/pipeline/rate_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "tests/array/pipeline/scalar_reference_resampler.h"

namespace tessaro {
namespace {

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// Frame vectors for pull: `frames` floats per channel; values[c * frames + i].
struct Frame {
    explicit Frame(int channels, int frames = 1, float fill = -9.0f)
        : values(static_cast<std::size_t>(channels) * frames, fill) {
        for (int c = 0; c < channels; ++c) pointers.push_back(values.data() + c * frames);
    }
    std::vector<float> values;
    std::vector<float*> pointers;
};

RateConverter makeConverter(double source, double destination, int channels = 2) {
    RateConverter c;
    EXPECT_TRUE(c.prepare(StageSpec::conversion(source, destination, channels)));
    return c;
}

TEST(RateConverterTest, ConstructionIsATwoChannelPassThroughAtTwoHertz) {
    RateConverter c;
    EXPECT_EQ(c.channelCount(), 2);
    EXPECT_EQ(c.sourceRate(), 2.0);
    EXPECT_EQ(c.destinationRate(), 2.0);
    EXPECT_TRUE(c.configured());
    EXPECT_EQ(c.latencyFrames(), 0.0);
    const float in[2] = {0.25f, -0.5f};
    ASSERT_TRUE(c.push(in));
    EXPECT_EQ(c.lastOutputCount(), 1);
    Frame out(2);
    ASSERT_TRUE(c.pull(out.pointers.data(), 1));
    EXPECT_EQ(out.values[0], 0.25f);
    EXPECT_EQ(out.values[1], -0.5f);
}

// Pushes `seconds` of a constant frame and checks each push against the exact
// schedule: nothing until the latency, then ceil((k + 1 - latency) d / s)
// frames in total after push k; the queue is drained one frame per output.
TEST(RateConverterTest, YieldsFramesOnTheExactRateSchedule) {
    struct Case {
        double source;
        double destination;
        int seconds;
    };
    const Case cases[] = {{16000, 16000, 1}, {48000, 16000, 2}, {44100, 16000, 10}, {16000, 44100, 10},
                          {16000, 48000, 1}};
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.source << " -> " << t.destination);
        RateConverter c = makeConverter(t.source, t.destination);
        const int s = static_cast<int>(t.source), d = static_cast<int>(t.destination);
        const int g = std::gcd(s, d);
        const std::int64_t L = d / g, M = s / g;
        const int latency = c.latencyInputFrames();
        if (s == d) {
            EXPECT_EQ(latency, 0);
        }
        const float in[2] = {0.5f, -0.5f};
        Frame out(2);
        std::int64_t total = 0;
        const std::int64_t pushes = static_cast<std::int64_t>(t.seconds) * s;
        for (std::int64_t k = 0; k < pushes; ++k) {
            const bool produced = c.push(in);
            const std::int64_t expected = k + 1 <= latency ? 0 : ceilDiv((k + 1 - latency) * L, M);
            ASSERT_EQ(produced, expected > total) << "push " << k;
            ASSERT_EQ(c.lastOutputCount(), expected - total) << "push " << k;
            ASSERT_LE(c.lastOutputCount(), c.maxOutputFramesPerPush());
            total = expected;
            for (int i = 0; i < c.lastOutputCount(); ++i) ASSERT_TRUE(c.pull(out.pointers.data(), 1));
        }
        EXPECT_EQ(total, static_cast<std::int64_t>(t.seconds) * d -
                             static_cast<std::int64_t>(std::floor(static_cast<double>(latency) * L / M)));
    }
}

TEST(RateConverterTest, OneFrameEveryThirdPushAtFortyEightKilohertz) {
    RateConverter c = makeConverter(48000, 16000);
    const float in[2] = {0.0f, 0.0f};
    const int latency = c.latencyInputFrames();
    for (int k = 0; k < latency; ++k) ASSERT_FALSE(c.push(in)) << "push " << k << " is within the latency";
    for (int k = latency; k < latency + 3000; ++k) ASSERT_EQ(c.push(in), (k - latency) % 3 == 0) << "push " << k;
}

TEST(RateConverterTest, PullRefusesWholeWhenTooFewFramesAreQueued) {
    RateConverter c = makeConverter(16000, 48000);
    const float in[2] = {1.0f, 2.0f};
    while (!c.push(in)) {
    }
    ASSERT_EQ(c.framesQueued(), 3);
    Frame out(2, 4);
    EXPECT_FALSE(c.pull(out.pointers.data(), 4));
    for (float v : out.values) EXPECT_EQ(v, -9.0f);
    EXPECT_EQ(c.framesQueued(), 3);
    EXPECT_TRUE(c.pull(out.pointers.data(), 3));
    EXPECT_EQ(out.values[3], -9.0f);  // the fourth frame was not asked for
    EXPECT_EQ(c.framesQueued(), 0);
    EXPECT_FALSE(c.pull(out.pointers.data(), 1));
}

// Each channel is converted on its own: channel c of a constant frame settles
// on its own level (unit gain at DC).
TEST(RateConverterTest, ConvertsEveryChannelSeparately) {
    constexpr int kChannels = 16;
    RateConverter c = makeConverter(44100, 16000, kChannels);
    ASSERT_EQ(c.channelCount(), kChannels);
    std::vector<float> in(kChannels);
    for (int ch = 0; ch < kChannels; ++ch) in[ch] = 0.05f * (ch + 1) * (ch % 2 ? -1.0f : 1.0f);
    Frame out(kChannels);
    const int settle = 2 * c.latencyInputFrames() + 100;
    for (int k = 0; k < settle; ++k) {
        if (c.push(in.data())) {
            ASSERT_TRUE(c.pull(out.pointers.data(), c.lastOutputCount()));
        }
    }
    for (int ch = 0; ch < kChannels; ++ch) EXPECT_NEAR(out.values[ch], in[ch], 1e-5) << "channel " << ch;
}

// A frame whose channels all carry channel 0's signal is converted once:
// every channel then gets exactly what a full push gives channel 0.
TEST(RateConverterTest, ChannelZeroCopiesMatchAFullConversionOfChannelZero) {
    for (const auto& rates : {std::pair{16000, 48000}, std::pair{48000, 16000}, std::pair{44100, 16000}}) {
        SCOPED_TRACE(rates.first);
        constexpr int kChannels = 4;
        RateConverter full = makeConverter(rates.first, rates.second, kChannels);
        RateConverter once = makeConverter(rates.first, rates.second, kChannels);
        Frame a(kChannels), b(kChannels);
        std::vector<float> in(kChannels);
        for (int k = 0; k < 3000; ++k) {
            in[0] = std::sin(0.01f * static_cast<float>(k));
            for (int ch = 1; ch < kChannels; ++ch) in[ch] = -in[0] * static_cast<float>(ch);  // ignored by `once`
            const bool fullOut = full.push(in.data());
            ASSERT_EQ(once.pushCopiesOfChannelZero(in.data()), fullOut) << k;
            ASSERT_EQ(once.lastOutputCount(), full.lastOutputCount()) << k;
            for (int i = 0; i < full.lastOutputCount(); ++i) {
                ASSERT_TRUE(full.pull(a.pointers.data(), 1));
                ASSERT_TRUE(once.pull(b.pointers.data(), 1));
                for (int ch = 0; ch < kChannels; ++ch) ASSERT_EQ(b.values[ch], a.values[0]) << k << ", channel " << ch;
            }
        }
    }
}

// A stretch of copies of channel 0 between full pushes: every channel stays
// on the one schedule, so channel 0 loses and repeats no frame, and channels
// 1 and up resume from channel 0's history (the signal they carried). With
// the copies longer than the filter, channel c after them is the conversion
// of channel 0's input up to the end of the copies followed by its own.
// At 16000 -> 44100 the outputs per push vary with the phase, so a channel
// left behind in the schedule would deliver its frames on other pushes.
TEST(RateConverterTest, ChannelsStayInStepAcrossCopiesOfChannelZero) {
    using testing_reference::ScalarReferenceResampler;
    for (const auto& rates : {std::pair{16000, 44100}, std::pair{44100, 16000}, std::pair{16000, 48000}}) {
        SCOPED_TRACE(rates.first);
        constexpr int kChannels = 3;
        RateConverter c = makeConverter(rates.first, rates.second, kChannels);
        const auto kernel = ResamplerKernel::design(rates.first, rates.second);
        const int before = 1500, copies = 3 * kernel->taps() + 7, after = 1500;
        auto input = [](int ch, int k) { return std::sin(0.0123f * static_cast<float>((ch + 1) * k)) / (ch + 1); };
        // Channel 0 is one stream throughout. Channel c's references: its
        // own input (for the pushes before the copies), and channel 0's input
        // up to the end of the copies followed by its own (for those after).
        ScalarReferenceResampler zero(kernel);
        std::vector<ScalarReferenceResampler> own(kChannels, ScalarReferenceResampler(kernel));
        std::vector<ScalarReferenceResampler> spliced(kChannels, ScalarReferenceResampler(kernel));
        const auto room = static_cast<std::size_t>(c.maxOutputFramesPerPush());
        std::vector<std::vector<float>> expected(kChannels, std::vector<float>(room));
        std::vector<float> scratch(room);
        Frame out(kChannels);
        std::vector<float> in(kChannels);
        for (int k = 0; k < before + copies + after; ++k) {
            for (int ch = 0; ch < kChannels; ++ch) in[ch] = input(ch, k);
            const bool copying = k >= before && k < before + copies;
            const int n = zero.process(in[0], expected[0].data());
            for (int ch = 1; ch < kChannels; ++ch) {
                const int nOwn = own[ch].process(in[ch], k < before ? expected[ch].data() : scratch.data());
                const int nSpliced =
                    spliced[ch].process(k < before + copies ? in[0] : in[ch], k < before ? scratch.data() : expected[ch].data());
                ASSERT_EQ(nOwn, n);
                ASSERT_EQ(nSpliced, n);
                if (copying) expected[ch] = expected[0];
            }
            ASSERT_EQ(copying ? c.pushCopiesOfChannelZero(in.data()) : c.push(in.data()), n > 0) << "push " << k;
            ASSERT_EQ(c.lastOutputCount(), n) << "push " << k;
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(c.pull(out.pointers.data(), 1));
                for (int ch = 0; ch < kChannels; ++ch)
                    ASSERT_EQ(out.values[ch], expected[ch][i]) << "push " << k << ", channel " << ch << ", frame " << i;
            }
        }
    }
}

TEST(RateConverterTest, RefusesChannelCountsAndRatesItCannotServe) {
    RateConverter c = makeConverter(48000, 16000);
    for (int channels : {17, 0, -1}) {
        EXPECT_FALSE(c.prepare(StageSpec::conversion(44100, 8000, channels)))
            << channels;
        EXPECT_EQ(c.channelCount(), 2);
        EXPECT_EQ(c.sourceRate(), 48000.0);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double bad[][2] = {{nan, 16000}, {48000, nan}, {0.0, 16000}, {48000, -1.0}, {192001, 16000}, {inf, 16000}};
    for (const auto& rates : bad) {
        EXPECT_FALSE(c.setRates(rates[0], rates[1])) << rates[0] << " -> " << rates[1];
        EXPECT_FALSE(c.prepare(StageSpec::conversion(rates[0], rates[1], 4)))
            << rates[0] << " -> " << rates[1];
        EXPECT_EQ(c.sourceRate(), 48000.0);
        EXPECT_EQ(c.destinationRate(), 16000.0);
        EXPECT_EQ(c.channelCount(), 2);
    }
}

// prepare builds the converter for its channel count at once: push and pull
// take that many channels from then on.
TEST(RateConverterTest, PrepareBuildsForTheNewChannelCount) {
    RateConverter c;
    const float in[4] = {1, 2, 3, 4};
    ASSERT_TRUE(c.push(in));
    ASSERT_TRUE(c.prepare(StageSpec::conversion(2.0, 2.0, 4)));
    EXPECT_EQ(c.channelCount(), 4);
    ASSERT_TRUE(c.push(in));
    Frame out(4);
    ASSERT_TRUE(c.pull(out.pointers.data(), 1));
    EXPECT_EQ(out.values[3], 4.0f);
}

// setRates reconfigures only on a change: the same rates keep the queue and
// the resampler state; new rates start afresh.
TEST(RateConverterTest, SetRatesRebuildsOnlyWhenARateChanges) {
    RateConverter c = makeConverter(16000, 48000);
    const float in[2] = {0.5f, 0.5f};
    while (!c.push(in)) {
    }
    ASSERT_EQ(c.framesQueued(), 3);
    EXPECT_TRUE(c.setRates(16000, 48000));
    EXPECT_EQ(c.framesQueued(), 3);
    EXPECT_TRUE(c.setRates(16000, 44100));
    EXPECT_EQ(c.framesQueued(), 0);
    EXPECT_EQ(c.maxOutputFramesPerPush(), 3);
}

// Up-sampling by more than 100 produces more frames per push than the 100 a
// converter holds by default; none may be lost.
TEST(RateConverterTest, LargeUpSamplingKeepsEveryFrameOfAPush) {
    RateConverter c = makeConverter(1000, 192000, 1);
    ASSERT_EQ(c.maxOutputFramesPerPush(), 192);
    const float in[1] = {0.0f};
    while (!c.push(in)) {
    }
    EXPECT_EQ(c.lastOutputCount(), 192);
    EXPECT_EQ(c.framesQueued(), 192);
}

}  // namespace
}  // namespace tessaro
