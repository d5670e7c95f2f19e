#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/engine_state.h"
#include "engine/processing_modes.h"

namespace tessaro {
namespace {

TEST(RecomputeFlags, OneExactlyForEntriesUnequalToZero) {
    std::vector<float> E(kEngineStateSize, 0.0f);
    std::vector<std::uint8_t> F(kEngineStateSize, 7);
    E[0] = 1.0f;
    E[5] = -0.0f;                                       // equal to zero
    E[7] = std::numeric_limits<float>::quiet_NaN();     // unequal to zero, yet 0
    E[8] = std::numeric_limits<float>::denorm_min();
    E[19] = -2.0f;
    E[2143] = std::numeric_limits<float>::infinity();
    recomputeFlags(E.data(), F.data());
    for (int i = 0; i < kEngineStateSize; ++i) {
        const bool expected = !std::isnan(E[i]) && E[i] != 0.0f;
        EXPECT_EQ(F[i], expected ? 1 : 0) << "entry " << i;
    }
    EXPECT_EQ(F[7], 0);
    EXPECT_EQ(F[8], 1);
    EXPECT_EQ(F[2143], 1);
}

TEST(SupportedRates, ExactlyTheEightRates) {
    const struct {
        float rate;
        bool supported;
    } cases[] = {
        {16000.0f, true},  {22050.0f, true},   {24000.0f, true},  {44100.0f, true},  {48000.0f, true},
        {88200.0f, true},  {96000.0f, true},   {192000.0f, true}, {32000.0f, false}, {8000.0f, false},
        {0.0f, false},     {48000.5f, false},  {-48000.0f, false}, {176400.0f, false},
        {std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSupportedRate(c.rate), c.supported) << c.rate;
}

TEST(CrossfadeLength, TableOfRates) {
    // The stated lengths, and for unsupported rates the rounding of
    // rate * 10000 / 48000 (evaluated here in double; none of these rates is
    // near a rounding boundary).
    const struct {
        float rate;
        float frames;
    } cases[] = {
        {48000.0f, 10000.0f}, {16000.0f, 3333.0f},  {22050.0f, 4594.0f},  {24000.0f, 5000.0f},
        {44100.0f, 9188.0f},  {88200.0f, 18375.0f}, {96000.0f, 20000.0f}, {192000.0f, 40000.0f},
        {32000.0f, static_cast<float>(std::round(32000.0 * 10000.0 / 48000.0))},
        {8000.0f, static_cast<float>(std::round(8000.0 * 10000.0 / 48000.0))},
        {0.0f, 0.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(crossfadeLengthForRate(c.rate), c.frames) << c.rate;
}

TEST(SignalModes, GuidTableAndArrayModes) {
    const GUID kOther = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    const struct {
        GUID guid;
        SignalMode mode;
        ArrayMode array;
    } cases[] = {
        {modes::kRaw, SignalMode::Raw, ArrayMode::Raw},
        {modes::kSpeech, SignalMode::Speech, ArrayMode::Speech},
        {modes::kMedia, SignalMode::Media, ArrayMode::DefaultLike},
        {modes::kCommunications, SignalMode::Communications, ArrayMode::DefaultLike},
        {modes::kMovie, SignalMode::Movie, ArrayMode::DefaultLike},
        {modes::kDefault, SignalMode::Default, ArrayMode::DefaultLike},
        {modes::kNotification, SignalMode::Default, ArrayMode::DefaultLike},
        {GUID_NULL, SignalMode::Default, ArrayMode::DefaultLike},
        {kOther, SignalMode::Default, ArrayMode::DefaultLike},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signalModeFromGuid(c.guid), c.mode) << std::hex << c.guid.Data1;
        EXPECT_EQ(arrayModeFromSignalMode(c.mode), c.array) << std::hex << c.guid.Data1;
    }
    EXPECT_EQ(static_cast<int>(ArrayMode::Speech), 0);
    EXPECT_EQ(static_cast<int>(ArrayMode::DefaultLike), 1);
    EXPECT_EQ(static_cast<int>(ArrayMode::Raw), 2);
}

}  // namespace
}  // namespace tessaro
