// Parameter settings that the tests write into the registry (setting "1",
// made active), as a companion service or tuning tool would.
#pragma once

#include <utility>
#include <vector>

#include "tests/control/test_registry.h"

namespace apotest {

inline constexpr wchar_t kParametersRoot[] =
    L"SOFTWARE\\Kestrel\\Tessaro\\Parameters\\{DFF21CE1-F70F-11D0-B917-00A0C9223196}";

// (parameter index, value) pairs; the registry value is "Param" index + 1.
using ParameterValues = std::vector<std::pair<int, float>>;

inline void installSetting(tessaro::test::ScopedTestRegistry& registry, const ParameterValues& values) {
    const std::wstring settings = std::wstring(kParametersRoot) + L"\\Settings";
    tessaro::test::TestKey active{settings, {tessaro::test::stringValue(L"ActiveSetting", L"1")}};
    tessaro::test::TestKey setting{settings + L"\\1", {}};
    for (const auto& [index, value] : values)
        setting.values.push_back(tessaro::test::floatValue(L"Param" + std::to_wstring(index + 1), value));
    registry.install({active, setting});
}

// Engine on, equaliser on, one peaking band on the left side.
inline ParameterValues equalizerSetting(float centreHz, float gain, float q) {
    return {{1283, 1.0f}, {1180, 1.0f}, {1181, 1.0f}, {1182, 1.0f}, {1183, centreHz}, {1184, gain}, {1185, q}};
}

// Engine on and the array kept on in the default mode, with the given
// switches (echo cancellation 1304, noise suppression 1285, beamforming
// 1323, automatic gain control 1327).
inline ParameterValues arraySetting(bool echo, bool noise, bool beam, bool gain) {
    auto on = [](bool b) { return b ? 1.0f : 0.0f; };
    return {{1283, 1.0f}, {1324, 1.0f}, {1304, on(echo)}, {1285, on(noise)}, {1323, on(beam)}, {1327, on(gain)}};
}

}  // namespace apotest
