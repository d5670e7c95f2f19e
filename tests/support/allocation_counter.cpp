// The replacement allocation functions behind tests/support/allocation_counter.h.
// Each counted entry point notes the call once and then takes its memory from
// the allocator underneath without passing through another counted entry, so
// one operator new is one count whether or not malloc is counted as well.
#include "tests/support/allocation_counter.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

// The replacements below pair malloc with free themselves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Where malloc is counted: glibc, unless a sanitizer owns the allocator; the
// Windows target, through the linker's --wrap that this library's link
// options add.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSARO_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSARO_COUNT_MALLOC 0
#endif
#endif
#if !defined(TESSARO_COUNT_MALLOC) && (defined(__GLIBC__) || defined(_WIN32))
#define TESSARO_COUNT_MALLOC 1
#endif
#if !defined(TESSARO_COUNT_MALLOC)
#define TESSARO_COUNT_MALLOC 0
#endif

namespace {

// The thread's identity without allocating (a thread_local would, through
// the emulated TLS of the Windows target).
std::uintptr_t currentThread() noexcept {
#if defined(_WIN32)
    return static_cast<std::uintptr_t>(GetCurrentThreadId());
#else
    return static_cast<std::uintptr_t>(pthread_self());
#endif
}

// Only the thread that started counting is counted: the real-time calls run
// on it, while threads of the test doubles or of the effect objects start up
// and allocate when they will.
std::atomic<bool> counting{false};
std::atomic<std::uintptr_t> countingThread{0};
std::atomic<long> allocations{0};
std::atomic<unsigned long long> allocationBytes{0};
// The index of the counted allocation that is to fail; -1: none.
std::atomic<long> failingIndex{-1};

// Notes one allocation; false when it is the counted allocation that is to
// fail.
bool note(std::size_t bytes) noexcept {
    if (counting.load(std::memory_order_relaxed) &&
        countingThread.load(std::memory_order_relaxed) == currentThread()) {
        const long index = allocations.fetch_add(1, std::memory_order_relaxed);
        allocationBytes.fetch_add(bytes, std::memory_order_relaxed);
        return index != failingIndex.load(std::memory_order_relaxed);
    }
    return true;
}

}  // namespace

// The allocator underneath, reached without a count.
#if TESSARO_COUNT_MALLOC && defined(_WIN32)
// --wrap=f sends this binary's calls of f to __wrap_f and leaves the original
// as __real_f. Code compiled with the C runtime's import declarations (as
// _aligned_malloc always is) reaches the runtime through the import pointer
// __imp_f instead, so that pointer is wrapped as well: __wrap___imp_f is a
// pointer to a counting function, __real___imp_f the runtime's own.
extern "C" {
extern void* (*__real___imp_malloc)(std::size_t);
extern void* (*__real___imp_calloc)(std::size_t, std::size_t);
extern void* (*__real___imp_realloc)(void*, std::size_t);
extern void* (*__real___imp__aligned_malloc)(std::size_t, std::size_t);
}
namespace {
void* rawMalloc(std::size_t n) noexcept { return __real___imp_malloc(n); }
void* rawCalloc(std::size_t n, std::size_t size) noexcept { return __real___imp_calloc(n, size); }
void* rawRealloc(void* p, std::size_t n) noexcept { return __real___imp_realloc(p, n); }
void* rawAlignedMalloc(std::size_t n, std::size_t alignment) noexcept {
    return __real___imp__aligned_malloc(n, alignment);
}
void rawAlignedFree(void* p) noexcept { _aligned_free(p); }
}  // namespace
#elif TESSARO_COUNT_MALLOC
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
}
namespace {
void* rawMalloc(std::size_t n) noexcept { return __libc_malloc(n); }
void* rawCalloc(std::size_t n, std::size_t size) noexcept { return __libc_calloc(n, size); }
void* rawRealloc(void* p, std::size_t n) noexcept { return __libc_realloc(p, n); }
}  // namespace
#else
namespace {
void* rawMalloc(std::size_t n) noexcept { return std::malloc(n); }
}  // namespace
#endif

