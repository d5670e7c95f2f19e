// APOProcess allocates nothing: this binary counts every allocation made
// between two points, over 10,000 calls of 480 frames for each class with its
// chain switched on. Every C++ allocation (containers, new expressions, the
// engine's own) goes through the counter's operator new, and every malloc,
// calloc, realloc and _aligned_malloc from the effect objects' code linked in
// here goes through its wrappers.
#include <gtest/gtest.h>

#include "tests/apo/effect_fixture.h"
#include "tests/apo/linked_effects.h"
#include "tests/apo/registry_settings.h"
#include "tests/support/allocation_counter.h"

namespace apotest {
namespace {

class EffectAllocationTest : public EffectFixture {
protected:
    EffectAllocationTest() : EffectFixture(createLinked) {}
    tessaro::test::ScopedTestRegistry registry_{kParametersRoot};
};

TEST_P(EffectAllocationTest, TenThousandProcessCallsAllocateNothing) {
    installSetting(registry_, GetParam() == EffectClass::Mfx ? arraySetting(true, true, true, true)
                                                            : equalizerSetting(1000.0f, 2.0f, 2.0f));
    recreate();
    start(48000, 2, 2, 480);
    std::vector<GUID> effects;
    ASSERT_EQ(driver().effectsList(effects), S_OK);
    ASSERT_FALSE(effects.empty()) << "the chain must run for the count to mean something";

    std::vector<float> in(960);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 37) % 200) / 400.0f - 0.25f;
    std::copy(in.begin(), in.end(), driver().inputBuffer());

    // What the counter sees is proven by allocation_counter_test.
    ASSERT_TRUE(tessaro::test::countsMalloc()) << "malloc is not counted in this binary";

    tessaro::test::AllocationScope scope;
    for (int call = 0; call < 10000; ++call) {
        const UINT32 flags = call % 500 == 499 ? BUFFER_SILENT : BUFFER_VALID;
        driver().process(driver().inputBuffer(), 480, flags);
    }
    EXPECT_EQ(scope.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothClasses, EffectAllocationTest, testing::Values(EffectClass::Mfx, EffectClass::Efx),
                         paramName);

}  // namespace
}  // namespace apotest
