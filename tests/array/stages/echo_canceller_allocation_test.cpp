// Proves that the echo canceller's real-time entry points allocate nothing,
// including the restart paths, with the shared allocation counter, and that
// a prepare that runs out of memory leaves a canceller that is safe to run.
#include "array/stages/echo_canceller.h"

#include <gtest/gtest.h>

#include <new>
#include <random>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace tessaro {
namespace {

// Adaptation, tuning, a divergence restart and a non-finite restart, for the
// default block length and a longer one.
TEST(EchoCancellerAllocation, ProcessAndSetTuningAllocateNothing) {
    for (int n : {1024, 4096}) {
        SCOPED_TRACE(n);
        EchoCanceller canceller;
        canceller.prepare(StageSpec{.blockLength = n});
        const std::size_t N = static_cast<std::size_t>(n);
        std::vector<float> r0(N), r1(N), d(N), out(N);
        std::mt19937 rng(3);
        std::normal_distribution<float> g(0.0f, 0.3f);
        EchoCancellerTuning quickToSettle;
        // Every adapting bin counts as settled: convergence at once, so the
        // divergence check runs.
        quickToSettle.settledThreshold = 1e30f;

        test::AllocationScope scope;
        canceller.setTuning(quickToSettle);
        float sign = 1.0f;
        for (int b = 0; b < 40; ++b) {
            if (b == 25) sign = -1.0f;  // the path turns over: divergence
            for (std::size_t i = 0; i < N; ++i) {
                r0[i] = g(rng);
                r1[i] = g(rng);
                d[i] = sign * r0[i];
            }
            if (b == 32) d[7] = 1e30f;  // overflows the statistics
            canceller.process(r0.data(), r1.data(), d.data(), out.data());
        }
        canceller.setTuning(EchoCancellerTuning{});
        EXPECT_EQ(scope.count(), 0);
        EXPECT_GE(canceller.divergenceRestarts(), 1);
        EXPECT_GE(canceller.nonFiniteRestarts(), 1);
    }
}

// The reference analysed once for several cancellers, with a restart that
// makes one canceller transform its own reference for a block.
TEST(EchoCancellerAllocation, SharedReferenceAnalysisAllocatesNothing) {
    constexpr std::size_t N = 1024;
    EchoReference reference;
    std::vector<EchoCanceller> cancellers(3);
    std::vector<float> r0(N), r1(N), d(N), out(N);
    std::mt19937 rng(4);
    std::normal_distribution<float> g(0.0f, 0.3f);

    test::AllocationScope scope;
    for (int b = 0; b < 12; ++b) {
        for (std::size_t i = 0; i < N; ++i) {
            r0[i] = g(rng);
            r1[i] = g(rng);
            d[i] = 0.5f * r0[i] - 0.2f * r1[i];
        }
        if (b == 6) cancellers[1].reset();
        reference.process(r0.data(), r1.data());
        for (EchoCanceller& canceller : cancellers) canceller.process(reference, d.data(), out.data());
    }
    reference.reset();
    EXPECT_EQ(scope.count(), 0);
}

// A prepare for a longer block that runs out of memory part-way leaves some
// buffers at the old length: the canceller then passes the microphone
// through instead of running past them, and the next prepare that succeeds
// makes it cancel again. Failing one allocation after another, from the
// first, covers the members prepare sizes.
TEST(EchoCancellerAllocation, PrepareThatRunsOutOfMemoryLeavesAPassThrough) {
    constexpr int kLonger = 2048;
    const std::size_t N = kLonger;
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<float> r(N), d(N), out(N);
    for (std::size_t i = 0; i < N; ++i) {
        r[i] = g(rng);
        d[i] = 0.5f * r[i];
    }
    for (long failing : {0L, 1L, 2L, 5L, 10L, 20L}) {
        SCOPED_TRACE(failing);
        EchoCanceller canceller;
        bool ranOut = false;
        {
            test::AllocationFailureScope scope(failing);
            try {
                canceller.prepare(StageSpec{.blockLength = kLonger});
            } catch (const std::bad_alloc&) {
                ranOut = true;
            }
        }
        ASSERT_TRUE(ranOut) << "prepare allocates " << failing << " times or fewer";
        canceller.process(r.data(), r.data(), d.data(), out.data());
        EXPECT_EQ(out, d);

        canceller.prepare(StageSpec{.blockLength = kLonger});
        for (int b = 0; b < 30; ++b) canceller.process(r.data(), r.data(), d.data(), out.data());
        double before = 0.0, after = 0.0;
        for (std::size_t i = 0; i < N; ++i) {
            before += static_cast<double>(d[i]) * d[i];
            after += static_cast<double>(out[i]) * out[i];
        }
        EXPECT_LT(after, 0.1 * before) << "the canceller does not cancel after a prepare that succeeded";
    }
}

}  // namespace
}  // namespace tessaro
