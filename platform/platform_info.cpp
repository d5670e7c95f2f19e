// Anchors the platform library on both targets.
#include "platform/system.h"

namespace tessaro::platform {
const char* targetName() noexcept {
#if defined(_WIN32)
    return "windows";
#else
    return "linux";
#endif
}
}  // namespace tessaro::platform
