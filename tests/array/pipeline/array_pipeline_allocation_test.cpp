// Proves that the pipeline's real-time entry points allocate nothing: every
// global operator new and, on glibc without sanitizers, every malloc of the
// process is counted while the frame loop runs.
#include "array/pipeline/array_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/engine_state.h"
#include "engine/param_set.h"

// The replacements below pair malloc with free themselves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void note() noexcept {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t n) {
    note();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    note();
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if defined(__SANITIZE_ADDRESS__)
#define TESSARO_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARO_COUNT_MALLOC 0
#endif
#endif
#if !defined(TESSARO_COUNT_MALLOC) && defined(__GLIBC__)
#define TESSARO_COUNT_MALLOC 1
#endif

#if TESSARO_COUNT_MALLOC
// Eigen and the standard library may allocate with malloc directly.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t n) {
    note();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    note();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    note();
    return __libc_realloc(p, n);
}
}
#endif

namespace tessaro {
namespace {

// The counter itself: a vector and an Eigen matrix are seen.
TEST(ArrayPipelineAllocation, CounterSeesHeapAllocations) {
    allocations = 0;
    counting = true;
    auto* v = new std::vector<float>(100);
    counting = false;
    EXPECT_GE(allocations.load(), 2);
    delete v;
#if TESSARO_COUNT_MALLOC
    allocations = 0;
    counting = true;
    Eigen::MatrixXf m(64, 64);
    counting = false;
    EXPECT_GE(allocations.load(), 1);
    m.setZero();
#endif
}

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
        allocations = 0;
        counting = true;
        for (int n = 0; n < 10 * 48000; ++n) {
            for (int ch = 0; ch < 4; ++ch) {
                seed = seed * 1664525u + 1013904223u;
                s.slot[ch] = static_cast<float>(seed >> 9) * 1.0e-7f - 0.4f;
            }
            pipeline.processSample(s);
            if (n % 48000 == 0) pipeline.commit();
        }
        counting = false;
        EXPECT_EQ(allocations.load(), 0);
        EXPECT_GT(pipeline.blocksProcessed(), 150u);
    }
}

}  // namespace
}  // namespace tessaro
