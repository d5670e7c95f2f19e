// APOProcess allocates nothing: this binary replaces the global operator new
// and counts every allocation made between two points, over 10,000 calls of
// 480 frames for each class with its chain switched on. Every C++ allocation
// (containers, new expressions, the engine's own) goes through these
// operators; the C runtime's malloc lives in the system's runtime DLL and
// cannot be replaced in a Windows binary, and nothing on this path calls it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/apo/effect_fixture.h"
#include "tests/apo/linked_effects.h"
#include "tests/apo/registry_settings.h"

namespace {
std::atomic<long long> gAllocations{0};
}

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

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

    const long long probe = gAllocations.load();
    std::vector<int>* probeVector = new std::vector<int>(1);
    delete probeVector;
    ASSERT_EQ(gAllocations.load(), probe + 2) << "the counting operator new is not the one in use";

    const long long before = gAllocations.load();
    for (int call = 0; call < 10000; ++call) {
        const UINT32 flags = call % 500 == 499 ? BUFFER_SILENT : BUFFER_VALID;
        driver().process(driver().inputBuffer(), 480, flags);
    }
    const long long after = gAllocations.load();
    EXPECT_EQ(after - before, 0);
}

INSTANTIATE_TEST_SUITE_P(BothClasses, EffectAllocationTest, testing::Values(EffectClass::Mfx, EffectClass::Efx),
                         paramName);

}  // namespace
}  // namespace apotest
