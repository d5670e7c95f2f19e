// ProcessingEngine: the processing engine that both effect objects embed.
// The real-time side is process() (the process body with its lock-free
// hand-over, the two frame loops and the crossfade control); the control side
// is configure, reset and teardown, which never touch the active state.
#pragma once

#include <cstdint>

#include "array/pipeline/array_pipeline.h"
#include "endpoint/endpoint_equalizer.h"
#include "engine/channel_route.h"
#include "engine/crossfade_state.h"
#include "engine/engine_state.h"
#include "engine/process_context.h"
#include "engine/slot_frame.h"
#include "platform/system.h"

namespace tessaro {

class EngineArena;

class ProcessingEngine {
public:
    ProcessingEngine();
    ~ProcessingEngine();
    ProcessingEngine(const ProcessingEngine&) = delete;
    ProcessingEngine& operator=(const ProcessingEngine&) = delete;

    // ---- control threads ---------------------------------------------------
    // Hands the engine its arena; the standby set is taken from it on the
    // first call (a crossfade never starts without one).
    void setArena(EngineArena* arena);
    // Copies entries 0..11 of both routes over the engine's routes.
    void setRoutes(const std::int32_t input[kRouteSlots], const std::int32_t output[kRouteSlots]) noexcept;

    void configure(float* P, float* E, std::uint8_t* F, std::uint32_t* activeEffectMask, const GUID& mode,
                   std::int32_t kind);
    void reset(CrossfadeState* activeCrossfade, float* E, std::uint8_t* F);
    void teardown();

    // Makes the chains' staged settings live; for use while no frame loop runs
    // (lock time, initialisation, tools). The hand-over does the same itself.
    void commitChainSettings() noexcept;

    // ---- real-time thread --------------------------------------------------
    void process(ProcessContext& context) noexcept;

    // ---- inspection ----------------------------------------------------------
    bool hasStandbySet() const noexcept { return standbyState_ != nullptr; }
    float* standbyState() const noexcept { return standbyState_; }
    std::uint8_t* standbyFlags() const noexcept { return standbyFlags_; }
    CrossfadeState* standbyCrossfade() const noexcept { return standbyCrossfade_; }
    const std::int32_t* inputRoute() const noexcept { return inputRoute_; }
    const std::int32_t* outputRoute() const noexcept { return outputRoute_; }
    EndpointEqualizer& equalizer() noexcept { return equalizers_[activeEqualizer_]; }
    ArrayPipeline& pipeline() noexcept { return pipeline_; }

private:
    void singleStateLoop(float* out, const float* in, std::uint32_t frames, std::uint32_t inChannels,
                         std::uint32_t outChannels, const float* E, const std::uint8_t* F,
                         CrossfadeState* X) noexcept;
    void crossfadeLoop(float* out, const float* in, std::uint32_t frames, std::uint32_t inChannels,
                       std::uint32_t outChannels, const float* E, const std::uint8_t* F,
                       CrossfadeState* X) noexcept;
    void processChain(SlotFrame& s, const float* E, const std::uint8_t* F, EndpointEqualizer& eq) noexcept;
    static void crossfadeControl(CrossfadeState* X, const float* E, const std::uint8_t* F) noexcept;
    void handOver(ProcessContext& context) noexcept;

    // Standby set (from the arena; live until teardown).
    float* standbyState_ = nullptr;
    CrossfadeState* standbyCrossfade_ = nullptr;
    std::uint8_t* standbyFlags_ = nullptr;

    SlotFrame frameA_;
    SlotFrame frameB_;
    EngineArena* arena_ = nullptr;
    std::int32_t inputRoute_[kSlotCount];
    std::int32_t outputRoute_[kSlotCount];

    ArrayPipeline pipeline_;
    // Two equalisers: the second chain of a crossfade runs its own, so that
    // neither chain advances the other's filter memories.
    EndpointEqualizer equalizers_[2];
    int activeEqualizer_ = 0;
};

}  // namespace tessaro
