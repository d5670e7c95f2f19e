// Proves that the pipeline's real-time entry points allocate nothing: every
// global operator new and, where the counter counts it, every malloc of the
// process is counted while the frame loop runs.
#include "array/pipeline/array_pipeline.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/engine_state.h"
#include "engine/param_set.h"
#include "tests/support/allocation_counter.h"

namespace tessaro {
namespace {

TEST(ArrayPipelineAllocation, ProcessSampleAndCommitAllocateNothingAt48kHzWithFourMicrophones) {
    struct Case {
        const char* name;
        float loadTest, referenceMonitor, volume;
    };
    const Case cases[] = {{"echo path, gain control", 0.0f, 0.0f, 1.0f},
                          {"reference monitor", 0.0f, 1.0f, 1.0f},
                          {"muted endpoint", 0.0f, 0.0f, 0.0f},
                          {"filter load test", 1.0f, 0.0f, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> P(kParamSetSize, 0.0f), E(kEngineStateSize, 0.0f);
        E[state::kSignalMode] = 2.0f;  // speech
        E[state::kSampleRate] = 48000.0f;
        E[state::kMasterVolume] = c.volume;
        P[param::kEngineMaster] = 1.0f;
        P[param::kBeamforming] = 1.0f;
        P[param::kAutomaticGainControl] = 1.0f;
        P[param::kFilterLoadTest] = c.loadTest;
        P[param::kFilterLoadTestRepetitions] = 10.0f;
        P[param::kReferenceMonitor] = c.referenceMonitor;
        for (int i = 1328; i <= 1346; ++i) P[static_cast<std::size_t>(i)] = 0.05f;
        P[1336] = P[1345] = 1.0f;

        ArrayPipeline pipeline;
        pipeline.setUp(1024);
        pipeline.configureChannels(4);
        pipeline.startLoopback();
        pipeline.configure(P.data(), E.data());
        pipeline.commitAll();
        ASSERT_TRUE(pipeline.gainControl().on());

        SlotFrame s;
        std::uint32_t seed = 1;
        test::AllocationScope scope;
        for (int n = 0; n < 10 * 48000; ++n) {
            for (int ch = 0; ch < 4; ++ch) {
                seed = seed * 1664525u + 1013904223u;
                s.slot[ch] = static_cast<float>(seed >> 9) * 1.0e-7f - 0.4f;
            }
            pipeline.processSample(s);
            if (n % 48000 == 0) pipeline.commit();
        }
        EXPECT_EQ(scope.stop(), 0);
        EXPECT_GT(pipeline.blocksProcessed(), 150u);
    }
}

}  // namespace
}  // namespace tessaro
