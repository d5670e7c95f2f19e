#include "array/algorithms/bounded_parameter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessaro {
namespace {

// Counts the callback's calls; the callback also reads the value it sees.
struct Watched {
    BoundedParameter<float> record;
    int calls = 0;
    float seen = -1.0f;
    void bind() {
        record.bindOnChange([this] {
            ++calls;
            seen = record.value;
        });
    }
};

TEST(BoundedParameterTest, FreshRecordIsZeroWithoutBoundsOrCallback) {
    const BoundedParameter<int> record;
    EXPECT_EQ(record.value, 0);
    EXPECT_EQ(record.lower, 0);
    EXPECT_EQ(record.upper, 0);
    EXPECT_FALSE(record.clampLower);
    EXPECT_FALSE(record.clampUpper);
    EXPECT_FALSE(static_cast<bool>(record.onChange));
}

TEST(BoundedParameterTest, BindCallsTheCallbackOnceAtOnce) {
    Watched w;
    w.bind();
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.seen, 0.0f);
}

TEST(BoundedParameterTest, SetClampsToTheLowerBoundAndStillCallsBack) {
    Watched w;
    w.bind();
    w.record.setLowerBound(2.0f);
    w.record.set(1.0f);
    EXPECT_EQ(w.record.value, 2.0f);
    EXPECT_EQ(w.calls, 2);
    EXPECT_EQ(w.seen, 2.0f);
    w.record.set(3.5f);
    EXPECT_EQ(w.record.value, 3.5f);
    EXPECT_EQ(w.calls, 3);
}

TEST(BoundedParameterTest, NewBoundsMoveTheValueWithoutCallingBack) {
    Watched w;
    w.bind();
    w.record.set(1.0f);
    w.record.setLowerBound(2.0f);
    EXPECT_EQ(w.record.value, 2.0f);
    w.record.setUpperBound(1.5f);  // the lower bound wins a crossing
    EXPECT_EQ(w.record.value, 2.0f);
    EXPECT_EQ(w.calls, 2);

    BoundedParameter<int> count;
    count.set(20);
    count.setUpperBound(16);
    EXPECT_EQ(count.value, 16);
    count.set(17);
    EXPECT_EQ(count.value, 16);
}

TEST(BoundedParameterTest, NanBecomesABoundOrLeavesTheValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    BoundedParameter<float> free;
    free.set(4.0f);
    free.set(nan);
    EXPECT_EQ(free.value, 4.0f);

    BoundedParameter<float> lowered;
    lowered.setLowerBound(1e-6f);
    lowered.set(nan);
    EXPECT_EQ(lowered.value, 1e-6f);

    BoundedParameter<float> capped;
    capped.setUpperBound(8.0f);
    capped.set(nan);
    EXPECT_EQ(capped.value, 8.0f);
}

TEST(BoundedParameterTest, BoolRecordReadsAsItsValue) {
    BoundedParameter<bool> on;
    on.set(true);
    EXPECT_TRUE(on);
    on.set(false);
    EXPECT_FALSE(on);
}

}  // namespace
}  // namespace tessaro
