#include "array/algorithms/beamformer_adaptive.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(BeamformerAdaptiveTest, Builds) {
    BeamformerAdaptive bf;
    EXPECT_EQ(bf.binsPerFrame.value, 16);
}

}  // namespace
}  // namespace tessaro
