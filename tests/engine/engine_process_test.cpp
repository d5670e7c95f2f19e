// The process body: buffer flags, the hand-over under the ParameterLock, the
// two frame loops and the crossfade mix law.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "engine/channel_route.h"
#include "tests/engine/engine_harness.h"

namespace tessaro {
namespace {

using engine_test::EngineHarness;
using engine_test::LockHeldElsewhere;
using engine_test::ramp;
using engine_test::setEngineOn;
using engine_test::setEqualizerGain;

constexpr std::int32_t kEndpoint = 10;

// An endpoint engine locked at `rate` with the equaliser off (frames pass
// unchanged), then a new setting with the equaliser as a gain of 2 published,
// optionally with a crossfade request.
class HandOverTest : public ::testing::Test {
protected:
    void lockPassThrough(float rate = 48000.0f, std::uint32_t channels = 2) {
        setEngineOn(h.engineParams);
        h.lock(rate, channels, kEndpoint);
    }
    void publishGainOfTwo(bool crossfade) {
        setEqualizerGain(h.engineParams, 2.0f);
        h.engineParams[param::kCrossfadeRequest] = crossfade ? 1.0f : 0.0f;
        h.publish();
    }
    static void expectScaled(const std::vector<float>& out, const std::vector<float>& in, double factor) {
        ASSERT_EQ(out.size(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i)
            // One float multiplication: the exact product rounded once.
            ASSERT_EQ(out[i], static_cast<float>(factor * static_cast<double>(in[i]))) << "sample " << i;
    }

    EngineHarness h;
};

TEST_F(HandOverTest, SilentInputZeroesOutputAndTakesNothing) {
    lockPassThrough();
    publishGainOfTwo(false);
    float* before = h.activeState;
    std::vector<float> out(64 * 2, 5.0f);
    h.ctx.output = out.data();
    h.ctx.inputFrames = 64;
    h.ctx.inputFlags = kBufferSilent;
    h.engine.process(h.ctx);
    EXPECT_EQ(h.ctx.outputFrames, 64u);
    EXPECT_EQ(h.ctx.outputFlags, kBufferSilent);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(h.control.pendingParameters, 1);
    EXPECT_EQ(h.activeState, before);
}

TEST_F(HandOverTest, InvalidInputReportsThePreviousCallAgain) {
    lockPassThrough();
    const std::vector<float> in = ramp(10, 2);
    h.run(in);
    EXPECT_EQ(h.ctx.outputFrames, 10u);
    EXPECT_EQ(h.ctx.outputFlags, kBufferValid);

    publishGainOfTwo(false);
    for (std::uint32_t flags : {kBufferInvalid, 3u, 0xFFFFFFFFu}) {
        std::vector<float> out(40, 5.0f);
        const std::vector<float> other = ramp(20, 2);
        h.ctx.input = other.data();
        h.ctx.output = out.data();
        h.ctx.inputFrames = 20;
        h.ctx.inputFlags = flags;
        h.engine.process(h.ctx);
        EXPECT_EQ(h.ctx.outputFrames, 10u);
        EXPECT_EQ(h.ctx.outputFlags, kBufferValid);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 5.0f; }));
        EXPECT_EQ(h.control.pendingParameters, 1);
    }
}

TEST_F(HandOverTest, VisibleFromTheFirstFrameOfTheCallThatGetsTheLock) {
    lockPassThrough();
    const std::vector<float> in = ramp(256, 2);
    expectScaled(h.run(in), in, 1.0);

    float* oldActive = h.activeState;
    float* oldPending = h.pendingState;
    publishGainOfTwo(false);
    {
        // The writer holds the lock during the call: the old state processes.
        LockHeldElsewhere writer(h.control.parameterLock);
        expectScaled(h.run(in), in, 1.0);
        EXPECT_EQ(h.control.pendingParameters, 1);
        EXPECT_EQ(h.activeState, oldActive);
    }
    expectScaled(h.run(in), in, 2.0);
    EXPECT_EQ(h.control.pendingParameters, 0);
    EXPECT_EQ(h.activeState, oldPending);
    EXPECT_EQ(h.pendingState, oldActive);
    EXPECT_EQ(h.parity, 0);
    EXPECT_EQ(h.activeCrossfade->swapRequest, 0.0f);
    EXPECT_EQ(h.activeCrossfade->phase, 0.0f);
}

