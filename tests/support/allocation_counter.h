// Counting of heap allocations for the tests that prove a real-time path
// allocates nothing. Linking tessaro_allocation_counter replaces the global
// operator new family (and, on glibc without sanitizers, malloc, calloc and
// realloc, which Eigen and the standard library may call directly) with
// versions that count while counting is on.
//
//   tessaro::test::AllocationScope scope;   // counting from here
//   ... real-time calls ...
//   EXPECT_EQ(scope.count(), 0);            // allocations since the scope began
#pragma once

namespace tessaro::test {

// Whether malloc itself is counted in this build (glibc without sanitizers).
bool countsMalloc() noexcept;

void startCountingAllocations() noexcept;
// Stops counting; returns the allocations counted since the start.
long stopCountingAllocations() noexcept;

// Counts for its own lifetime, or until stop().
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
    long count() noexcept { return stop(); }

private:
    bool running_ = true;
    long count_ = 0;
};

}  // namespace tessaro::test
