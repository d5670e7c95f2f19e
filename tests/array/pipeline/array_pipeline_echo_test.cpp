// The echo path of the array pipeline end to end: the loopback capture reads
// the render endpoint's stream (the audio-system doubles, registered in place
// of the system's enumerator), the alignment moves the delay that puts the
// echo a little behind its reference, the cancellers take the echo out, and a
// resynchronisation of the capture makes the alignment start again.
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

// A far end of seeded noise (the same on both loudspeaker channels) and, at
// every microphone, its echo: `gain` times the far end `lag` samples later
// (earlier for a negative lag), optionally through a short decaying room
// response.
struct FarEnd {
    std::vector<float> signal;
    explicit FarEnd(std::size_t frames, std::uint32_t seed) : signal(frames) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> n(0.0f, 0.1f);
        for (float& x : signal) x = n(rng);
    }
    float at(std::int64_t n) const {
        return n >= 0 && n < static_cast<std::int64_t>(signal.size()) ? signal[static_cast<std::size_t>(n)] : 0.0f;
    }
};

std::vector<float> echoAt(const FarEnd& farEnd, std::int64_t start, int lag, const std::vector<float>& room, int mics) {
    std::vector<float> v(static_cast<std::size_t>(kPeriod * mics));
    for (int f = 0; f < kPeriod; ++f) {
        double y = 0.0;
        for (std::size_t k = 0; k < room.size(); ++k) y += room[k] * farEnd.at(start + f - lag - static_cast<std::int64_t>(k));
        for (int c = 0; c < mics; ++c) v[static_cast<std::size_t>(f * mics + c)] = static_cast<float>(y);
    }
    return v;
}

std::vector<float> referenceAt(const FarEnd& farEnd, std::int64_t start) {
    std::vector<float> v(2 * kPeriod);
    for (int f = 0; f < kPeriod; ++f) v[2 * f] = v[2 * f + 1] = farEnd.at(start + f);
    return v;
}

// An echo trailing its reference by 500 samples moves the loopback delay by
// 500 - 102; one leading by 300 cannot be met by a negative loopback delay,
// so the microphones are delayed by 402 more instead; one inside the window
// around 102 moves nothing. Each case then locks, and the cancellers start
// over on the moved path.
TEST(ArrayPipelineEchoPath, AlignmentMovesTheDelayThatPutsTheEchoBehindItsReference) {
    const struct {
        int lag;
        std::int64_t loopbackDelay;
        std::uint32_t microphoneDelay;
    } cases[] = {{500, 398, 1024}, {-300, 0, 1024 + 402}, {100, 0, 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lag);
        EchoPathRig rig(2);
        ASSERT_TRUE(rig.registered());
        const FarEnd farEnd(static_cast<std::size_t>(3 * kRate), 7);
        const std::vector<float> room{0.5f};
        for (std::int64_t start = 0; start + kPeriod <= 2 * kRate && !rig.pipeline().alignmentLocked(); start += kPeriod)
            rig.period(referenceAt(farEnd, start), echoAt(farEnd, start, c.lag, room, 2));
        ASSERT_TRUE(rig.pipeline().alignmentLocked());
        ASSERT_NE(rig.pipeline().loopbackCapture(), nullptr);
        EXPECT_EQ(rig.pipeline().loopbackCapture()->delay(), c.loopbackDelay);
        EXPECT_EQ(rig.pipeline().microphoneDelayLine().delay(), c.microphoneDelay);
        // A moved delay restarts every canceller in the locking block (which
        // it then processes as its first); an unmoved one keeps adapting.
        const bool moved = c.loopbackDelay != 0 || c.microphoneDelay != 1024;
        for (int m = 0; m < 2; ++m) {
            if (moved) {
                EXPECT_EQ(rig.pipeline().echoCanceller(m).blockCounter(), 1);
            } else {
                EXPECT_GT(rig.pipeline().echoCanceller(m).blockCounter(), 2);
            }
        }
    }
}

// Far end only, through a room response of 300 taps behind a 500-sample bulk
// delay: after the alignment and some seconds of adaptation the output holds
// far less than the microphones took in (the linear stage and the residual
// suppressor together; 15 dB is a conservative floor for either alone on a
// stationary path), and every sample is finite.
TEST(ArrayPipelineEchoPath, CancellersTakeTheEchoOutAfterAlignment) {
    EchoPathRig rig(2);
    ASSERT_TRUE(rig.registered());
    const int seconds = 8;
    const FarEnd farEnd(static_cast<std::size_t>(seconds * kRate), 11);
    std::vector<float> room(300);
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (std::size_t k = 0; k < room.size(); ++k) room[k] = 0.3f * n(rng) * std::exp(-static_cast<float>(k) / 60.0f);
    double in = 0.0, out = 0.0;
    for (std::int64_t start = 0; start + kPeriod <= seconds * kRate; start += kPeriod) {
        const std::vector<float> mics = echoAt(farEnd, start, 500, room, 2);
        const std::vector<float> y = rig.period(referenceAt(farEnd, start), mics);
        for (float x : y) ASSERT_TRUE(std::isfinite(x));
        if (start < (seconds - 2) * kRate) continue;
        for (float x : mics) in += static_cast<double>(x) * x;
        for (float x : y) out += static_cast<double>(x) * x;
    }
    EXPECT_TRUE(rig.pipeline().alignmentLocked());
    EXPECT_GT(10.0 * std::log10(in / out), 15.0) << "echo reduction in the last two seconds";
}

// A burst of reference frames beyond what the ring holds (the render clock
// ran ahead) is a resynchronisation of the capture: the alignment is no
// longer valid and starts again.
TEST(ArrayPipelineEchoPath, ResynchronisationOfTheCaptureUnlocksTheAlignment) {
    EchoPathRig rig(2);
    ASSERT_TRUE(rig.registered());
    const FarEnd farEnd(static_cast<std::size_t>(4 * kRate), 5);
    const std::vector<float> room{0.5f};
    std::int64_t start = 0;
    for (; start + kPeriod <= 2 * kRate && !rig.pipeline().alignmentLocked(); start += kPeriod)
        rig.period(referenceAt(farEnd, start), echoAt(farEnd, start, 500, room, 2));
    ASSERT_TRUE(rig.pipeline().alignmentLocked());
    const std::uint64_t before = rig.pipeline().loopbackCapture()->resynchronisations();

    // More than the one-second ring in one go.
    const std::vector<float> burst(2 * 20000, 0.05f);
    rig.loopback().pushPacket(burst.data(), 20000);
    bool unlocked = false;
    for (int p = 0; p < 2 * kBlock / kPeriod + 1; ++p, start += kPeriod) {
        rig.period(referenceAt(farEnd, start), echoAt(farEnd, start, 500, room, 2));
        unlocked = unlocked || !rig.pipeline().alignmentLocked();
    }
    EXPECT_GT(rig.pipeline().loopbackCapture()->resynchronisations(), before);
    EXPECT_TRUE(unlocked);
}

}  // namespace
}  // namespace tessaro