TEST_F(HandOverTest, CrossfadeMixesForTheStatedLengthThenSwaps) {
    const float rate = 16000.0f;
    const int L = 3333;  // crossfade length at 16000 Hz
    const std::uint32_t block = 160;
    lockPassThrough(rate);
    h.activeState[22] = h.pendingState[22] = 0.25f;  // volume, written into both buffers

    float* configured = h.pendingState;
    float* standbyBefore = h.engine.standbyState();
    CrossfadeState* standbyCrossfadeBefore = h.engine.standbyCrossfade();
    publishGainOfTwo(true);
    ASSERT_EQ(h.pendingState[671], static_cast<float>(L));

    // Output of frame k of the crossfade: (1 - m) x + m 2x with
    // m = min(k, L) / L (the mix of frame k is the one set by frame k - 1).
    std::uint32_t k = 0;
    bool volumeWritten = false;
    while (k < static_cast<std::uint32_t>(L) + 2 * block) {
        const std::vector<float> in = ramp(block, 2, k);
        const std::vector<float> out = h.run(in);
        if (k == 0) {
            EXPECT_EQ(h.parity, 1);
            EXPECT_EQ(h.pendingState, standbyBefore);
            EXPECT_EQ(h.engine.standbyState(), configured);
            EXPECT_EQ(h.pendingState[22], 0.25f) << "the buffer moving into the pending holder takes the volume";
            EXPECT_EQ(h.pendingState[8], rate) << "and the stream format";
            EXPECT_EQ(h.pendingState[19], 2.0f);
            EXPECT_EQ(h.pendingState[20], 2.0f);
        }
        for (std::uint32_t n = 0; n < block; ++n, ++k) {
            const double m = std::min<double>(k, L) / L;
            for (int c = 0; c < 2; ++c) {
                const double x = in[n * 2 + c];
                ASSERT_NEAR(out[n * 2 + c], (1.0 - m) * x + m * 2.0 * x, 1e-6 * std::abs(x)) << "frame " << k;
            }
        }
        if (!volumeWritten && k > 1000) {
            // A volume change during the fade reaches the object's holders only.
            h.activeState[22] = h.pendingState[22] = 0.5f;
            volumeWritten = true;
        }
        if (k < static_cast<std::uint32_t>(L)) {
            EXPECT_EQ(h.activeState, h.buffers.stateA);
        }
    }

    // The fade ended within the loop; the call after it made the configured
    // state active, and the engine's own crossfade block with it.
    EXPECT_EQ(h.activeState, configured);
    EXPECT_EQ(h.activeState[22], 0.5f);
    EXPECT_EQ(h.engine.standbyState(), h.buffers.stateA);
    EXPECT_EQ(h.activeCrossfade, standbyCrossfadeBefore);
    EXPECT_EQ(h.engine.standbyCrossfade(), h.buffers.crossfade);
    EXPECT_EQ(h.parity, 0);
    EXPECT_EQ(h.activeCrossfade->phase, 0.0f);
    EXPECT_EQ(h.activeCrossfade->mix, 0.0f);
    EXPECT_EQ(h.activeCrossfade->swapRequest, 0.0f);
    const std::vector<float> in = ramp(block, 2, 5);
    expectScaled(h.run(in), in, 2.0);
}

TEST_F(HandOverTest, SwapWaitingForTheLockKeepsTheNewStateOnly) {
    lockPassThrough(16000.0f);
    publishGainOfTwo(true);
    const std::vector<float> fade = ramp(3333, 2);
    h.run(fade);  // the whole fade in one call; swapRequest is now set
    ASSERT_EQ(h.activeCrossfade->swapRequest, 1.0f);
    ASSERT_EQ(h.activeCrossfade->mix, 1.0f);
    float* active = h.activeState;

    const std::vector<float> in = ramp(480, 2, 11);
    {
        LockHeldElsewhere writer(h.control.parameterLock);
        for (int call = 0; call < 3; ++call) {
            expectScaled(h.run(in), in, 2.0);
            EXPECT_EQ(h.activeState, active);
            EXPECT_EQ(h.activeCrossfade->swapRequest, 1.0f);
            EXPECT_EQ(h.activeCrossfade->mix, 1.0f);
        }
    }
    expectScaled(h.run(in), in, 2.0);
    EXPECT_NE(h.activeState, active);
    EXPECT_EQ(h.activeCrossfade->swapRequest, 0.0f);
}

