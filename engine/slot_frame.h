// The 16 logical channel slots of one frame being processed by a chain.
#pragma once

namespace tessaro {

inline constexpr int kSlotCount = 16;
inline constexpr int kRouteSlots = 12;  // slots a channel-mask route can fill

struct SlotFrame {
    float slot[kSlotCount] = {};
};

}  // namespace tessaro
