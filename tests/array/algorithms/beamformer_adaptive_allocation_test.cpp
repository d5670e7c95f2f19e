// Proves that the beamformer's process call allocates nothing, from the very
// first call on and through the paths that refuse a solve or a bin: every
// global operator new is counted and, wherever the counter counts it (glibc
// without sanitizers, the Windows target), every malloc as well, which is
// where Eigen's own heap temporaries would come from.
#include "array/algorithms/beamformer_adaptive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>

#include "tests/support/allocation_counter.h"

namespace tessaro {
namespace {

using Complex = std::complex<float>;

// Frames at the estimators' floor (so noise frames reach both covariances),
// louder ones, a NaN and a huge value in one bin, and runs that make the
// noise covariance singular: the solve-failure path is taken too.
TEST(BeamformerAdaptiveAllocationTest, ProcessAllocatesNothing) {
    if (test::countsMalloc()) {
        // The counter sees malloc: prove it once, outside the code under test.
        test::AllocationScope probeScope;
        void* volatile probe = std::malloc(24);
        const long probed = probeScope.stop();
        std::free(probe);
        ASSERT_EQ(probed, 1) << "malloc is not counted in this binary";
    }
    for (const int channels : {2, 4, 8, 16}) {
        BeamformerAdaptive bf(channels);
        std::mt19937 rng(static_cast<unsigned>(channels));
        std::normal_distribution<float> d(0.0f, 1.0f);
        Eigen::ArrayXXcf x(257, channels);
        Eigen::ArrayXcf y(257);
        const BeamformerAdaptive::InputView in(x.data(), 257, channels, Eigen::OuterStride<>(257));
        BeamformerAdaptive::OutputView out(y.data(), 257);

        test::AllocationScope scope;
        for (int n = 0; n < 120; ++n) {
            const float level = n < 40 ? 3e-3f : 1.0f;
            for (int c = 0; c < channels; ++c)
                for (int k = 0; k < 257; ++k) x(k, c) = Complex(d(rng), d(rng)) * level;
            if (n == 50) x(7, 1) = Complex(std::numeric_limits<float>::quiet_NaN(), 0.0f);
            if (n == 51) x(9, 0) = Complex(1e18f, 0.0f);
            if (n == 80) {
                // The last outer product of a rank-one frame: singular.
                scope.stop();
                bf.covarianceTimeConstant.set(1e-16f);
                bf.setAdaptationMode(BeamformerAdaptive::kAllNoise);
                scope.resume();
            }
            if (n >= 80) x.setConstant(Complex(1.0f, 0.0f));
            bf.process(in, out);
        }
        EXPECT_EQ(scope.stop(), 0) << channels << " channels";
        EXPECT_GT(bf.failedSolves(), 0) << channels << " channels";
        EXPECT_TRUE(y.isFinite().all()) << channels << " channels";
    }
}

}  // namespace
}  // namespace tessaro
