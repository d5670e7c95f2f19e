// ProcessContext: the real-time context block that the effect object fills at
// lock time and per process call, and that the engine's process body uses.
#pragma once

#include <cstdint>

#include "engine/crossfade_state.h"
#include "engine/hand_over_control.h"

namespace tessaro {

class ProcessingEngine;
class EngineArena;

// Audio engine buffer-flag codes.
inline constexpr std::uint32_t kBufferInvalid = 0;
inline constexpr std::uint32_t kBufferValid = 1;
inline constexpr std::uint32_t kBufferSilent = 2;

struct ProcessContext {
    HandOverControl* control = nullptr;
    ProcessingEngine* engine = nullptr;
    EngineArena* arena = nullptr;

    const float* input = nullptr;  // interleaved frames
    float* output = nullptr;       // interleaved frames
    std::uint32_t inputConnections = 0;
    std::uint32_t outputConnections = 0;
    std::uint32_t inputChannels = 0;   // stride of the input buffer
    std::uint32_t outputChannels = 0;  // stride of the output buffer
    std::uint32_t inputFlags = kBufferInvalid;
    std::uint32_t outputFlags = kBufferInvalid;

    // Holders: an exchange swaps the pointers they hold.
    CrossfadeState** activeCrossfade = nullptr;
    float** activeState = nullptr;
    float** pendingState = nullptr;
    float** rawParams = nullptr;
    float** engineParams = nullptr;
    std::uint8_t** activeFlags = nullptr;
    std::uint8_t** pendingFlags = nullptr;
    std::uint8_t* exchangeParity = nullptr;  // flips at every exchange with the standby set

    std::uint32_t inputFrames = 0;
    std::uint32_t outputFrames = 0;
};

}  // namespace tessaro
