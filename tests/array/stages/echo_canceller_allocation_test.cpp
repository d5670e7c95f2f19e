// Proves that the echo canceller's real-time entry points allocate nothing,
// including the restart paths: every global operator new and, on glibc
// without sanitizers, every malloc of the process is counted while they run.
#include "array/stages/echo_canceller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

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

// The counter itself sees a vector.
TEST(EchoCancellerAllocation, CounterSeesHeapAllocations) {
    allocations = 0;
    counting = true;
    auto* v = new std::vector<float>(100);
    counting = false;
    EXPECT_GE(allocations.load(), 2);
    delete v;
}

// Adaptation, tuning, a divergence restart and a non-finite restart, for the
// default block length and a longer one.
TEST(EchoCancellerAllocation, ProcessAndSetTuningAllocateNothing) {
    for (int n : {1024, 4096}) {
        SCOPED_TRACE(n);
        EchoCanceller canceller;
        canceller.setBlockLength(n);
        canceller.initialise();
        const std::size_t N = static_cast<std::size_t>(n);
        std::vector<float> r0(N), r1(N), d(N), out(N);
        std::mt19937 rng(3);
        std::normal_distribution<float> g(0.0f, 0.3f);
        EchoCancellerTuning quickToSettle;
        // Every adapting bin counts as settled: convergence at once, so the
        // divergence check runs.
        quickToSettle.settledThreshold = 1e30f;

        allocations = 0;
        counting = true;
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
        counting = false;
        EXPECT_EQ(allocations.load(), 0);
        EXPECT_GE(canceller.divergenceRestarts(), 1);
        EXPECT_GE(canceller.nonFiniteRestarts(), 1);
    }
}

}  // namespace
}  // namespace tessaro
