#include "array/algorithms/activity_estimator.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(ActivityEstimatorTest, Builds) {
    ActivityEstimator e;
    EXPECT_EQ(e.noiseFloor().size(), 257);
}

}  // namespace
}  // namespace tessaro
