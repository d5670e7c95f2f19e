// EngineBuffers: the seven parameter and state buffers an effect object takes
// from its EngineArena, in this order: ParamSet A (as loaded), ParamSet B
// (the engine's input), EngineState A (active) and B (pending), the
// CrossfadeState block, EngineStateFlags A (active) and B (pending); plus the
// exchange-parity byte.
//
// The members are the holders: the ProcessContext keeps their addresses, so a
// hand-over on the real-time thread exchanges the blocks they point at (under
// the ParameterLock), and a block may end its life in another holder than the
// one that took it.
#pragma once

#include <cstdint>

#include "engine/crossfade_state.h"
#include "engine/process_context.h"
#include "platform/system.h"

namespace tessaro {

class EngineArena;
class ProcessingEngine;

struct EngineBuffers {
    float* paramsA = nullptr;
    float* paramsB = nullptr;
    float* stateA = nullptr;
    float* stateB = nullptr;
    CrossfadeState* crossfade = nullptr;
    std::uint8_t* flagsA = nullptr;
    std::uint8_t* flagsB = nullptr;
    std::uint8_t exchangeParity = 0;

    // Takes every block not yet held from the arena, in the order above. The
    // first failure is returned; blocks taken before it stay taken.
    HRESULT take(EngineArena& arena) noexcept;
    // Exchanges the holders back with the engine's standby set when the
    // parity byte is set, so that each block is released exactly once, then
    // gives every held block back to the arena and clears the holders.
    void giveBack(EngineArena& arena, ProcessingEngine& engine) noexcept;
    bool complete() const noexcept;

    // Points the context's holders and parity at these members.
    void bindTo(ProcessContext& context) noexcept;
    // Copies EngineState B over A and EngineStateFlags B over A.
    void copyPendingToActive() noexcept;
};

}  // namespace tessaro
