// The effect objects with a setting in the registry: the endpoint effect
// equalises as the setting says, and both report their effects list from the
// state the setting gives.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/apo/effect_fixture.h"
#include "tests/apo/linked_effects.h"
#include "tests/apo/registry_settings.h"

namespace apotest {
namespace {

class EffectParametersTest : public EffectFixture {
protected:
    EffectParametersTest() : EffectFixture(createLinked) {}
    tessaro::test::ScopedTestRegistry registry_{kParametersRoot};
};

double rms(const std::vector<float>& x, int channel, std::size_t from) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = from * 2 + channel; i < x.size(); i += 2, ++n) sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(n));
}

// The equaliser is the endpoint effect's chain.
using EndpointEffectParametersTest = EffectParametersTest;

TEST_P(EndpointEffectParametersTest, EqualisesAsTheSettingSays) {
    // A peaking band has exactly its gain at its centre frequency.
    struct Case {
        float centre, gain, q;
    };
    for (const Case& c : {Case{1000.0f, 2.0f, 3.0f}, Case{250.0f, 0.5f, 2.0f}}) {
        SCOPED_TRACE(c.centre);
        installSetting(registry_, equalizerSetting(c.centre, c.gain, c.q));
        recreate();
        start(48000, 2, 2, 480);
        const std::size_t frames = 48000;  // one second
        std::vector<float> in(frames * 2), out;
        const double pi = std::acos(-1.0);
        for (std::size_t n = 0; n < frames; ++n)
            in[2 * n] = in[2 * n + 1] = static_cast<float>(0.25 * std::sin(2 * pi * c.centre * double(n) / 48000.0));
        for (std::size_t done = 0; done < frames; done += 480) {
            const EffectDriver::Result r = driver().process(in.data() + 2 * done, 480);
            ASSERT_EQ(r.frames, 480u);
            out.insert(out.end(), driver().output(), driver().output() + 960);
        }
        // Steady state: the second half.
        const double inLevel = rms(in, 0, frames / 2);
        EXPECT_NEAR(rms(out, 0, frames / 2) / inLevel, c.gain, 0.01 * c.gain);
        EXPECT_NEAR(rms(out, 1, frames / 2) / inLevel, 1.0, 0.01);  // no band on the right
    }
}

TEST_P(EffectParametersTest, EffectsListFollowsTheSetting) {
    const bool mfx = GetParam() == EffectClass::Mfx;
    struct Case {
        const char* what;
        ParameterValues setting;
        GUID mode;
        std::vector<GUID> mfxList, efxList;
    };
    const Case cases[] = {
        {"no setting: engine off", {}, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, {}, {}},
        {"echo cancellation and gain control", arraySetting(true, false, false, true),
         AUDIO_SIGNALPROCESSINGMODE_DEFAULT,
         {AUDIO_EFFECT_TYPE_ACOUSTIC_ECHO_CANCELLATION, AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL},
         {}},
        {"every array switch, in list order", arraySetting(true, true, true, true), AUDIO_SIGNALPROCESSINGMODE_DEFAULT,
         {AUDIO_EFFECT_TYPE_BEAMFORMING, AUDIO_EFFECT_TYPE_ACOUSTIC_ECHO_CANCELLATION,
          AUDIO_EFFECT_TYPE_NOISE_SUPPRESSION, AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL},
         {}},
        {"speech mode forces echo cancellation and noise suppression", {{1283, 1.0f}},
         AUDIO_SIGNALPROCESSINGMODE_SPEECH,
         {AUDIO_EFFECT_TYPE_ACOUSTIC_ECHO_CANCELLATION, AUDIO_EFFECT_TYPE_NOISE_SUPPRESSION},
         {}},
        {"switches without the engine", {{1304, 1.0f}, {1324, 1.0f}, {1180, 1.0f}, {1181, 1.0f}},
         AUDIO_SIGNALPROCESSINGMODE_DEFAULT, {}, {}},
        {"equaliser", equalizerSetting(1000.0f, 2.0f, 1.0f), AUDIO_SIGNALPROCESSINGMODE_DEFAULT, {},
         {AUDIO_EFFECT_TYPE_EQUALIZER}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        installSetting(registry_, c.setting);
        recreate();
        ASSERT_EQ(initialize(c.mode), S_OK);
        HANDLE changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::vector<GUID> list;
        ASSERT_EQ(driver().effectsList(list, changed), S_OK);
        const std::vector<GUID>& expected = mfx ? c.mfxList : c.efxList;
        ASSERT_EQ(list.size(), expected.size());
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_TRUE(IsEqualGUID(list[i], expected[i])) << i;
        // The lock reconfigures from the same setting: the list stays, and
        // the effects-changed event is not set.
        ASSERT_EQ(driver().lock(floatFormat(48000, 2), floatFormat(48000, 2), 480), S_OK);
        EXPECT_EQ(WaitForSingleObject(changed, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        ASSERT_EQ(driver().effectsList(list), S_OK);
        EXPECT_EQ(list.size(), expected.size());
        CloseHandle(changed);
    }
}

INSTANTIATE_TEST_SUITE_P(EndpointEffect, EndpointEffectParametersTest, testing::Values(EffectClass::Efx), paramName);
INSTANTIATE_TEST_SUITE_P(BothClasses, EffectParametersTest, testing::Values(EffectClass::Mfx, EffectClass::Efx),
                         paramName);

}  // namespace
}  // namespace apotest
