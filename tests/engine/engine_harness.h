// Test harness for the ProcessingEngine that is set up the way an effect
// object sets itself up: its seven buffers come from a heap-allocated
// EngineArena in the object's order, the ProcessContext holds the holders,
// and lock() runs the effect objects' lock sequence (lockEngine).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/arena/engine_arena.h"
#include "engine/engine_buffers.h"
#include "engine/engine_lock.h"
#include "engine/param_set.h"
#include "engine/process_context.h"
#include "engine/processing_engine.h"
#include "engine/processing_modes.h"
#include "tests/support/held_elsewhere.h"

namespace tessaro::engine_test {

// ParamSet helpers.
inline void setEngineOn(float* P) { P[param::kEngineMaster] = 1.0f; }

// Band 0 of both sides as a plain gain stage (type 0) of `gain`: the
// equaliser then multiplies both channels of a pair exactly by `gain`.
inline void setEqualizerGain(float* P, float gain) {
    P[param::kEqualizerMaster] = 1.0f;
    for (int first : {param::kLeftBandFirst, param::kRightBandFirst}) {
        P[first + 0] = 1.0f;     // on
        P[first + 1] = 0.0f;     // type: gain
        P[first + 2] = 1000.0f;  // frequency
        P[first + 3] = gain;
        P[first + 4] = 0.7f;  // Q
    }
}

class EngineHarness {
public:
    EngineHarness() {
        EXPECT_EQ(buffers.take(*arena), S_OK);
        held = buffers;
        control.pendingParameters = 0;  // cleared by the parameter load

        ctx.control = &control;
        ctx.engine = &engine;
        ctx.arena = arena.get();
        ctx.activeCrossfade = &activeCrossfade;
        ctx.activeState = &activeState;
        ctx.pendingState = &pendingState;
        ctx.rawParams = &rawParams;
        ctx.engineParams = &engineParams;
        ctx.activeFlags = &activeFlags;
        ctx.pendingFlags = &pendingFlags;
        ctx.exchangeParity = &parity;
    }

    // The lock-time sequence with the engine ParamSet as it stands.
    void lock(float rate, std::uint32_t channels, std::int32_t kind, const GUID& mode = modes::kDefault,
              const std::int32_t* inRoute = nullptr, const std::int32_t* outRoute = nullptr) {
        EngineLockDescription description;
        description.sampleRate = rate;
        description.inputChannels = channels;
        description.outputChannels = channels;
        description.inputRoute = inRoute;
        description.outputRoute = outRoute;
        description.arena = arena.get();
        description.engineKind = kind;
        description.processingMode = mode;
        lockEngine(engine, description, held, control.parameterLock, mask);
        ctx.inputChannels = channels;
        ctx.outputChannels = channels;
        this->kind = kind;
        this->mode = mode;
    }

    // What the parameter thread does: configure into the pending state under
    // the ParameterLock and mark it pending.
    void publish() {
        CriticalSectionHold hold(control.parameterLock);
        engine.configure(engineParams, pendingState, pendingFlags, &mask, mode, kind);
        control.pendingParameters = 1;
    }

    // Runs one valid process call over `frames` frames of `in`; returns the
    // output (prefilled with `fill`, so unwritten samples stay visible).
    std::vector<float> run(const std::vector<float>& in, float fill = -99.0f) {
        const std::uint32_t frames = static_cast<std::uint32_t>(in.size() / ctx.inputChannels);
        std::vector<float> out(static_cast<std::size_t>(frames) * ctx.outputChannels, fill);
        ctx.input = in.data();
        ctx.output = out.data();
        ctx.inputFrames = frames;
        ctx.inputFlags = kBufferValid;
        engine.process(ctx);
        ctx.input = nullptr;
        ctx.output = nullptr;
        return out;
    }

    // Destruction as the effect object does it: exchange back when the parity
    // is set, give the seven buffers back, then the engine's teardown.
    // Returns the pointers released, in order.
    std::vector<const void*> destroy() {
        std::vector<const void*> released;
        if (parity != 0) engine.exchangeStandby(&pendingState, &pendingFlags);
        for (const void* p : {static_cast<const void*>(rawParams), static_cast<const void*>(engineParams),
                              static_cast<const void*>(activeState), static_cast<const void*>(pendingState),
                              static_cast<const void*>(activeCrossfade), static_cast<const void*>(activeFlags),
                              static_cast<const void*>(pendingFlags)}) {
            released.push_back(p);
            EXPECT_EQ(arena->release(const_cast<void*>(p)), S_OK);
        }
        for (const void* p : {static_cast<const void*>(engine.standbyFlags()),
                              static_cast<const void*>(engine.standbyState()),
                              static_cast<const void*>(engine.standbyCrossfade())})
            if (p != nullptr) released.push_back(p);
        engine.teardown();
        return released;
    }

    std::unique_ptr<EngineArena> arena = std::make_unique<EngineArena>();
    ProcessingEngine engine;
    HandOverControl control;
    EngineBuffers buffers;  // the blocks as taken
    // The holders, which a hand-over moves; the names say what they hold now.
    EngineBuffers held;
    float*& activeState = held.stateA;
    float*& pendingState = held.stateB;
    std::uint8_t*& activeFlags = held.flagsA;
    std::uint8_t*& pendingFlags = held.flagsB;
    CrossfadeState*& activeCrossfade = held.crossfade;
    float*& rawParams = held.paramsA;
    float*& engineParams = held.paramsB;
    std::uint8_t& parity = held.exchangeParity;
    std::uint32_t mask = 0;
    std::int32_t kind = 10;
    GUID mode = modes::kDefault;
    ProcessContext ctx;
};

// Holds a critical section from another thread for as long as it lives.
struct LockHeldElsewhere : test::HeldElsewhere {
    explicit LockHeldElsewhere(CriticalSection& section)
        : HeldElsewhere([&section] { section.enter(); }, [&section] { section.leave(); }) {}
};

// Interleaved test signal: frame n, channel c.
inline std::vector<float> ramp(std::uint32_t frames, std::uint32_t channels, std::uint32_t offset = 0) {
    std::vector<float> v(static_cast<std::size_t>(frames) * channels);
    for (std::uint32_t n = 0; n < frames; ++n)
        for (std::uint32_t c = 0; c < channels; ++c)
            v[static_cast<std::size_t>(n) * channels + c] =
                0.001f * static_cast<float>((n + offset) % 97 + 1) * (c % 2 == 0 ? 1.0f : -1.0f) +
                0.0001f * static_cast<float>(c);
    return v;
}

}  // namespace tessaro::engine_test
