// Counting of heap allocations for the tests that prove a real-time path
// allocates nothing. Linking tessaro_allocation_counter replaces the global
// operator new family with versions that count while counting is on, on
// the thread that turned it on (the one that makes the real-time calls). malloc, calloc and realloc, which Eigen and the C++ runtime
// may call directly, are counted as well where countsMalloc() says so: on
// glibc without sanitizers by replacing them, on the Windows target through
// the linker's --wrap (the library's link options add it, with
// _aligned_malloc), which catches every call from the test binary's own code.
//
//   tessaro::test::AllocationScope scope;   // counting from here
//   ... real-time calls ...
//   EXPECT_EQ(scope.count(), 0);            // allocations since the scope began
//
// One operator new is one count, with or without the malloc underneath.
#pragma once

namespace tessaro::test {

// Whether malloc itself is counted in this build (glibc without sanitizers,
// the Windows target).
bool countsMalloc() noexcept;

void startCountingAllocations() noexcept;
// Stops counting; returns the allocations counted since the start.
long stopCountingAllocations() noexcept;
// Counts on from where the last stop left the count.
void resumeCountingAllocations() noexcept;
// The bytes the counted allocations asked for (a realloc counts its new
// size), since the last start.
unsigned long long countedAllocationBytes() noexcept;
// While counting, the counted allocation with this index (0: the first)
// fails, once: operator new throws std::bad_alloc (its nothrow forms return
// null), and malloc and its kin, where countsMalloc() says they are counted,
// return null (a failed realloc leaves its block as it was). -1 fails none.
// The allocations after it succeed, the exception's own included. For tests
// of a lock-time path that runs out of memory part-way.
void failCountedAllocation(long index) noexcept;

// Counts for its own lifetime, or until stop(); resume() goes on counting
// after a stop, adding to the same count (for set-up between real-time calls).
class AllocationScope {
public:
    AllocationScope() noexcept { startCountingAllocations(); }
    ~AllocationScope() { stop(); }
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    long stop() noexcept {
        if (running_) {
            count_ = stopCountingAllocations();
            running_ = false;
        }
        return count_;
    }
    void resume() noexcept {
        if (!running_) {
            resumeCountingAllocations();
            running_ = true;
        }
    }
    long count() noexcept { return stop(); }

private:
    bool running_ = true;
    long count_ = 0;
};

// Counts this thread's allocations for its own lifetime and fails the one
// with index `failing`.
class AllocationFailureScope {
public:
    explicit AllocationFailureScope(long failing) noexcept {
        startCountingAllocations();
        failCountedAllocation(failing);
    }
    ~AllocationFailureScope() {
        failCountedAllocation(-1);
        stopCountingAllocations();
    }
    AllocationFailureScope(const AllocationFailureScope&) = delete;
    AllocationFailureScope& operator=(const AllocationFailureScope&) = delete;
};

}  // namespace tessaro::test
