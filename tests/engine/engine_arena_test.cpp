#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "apo/arena/audio_engine_rt.h"
#include "apo/arena/engine_arena.h"

namespace tessaro {
namespace {

constexpr std::uint64_t kCapacity = 40'000'000;

bool storageIsZero(const EngineArena& arena) {
    const std::uint8_t* s = arena.storage();
    return std::all_of(s, s + kCapacity, [](std::uint8_t b) { return b == 0; });
}

class EngineArenaTest : public ::testing::Test {
protected:
    std::unique_ptr<EngineArena> arena = std::make_unique<EngineArena>();
};

TEST_F(EngineArenaTest, StartsZeroedAndAvailable) {
    EXPECT_EQ(EngineArena::kCapacity, kCapacity);
    EXPECT_TRUE(arena->available());
    EXPECT_EQ(arena->used(), 0u);
    EXPECT_EQ(arena->live(), 0u);
    EXPECT_TRUE(storageIsZero(*arena));
}

TEST_F(EngineArenaTest, BlocksFollowEachOtherUnaligned) {
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    ASSERT_EQ(arena->allocate(3, &a), S_OK);
    ASSERT_EQ(arena->allocate(5, &b), S_OK);
    ASSERT_EQ(arena->allocate(0, &c), S_OK);
    const std::uint8_t* base = arena->storage();
    EXPECT_EQ(a, base);
    EXPECT_EQ(b, base + 3);
    EXPECT_EQ(c, base + 8);
    EXPECT_EQ(arena->used(), 8u);
    EXPECT_EQ(arena->live(), 3u);
}

TEST_F(EngineArenaTest, CapacityBoundIsExclusive) {
    const struct {
        std::uint64_t first;   // taken before the request
        std::uint64_t request;
        HRESULT result;
    } cases[] = {
        {0, kCapacity, E_OUTOFMEMORY},          // exactly the remaining capacity
        {0, kCapacity - 1, S_OK},
        {1000, kCapacity - 1000, E_OUTOFMEMORY},
        {1000, kCapacity - 1001, S_OK},
        {0, std::numeric_limits<std::uint64_t>::max(), E_OUTOFMEMORY},  // must not wrap around
        {1000, std::numeric_limits<std::uint64_t>::max() - 500, E_OUTOFMEMORY},
    };
    for (const auto& c : cases) {
        auto fresh = std::make_unique<EngineArena>();
        void* first = nullptr;
        if (c.first != 0) {
            ASSERT_EQ(fresh->allocate(c.first, &first), S_OK);
        }
        void* block = reinterpret_cast<void*>(1);
        EXPECT_EQ(fresh->allocate(c.request, &block), c.result) << c.first << " + " << c.request;
        if (c.result == S_OK) {
            EXPECT_EQ(block, fresh->storage() + c.first);
            EXPECT_EQ(fresh->used(), c.first + c.request);
        } else {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(fresh->used(), c.first);
            EXPECT_EQ(fresh->live(), c.first != 0 ? 1u : 0u);
        }
    }
}

TEST_F(EngineArenaTest, NullOutPointerChangesNothing) {
    EXPECT_EQ(arena->allocate(16, nullptr), E_POINTER);
    EXPECT_EQ(arena->used(), 0u);
    EXPECT_EQ(arena->live(), 0u);
}

TEST_F(EngineArenaTest, ReleaseCountsLiveBlocksAndLastOneRewinds) {
    EXPECT_EQ(arena->release(nullptr), E_FAIL);

    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(arena->allocate(64, &a), S_OK);
    ASSERT_EQ(arena->allocate(64, &b), S_OK);
    std::memset(a, 0xAB, 64);
    std::memset(b, 0xCD, 64);

    // The pointer is not examined: any release counts.
    EXPECT_EQ(arena->release(nullptr), S_OK);
    EXPECT_EQ(arena->live(), 1u);
    EXPECT_EQ(arena->used(), 128u);
    EXPECT_EQ(static_cast<std::uint8_t*>(b)[0], 0xCD);

    EXPECT_EQ(arena->release(b), S_OK);
    EXPECT_EQ(arena->live(), 0u);
    EXPECT_EQ(arena->used(), 0u);
    EXPECT_TRUE(arena->available());
    EXPECT_TRUE(storageIsZero(*arena));
    EXPECT_EQ(arena->release(a), E_FAIL);

    void* again = nullptr;
    ASSERT_EQ(arena->allocate(8, &again), S_OK);
    EXPECT_EQ(again, arena->storage());
}

TEST(AudioEngineHeap, AllocateAndFree) {
    void* block = nullptr;
    ASSERT_EQ(AERT_Allocate(256, &block), S_OK);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 256);
    AERT_Free(block);

    void* empty = nullptr;
    ASSERT_EQ(AERT_Allocate(0, &empty), S_OK);
    EXPECT_NE(empty, nullptr);
    AERT_Free(empty);

    EXPECT_EQ(AERT_Allocate(8, nullptr), E_POINTER);
    AERT_Free(nullptr);
}

}  // namespace
}  // namespace tessaro
