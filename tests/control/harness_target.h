// The pending-state writer's target over the engine test harness: its
// engine, engine ParamSet, pending state and flags and effect mask, for
// engine kind `kind` in processing mode `mode`.
#pragma once

#include <cstdint>

#include "control/pending_state_writer.h"
#include "tests/engine/engine_harness.h"

namespace tessaro::control_test {

inline PendingStateTarget harnessTarget(engine_test::EngineHarness& h, const GUID& mode, std::int32_t kind) {
    PendingStateTarget t;
    t.engine = &h.engine;
    t.engineParams = h.engineParams;
    t.pendingState = h.pendingState;
    t.pendingFlags = h.pendingFlags;
    t.activeEffectMask = &h.mask;
    t.processingMode = mode;
    t.engineKind = kind;
    return t;
}

}  // namespace tessaro::control_test
