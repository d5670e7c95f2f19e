// SwitchOverrides and the pending-state writer: the switches the audio engine
// set are held at 1.0 or 0.0, a later set of the same entry replaces the
// earlier, cleared entries follow the setting again, indices outside the
// ParamSet and a ninth entry are refused; and a reloaded setting written
// with overrides runs the chain with the override's switch, not the
// setting's, while the setting itself is left as it was.
#include "control/switch_overrides.h"

#include <gtest/gtest.h>

#include <array>

#include "control/pending_state_writer.h"
#include "engine/engine_state.h"
#include "engine/param_set.h"
#include "tests/control/harness_target.h"
#include "tests/engine/engine_harness.h"

namespace tessaro {
namespace {

using Setting = std::array<float, kParamSetSize>;

TEST(SwitchOverridesTest, HoldsEachEntryAtTheLastValueSetUntilCleared) {
    SwitchOverrides o;
    EXPECT_TRUE(o.set(param::kEchoCancellation, false));
    EXPECT_TRUE(o.set(param::kNoiseSuppression, true));
    EXPECT_TRUE(o.set(param::kEchoCancellation, true)) << "the same entry again replaces it";
    EXPECT_FALSE(o.set(-1, true));
    EXPECT_FALSE(o.set(kParamSetSize, true));

    Setting P;
    P.fill(0.5f);
    o.applyTo(P.data());
    for (int i = 0; i < kParamSetSize; ++i) {
        const float expected = i == param::kEchoCancellation || i == param::kNoiseSuppression ? 1.0f : 0.5f;
        ASSERT_EQ(P[static_cast<std::size_t>(i)], expected) << i;
    }
    o.clear(param::kNoiseSuppression);
    P.fill(0.5f);
    o.applyTo(P.data());
    EXPECT_EQ(P[param::kNoiseSuppression], 0.5f);
    EXPECT_EQ(P[param::kEchoCancellation], 1.0f);
    o.applyTo(nullptr);  // nothing to write into

    SwitchOverrides full;
    for (int i = 0; i < SwitchOverrides::kCapacity; ++i) EXPECT_TRUE(full.set(i, true));
    EXPECT_FALSE(full.set(SwitchOverrides::kCapacity, true)) << "every place is taken";
    EXPECT_TRUE(full.set(0, false)) << "an entry held already can still change";
}

// The array chain in the default mode, kept on: each switch of the setting
// against an override of the opposite value.
TEST(SwitchOverridesTest, AReloadWithOverridesRunsTheOverriddenSwitches) {
    struct Row {
        int switchParam;
        int flag;
    };
    const Row rows[] = {{param::kEchoCancellation, state::kEchoCancellationOn},
                        {param::kNoiseSuppression, state::kNoiseSuppressionOn},
                        {param::kBeamforming, state::kBeamformingOn},
                        {param::kAutomaticGainControl, state::kGainControlOn}};
    for (const Row& row : rows) {
        for (const bool settingOn : {true, false}) {
            SCOPED_TRACE(testing::Message() << "entry " << row.switchParam << (settingOn ? " on" : " off"));
            engine_test::EngineHarness h;
            for (float& p : std::span<float, kParamSetSize>(h.engineParams, kParamSetSize)) p = 0.0f;
            h.engineParams[param::kEngineMaster] = 1.0f;
            h.engineParams[param::kKeepArrayOn] = 1.0f;
            h.lock(16000.0f, 2, static_cast<std::int32_t>(EngineKind::Array), modes::kDefault);

            Setting setting{};
            setting[param::kEngineMaster] = 1.0f;
            setting[param::kKeepArrayOn] = 1.0f;
            setting[static_cast<std::size_t>(row.switchParam)] = settingOn ? 1.0f : 0.0f;
            SwitchOverrides overrides;
            overrides.set(row.switchParam, !settingOn);
            PendingStateTarget t =
                control_test::harnessTarget(h, modes::kDefault, static_cast<std::int32_t>(EngineKind::Array));
            t.overrides = &overrides;
            {
                CriticalSectionHold hold(h.control.parameterLock);
                writePendingState(h.control, t, setting);
            }
            EXPECT_EQ(h.engineParams[row.switchParam], settingOn ? 0.0f : 1.0f);
            EXPECT_EQ(h.pendingState[row.flag], settingOn ? 0.0f : 1.0f);
            EXPECT_EQ(setting[static_cast<std::size_t>(row.switchParam)], settingOn ? 1.0f : 0.0f);
            EXPECT_EQ(h.control.pendingParameters, 1);

            // Without the overrides the setting's switch holds.
            t.overrides = nullptr;
            {
                CriticalSectionHold hold(h.control.parameterLock);
                writePendingState(h.control, t, setting);
            }
            EXPECT_EQ(h.pendingState[row.flag], settingOn ? 1.0f : 0.0f);
        }
    }
}

}  // namespace
}  // namespace tessaro
