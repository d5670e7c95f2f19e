#include "array/stages/sample_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaro {
namespace {

// Writes `count` frames whose channel c carries value base + frame + 1000 c.
void writeRamp(SampleRing& ring, int count, float base) {
    std::vector<std::vector<float>> frames(static_cast<std::size_t>(ring.channels()),
                                           std::vector<float>(static_cast<std::size_t>(count)));
    std::vector<const float*> pointers;
    for (int c = 0; c < ring.channels(); ++c) {
        for (int i = 0; i < count; ++i) frames[c][i] = base + static_cast<float>(i) + 1000.0f * c;
        pointers.push_back(frames[c].data());
    }
    ring.write(pointers.data(), count);
}

float readOne(SampleRing& ring) {
    float value = -1.0f;
    float* destination[1] = {&value};
    EXPECT_TRUE(ring.read(destination, 1));
    return value;
}

TEST(SampleRingTest, ConstructionHoldsOneChannelOfHundredFramesAndLagsNothing) {
    SampleRing ring;
    EXPECT_EQ(ring.capacity(), 100);
    EXPECT_EQ(ring.channels(), 1);
    EXPECT_EQ(ring.delay(), 0u);
    EXPECT_TRUE(ring.primed());
    EXPECT_EQ(ring.readIndex(), 0);
    EXPECT_EQ(ring.writeIndex(), 0);
    EXPECT_EQ(ring.fillLevel(), 0);
}

// Reallocation: capacity at least 2, write index 0, read index
// (capacity - delay) mod capacity.
TEST(SampleRingTest, ReallocationPlacesTheReaderDelayFramesBehind) {
    struct Case {
        int requested;
        int delay;
        int capacity;
        int readIndex;
    };
    const Case cases[] = {{-5, 0, 2, 0}, {0, 0, 2, 0}, {1, 1, 2, 1}, {2, 2, 2, 0},
                          {10, 3, 10, 7}, {16000, 0, 16000, 0}, {16000, 1024, 16000, 14976}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.requested << " delay " << c.delay);
        SampleRing ring;
        ASSERT_TRUE(ring.setCapacity(c.requested));
        ASSERT_TRUE(ring.setDelay(c.delay));
        writeRamp(ring, 1, 0.0f);  // moves the writer; the reallocation resets it
        ASSERT_TRUE(ring.setCapacity(c.requested));
        EXPECT_EQ(ring.capacity(), c.capacity);
        EXPECT_EQ(ring.writeIndex(), 0);
        EXPECT_EQ(ring.readIndex(), c.readIndex);
        EXPECT_EQ(ring.fillLevel(), c.delay % c.capacity);
    }
}

TEST(SampleRingTest, ReallocationKeepsStoredSamplesAndZeroFillsNewOnes) {
    SampleRing ring;
    ASSERT_TRUE(ring.setCapacity(4));
    writeRamp(ring, 4, 1.0f);           // storage 1 2 3 4
    ASSERT_TRUE(ring.setCapacity(6));   // storage 1 2 3 4 0 0, write 0, read 0
    ASSERT_TRUE(ring.setDelay(5));      // read index (0 + 0 - 5) mod 6 = 1
    const float expected[] = {2.0f, 3.0f, 4.0f, 0.0f, 0.0f};
    for (float e : expected) EXPECT_EQ(readOne(ring), e);
}

TEST(SampleRingTest, SetDelayOnAPrimedRingMovesOnlyTheReader) {
    struct Case {
        int readBefore;  // reached by reading this many frames after writing 50
        int oldDelay;
        std::int64_t newDelay;
        bool accepted;
        int readAfter;
    };
    // Capacity 100: read' = (read + old - new) mod 100.
    const Case cases[] = {
        {10, 0, 0, true, 10},      // same delay: indices unchanged
        {10, 0, 4, true, 6},       // raise by 4: reader goes 4 frames back
        {10, 0, 15, true, 95},     // ... across the start
        {10, 0, 100, true, 10},    // a whole lap
        {10, 0, -1, false, 10},    // negative: refused
        {10, 0, 101, false, 10},   // beyond the capacity: refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "read " << c.readBefore << " delay " << c.newDelay);
        SampleRing ring;
        writeRamp(ring, 50, 0.0f);
        std::vector<float> sink(static_cast<std::size_t>(c.readBefore));
        float* destination[1] = {sink.data()};
        ASSERT_TRUE(ring.read(destination, c.readBefore));
        ASSERT_EQ(ring.readIndex(), c.readBefore);
        EXPECT_EQ(ring.setDelay(c.newDelay), c.accepted);
        EXPECT_EQ(ring.readIndex(), c.readAfter);
        EXPECT_EQ(ring.writeIndex(), 50);
        EXPECT_EQ(ring.delay(), static_cast<std::uint32_t>(c.accepted ? c.newDelay : c.oldDelay));
    }
}

