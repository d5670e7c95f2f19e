#include "platform/com/module_lock.h"

#include <atomic>

namespace tessaro::com {

namespace {
std::atomic<LONG> gModuleLocks{0};
}

void ModuleLock::lock() noexcept { gModuleLocks.fetch_add(1, std::memory_order_relaxed); }

void ModuleLock::unlock() noexcept { gModuleLocks.fetch_sub(1, std::memory_order_acq_rel); }

LONG ModuleLock::count() noexcept { return gModuleLocks.load(std::memory_order_acquire); }

}  // namespace tessaro::com
