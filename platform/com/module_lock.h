// The module's lock count: one count per live COM object of the module, per
// LockServer(TRUE) and per outside reference to a cached class factory. The
// module may be unloaded (DllCanUnloadNow answers S_OK) only at 0.
// Thread-safe: every call is one atomic operation.
#pragma once

#include "platform/system.h"

namespace tessaro::com {

class ModuleLock {
public:
    static void lock() noexcept;
    static void unlock() noexcept;
    static LONG count() noexcept;
    static bool canUnload() noexcept { return count() == 0; }
};

}  // namespace tessaro::com
