// A configure racing the real-time loop on the endpoint equaliser: a control
// thread keeps writing new equaliser designs (with and without a crossfade)
// while the loop runs. Each design is ten gain bands per side whose product
// is the design's gain (2 for one, 3 for the other) while any mix of the two
// designs' bands gives 1 or 6, so a half-written design shows in the output.
// Run under ThreadSanitizer too.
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
#include "tests/control/harness_target.h"
#include "tests/engine/engine_harness.h"

namespace tessaro {
namespace {

using engine_test::EngineHarness;
using Setting = std::array<float, kParamSetSize>;

constexpr std::int32_t kEndpoint = static_cast<std::int32_t>(EngineKind::Endpoint);

// Band 0 at `first` and band 9 at `last` of both sides, the others unity:
// gain bands (type 0) of the equaliser.
Setting design(float first, float last, bool crossfade) {
    Setting s{};
    s[param::kEngineMaster] = 1.0f;
    s[param::kEqualizerMaster] = 1.0f;
    s[param::kCrossfadeRequest] = crossfade ? 1.0f : 0.0f;
    for (int side : {param::kLeftBandFirst, param::kRightBandFirst}) {
        for (int k = 0; k < 10; ++k) {
            const int b = side + param::kBandStride * k;
            s[b + 0] = 1.0f;     // on
            s[b + 1] = 0.0f;     // gain type
            s[b + 2] = 1000.0f;  // frequency
            s[b + 3] = k == 0 ? first : (k == 9 ? last : 1.0f);
            s[b + 4] = 0.7f;
        }
    }
    return s;
}

PendingStateTarget targetOf(EngineHarness& h) { return control_test::harnessTarget(h, modes::kDefault, kEndpoint); }

class EqualizerConfigureRace : public ::testing::TestWithParam<bool> {};

// Old design: gain 2 (band 0 at 2). New design: gain 3 (band 9 at 3). Without
// a crossfade every sample is 2 or 3 times its input; with one it may lie
// between them. A torn design (band 0 of one, band 9 of the other) gives 1
// or 6.
TEST_P(EqualizerConfigureRace, EverySampleIsTheOldOrTheNewDesignOrBetween) {
    const bool crossfade = GetParam();
    EngineHarness h;
    const Setting old = design(2.0f, 1.0f, false);
    std::copy(old.begin(), old.end(), h.engineParams);
    h.lock(48000.0f, 2, kEndpoint);

    const Setting settings[] = {design(1.0f, 3.0f, crossfade), design(2.0f, 1.0f, crossfade)};
    std::atomic<bool> done{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        int i = 0;
        while (!done.load(std::memory_order_acquire)) {
            {
                CriticalSectionHold hold(h.control.parameterLock);
                writePendingState(h.control, targetOf(h), settings[i++ % 2]);
            }
            writes.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::vector<float> in(2 * 96);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.001f * static_cast<float>(i % 50 + 1);
    // The loop runs on until both designs have come through and the writer
    // has written a few times, however late a loaded machine schedules it.
    bool sawOld = false, sawNew = false;
    constexpr int kMinPeriods = 4000, kMaxPeriods = 400000, kMinWrites = 20;
    for (int p = 0; p < kMaxPeriods; ++p) {
        if (p >= kMinPeriods && sawOld && sawNew && writes.load(std::memory_order_relaxed) >= kMinWrites) break;
        const std::vector<float> out = h.run(in);
        for (std::size_t i = 0; i < in.size(); ++i) {
            const float ratio = out[i] / in[i];
            ASSERT_TRUE(std::isfinite(ratio)) << "period " << p << ", sample " << i;
            const bool isOld = std::abs(ratio - 2.0f) < 1e-4f, isNew = std::abs(ratio - 3.0f) < 1e-4f;
            if (crossfade) {
                ASSERT_GE(ratio, 2.0f * (1 - 1e-5f)) << "period " << p << ", sample " << i;
                ASSERT_LE(ratio, 3.0f * (1 + 1e-5f)) << "period " << p << ", sample " << i;
            } else {
                ASSERT_TRUE(isOld || isNew) << "ratio " << ratio << ", period " << p << ", sample " << i;
            }
            sawOld = sawOld || isOld;
            sawNew = sawNew || isNew;
        }
    }
    done.store(true, std::memory_order_release);
    writer.join();
    EXPECT_TRUE(sawOld && sawNew) << "the written designs reached the real-time loop";
    h.destroy();
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCrossfade, EqualizerConfigureRace, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Crossfade" : "Swap");
                         });

}  // namespace
}  // namespace tessaro
