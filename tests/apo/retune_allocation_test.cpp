// Retuning a running mode effect allocates nothing on the real-time path:
// every 100 ms of audio the test writes a new setting into the registry,
// signals the object's property event and waits until the parameter thread
// has configured it, so the next APOProcess takes it over. Only the process
// calls are counted (the counter counts on this thread alone, and is paused
// while the test writes the registry), over hand-overs that switch the array
// chain off and on, change its gains and start crossfades that later
// retunes find running. Every output sample must be finite, and a retune
// that switches the array off must show as the input passing unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "control/parameter_thread_status.h"
#include "tests/apo/effect_fixture.h"
#include "tests/apo/linked_effects.h"
#include "tests/apo/registry_settings.h"
#include "tests/support/allocation_counter.h"

namespace apotest {
namespace {

constexpr DWORD kRate = 48000;
constexpr UINT32 kPeriod = 480;            // 10 ms
constexpr int kPeriodsPerRetune = 10;      // 100 ms of audio
constexpr int kRetunes = 600;              // a minute of audio
constexpr DWORD kReloadTimeoutMs = 20000;  // generous: only a hang fails

// Index 1324 keeps the array on; 1318 and 1319 are the pre- and post-gain;
// 309 asks for a crossfade at the next hand-over.
ParameterValues arrayChain(float preGain, bool crossfade) {
    ParameterValues v = arraySetting(true, true, true, true);
    v.push_back({1318, preGain});
    v.push_back({1319, 1.0f});
    v.push_back({309, crossfade ? 1.0f : 0.0f});
    return v;
}

// Engine on, the array off: the input passes unchanged.
ParameterValues arrayOff() {
    return {{1283, 1.0f}, {1324, 0.0f}, {1318, 1.0f}, {1319, 1.0f}, {1304, 0.0f}, {1285, 0.0f}, {1323, 0.0f},
            {1327, 0.0f}, {309, 0.0f}};
}

class RetuneAllocationTest : public EffectFixture {
protected:
    RetuneAllocationTest() : EffectFixture(createLinked) {}
    tessaro::test::ScopedTestRegistry registry_{kParametersRoot};
};

TEST_P(RetuneAllocationTest, RetuningEveryHundredMillisecondsAllocatesNothingInsideTheProcessCall) {
    // The cycle of settings, one per 100 ms: the chain, off, the chain with a
    // crossfade (longer than 100 ms), two plain retunes while it may still
    // run, off again once it has ended.
    const std::vector<ParameterValues> cycle = {arrayChain(1.0f, false), arrayOff(),
                                                arrayChain(2.0f, true),  arrayChain(1.0f, false),
                                                arrayChain(0.5f, false), arrayOff()};
    installSetting(registry_, cycle.back());
    recreate();
    start(kRate, 2, 2, kPeriod);

    std::vector<float> in(2 * kPeriod);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = 0.2f * std::sin(0.013f * static_cast<float>(i)) + 0.05f * static_cast<float>((i * 37) % 11) / 11.0f;
    std::copy(in.begin(), in.end(), driver().inputBuffer());

    tessaro::test::AllocationScope probe;
    std::vector<int>* probeVector = new std::vector<int>(1);
    delete probeVector;
    ASSERT_EQ(probe.stop(), 2) << "the counting operator new is not the one in use";
    ASSERT_TRUE(tessaro::test::countsMalloc()) << "malloc is not counted in this binary";

    std::size_t nonFinite = 0, offWindowsPassing = 0, offWindows = 0, chainWindowsChanging = 0, chainWindows = 0;
    tessaro::test::AllocationScope scope;
    scope.stop();
    for (int retune = 0; retune < kRetunes; ++retune) {
        const ParameterValues& setting = cycle[static_cast<std::size_t>(retune) % cycle.size()];
        installSetting(registry_, setting);
        ASSERT_EQ(driver().signalReload(kReloadTimeoutMs), S_OK) << "retune " << retune;
        const bool off = &setting == &cycle[1] || &setting == &cycle[5];
        bool passedAtTheEnd = false;
        for (int p = 0; p < kPeriodsPerRetune; ++p) {
            scope.resume();
            const EffectDriver::Result r = driver().process(driver().inputBuffer(), kPeriod);
            scope.stop();
            ASSERT_EQ(r.frames, kPeriod) << "retune " << retune << ", period " << p;
            bool same = true;
            for (std::size_t i = 0; i < in.size(); ++i) {
                const float y = driver().output()[i];
                if (!std::isfinite(y) && nonFinite++ < 5)
                    ADD_FAILURE() << "retune " << retune << ", period " << p << ", sample " << i << ": " << y;
                same = same && y == in[i];
            }
            passedAtTheEnd = same;
        }
        if (off) {
            ++offWindows;
            offWindowsPassing += passedAtTheEnd ? 1 : 0;
        } else {
            ++chainWindows;
            chainWindowsChanging += passedAtTheEnd ? 0 : 1;
        }
    }
    EXPECT_EQ(scope.count(), 0) << "allocations inside APOProcess";
    EXPECT_EQ(nonFinite, 0u);
    // The hand-overs really happened inside the counted calls.
    EXPECT_EQ(offWindowsPassing, offWindows) << "a retune that switches the array off must pass the input";
    EXPECT_EQ(chainWindowsChanging, chainWindows) << "a retune that switches the array on must process the input";
    UINT32 wakeups = 0, configured = 0;
    ComRef<ITessaroParameterThreadStatus> status;
    ASSERT_EQ(object()->QueryInterface(IID_ITessaroParameterThreadStatus, status.putVoid()), S_OK);
    ASSERT_EQ(status->GetReloadCounts(&wakeups, &configured), S_OK);
    EXPECT_GE(configured, static_cast<UINT32>(kRetunes));
}

INSTANTIATE_TEST_SUITE_P(ModeEffect, RetuneAllocationTest, testing::Values(EffectClass::Mfx), paramName);

}  // namespace
}  // namespace apotest
