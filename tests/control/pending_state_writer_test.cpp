// The pending-state writer: a reloaded setting becomes the engine's pending
// state, and (under ThreadSanitizer) a control thread that keeps writing new
// states while the real-time loop runs never lets the loop see a state other
// than the old one, the new one or the crossfade between them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "control/pending_state_writer.h"
#include "engine/engine_state.h"
#include "engine/param_set.h"
#include "tests/engine/engine_harness.h"

namespace tessaro {
namespace {

using engine_test::EngineHarness;
using Setting = std::array<float, kParamSetSize>;

constexpr std::int32_t kArray = static_cast<std::int32_t>(EngineKind::Array);

// Engine on, array pre- and post-gain; in raw mode the pipeline lets the
// slots pass, so the output is pre x post x input.
Setting gainSetting(float pre, float post, bool crossfade) {
    Setting s{};
    s[param::kEngineMaster] = 1.0f;
    s[param::kPreGain] = pre;
    s[param::kPostGain] = post;
    s[param::kCrossfadeRequest] = crossfade ? 1.0f : 0.0f;
    return s;
}

PendingStateTarget targetOf(EngineHarness& h) {
    PendingStateTarget t;
    t.engine = &h.engine;
    t.engineParams = h.engineParams;
    t.pendingState = h.pendingState;
    t.pendingFlags = h.pendingFlags;
    t.activeEffectMask = &h.mask;
    t.processingMode = modes::kRaw;
    t.engineKind = kArray;
    return t;
}

std::vector<float> ramp(std::uint32_t frames) {
    std::vector<float> x(frames * 2);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.002f * static_cast<float>(i % 100) + 0.01f;
    return x;
}

TEST(PendingStateWriterTest, TheSettingBecomesThePendingStateOfTheArrayChain) {
    EngineHarness h;
    for (float& p : std::span<float, kParamSetSize>(h.engineParams, kParamSetSize)) p = 0.0f;
    h.lock(16000.0f, 2, kArray, modes::kRaw);
    const Setting s = gainSetting(3.0f, 2.0f, false);
    {
        CriticalSectionHold hold(h.control.parameterLock);
        writePendingState(h.control, targetOf(h), s);
    }
    EXPECT_EQ(h.control.pendingParameters, 1);
    EXPECT_EQ(h.pendingState[state::kEngineKind], 9.0f);
    EXPECT_EQ(h.pendingState[state::kPreGain], 3.0f);
    EXPECT_EQ(h.pendingState[state::kPostGain], 2.0f);
    for (int i : {param::kEngineMaster, param::kPreGain, param::kPostGain}) EXPECT_EQ(h.engineParams[i], s[i]);

    const std::vector<float> in = ramp(64);
    const std::vector<float> out = h.run(in);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(out[i], 6.0f * in[i]) << i;
    EXPECT_EQ(h.control.pendingParameters, 0);
}

TEST(PendingStateWriterTest, ATargetWithoutBuffersChangesNothing) {
    HandOverControl control;
    control.pendingParameters = 0;
    const Setting s = gainSetting(3.0f, 2.0f, false);
    EXPECT_FALSE(writePendingState(control, PendingStateTarget{}, s));
    EXPECT_EQ(control.pendingParameters, 0);
}

// Every few hundred microseconds a new state (alternating gains, with and
// without a crossfade) while the real-time loop runs: each output sample lies
// between what the old and the new state give, every frame is delivered and
// everything is finite.
TEST(PendingStateWriterSoakTest, OutputStaysBetweenTheOldAndTheNewStateWhileStatesKeepComing) {
    EngineHarness h;
    const Setting first = gainSetting(2.0f, 1.0f, false);
    std::copy(first.begin(), first.end(), h.engineParams);
    h.lock(16000.0f, 2, kArray, modes::kRaw);

    // Gains 2 x 1 and 3 x 1.5: a crossfade gives ((1 - m) + 1.5 m)((1 - m) 2 + 3 m),
    // which runs from 2 to 4.5.
    const Setting settings[] = {gainSetting(3.0f, 1.5f, true), gainSetting(2.0f, 1.0f, false),
                                gainSetting(3.0f, 1.5f, false), gainSetting(2.0f, 1.0f, true)};
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        int i = 0;
        while (!done.load(std::memory_order_acquire)) {
            {
                CriticalSectionHold hold(h.control.parameterLock);
                writePendingState(h.control, targetOf(h), settings[i++ % 4]);
            }
            written.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    const std::vector<float> in = ramp(160);
    std::size_t delivered = 0;
    bool sawOld = false, sawNew = false;
    const int periods = 3000;
    for (int p = 0; p < periods; ++p) {
        const std::vector<float> out = h.run(in);
        ASSERT_EQ(h.ctx.outputFrames, 160u);
        delivered += h.ctx.outputFrames;
        for (std::size_t i = 0; i < in.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out[i])) << "period " << p << ", sample " << i;
            const float ratio = out[i] / in[i];
            ASSERT_GE(ratio, 2.0f * (1 - 1e-5f)) << "period " << p << ", sample " << i;
            ASSERT_LE(ratio, 4.5f * (1 + 1e-5f)) << "period " << p << ", sample " << i;
            sawOld = sawOld || std::abs(ratio - 2.0f) < 1e-4f;
            sawNew = sawNew || std::abs(ratio - 4.5f) < 1e-4f;
        }
    }
    done.store(true, std::memory_order_release);
    writer.join();
    EXPECT_EQ(delivered, static_cast<std::size_t>(periods) * 160u);
    EXPECT_TRUE(sawOld && sawNew) << "the written states reached the real-time loop";
    h.destroy();
}

}  // namespace
}  // namespace tessaro
