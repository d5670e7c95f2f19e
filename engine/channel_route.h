// Slot routes: slot -> channel index of the interleaved input or output frame.
#pragma once

#include <cstdint>

#include "engine/slot_frame.h"

namespace tessaro {

using ChannelRoute = std::int32_t[kRouteSlots];

// Fills the route of a channel mask (the walk of the speaker bits front-left,
// front-right, front-centre, low-frequency, 0x40000, back-left, back-right,
// front-left-of-centre, front-right-of-centre, back-centre, side-left,
// side-right). A mask of 0 leaves the route unchanged; entries of absent bits
// keep their values.
void routeFromChannelMask(std::uint32_t mask, std::int32_t route[kRouteSlots]) noexcept;

}  // namespace tessaro
