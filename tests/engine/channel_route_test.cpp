#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "engine/channel_route.h"

namespace tessaro {
namespace {

using Route = std::array<std::int32_t, kRouteSlots>;
constexpr std::int32_t U = -1;  // unmapped

Route routeOf(std::uint32_t mask, Route start) {
    routeFromChannelMask(mask, start.data());
    return start;
}

TEST(RouteFromChannelMask, TableOfMasks) {
    // Slots: 0 FL, 1 FR, 2 LFE, 3 bit 0x40000, 4 FC, 5 SL, 6 SR, 7 BC, 8 BL,
    // 9 BR; channel indices follow the walk order of the bits present.
    const Route unmapped = {U, U, U, U, U, U, U, U, U, U, U, U};
    const struct {
        std::uint32_t mask;
        Route expected;
    } cases[] = {
        {0x3, {0, 1, U, U, U, U, U, U, U, U, U, U}},
        {0x4, {U, U, U, U, 0, U, U, U, U, U, U, U}},
        {0x4000B, {0, 1, 2, 3, U, U, U, U, U, U, U, U}},
        {0x33, {0, 1, U, U, U, U, U, U, 2, 3, U, U}},
        {0x63F, {0, 1, 3, U, 2, 6, 7, U, 4, 5, U, U}},
        // The two centre-side bits take channels 6 and 7 but no slot.
        {0xFF, {0, 1, 3, U, 2, U, U, U, 4, 5, U, U}},
        {0x7FF, {0, 1, 3, U, 2, 9, 10, 8, 4, 5, U, U}},
        {0x40104, {U, U, U, 1, 0, U, U, 2, U, U, U, U}},
        // Bits outside the walk take nothing.
        {0x803, {0, 1, U, U, U, U, U, U, U, U, U, U}},
    };
    for (const auto& c : cases) EXPECT_EQ(routeOf(c.mask, unmapped), c.expected) << std::hex << c.mask;
}

TEST(RouteFromChannelMask, ZeroMaskAndAbsentBitsKeepEntries) {
    const Route pattern = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
    EXPECT_EQ(routeOf(0, pattern), pattern);

    const Route wide = routeOf(0x63F, pattern);
    const Route narrowed = routeOf(0x3, wide);
    Route expected = wide;
    expected[0] = 0;
    expected[1] = 1;
    EXPECT_EQ(narrowed, expected);
    // Slots 10 and 11 belong to no speaker bit and are never written.
    EXPECT_EQ(narrowed[10], 21);
    EXPECT_EQ(narrowed[11], 22);
}

}  // namespace
}  // namespace tessaro
