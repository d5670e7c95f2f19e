// Crossfade control block. The effect object's block is 892 floats from the
// arena (only the first six are used); the engine's standby block is the same.
#pragma once

namespace tessaro {

inline constexpr int kCrossfadeBlockFloats = 892;

struct CrossfadeState {
    float counter;       // frames counted in the current phase
    float phase;         // -1 waiting, 1 fading, 0 idle
    float mix;           // weight of the second chain, 0..1
    float swapRequest;   // 1 when the next hand-over must exchange states
    float latchedDelay;  // pre-delay in force for the current crossfade
    float relatchDelay;  // non-zero: re-read latchedDelay from E[673]
};

}  // namespace tessaro
