// Proves that the beamformer's process call allocates nothing, from the very
// first call on and through the paths that refuse a solve or a bin: every
// global operator new is counted and, on glibc without sanitizers and on the
// Windows target (through the linker's --wrap), every malloc as well, which
// is where Eigen's own heap temporaries would come from.
#include "array/algorithms/beamformer_adaptive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>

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
#elif !defined(TESSARO_COUNT_MALLOC) && defined(_WIN32)
// The test target links with --wrap=malloc (and calloc, realloc, the aligned
// forms): every call from this binary's code, Eigen's included, lands here.
#define TESSARO_COUNT_MALLOC 1
extern "C" {
void* __real_malloc(std::size_t);
void* __real_calloc(std::size_t, std::size_t);
void* __real_realloc(void*, std::size_t);
void* __real__aligned_malloc(std::size_t, std::size_t);
void* __wrap_malloc(std::size_t n) {
    note();
    return __real_malloc(n);
}
void* __wrap_calloc(std::size_t n, std::size_t size) {
    note();
    return __real_calloc(n, size);
}
void* __wrap_realloc(void* p, std::size_t n) {
    note();
    return __real_realloc(p, n);
}
void* __wrap__aligned_malloc(std::size_t n, std::size_t alignment) {
    note();
    return __real__aligned_malloc(n, alignment);
}
}
#endif

namespace tessaro {
namespace {

using Complex = std::complex<float>;

// Frames at the estimators' floor (so noise frames reach both covariances),
// louder ones, a NaN and a huge value in one bin, and runs that make the
// noise covariance singular: the solve-failure path is taken too.
TEST(BeamformerAdaptiveAllocationTest, ProcessAllocatesNothing) {
#if TESSARO_COUNT_MALLOC
    // The counter sees malloc: prove it once, outside the code under test.
    counting = true;
    void* volatile probe = std::malloc(24);
    counting = false;
    std::free(probe);
    ASSERT_EQ(allocations.exchange(0), 1) << "malloc is not counted in this binary";
#endif
    for (const int channels : {2, 4, 8, 16}) {
        BeamformerAdaptive bf(channels);
        std::mt19937 rng(static_cast<unsigned>(channels));
        std::normal_distribution<float> d(0.0f, 1.0f);
        Eigen::ArrayXXcf x(257, channels);
        Eigen::ArrayXcf y(257);
        const BeamformerAdaptive::InputView in(x.data(), 257, channels, Eigen::OuterStride<>(257));
        BeamformerAdaptive::OutputView out(y.data(), 257);

        allocations = 0;
        counting = true;
        for (int n = 0; n < 120; ++n) {
            const float level = n < 40 ? 3e-3f : 1.0f;
            for (int c = 0; c < channels; ++c)
                for (int k = 0; k < 257; ++k) x(k, c) = Complex(d(rng), d(rng)) * level;
            if (n == 50) x(7, 1) = Complex(std::numeric_limits<float>::quiet_NaN(), 0.0f);
            if (n == 51) x(9, 0) = Complex(1e18f, 0.0f);
            if (n == 80) {
                // The last outer product of a rank-one frame: singular.
                counting = false;
                bf.covarianceTimeConstant.set(1e-16f);
                bf.setAdaptationMode(BeamformerAdaptive::kAllNoise);
                counting = true;
            }
            if (n >= 80) x.setConstant(Complex(1.0f, 0.0f));
            bf.process(in, out);
        }
        counting = false;
        EXPECT_EQ(allocations.load(), 0) << channels << " channels";
        EXPECT_GT(bf.failedSolves(), 0) << channels << " channels";
        EXPECT_TRUE(y.isFinite().all()) << channels << " channels";
    }
}

}  // namespace
}  // namespace tessaro
