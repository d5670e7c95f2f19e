// The engine's standby set: taken once from the arena, given back exactly
// once at teardown whichever holders the buffers ended up in.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "tests/engine/engine_harness.h"

namespace tessaro {
namespace {

using engine_test::EngineHarness;
using engine_test::ramp;
using engine_test::setEngineOn;
using engine_test::setEqualizerGain;

constexpr std::uint64_t kObjectBuffers = 7;
constexpr std::uint64_t kStandbyBuffers = 3;

TEST(StandbySet, TakenZeroFilledOnceFromTheFirstArena) {
    EngineHarness h;
    EXPECT_FALSE(h.engine.hasStandbySet());
    EXPECT_EQ(h.arena->live(), kObjectBuffers);

    h.engine.setArena(nullptr);
    EXPECT_FALSE(h.engine.hasStandbySet());

    const std::uint64_t usedBefore = h.arena->used();
    h.engine.setArena(h.arena.get());
    ASSERT_TRUE(h.engine.hasStandbySet());
    EXPECT_EQ(h.arena->live(), kObjectBuffers + kStandbyBuffers);
    EXPECT_EQ(h.arena->used(), usedBefore + 4 * 2144 + 2144 + 4 * 892);
    const float* E = h.engine.standbyState();
    const std::uint8_t* F = h.engine.standbyFlags();
    EXPECT_TRUE(std::all_of(E, E + kEngineStateSize, [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(F, F + kEngineStateSize, [](std::uint8_t v) { return v == 0; }));
    const CrossfadeState* X = h.engine.standbyCrossfade();
    EXPECT_EQ(X->counter + X->phase + X->mix + X->swapRequest + X->latchedDelay + X->relatchDelay, 0.0f);

    // Later calls (every lock hands the arena again) take nothing more, and
    // another arena does not take the set over.
    h.engine.setArena(h.arena.get());
    auto other = std::make_unique<EngineArena>();
    h.engine.setArena(other.get());
    h.engine.setArena(nullptr);
    EXPECT_EQ(h.arena->live(), kObjectBuffers + kStandbyBuffers);
    EXPECT_EQ(other->live(), 0u);
    EXPECT_EQ(h.engine.arena(), h.arena.get());
}

TEST(StandbySet, ArenaThatRunsOutMidwayGetsItsBlocksBack) {
    // Room for the state but not the flags, and for state and flags but not
    // the crossfade block.
    for (std::uint64_t room : {4u * 2144 + 100, 4u * 2144 + 2144 + 100}) {
        EngineHarness h;
        void* filler = nullptr;
        ASSERT_EQ(h.arena->allocate(EngineArena::kCapacity - h.arena->used() - room, &filler), S_OK);
        h.engine.setArena(h.arena.get());
        EXPECT_FALSE(h.engine.hasStandbySet()) << room;
        EXPECT_EQ(h.arena->live(), kObjectBuffers + 1) << room;
    }
}

// Destruction after: no crossfade (parity 0), a crossfade still running
// (parity 1), a finished crossfade (parity 0, buffers rotated).
TEST(StandbySet, ReleasedExactlyOnceAtTeardown) {
    enum class Stage { NoCrossfade, Running, Finished };
    for (Stage stage : {Stage::NoCrossfade, Stage::Running, Stage::Finished}) {
        EngineHarness h;
        setEngineOn(h.engineParams);
        h.lock(16000.0f, 2, 10);
        const std::set<const void*> taken = {h.buffers.paramsA, h.buffers.paramsB,         h.buffers.stateA,
                                             h.buffers.stateB,  h.buffers.crossfade,       h.buffers.flagsA,
                                             h.buffers.flagsB,  h.engine.standbyState(),   h.engine.standbyFlags(),
                                             h.engine.standbyCrossfade()};
        ASSERT_EQ(taken.size(), kObjectBuffers + kStandbyBuffers);

        if (stage != Stage::NoCrossfade) {
            setEqualizerGain(h.engineParams, 2.0f);
            h.engineParams[param::kCrossfadeRequest] = 1.0f;
            h.publish();
            h.run(ramp(stage == Stage::Running ? 100 : 3333, 2));
            if (stage == Stage::Finished) h.run(ramp(10, 2));
        }
        EXPECT_EQ(h.parity, stage == Stage::Running ? 1 : 0);

        const std::vector<const void*> released = h.destroy();
        const std::set<const void*> distinct(released.begin(), released.end());
        EXPECT_EQ(released.size(), kObjectBuffers + kStandbyBuffers);
        EXPECT_EQ(distinct, taken);
        EXPECT_EQ(h.arena->live(), 0u);
        EXPECT_EQ(h.arena->used(), 0u);
        EXPECT_FALSE(h.engine.hasStandbySet());
        EXPECT_EQ(h.engine.standbyFlags(), nullptr);
        EXPECT_EQ(h.engine.standbyCrossfade(), nullptr);

        // Teardown again releases nothing more.
        h.engine.teardown();
        EXPECT_EQ(h.arena->live(), 0u);
        EXPECT_EQ(h.arena->release(nullptr), E_FAIL);
    }
}

TEST(StandbySet, TeardownWithoutSetOrArenaIsHarmless) {
    ProcessingEngine engine;
    engine.teardown();
    engine.teardown();
    EXPECT_FALSE(engine.hasStandbySet());
}

TEST(Routes, ConstructionAndCopyOfTwelveEntries) {
    ProcessingEngine engine;
    for (int i = 0; i < kSlotCount; ++i) {
        EXPECT_EQ(engine.inputRoute()[i], i < 2 ? i : -1) << i;
        EXPECT_EQ(engine.outputRoute()[i], i < 2 ? i : -1) << i;
    }
    std::int32_t in[kRouteSlots];
    std::int32_t out[kRouteSlots];
    for (int i = 0; i < kRouteSlots; ++i) {
        in[i] = 100 + i;
        out[i] = 200 + i;
    }
    engine.setRoutes(in, out);
    for (int i = 0; i < kSlotCount; ++i) {
        EXPECT_EQ(engine.inputRoute()[i], i < kRouteSlots ? 100 + i : -1) << i;
        EXPECT_EQ(engine.outputRoute()[i], i < kRouteSlots ? 200 + i : -1) << i;
    }
}

}  // namespace
}  // namespace tessaro