TEST(SampleRingTest, RaisingTheDelayRereadsOlderFramesAndLoweringSkipsFrames) {
    SampleRing ring;
    writeRamp(ring, 20, 0.0f);  // frames 0..19
    for (int i = 0; i < 10; ++i) readOne(ring);
    ASSERT_TRUE(ring.setDelay(3));
    EXPECT_EQ(readOne(ring), 7.0f);  // three frames read again
    ASSERT_TRUE(ring.setDelay(1));
    EXPECT_EQ(readOne(ring), 10.0f);  // 8 and 9 skipped
}

TEST(SampleRingTest, DelayLineDelaysByItsDelay) {
    for (int delay : {0, 1, 37, 98}) {  // 99 + 1 stored frames would read as empty
        SCOPED_TRACE(delay);
        SampleRing ring;
        ASSERT_TRUE(ring.setDelay(delay));
        for (int n = 0; n < 300; ++n) {
            const float in = static_cast<float>(n + 1);
            const float* source[1] = {&in};
            ring.write(source, 1);
            const float expected = n >= delay ? static_cast<float>(n - delay + 1) : 0.0f;
            ASSERT_EQ(readOne(ring), expected) << "frame " << n;
        }
    }
}

TEST(SampleRingTest, ReadRefusesWholeWhenTooFewFramesAreStored) {
    SampleRing ring;
    ASSERT_TRUE(ring.setCapacity(16000));
    std::vector<float> block(1024, -7.0f);
    float* destination[1] = {block.data()};
    writeRamp(ring, 1023, 0.0f);
    EXPECT_FALSE(ring.read(destination, 1024));
    EXPECT_EQ(block[0], -7.0f);
    EXPECT_EQ(ring.readIndex(), 0);
    writeRamp(ring, 1, 1023.0f);
    ASSERT_TRUE(ring.read(destination, 1024));
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(block[i], static_cast<float>(i));
    EXPECT_EQ(ring.fillLevel(), 0);
    EXPECT_TRUE(ring.read(destination, 0));
    EXPECT_TRUE(ring.read(destination, -3));
}

TEST(SampleRingTest, OverrunLosesOneWholeCapacityFromTheFillLevel) {
    SampleRing ring;
    ASSERT_TRUE(ring.setCapacity(10));
    writeRamp(ring, 10, 0.0f);  // exactly full: shows as empty
    EXPECT_EQ(ring.fillLevel(), 0);
    float value = 0.0f;
    float* destination[1] = {&value};
    EXPECT_FALSE(ring.read(destination, 1));
    writeRamp(ring, 3, 10.0f);  // frames 10..12 overwrite 0..2
    EXPECT_EQ(ring.fillLevel(), 3);
    EXPECT_EQ(readOne(ring), 10.0f);
}

TEST(SampleRingTest, ChannelsStayApartAndClearZeroesWithoutMovingIndices) {
    SampleRing ring;
    ASSERT_TRUE(ring.setChannels(3));
    writeRamp(ring, 5, 1.0f);
    std::vector<float> out(3 * 2);
    float* destination[3] = {out.data(), out.data() + 2, out.data() + 4};
    ASSERT_TRUE(ring.read(destination, 2));
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(destination[c][0], 1.0f + 1000.0f * c);
        EXPECT_EQ(destination[c][1], 2.0f + 1000.0f * c);
    }
    ring.clear();
    EXPECT_EQ(ring.readIndex(), 2);
    EXPECT_EQ(ring.writeIndex(), 5);
    ASSERT_TRUE(ring.read(destination, 2));
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(SampleRingTest, RefusesSizesThatCannotBeHeld) {
    SampleRing ring;
    EXPECT_FALSE(ring.setChannels(0));
    EXPECT_FALSE(ring.setChannels(-2));
    EXPECT_FALSE(ring.setChannels(SampleRing::kMaxChannels + 1));
    EXPECT_FALSE(ring.setCapacity(SampleRing::kMaxCapacity + 1));
    EXPECT_EQ(ring.channels(), 1);
    EXPECT_EQ(ring.capacity(), 100);
}

// A capacity shrunk below the delay keeps the reader inside the storage.
TEST(SampleRingTest, ShrinkingBelowTheDelayKeepsIndicesInRange) {
    SampleRing ring;
    ASSERT_TRUE(ring.setDelay(90));
    ASSERT_TRUE(ring.setCapacity(4));
    EXPECT_GE(ring.readIndex(), 0);
    EXPECT_LT(ring.readIndex(), 4);
    EXPECT_EQ(ring.readIndex(), (4 - 90 % 4) % 4);
    writeRamp(ring, 3, 0.0f);  // write index 3, one frame ahead of the reader
    EXPECT_EQ(readOne(ring), 2.0f);
}

}  // namespace
}  // namespace tessaro
