#include "array/algorithms/noise_suppressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

namespace tessaro {
namespace {

Eigen::ArrayXcf seededSpectrum(int K, std::uint32_t& seed) {
    Eigen::ArrayXcf x(K);
    for (int k = 0; k < K; ++k) {
        seed = seed * 1664525u + 1013904223u;
        const float re = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        seed = seed * 1664525u + 1013904223u;
        const float im = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        x(k) = {re, im};
    }
    return x;
}

TEST(NoiseSuppressor, HalfSizeAcceptsPowersOfTwoFrom2To8192) {
    struct Case {
        int n;
        bool accepted;
        int bins;  // after the call, starting from 256
    };
    const Case cases[] = {{256, true, 257}, {2, true, 3},     {128, true, 129}, {8192, true, 8193},
                          {300, false, 257}, {1, false, 257}, {0, false, 257},  {-256, false, 257},
                          {16384, false, 257}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        NoiseSuppressor s(256);
        EXPECT_EQ(s.setHalfSize(c.n), c.accepted);
        EXPECT_EQ(s.bins(), c.bins);
        EXPECT_EQ(s.estimator().bins(), c.bins);
        EXPECT_EQ(s.gainStage().bins(), c.bins);
        Eigen::ArrayXcf X = Eigen::ArrayXcf::Constant(c.bins, {0.1f, 0.0f}), Y(c.bins);
        s.process(X, Y);
        EXPECT_TRUE(Y.allFinite());
    }
    EXPECT_EQ(NoiseSuppressor(300).halfSize(), 256);
}

// A spectrum with a non-finite bin cannot poison the estimates: that frame
// passes with the bad bin as 0, and from the next frame on the suppressor
// behaves exactly like a newly built one.
TEST(NoiseSuppressor, NonFiniteSpectrumRestartsTheEstimates) {
    const int K = 257;
    std::uint32_t seed = 5;
    NoiseSuppressor used(256);
    for (int n = 0; n < 40; ++n) {
        Eigen::ArrayXcf X = seededSpectrum(K, seed), Y(K);
        used.process(X, Y);
    }
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        Eigen::ArrayXcf X = seededSpectrum(K, seed), Y(K);
        X(17) = {bad, 0.0f};
        const std::uint32_t before = used.recoveries();
        used.process(X, Y);
        EXPECT_EQ(used.recoveries(), before + 1);
        EXPECT_EQ(Y(17), std::complex<float>(0.0f, 0.0f));
        EXPECT_EQ(Y(16), X(16));

        NoiseSuppressor fresh(256);
        std::uint32_t same = seed;
        for (int n = 0; n < 30; ++n) {
            Eigen::ArrayXcf A = seededSpectrum(K, seed), B = seededSpectrum(K, same), YA(K), YB(K);
            used.process(A, YA);
            fresh.process(B, YB);
            for (int k = 0; k < K; ++k) ASSERT_EQ(YA(k), YB(k)) << "frame " << n << " bin " << k;
        }
    }
}

}  // namespace
}  // namespace tessaro