TEST_F(HandOverTest, PendingStateWaitsWhileACrossfadeRuns) {
    lockPassThrough(16000.0f);
    publishGainOfTwo(true);
    h.run(ramp(100, 2));
    ASSERT_EQ(h.activeCrossfade->phase, 1.0f);

    // A newer setting (gain 3, no crossfade) arrives mid-fade: it is taken
    // only after the fade has finished and the swap has happened. It is
    // configured into the buffer that came from the standby set, which must
    // have taken over the stream format for the engine to stay enabled.
    setEqualizerGain(h.engineParams, 3.0f);
    h.publish();
    h.run(ramp(100, 2));
    EXPECT_EQ(h.control.pendingParameters, 1);
    h.run(ramp(3333, 2));
    EXPECT_EQ(h.control.pendingParameters, 1);  // swap request still set
    // The next call finishes the swap (the pending check comes first, while
    // the swap request still blocks it); the call after that takes gain 3.
    const std::vector<float> in = ramp(64, 2, 3);
    expectScaled(h.run(in), in, 2.0);
    EXPECT_EQ(h.control.pendingParameters, 1);
    expectScaled(h.run(in), in, 3.0);
    EXPECT_EQ(h.control.pendingParameters, 0);
}

// A new lock (a new stream, here with four channels instead of two) while a
// crossfade runs or after one: the buffer that came into the pending holder
// from the standby set is the one that reset reads, so it must carry the kind
// and mode of the configured state, and the new stream starts without the
// old stream's fade.
TEST_F(HandOverTest, LockDuringOrAfterACrossfadeSetsUpTheNewStream) {
    const struct {
        const char* what;
        std::uint32_t fadeFrames;  // frames run after the crossfade request
    } cases[] = {{"fade running", 1000}, {"fade finished, swap waiting", 3333}, {"fade finished and swapped", 3343}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness e;
        setEngineOn(e.engineParams);
        e.lock(16000.0f, 2, kEndpoint);
        setEqualizerGain(e.engineParams, 2.0f);
        e.engineParams[param::kCrossfadeRequest] = 1.0f;
        e.publish();
        e.run(ramp(std::min<std::uint32_t>(c.fadeFrames, 3333), 2));
        if (c.fadeFrames > 3333) e.run(ramp(c.fadeFrames - 3333, 2));
        EXPECT_EQ(e.pendingState[5], 0.0f);  // default mode
        EXPECT_EQ(e.pendingState[7], 10.0f);

        e.lock(16000.0f, 4, kEndpoint);
        EXPECT_EQ(e.engine.equalizer().bankCount(), 2);
        const std::vector<float> in = ramp(64, 4);
        expectScaled(e.run(in), in, 2.0);
        expectScaled(e.run(in), in, 2.0);
    }

    // The array kind in raw mode (whose reset keeps the pipeline): the
    // pending buffer carries kind 9 and mode 1.
    EngineHarness a;
    setEngineOn(a.engineParams);
    a.lock(16000.0f, 2, 9, modes::kRaw);
    a.engineParams[param::kCrossfadeRequest] = 1.0f;
    a.publish();
    a.run(ramp(10, 2));
    ASSERT_EQ(a.parity, 1);
    EXPECT_EQ(a.pendingState[5], 1.0f);
    EXPECT_EQ(a.pendingState[7], 9.0f);
}

TEST_F(HandOverTest, WithoutStandbySetACrossfadeRequestIsAPlainHandOver) {
    // An arena that cannot supply the standby set.
    void* filler = nullptr;
    ASSERT_EQ(h.arena->allocate(EngineArena::kCapacity - h.arena->used() - 100, &filler), S_OK);
    const std::uint64_t live = h.arena->live();
    lockPassThrough();
    EXPECT_FALSE(h.engine.hasStandbySet());
    EXPECT_EQ(h.arena->live(), live);

    publishGainOfTwo(true);
    const std::vector<float> in = ramp(480, 2);
    for (int call = 0; call < 30; ++call) {
        expectScaled(h.run(in), in, 2.0);
        EXPECT_EQ(h.activeCrossfade->phase, 0.0f);
        EXPECT_EQ(h.activeCrossfade->mix, 0.0f);
    }
    EXPECT_EQ(h.parity, 0);
    EXPECT_EQ(h.activeState, h.buffers.stateB);
}

