// The JSON object that `tessaro-engine describe` prints: engineKind,
// activeEffectMask, effects (the effects list, in its order) and engineState
// (every non-zero entry of the active EngineState, index as a string).
#pragma once

#include <string>

namespace tessaro {
class EffectSimulation;
}

namespace tessaro::tools {

// Numbers in their shortest form that reads back to the same float; a value
// JSON cannot hold (NaN, an infinity) is written as null.
std::string jsonNumber(float value);

std::string describeJson(const EffectSimulation& simulation);

}  // namespace tessaro::tools
