// What an effect object costs in its arena: a discovery-only object and a
// locked one take their buffers from one commit step, well under 1 MB, and an
// object gives its arena's pages back when it is destroyed. On the heap, an
// object that is only initialised (a discovery-only mode effect, an endpoint
// effect) takes under 1 MB as well, since the array chain is built at the
// mode effect's lock and never for the endpoint effect. (The process-wide
// figures per object kind come from tessaro-effect-memory.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/arena/engine_arena.h"
#include "apo/capture_efx.h"
#include "apo/capture_mfx.h"
#include "tests/apo/effect_fixture.h"
#include "tests/apo/linked_effects.h"
#include "tests/support/allocation_counter.h"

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

// Heap bytes asked for on this thread by construction and Initialize, then by
// a lock with four microphones: the mode effect's chain comes with its lock.
TEST_P(EffectMemoryTest, InitialisedObjectTakesUnderOneMegabyteFromTheHeapAndTheLockBuildsTheChain) {
    ASSERT_TRUE(tessaro::test::countsMalloc());
    tessaro::test::startCountingAllocations();
    recreate();
    const HRESULT initialisedResult = driver().initialize(record(AUDIO_SIGNALPROCESSINGMODE_DEFAULT, TRUE));
    tessaro::test::stopCountingAllocations();
    const unsigned long long initialisation = tessaro::test::countedAllocationBytes();
    ASSERT_EQ(initialisedResult, S_OK);
    ASSERT_TRUE(initialised());
    EXPECT_LT(initialisation, kOneMegabyte);

    tessaro::test::startCountingAllocations();
    const HRESULT lockedResult = driver().lock(extFloat(48000, 4, 0), extFloat(48000, 2, 0x3), 480);
    tessaro::test::stopCountingAllocations();
    const unsigned long long lock = tessaro::test::countedAllocationBytes();
    ASSERT_EQ(lockedResult, S_OK);
    if (GetParam() == EffectClass::Mfx) {
        // Four echo cancellers, converters, delay line and noise processing.
        EXPECT_GT(lock, kOneMegabyte) << "the chain is not built at the lock (or the counter does not see it)";
    } else {
        EXPECT_LT(lock, kOneMegabyte) << "the endpoint effect runs no array chain";
    }
    ASSERT_EQ(driver().unlock(), S_OK);
}

// A first lock that runs out of memory part-way, wherever that happens in
// the sequence (the pipeline, the converters, the cancellers, the standby
// set), leaves an object that is safe: LockForProcess answers E_OUTOFMEMORY
// (or S_OK when what failed was optional, as the loopback capture is), never
// throws, and the object then locks and processes finite audio. One
// allocation of this thread fails, inside LockForProcess.
TEST_P(EffectMemoryTest, LockThatRunsOutOfMemoryLeavesAnObjectThatLocksAndProcesses) {
    const WAVEFORMATEXTENSIBLE input = extFloat(48000, 4, 0), output = extFloat(48000, 2, 0x3);
    constexpr UINT32 kFrames = 480;
    std::vector<float> in(static_cast<std::size_t>(kFrames) * 4, 0.0f), out(static_cast<std::size_t>(kFrames) * 2);
    ComRef<MediaType> inType(MediaType::create(input));
    ComRef<MediaType> outType(MediaType::create(output));
    APO_CONNECTION_DESCRIPTOR inDescriptor{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, reinterpret_cast<UINT_PTR>(in.data()),
                                           kFrames, inType.get(), 0};
    APO_CONNECTION_DESCRIPTOR outDescriptor{APO_CONNECTION_BUFFER_TYPE_EXTERNAL,
                                            reinterpret_cast<UINT_PTR>(out.data()), kFrames, outType.get(), 0};
    APO_CONNECTION_DESCRIPTOR* ins[1] = {&inDescriptor};
    APO_CONNECTION_DESCRIPTOR* outs[1] = {&outDescriptor};
    const auto lockFailing = [&](long failing) {
        tessaro::test::AllocationFailureScope scope(failing);
        return driver().configuration()->LockForProcess(1, ins, 1, outs);
    };
    // The allocations of a first lock, all allowed.
    ASSERT_EQ(initialize(), S_OK);
    tessaro::test::startCountingAllocations();
    ASSERT_EQ(driver().configuration()->LockForProcess(1, ins, 1, outs), S_OK);
    const long lockAllocations = tessaro::test::stopCountingAllocations();
    ASSERT_EQ(driver().unlock(), S_OK);
    ASSERT_GT(lockAllocations, 0);

    std::vector<long> failAt = {0, 1, 2, 5};
    for (long share : {10L, 4L, 2L}) failAt.push_back(lockAllocations / share);
    failAt.push_back(lockAllocations - 1);
    int outOfMemory = 0;
    for (long failing : failAt) {
        if (failing >= lockAllocations) continue;
        SCOPED_TRACE(testing::Message() << "allocation " << failing << " of " << lockAllocations << " fails");
        recreate();
        ASSERT_EQ(initialize(), S_OK);
        HRESULT hr = E_FAIL;
        ASSERT_NO_THROW(hr = lockFailing(failing));
        ASSERT_TRUE(hr == E_OUTOFMEMORY || hr == S_OK) << std::hex << hr;
        if (hr == E_OUTOFMEMORY) {
            ++outOfMemory;
        } else {
            ASSERT_EQ(driver().unlock(), S_OK);
        }
        ASSERT_EQ(driver().lock(input, output, kFrames), S_OK);
        for (std::size_t i = 0; i < static_cast<std::size_t>(kFrames) * 4; ++i)
            driver().inputBuffer()[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
        for (int call = 0; call < 20; ++call) driver().process(driver().inputBuffer(), kFrames);
        for (std::size_t i = 0; i < static_cast<std::size_t>(kFrames) * 2; ++i)
            ASSERT_TRUE(std::isfinite(driver().output()[i])) << "sample " << i;
        ASSERT_EQ(driver().unlock(), S_OK);
    }
    EXPECT_GT(outOfMemory, 0) << "no lock ran out of memory: the failure scope does not reach the lock";
}

INSTANTIATE_TEST_SUITE_P(BothClasses, EffectMemoryTest, testing::Values(EffectClass::Mfx, EffectClass::Efx),
                         paramName);

}  // namespace
}  // namespace apotest