TEST_F(HandOverTest, DisabledEnginePassesAudioUnchanged) {
    // Raw mode, so that no reset sets the array pipeline up (which would
    // start a loopback capture of the machine's render endpoint).
    for (std::uint32_t channels : {1u, 2u, 4u, 8u}) {
        EngineHarness e;
        setEqualizerGain(e.engineParams, 2.0f);
        e.engineParams[param::kEngineMaster] = 0.0f;
        for (std::int32_t kind : {9, 10}) {
            e.lock(48000.0f, channels, kind, modes::kRaw);
            ASSERT_EQ(e.activeFlags[0], 0);
            const std::vector<float> in = ramp(300, channels);
            EXPECT_EQ(e.run(in), in) << channels << " channels, kind " << kind;
        }
        // An unsupported rate disables processing the same way.
        e.engineParams[param::kEngineMaster] = 1.0f;
        e.lock(32000.0f, channels, kEndpoint, modes::kRaw);
        const std::vector<float> in = ramp(300, channels);
        EXPECT_EQ(e.run(in), in) << channels << " channels at 32000 Hz";
    }
}

// The array chain in raw mode: the pipeline lets the slots pass, so only the
// engine's pre- and post-gain act.
class ArrayGainTest : public HandOverTest {
protected:
    void lockArray(std::uint32_t channels, float pre, float post) {
        setEngineOn(h.engineParams);
        h.engineParams[param::kPreGain] = pre;
        h.engineParams[param::kPostGain] = post;
        h.lock(16000.0f, channels, 9, modes::kRaw);
    }
};

TEST_F(ArrayGainTest, GainsActOnTheFirstInputChannelsOnly) {
    const struct {
        float stateChannels;  // E[19]
        std::uint32_t scaled;
    } cases[] = {{4.0f, 4}, {2.0f, 2}, {2.5f, 3}, {1.0f, 1}, {0.0f, 0}, {-1.0f, 0}, {40.0f, 4}};
    lockArray(4, 2.0f, 3.0f);
    const std::vector<float> in = ramp(20, 4);
    for (const auto& c : cases) {
        h.activeState[19] = c.stateChannels;
        const std::vector<float> out = h.run(in);
        for (std::size_t i = 0; i < in.size(); ++i) {
            const double factor = (i % 4) < c.scaled ? 6.0 : 1.0;
            ASSERT_EQ(out[i], static_cast<float>(factor * in[i])) << "E[19] = " << c.stateChannels << ", " << i;
        }
    }
}

