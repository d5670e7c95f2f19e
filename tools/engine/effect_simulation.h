// EffectSimulation: runs a ProcessingEngine through exactly the sequence that
// an effect object drives it with, without the COM object around it, for the
// engine tool and the benchmarks.
//
//   construction  the object's buffers from its own EngineArena, in the
//                 object's order (ParamSet A, B, EngineState A, B, the
//                 crossfade block, EngineStateFlags A, B)
//   parameters()  the caller loads the setting into ParamSet A and B
//   initialise    pending state 48000 Hz, 2 + 2 channels, volume 1.0;
//                 configure; pending -> active
//   lock          rate and channel counts, routes from the default channel
//                 masks, arena, reset, configure, chain settings made live,
//                 pending -> active, ProcessContext filled
//   process       one process call with valid buffers
//
// Threading: one thread drives the whole sequence; process() is the real-time
// call and allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/channel_route.h"
#include "engine/engine_buffers.h"
#include "engine/engine_state.h"
#include "engine/hand_over_control.h"
#include "engine/process_context.h"
#include "platform/system.h"

namespace tessaro {

class EngineArena;
class ProcessingEngine;

// The part of a stream format that locking reads.
struct StreamFormat {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    bool extensible = false;         // WAVE_FORMAT_EXTENSIBLE
    std::uint32_t channelMask = 0;   // its dwChannelMask
};

// The routing mask of a format: 0x4000B for an extensible format with exactly
// that mask; otherwise front-centre for one channel, front-left and -right for
// two, and none (0) for any other count.
std::uint32_t defaultChannelMask(const StreamFormat& format) noexcept;

class EffectSimulation {
public:
    EffectSimulation(EngineKind kind, const GUID& mode);
    ~EffectSimulation();
    EffectSimulation(const EffectSimulation&) = delete;
    EffectSimulation& operator=(const EffectSimulation&) = delete;

    // ParamSet A keeps the values as loaded; ParamSet B is what configure
    // reads. Both are zero until the caller loads a setting; fill them
    // before initialise().
    float* rawParameters() noexcept { return buffers_.paramsA; }
    float* parameters() noexcept { return buffers_.paramsB; }
    // Sets one index in both sets, as a load of that value would.
    void setParameter(int index, float value) noexcept;

    void initialise();
    void lock(const StreamFormat& input, const StreamFormat& output);

    // One process call over `frames` interleaved frames (the channel counts of
    // the lock). Turns on flush-to-zero and denormals-are-zero first, as the
    // real-time process call of the effect objects does.
    void process(const float* input, float* output, std::uint32_t frames) noexcept;

    EngineKind kind() const noexcept { return kind_; }
    std::uint32_t activeEffectMask() const noexcept { return activeEffectMask_; }
    const float* activeState() const noexcept { return buffers_.stateA; }
    const std::uint8_t* activeFlags() const noexcept { return buffers_.flagsA; }
    const ProcessContext& context() const noexcept { return context_; }

    // The names of the effects that the object's effects list would report
    // now, in its order; empty while the engine is disabled.
    std::vector<std::string_view> effectNames() const;

private:

    EngineKind kind_;
    GUID mode_;
    std::unique_ptr<EngineArena> arena_;
    std::unique_ptr<ProcessingEngine> engine_;

    // Arena buffers; the ProcessContext holds their holders, so a hand-over
    // inside process() may exchange them.
    EngineBuffers buffers_;

    std::uint32_t activeEffectMask_ = 0;
    std::int32_t inputRoute_[kRouteSlots];
    std::int32_t outputRoute_[kRouteSlots];
    HandOverControl control_;
    ProcessContext context_;
};

}  // namespace tessaro
