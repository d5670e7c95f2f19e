#include "tools/engine/describe_json.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "engine/engine_state.h"
#include "tools/engine/effect_simulation.h"

namespace tessaro::tools {

std::string jsonNumber(float value) {
    if (!std::isfinite(value)) return "null";
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string describeJson(const EffectSimulation& simulation) {
    std::ostringstream json;
    json << "{\n";
    json << "  \"engineKind\": " << static_cast<int>(simulation.kind()) << ",\n";
    json << "  \"activeEffectMask\": " << simulation.activeEffectMask() << ",\n";
    json << "  \"effects\": [";
    const char* separator = "";
    for (std::string_view name : simulation.effectNames()) {
        json << separator << '"' << name << '"';
        separator = ", ";
    }
    json << "],\n";
    json << "  \"engineState\": {";
    separator = "\n";
    const float* state = simulation.activeState();
    for (int i = 0; i < kEngineStateSize; ++i) {
        // NaN compares unequal to zero and so counts as a non-zero entry.
        if (state[i] == 0.0f) continue;
        json << separator << "    \"" << i << "\": " << jsonNumber(state[i]);
        separator = ",\n";
    }
    json << (separator[0] == ',' ? "\n  }\n" : "}\n");
    json << "}\n";
    return json.str();
}

}  // namespace tessaro::tools
