#include "engine/channel_route.h"

namespace tessaro {

namespace {

// Speaker bits in walk order with the slot each one fills; -1 marks the two
// centre-side bits, which take a channel index but have no slot.
struct SpeakerSlot {
    std::uint32_t bit;
    int slot;
};

constexpr SpeakerSlot kWalk[] = {
    {0x1, 0},       // front-left
    {0x2, 1},       // front-right
    {0x4, 4},       // front-centre
    {0x8, 2},       // low-frequency
    {0x40000, 3},   // bit 0x40000
    {0x10, 8},      // back-left
    {0x20, 9},      // back-right
    {0x40, -1},     // front-left-of-centre
    {0x80, -1},     // front-right-of-centre
    {0x100, 7},     // back-centre
    {0x200, 5},     // side-left
    {0x400, 6},     // side-right
};

}  // namespace

void routeFromChannelMask(std::uint32_t mask, std::int32_t route[kRouteSlots]) noexcept {
    std::int32_t channel = 0;
    for (const SpeakerSlot& s : kWalk) {
        if ((mask & s.bit) == 0) continue;
        if (s.slot >= 0) route[s.slot] = channel;
        ++channel;
    }
}

}  // namespace tessaro