TEST_F(ArrayGainTest, CrossfadeRunsThePipelineOncePerFrame) {
    // Old state: pre 2, post 1. New state: pre 5, post 3. The one pipeline
    // run of a frame is fed with the two pre-gains weighted by the mix m,
    // g = (1 - m) 2 + m 5; each chain applies its own post-gain to that one
    // output: (1 - m) g x + m 3 g x. At m = 1 this is the new chain exactly,
    // so the level does not jump at the swap.
    lockArray(2, 2.0f, 1.0f);
    h.engineParams[param::kPreGain] = 5.0f;
    h.engineParams[param::kPostGain] = 3.0f;
    h.engineParams[param::kCrossfadeRequest] = 1.0f;
    h.publish();
    const int L = 3333;
    const std::vector<float> in = ramp(static_cast<std::uint32_t>(L + 1), 2);
    const std::vector<float> out = h.run(in);
    for (int k = 0; k <= L; ++k) {
        const double m = static_cast<double>(k) / L;
        const double g = (1.0 - m) * 2.0 + m * 5.0;
        for (int c = 0; c < 2; ++c) {
            const double x = in[k * 2 + c];
            const double expected = (1.0 - m) * g * x + m * 3.0 * g * x;
            ASSERT_NEAR(out[k * 2 + c], expected, 1e-6 * std::abs(expected)) << "frame " << k;
        }
    }
    h.run(in);  // the swap
    const std::vector<float> after = h.run(in);
    for (std::size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(after[i], static_cast<float>(static_cast<float>(5.0 * in[i]) * 3.0)) << i;
}

// With more than two microphones every one of them feeds the one pipeline
// run during the fade and every output channel is written, by the same mix
// law as the pair (raw mode: the pipeline passes the slots, so only the gains
// act).
TEST_F(ArrayGainTest, CrossfadeFeedsAndWritesEveryMicrophone) {
    constexpr std::uint32_t kMics = 4;
    lockArray(kMics, 2.0f, 1.0f);
    h.engineParams[param::kPreGain] = 5.0f;
    h.engineParams[param::kPostGain] = 3.0f;
    h.engineParams[param::kCrossfadeRequest] = 1.0f;
    h.publish();
    const int L = 3333;
    const std::vector<float> in = ramp(static_cast<std::uint32_t>(L + 1), kMics);
    const std::vector<float> out = h.run(in, -99.0f);
    for (int k = 0; k <= L; ++k) {
        const double m = static_cast<double>(k) / L;
        const double g = (1.0 - m) * 2.0 + m * 5.0;
        for (std::uint32_t c = 0; c < kMics; ++c) {
            const double x = in[k * kMics + c];
            const double expected = (1.0 - m) * g * x + m * 3.0 * g * x;
            ASSERT_NEAR(out[k * kMics + c], expected, 1e-6 * std::abs(expected) + 1e-12) << "frame " << k << ", channel " << c;
        }
    }
}

TEST_F(HandOverTest, CrossfadeWithoutAFrontPairBecomesAPlainHandOver) {
    // A mono stream is front-centre only: the routes of slots 0 and 1 stay
    // unmapped, so the crossfade loop could write nothing. The request is
    // taken as a plain hand-over, visible from the first frame.
    std::int32_t route[kRouteSlots];
    std::fill(std::begin(route), std::end(route), -1);
    routeFromChannelMask(0x4, route);
    setEngineOn(h.engineParams);
    h.lock(16000.0f, 1, kEndpoint, modes::kDefault, route, route);
    ASSERT_EQ(h.engine.inputRoute()[0], -1);
    ASSERT_EQ(h.engine.outputRoute()[1], -1);

    const std::vector<float> in = ramp(200, 1);
    EXPECT_EQ(h.run(in), in);  // single-state loop: positional copy

    publishGainOfTwo(true);
    expectScaled(h.run(in, 42.0f), in, 2.0);
    EXPECT_EQ(h.parity, 0);
    EXPECT_EQ(h.control.pendingParameters, 0);
}

TEST_F(HandOverTest, CrossfadeWithTheFrontPairRoutedPastTheFrameIsAPlainHandOver) {
    // Routes that name channels the frame does not have count as unmapped.
    const std::int32_t route[kRouteSlots] = {0, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    setEngineOn(h.engineParams);
    h.lock(16000.0f, 2, kEndpoint, modes::kDefault, route, route);
    publishGainOfTwo(true);
    const std::vector<float> in = ramp(50, 2);
    expectScaled(h.run(in, 42.0f), in, 2.0);
    EXPECT_EQ(h.parity, 0);
}

TEST_F(HandOverTest, RoutedCrossfadeReadsAndWritesTheRoutedChannels) {
    // Front-left on channel 1 and front-right on channel 0 (a swapped pair
    // in a three-channel frame).
    const std::int32_t inRoute[kRouteSlots] = {1, 0, -1, -1, 2, -1, -1, -1, -1, -1, -1, -1};
    setEngineOn(h.engineParams);
    h.lock(16000.0f, 3, kEndpoint, modes::kDefault, inRoute, inRoute);
    publishGainOfTwo(true);
    const std::vector<float> in = ramp(3, 3);
    const std::vector<float> out = h.run(in, 42.0f);
    // Frame 0 has mix 0, frame 1 mix 1/L. Channel 2, outside the routed
    // pair and outside the equaliser's one band bank of a three-channel
    // stream, is written too, unchanged as in the single-state loop.
    for (int n = 0; n < 3; ++n) {
        const double m = n / 3333.0;
        for (int c = 0; c < 2; ++c)
            EXPECT_NEAR(out[n * 3 + c], (1.0 + m) * in[n * 3 + c], 1e-6) << n << "/" << c;
        EXPECT_EQ(out[n * 3 + 2], in[n * 3 + 2]) << n;
    }
}

TEST_F(HandOverTest, WideFormatsStayInsideTheSlotFrame) {
    setEngineOn(h.engineParams);
    h.lock(48000.0f, 20, 11);  // a kind that processes nothing
    const std::vector<float> in = ramp(50, 20);
    const std::vector<float> out = h.run(in, 42.0f);
    for (std::size_t n = 0; n < 50; ++n)
        for (std::size_t c = 0; c < 20; ++c)
            ASSERT_EQ(out[n * 20 + c], c < 16 ? in[n * 20 + c] : 42.0f) << n << "/" << c;
}

TEST_F(HandOverTest, UnusableContextsAreHarmless) {
    lockPassThrough();
    h.run(ramp(10, 2));
    ASSERT_EQ(h.ctx.outputFrames, 10u);

    // Zero frames with null buffers: a valid, empty call.
    h.ctx.inputFlags = kBufferValid;
    h.ctx.inputFrames = 0;
    h.engine.process(h.ctx);
    EXPECT_EQ(h.ctx.outputFrames, 0u);
    EXPECT_EQ(h.ctx.outputFlags, kBufferValid);

    // Null buffers with frames, valid or silent: nothing is touched.
    for (std::uint32_t flags : {kBufferValid, kBufferSilent}) {
        h.ctx.outputFrames = 77;
        h.ctx.inputFlags = flags;
        h.ctx.inputFrames = 16;
        h.engine.process(h.ctx);
        EXPECT_EQ(h.ctx.outputFrames, 77u);
    }

    // A missing holder or held buffer.
    const std::vector<float> in = ramp(16, 2);
    std::vector<float> out(32, 5.0f);
    h.ctx.input = in.data();
    h.ctx.output = out.data();
    h.ctx.inputFlags = kBufferValid;
    float* saved = h.activeState;
    h.activeState = nullptr;
    h.engine.process(h.ctx);
    h.activeState = saved;
    float** holder = h.ctx.pendingState;
    h.ctx.pendingState = nullptr;
    h.engine.process(h.ctx);
    h.ctx.pendingState = holder;
    HandOverControl* control = h.ctx.control;
    h.ctx.control = nullptr;
    h.engine.process(h.ctx);
    h.ctx.control = control;
    EXPECT_EQ(h.ctx.outputFrames, 77u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 5.0f; }));

    h.engine.process(h.ctx);
    EXPECT_EQ(h.ctx.outputFrames, 16u);
    EXPECT_EQ(out, in);
}

