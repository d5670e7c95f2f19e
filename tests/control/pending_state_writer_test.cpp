// The pending-state writer: a reloaded setting becomes the engine's pending
// state, and (under ThreadSanitizer) a control thread that keeps writing new
// states while the real-time loop runs never lets the loop see a state other
// than the old one, the new one or the crossfade between them, nor a block
// length other than the one it was locked with.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "array/pipeline/array_pipeline.h"
#include "control/pending_state_writer.h"
#include "engine/engine_state.h"
#include "engine/param_set.h"
#include "tests/control/harness_target.h"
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

PendingStateTarget targetOf(EngineHarness& h) { return control_test::harnessTarget(h, modes::kRaw, kArray); }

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
// everything is finite. Returns the number of states written.
int soak(EngineHarness& h, const Setting (&settings)[4], int periods, int lockedBlockLength) {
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
    // At least `periods` periods, and on until both states have been seen and
    // the writer has written a few (a slow or busy machine may not schedule
    // the writer at first); a cap keeps a fault from running forever.
    const int cap = 200 * periods;
    int ran = 0;
    auto check = [&]() -> ::testing::AssertionResult {
        for (int p = 0; p < cap; ++p) {
            if (p >= periods && sawOld && sawNew && written.load(std::memory_order_relaxed) >= 4) break;
            if (p % 16 == 15) std::this_thread::yield();
            ++ran;
            const std::vector<float> out = h.run(in);
            if (h.ctx.outputFrames != 160u) return ::testing::AssertionFailure() << "period " << p << " lost frames";
            delivered += h.ctx.outputFrames;
            // A block-length change is staged for the next lock: the running
            // stream keeps the length it was locked with.
            if (h.engine.pipeline().blockLength() != lockedBlockLength)
                return ::testing::AssertionFailure() << "period " << p << ": block length "
                                                     << h.engine.pipeline().blockLength();
            for (std::size_t i = 0; i < in.size(); ++i) {
                const float ratio = out[i] / in[i];
                if (!std::isfinite(out[i]) || !(ratio >= 2.0f * (1 - 1e-5f) && ratio <= 4.5f * (1 + 1e-5f)))
                    return ::testing::AssertionFailure() << "period " << p << ", sample " << i << ": " << out[i];
                sawOld = sawOld || std::abs(ratio - 2.0f) < 1e-4f;
                sawNew = sawNew || std::abs(ratio - 4.5f) < 1e-4f;
            }
        }
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(check());
    done.store(true, std::memory_order_release);
    writer.join();
    EXPECT_EQ(delivered, static_cast<std::size_t>(ran) * 160u);
    EXPECT_TRUE(sawOld && sawNew) << "the written states reached the real-time loop";
    return written.load();
}

TEST(PendingStateWriterSoakTest, OutputStaysBetweenTheOldAndTheNewStateWhileStatesKeepComing) {
    EngineHarness h;
    const Setting first = gainSetting(2.0f, 1.0f, false);
    std::copy(first.begin(), first.end(), h.engineParams);
    h.lock(16000.0f, 2, kArray, modes::kRaw);

    // Gains 2 x 1 and 3 x 1.5: a crossfade gives ((1 - m) + 1.5 m)((1 - m) 2 + 3 m),
    // which runs from 2 to 4.5.
    const Setting settings[] = {gainSetting(3.0f, 1.5f, true), gainSetting(2.0f, 1.0f, false),
                                gainSetting(3.0f, 1.5f, false), gainSetting(2.0f, 1.0f, true)};
    soak(h, settings, 3000, ArrayPipeline::kDefaultBlockLength);
    h.destroy();
}

// The same with every state asking for another array block length: the
// stream runs on at the length of its lock, and the next lock takes the
// length of the last state written.
TEST(PendingStateWriterSoakTest, BlockLengthChangesWaitForTheNextLockWhileTheStreamRunsOn) {
    auto withBlock = [](Setting s, float length) {
        s[param::kArrayBlockLength] = length;
        return s;
    };
    EngineHarness h;
    const Setting first = withBlock(gainSetting(2.0f, 1.0f, false), 512.0f);
    std::copy(first.begin(), first.end(), h.engineParams);
    h.lock(16000.0f, 2, kArray, modes::kRaw);
    ASSERT_EQ(h.engine.pipeline().blockLength(), 512);

    // Lengths as written and as the pipeline takes them (a positive multiple
    // of the 128-sample hop).
    const float lengths[] = {2048.0f, 256.0f, 1000.0f, 4096.0f};
    const int taken[] = {2048, 256, 896, 4096};
    const Setting settings[] = {withBlock(gainSetting(3.0f, 1.5f, true), lengths[0]),
                                withBlock(gainSetting(2.0f, 1.0f, false), lengths[1]),
                                withBlock(gainSetting(3.0f, 1.5f, false), lengths[2]),
                                withBlock(gainSetting(2.0f, 1.0f, true), lengths[3])};
    const int written = soak(h, settings, 3000, 512);
    ASSERT_GT(written, 0);

    h.lock(16000.0f, 2, kArray, modes::kRaw);
    EXPECT_EQ(h.engine.pipeline().blockLength(), taken[(written - 1) % 4]);
    const std::vector<float> in = ramp(160);
    for (int p = 0; p < 20; ++p) {
        const std::vector<float> out = h.run(in);
        ASSERT_EQ(h.ctx.outputFrames, 160u);
        for (std::size_t i = 0; i < in.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << "after the lock, " << i;
    }
    h.destroy();
}

}  // namespace
}  // namespace tessaro
