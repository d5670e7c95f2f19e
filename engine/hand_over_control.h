// The part of an effect object's ControlBlock that the real-time hand-over
// uses: the ParameterLock (the real-time path only try-enters it) and the
// pendingParameters byte (set by the parameter writer under the lock, cleared
// by the hand-over under the lock).
#pragma once

#include <cstdint>

#include "platform/critical_section.h"

namespace tessaro {

struct HandOverControl {
    ParameterLock parameterLock;
    std::uint8_t pendingParameters = 1;  // guarded by parameterLock
};

}  // namespace tessaro