#if !defined(_WIN32)
namespace {
// aligned_alloc wants a size that is a multiple of the alignment; it is not
// one of the counted functions.
void* rawAlignedMalloc(std::size_t n, std::size_t alignment) noexcept {
    return std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
}
void rawAlignedFree(void* p) noexcept { std::free(p); }
}  // namespace
#elif !TESSARO_COUNT_MALLOC
namespace {
void* rawAlignedMalloc(std::size_t n, std::size_t alignment) noexcept { return _aligned_malloc(n, alignment); }
void rawAlignedFree(void* p) noexcept { _aligned_free(p); }
}  // namespace
#endif

// The operator new family, aligned forms included.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (!note(n)) return nullptr;
    return rawMalloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n) {
    if (void* p = operator new(n, std::nothrow)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    if (!note(n)) return nullptr;
    return rawAlignedMalloc(n ? n : 1, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept { return operator new(n, a, t); }
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = operator new(n, a, std::nothrow)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p, std::align_val_t) noexcept { rawAlignedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { rawAlignedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { rawAlignedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { rawAlignedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { rawAlignedFree(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { rawAlignedFree(p); }

// The C allocation functions: replaced outright on glibc, wrapped by the
// linker on the Windows target.
#if TESSARO_COUNT_MALLOC
namespace {
void* countedMalloc(std::size_t n) {
    if (!note(n)) return nullptr;
    return rawMalloc(n);
}
void* countedCalloc(std::size_t n, std::size_t size) {
    if (!note(n * size)) return nullptr;
    return rawCalloc(n, size);
}
void* countedRealloc(void* p, std::size_t n) {
    if (!note(n)) return nullptr;
    return rawRealloc(p, n);
}
}  // namespace
#endif

#if TESSARO_COUNT_MALLOC && defined(_WIN32)
namespace {
void* countedAlignedMalloc(std::size_t n, std::size_t alignment) {
    if (!note(n)) return nullptr;
    return rawAlignedMalloc(n, alignment);
}
}  // namespace
extern "C" {
void* __wrap_malloc(std::size_t n) { return countedMalloc(n); }
void* __wrap_calloc(std::size_t n, std::size_t size) { return countedCalloc(n, size); }
void* __wrap_realloc(void* p, std::size_t n) { return countedRealloc(p, n); }
void* __wrap__aligned_malloc(std::size_t n, std::size_t alignment) { return countedAlignedMalloc(n, alignment); }
void* (*__wrap___imp_malloc)(std::size_t) = countedMalloc;
void* (*__wrap___imp_calloc)(std::size_t, std::size_t) = countedCalloc;
void* (*__wrap___imp_realloc)(void*, std::size_t) = countedRealloc;
void* (*__wrap___imp__aligned_malloc)(std::size_t, std::size_t) = countedAlignedMalloc;
}
#elif TESSARO_COUNT_MALLOC
extern "C" {
void* malloc(std::size_t n) { return countedMalloc(n); }
void* calloc(std::size_t n, std::size_t size) { return countedCalloc(n, size); }
void* realloc(void* p, std::size_t n) { return countedRealloc(p, n); }
}
#endif

namespace tessaro::test {

bool countsMalloc() noexcept { return TESSARO_COUNT_MALLOC != 0; }

void startCountingAllocations() noexcept {
    allocations.store(0, std::memory_order_relaxed);
    allocationBytes.store(0, std::memory_order_relaxed);
    countingThread.store(currentThread(), std::memory_order_relaxed);
    counting.store(true, std::memory_order_seq_cst);
}

long stopCountingAllocations() noexcept {
    counting.store(false, std::memory_order_seq_cst);
    return allocations.load(std::memory_order_relaxed);
}

unsigned long long countedAllocationBytes() noexcept { return allocationBytes.load(std::memory_order_relaxed); }

void failCountedAllocation(long index) noexcept { failingIndex.store(index, std::memory_order_relaxed); }

void resumeCountingAllocations() noexcept {
    countingThread.store(currentThread(), std::memory_order_relaxed);
    counting.store(true, std::memory_order_seq_cst);
}

}  // namespace tessaro::test