// A NaN or an infinity from the capture driver is processed as silence: the
// output equals that of the same stream with a zero in its place, and every
// output sample stays finite afterwards (without the guard the filter
// memories of the equaliser and of the array chain keep the NaN for good).
TEST(NonFiniteInput, IsProcessedAsSilenceByBothChains) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::int32_t kind;
        GUID mode;
        float rate;
        std::uint32_t channels;
    };
    const Case cases[] = {{"equaliser, 48 kHz stereo", kEndpoint, modes::kDefault, 48000.0f, 2},
                          {"array chain, 48 kHz, 4 microphones", 9, modes::kSpeech, 48000.0f, 4},
                          {"array chain, 16 kHz, 2 microphones", 9, modes::kSpeech, 16000.0f, 2}};
    const struct {
        std::size_t sample;
        float value;
    } faults[] = {{5, nan}, {301, inf}, {302, -inf}, {2000, -nan}};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lock = [&](EngineHarness& h) {
            setEngineOn(h.engineParams);
            // One peaking band per side, so the equaliser has filter memories.
            h.engineParams[param::kEqualizerMaster] = 1.0f;
            for (int first : {param::kLeftBandFirst, param::kRightBandFirst}) {
                const float band[] = {1.0f, 3.0f, 1000.0f, 2.0f, 0.7f};
                std::copy(std::begin(band), std::end(band), h.engineParams + first);
            }
            h.lock(c.rate, c.channels, c.kind, c.mode);
        };
        EngineHarness faulty, clean;
        lock(faulty);
        lock(clean);
        std::vector<float> in = ramp(4800, c.channels);
        for (float& x : in) x = std::sin(0.37f * x);
        std::vector<float> zeroed = in;
        for (const auto& f : faults) {
            in[f.sample] = f.value;
            zeroed[f.sample] = 0.0f;
        }
        for (int call = 0; call < 3; ++call) {
            const std::vector<float> a = faulty.run(in);
            const std::vector<float> b = clean.run(zeroed);
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                ASSERT_TRUE(std::isfinite(a[i])) << "call " << call << ", sample " << i;
                ASSERT_EQ(a[i], b[i]) << "call " << call << ", sample " << i;
            }
        }
        EXPECT_EQ(faulty.engine.nonFiniteInputSamples(), 3 * std::size(faults));
        EXPECT_EQ(clean.engine.nonFiniteInputSamples(), 0u);
        EXPECT_EQ(faulty.engine.nonFiniteOutputSamples(), 0u);
    }
}

}  // namespace
}  // namespace tessaro
