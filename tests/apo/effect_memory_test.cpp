// What an effect object costs in its arena: a discovery-only object and a
// locked one take their buffers from one commit step, well under 1 MB, and an
// object gives its arena's pages back when it is destroyed. (The process-wide
// figures per object kind come from tessaro-effect-memory.)
#include <gtest/gtest.h>

#include <cstdint>

#include "apo/arena/engine_arena.h"
#include "apo/capture_efx.h"
#include "apo/capture_mfx.h"
#include "tests/apo/effect_fixture.h"
#include "tests/apo/linked_effects.h"

namespace apotest {
namespace {

using tessaro::EngineArena;

constexpr std::uint64_t kOneMegabyte = 1024 * 1024;

// The object itself no longer carries 40 MB: it is a small heap block.
TEST(EffectObjectSize, BothClassesAreUnderOneMegabyte) {
    EXPECT_LT(sizeof(tessaro::CTessaroAPOCaptureMFX), kOneMegabyte);
    EXPECT_LT(sizeof(tessaro::CTessaroAPOCaptureEFX), kOneMegabyte);
}

class EffectMemoryTest : public EffectFixture {
protected:
    EffectMemoryTest() : EffectFixture(createLinked) {}
};

TEST_P(EffectMemoryTest, DiscoveryOnlyObjectCommitsUnderOneMegabyteAndGivesItBack) {
    const std::uint64_t before = EngineArena::committedInProcess();
    APOInitSystemEffects2 init = record(AUDIO_SIGNALPROCESSINGMODE_DEFAULT, TRUE);
    ASSERT_EQ(driver().initialize(init), S_OK);
    ASSERT_TRUE(initialised());
    const std::uint64_t committed = EngineArena::committedInProcess() - before;
    EXPECT_GT(committed, 0u) << "the parameter load takes its buffers from the arena";
    EXPECT_LT(committed, kOneMegabyte);

    recreate();  // the initialised object is destroyed
    EXPECT_EQ(EngineArena::committedInProcess(), before);
}

TEST_P(EffectMemoryTest, LockedObjectWithFourMicrophonesKeepsItsArenaUnderOneMegabyte) {
    const std::uint64_t before = EngineArena::committedInProcess();
    ASSERT_EQ(initialize(), S_OK);
    ASSERT_EQ(driver().lock(extFloat(48000, 4, 0), extFloat(48000, 2, 0x3), 480), S_OK);
    for (int call = 0; call < 10; ++call) driver().process(driver().inputBuffer(), 480);
    // The seven buffers of the parameter load and the engine's standby set:
    // 2 x 1355 + 2 x 2144 + 892 + 2144 + 892 floats and 3 x 2144 bytes.
    constexpr std::uint64_t kBuffers = 4 * (2 * 1355 + 2 * 2144 + 892 + 2144 + 892) + 3 * 2144;
    const std::uint64_t committed = EngineArena::committedInProcess() - before;
    EXPECT_GE(committed, kBuffers);
    EXPECT_LT(committed, kOneMegabyte);
    ASSERT_EQ(driver().unlock(), S_OK);

    recreate();
    EXPECT_EQ(EngineArena::committedInProcess(), before);
}

INSTANTIATE_TEST_SUITE_P(BothClasses, EffectMemoryTest, testing::Values(EffectClass::Mfx, EffectClass::Efx),
                         paramName);

}  // namespace
}  // namespace apotest
