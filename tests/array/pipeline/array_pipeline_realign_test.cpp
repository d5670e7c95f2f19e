// The echo path of the array pipeline after it has settled: once aligned and
// converged the alignment stays locked, and when the echo path itself moves
// (the render side's latency jumps) the cancellers' misalignment measure
// unlocks it, the alignment measures the new lag and moves the delay by the
// jump, and the cancellers take the echo out again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "array/pipeline/array_pipeline.h"
#include "engine/engine_state.h"
#include "engine/param_set.h"
#include "tests/array/pipeline/echo_path_rig.h"

namespace tessaro {
namespace {

using namespace echo_path_test;

// A far end of seeded white noise, the same on both loudspeaker channels.
class WhiteFarEnd {
public:
    WhiteFarEnd(std::size_t frames, std::uint32_t seed) : signal_(frames) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> n(0.0f, 0.1f);
        for (float& x : signal_) x = n(rng);
    }
    float at(std::int64_t n) const {
        return n >= 0 && n < static_cast<std::int64_t>(signal_.size()) ? signal_[static_cast<std::size_t>(n)] : 0.0f;
    }
    std::vector<float> reference(std::int64_t start) const {
        std::vector<float> v(2 * kPeriod);
        for (int f = 0; f < kPeriod; ++f) v[2 * f] = v[2 * f + 1] = at(start + f);
        return v;
    }
    // Every microphone: `gain` times the far end `lag` samples later.
    std::vector<float> echo(std::int64_t start, int lag, float gain, int microphones) const {
        std::vector<float> v(static_cast<std::size_t>(kPeriod * microphones));
        for (int f = 0; f < kPeriod; ++f) {
            for (int c = 0; c < microphones; ++c) v[static_cast<std::size_t>(f * microphones + c)] = gain * at(start + f - lag);
        }
        return v;
    }

private:
    std::vector<float> signal_;
};

// An echo 500 samples behind its reference is aligned (loopback delay 398)
// and cancelled; from then on the alignment stays locked. Then the echo
// jumps later, within the cancellers' 1024 taps or beyond them: the old
// model adds its estimate to the new echo, the cancellers' health check
// restarts their filters, the misalignment measure rises with the restarted
// covariances and the alignment unlocks, measures the new lag and delays the
// reference by the jump more, locks again and stays locked, and the
// cancellers take the echo out again. The echo is loud (0.4 RMS), where a
// block of it holds enough energy for the health check's margin.
TEST(ArrayPipelineRealign, AJumpOfTheEchoPathUnlocksAndRealigns) {
    const struct Case {
        const char* name;
        int jump;
        float gain;
    } cases[] = {{"300 samples later", 300, 4.0f}, {"1500 samples later, beyond the taps", 1500, 4.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoPathRig rig(2);
        ASSERT_TRUE(rig.registered());
        constexpr int kSeconds = 16;
        constexpr int kJumpSecond = 6;
        const WhiteFarEnd farEnd(static_cast<std::size_t>(kSeconds * kRate), 13);
        int lag = 500;
        bool unlockedBeforeJump = false, unlockedAfterJump = false, unlockedAtEnd = false;
        std::int64_t firstLock = -1;
        double in = 0.0, out = 0.0;
        for (std::int64_t start = 0; start + kPeriod <= kSeconds * kRate; start += kPeriod) {
            if (start == kJumpSecond * kRate) {
                ASSERT_TRUE(rig.pipeline().alignmentLocked());
                EXPECT_TRUE(rig.pipeline().echoCanceller(0).converged());
                EXPECT_EQ(rig.pipeline().loopbackCapture()->delay(), 398);
                lag += c.jump;
            }
            const std::vector<float> mics = farEnd.echo(start, lag, c.gain, 2);
            const std::vector<float> y = rig.period(farEnd.reference(start), mics);
            const bool locked = rig.pipeline().alignmentLocked();
            if (locked && firstLock < 0) firstLock = start;
            // Two seconds after the first lock the cancellers have converged;
            // from then until the jump nothing may unlock.
            if (firstLock >= 0 && start >= firstLock + 2 * kRate && start < kJumpSecond * kRate && !locked) {
                unlockedBeforeJump = true;
            }
            if (start >= kJumpSecond * kRate && !locked) unlockedAfterJump = true;
            if (start >= (kSeconds - 2) * kRate) {
                unlockedAtEnd = unlockedAtEnd || !locked;
                for (float x : mics) in += static_cast<double>(x) * x;
                for (float x : y) out += static_cast<double>(x) * x;
            }
        }
        ASSERT_GE(firstLock, 0);
        EXPECT_LT(firstLock, 2 * kRate);
        EXPECT_FALSE(unlockedBeforeJump);
        EXPECT_TRUE(unlockedAfterJump);
        EXPECT_FALSE(unlockedAtEnd);
        EXPECT_EQ(rig.pipeline().loopbackCapture()->delay(), 398 + c.jump);
        EXPECT_EQ(rig.pipeline().microphoneDelayLine().delay(), 1024u);
        EXPECT_GT(10.0 * std::log10(in / out), 15.0) << "echo reduction in the last two seconds";
    }
}

}  // namespace
}  // namespace tessaro
