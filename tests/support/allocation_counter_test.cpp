// The allocation counter sees what the real-time tests rely on it to see:
// every form of operator new once, malloc, calloc, realloc and (on the
// Windows target) _aligned_malloc where countsMalloc() says it counts them,
// Eigen's heap memory there, nothing outside a scope and nothing on other
// threads. The real-time tests that link the counter rely on these probes.
#include "tests/support/allocation_counter.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <atomic>
#include <new>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace tessaro::test {
namespace {

struct alignas(64) OverAligned {
    float x[16];
};

TEST(AllocationCounter, CountsMallocOnGlibcWithoutSanitizersAndOnWindows) {
#if defined(_WIN32)
    EXPECT_TRUE(countsMalloc());
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_FALSE(countsMalloc());
#elif defined(__GLIBC__)
    EXPECT_TRUE(countsMalloc());
#endif
}

// The pointers are volatile so that no new and delete pair is elided.
TEST(AllocationCounter, EveryFormOfOperatorNewCountsOnce) {
    {
        AllocationScope scope;
        int* volatile p = new int(1);
        EXPECT_EQ(scope.count(), 1);
        delete p;
    }
    {
        AllocationScope scope;
        float* volatile p = new float[100];
        EXPECT_EQ(scope.count(), 1);
        delete[] p;
    }
    {
        AllocationScope scope;
        int* volatile p = new (std::nothrow) int(2);
        EXPECT_EQ(scope.count(), 1);
        delete p;
    }
    {
        AllocationScope scope;
        OverAligned* volatile p = new OverAligned;
        EXPECT_EQ(scope.count(), 1);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
        delete p;
    }
    {
        AllocationScope scope;
        OverAligned* volatile p = new OverAligned[3];
        EXPECT_EQ(scope.count(), 1);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
        delete[] p;
    }
    {
        // A container on the heap: the object and its buffer.
        AllocationScope scope;
        std::vector<float>* volatile v = new std::vector<float>(100);
        EXPECT_EQ(scope.count(), 2);
        delete v;
    }
    {
        AllocationScope scope;
        std::vector<int>* probeVector = new std::vector<int>(1);
        delete probeVector;
        ASSERT_EQ(scope.stop(), 2) << "the counting operator new is not the one in use";
    }
}

// Eigen takes its heap memory with malloc itself, not through operator new.
TEST(AllocationCounter, SeesAVectorAndEigenMatrices) {
    AllocationScope scope;
    auto* v = new std::vector<float>(100);
    EXPECT_GE(scope.stop(), 2);
    delete v;
    if (countsMalloc()) {
        AllocationScope matrixScope;
        Eigen::MatrixXf m(64, 64);
        EXPECT_GE(matrixScope.stop(), 1);
        m.setZero();
        AllocationScope arrayScope;
        Eigen::ArrayXXf a(64, 64);
        EXPECT_GE(arrayScope.stop(), 1);
        a.setZero();
    }
}

// The bytes each kind of allocation asked for, once (operator new does not
// count its malloc again).
TEST(AllocationCounter, CountsTheBytesAsked) {
    struct Case {
        const char* name;
        bool needsMalloc;
        unsigned long long bytes;
        void (*allocate)();
    };
    const Case cases[] = {
        {"new float[1000]", false, 4000, [] {
             float* volatile p = new float[1000];
             delete[] p;
         }},
        {"new OverAligned", false, sizeof(OverAligned), [] {
             OverAligned* volatile p = new OverAligned;
             delete p;
         }},
        {"malloc(5000)", true, 5000, [] {
             void* volatile p = std::malloc(5000);
             std::free(p);
         }},
        {"calloc(3, 700)", true, 2100, [] {
             void* volatile p = std::calloc(3, 700);
             std::free(p);
         }},
        {"Eigen 64 x 64 floats", true, 64 * 64 * 4, [] { Eigen::MatrixXf m(64, 64); m.setZero(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsMalloc && !countsMalloc()) continue;
        startCountingAllocations();
        c.allocate();
        stopCountingAllocations();
        EXPECT_EQ(countedAllocationBytes(), c.bytes);
    }
}

TEST(AllocationCounter, CFunctionsCountWhereMallocIsCounted) {
    if (!countsMalloc()) GTEST_SKIP() << "malloc is not counted in this build";
    long counted = 0;
    {
        AllocationScope scope;
        void* volatile p = std::malloc(24);
        counted = scope.count();
        std::free(p);
    }
    EXPECT_EQ(counted, 1) << "malloc";
    {
        AllocationScope scope;
        void* volatile p = std::calloc(4, 8);
        counted = scope.count();
        std::free(p);
    }
    EXPECT_EQ(counted, 1) << "calloc";
    {
        void* p = std::malloc(8);
        AllocationScope scope;
        void* volatile q = std::realloc(p, 4096);
        counted = scope.count();
        std::free(q);
    }
    EXPECT_EQ(counted, 1) << "realloc";
#if defined(_WIN32)
    {
        AllocationScope scope;
        void* volatile p = _aligned_malloc(100, 32);
        counted = scope.count();
        _aligned_free(p);
    }
    EXPECT_EQ(counted, 1) << "_aligned_malloc";
#endif
}

TEST(AllocationCounter, CountsOnlyWithinTheScope) {
    AllocationScope scope;
    int* volatile inside = new int(3);
    EXPECT_EQ(scope.stop(), 1);
    int* volatile outside = new int(4);
    EXPECT_EQ(scope.count(), 1);
    delete outside;

    // Resumed, it adds to the same count.
    scope.resume();
    int* volatile resumed = new int(5);
    EXPECT_EQ(scope.count(), 2);
    delete resumed;
    delete inside;

    // A new scope starts from zero.
    AllocationScope next;
    EXPECT_EQ(next.count(), 0);
}

// A failure scope fails the one counted allocation it names, in the throwing
// and the nothrow forms of operator new and in malloc where malloc is
// counted; the allocations around it succeed, and none fails after it.
TEST(AllocationCounter, FailureScopeFailsTheNamedAllocationOnce) {
    for (int form = 0; form < 4; ++form) {
        SCOPED_TRACE(form);
        if (form == 3 && !countsMalloc()) continue;
        int* volatile before = nullptr;
        int* volatile after = nullptr;
        void* volatile failed = reinterpret_cast<void*>(1);
        {
            AllocationFailureScope failing(1);
            before = new int(1);
            switch (form) {
                case 0: EXPECT_THROW(failed = new int(2), std::bad_alloc); failed = nullptr; break;
                case 1: failed = new (std::nothrow) int(3); break;
                case 2: EXPECT_THROW(failed = new OverAligned, std::bad_alloc); failed = nullptr; break;
                default: failed = std::malloc(16); break;
            }
            after = new int(4);
        }
        EXPECT_EQ(failed, nullptr);
        ASSERT_NE(before, nullptr);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(*after, 4);
        delete before;
        delete after;
    }
}

TEST(AllocationCounter, CountsOnlyTheThreadThatStartedCounting) {
    std::atomic<int> stage{0};
    std::thread other([&stage] {
        while (stage.load() != 1) std::this_thread::yield();
        int* volatile p = new int(6);
        delete p;
        stage.store(2);
    });
    long counted = 0;
    {
        AllocationScope scope;
        stage.store(1);
        while (stage.load() != 2) std::this_thread::yield();
        counted = scope.count();
    }
    other.join();
    EXPECT_EQ(counted, 0);
}

}  // namespace
}  // namespace tessaro::test
