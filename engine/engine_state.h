// EngineState (2144 derived floats), EngineStateFlags (one byte per entry) and
// the codes stored in them: EngineKind, SignalMode, ArrayMode and the
// ActiveEffectMask bits.
#pragma once

#include <cstdint>

#include "platform/system.h"

namespace tessaro {

inline constexpr int kEngineStateSize = 2144;

namespace state {
inline constexpr int kEnable = 0;
inline constexpr int kSignalMode = 5;
inline constexpr int kEngineKind = 7;
inline constexpr int kSampleRate = 8;
inline constexpr int kInputChannels = 19;
inline constexpr int kOutputChannels = 20;
inline constexpr int kMasterVolume = 22;
inline constexpr int kChannel0Volume = 23;
inline constexpr int kChannel1Volume = 24;
inline constexpr int kEqualizerEffective = 211;
inline constexpr int kEqualizerActive = 634;
inline constexpr int kCrossfadeLength = 671;
inline constexpr int kCrossfadeEnable = 672;
inline constexpr int kCrossfadePreDelay = 673;
inline constexpr int kPreGain = 2138;
inline constexpr int kPostGain = 2139;
inline constexpr int kEchoCancellationOn = 2140;
inline constexpr int kBeamformingOn = 2141;
inline constexpr int kNoiseSuppressionOn = 2142;
inline constexpr int kGainControlOn = 2143;
}  // namespace state

enum class EngineKind : std::int32_t { Array = 9, Endpoint = 10 };

enum class SignalMode : std::int32_t { Default = 0, Raw = 1, Speech = 2, Media = 3, Communications = 4, Movie = 5 };

enum class ArrayMode : std::int32_t { Speech = 0, DefaultLike = 1, Raw = 2 };

namespace effect_mask {
inline constexpr std::uint32_t kEqualizer = 0x8;
inline constexpr std::uint32_t kEchoCancellation = 0x200;
inline constexpr std::uint32_t kBeamforming = 0x400;
inline constexpr std::uint32_t kNoiseSuppression = 0x800;
inline constexpr std::uint32_t kAutomaticGainControl = 0x1000;
}  // namespace effect_mask

// Byte i = 1 exactly when E[i] compares unequal to 0.0 (NaN gives 0).
void recomputeFlags(const float* E, std::uint8_t* F) noexcept;

// SignalMode code of an audio signal-processing-mode GUID (0 for any other).
SignalMode signalModeFromGuid(const GUID& mode) noexcept;

// ArrayMode of a SignalMode: speech 0, raw 2, every other mode 1.
ArrayMode arrayModeFromSignalMode(SignalMode mode) noexcept;

// 16000, 22050, 24000, 44100, 48000, 88200, 96000, 192000, compared exactly.
bool isSupportedRate(float rate) noexcept;

// E[671] for a rate: 10000 at 48000 Hz, else roundf(rate * 0.2083333283662796f).
float crossfadeLengthForRate(float rate) noexcept;

}  // namespace tessaro
