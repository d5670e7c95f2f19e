// Parameter store: reads the active setting of the registry into ParamSet
// buffers. The registry holds numbered settings side by side under
//   HKEY_LOCAL_MACHINE\SOFTWARE\Kestrel\Tessaro\Parameters\{node type}\Settings
// whose "ActiveSetting" (REG_SZ) names the subkey to read; that subkey holds
// "Param1" .. "Param1355", each the 4-byte bit pattern of a float, value n
// going to index n - 1.
//
// Two reads with different rules: the initial read at initialisation
// (loadActiveSetting, into ParamSet A and B) and the reload of the parameter
// thread (reloadActiveSetting, into the thread's own buffer). Both only read
// the registry, write nothing but the caller's buffers and take no lock; the
// caller owns the buffers and decides where the result goes.
//
// Both reads take a setting's values in one enumeration pass (each registry
// call costs a round trip, and a setting seldom holds all 1355 values) and
// fall back to one query per name when the key changes during the pass.
// Written against the Win32 registry calls alone, so that the same code runs
// on Windows against the real registry and on the Linux target against the
// portable hive.
#pragma once

#include <span>

#include "engine/param_set.h"
#include "platform/system.h"

namespace tessaro {

// The node-type GUID in whose registry string form the parameters are kept.
inline constexpr GUID kParameterNodeType = {0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Room for the settings key name (the fixed text and a 38-character GUID).
inline constexpr int kSettingsKeyNameCapacity = 96;

// The value that a setting of exactly 323 values gets forced to 1.0.
inline constexpr int kCompletedSettingCount = 323;
inline constexpr int kCompletedSettingIndex = 1077;

using ParamSetView = std::span<float, kParamSetSize>;

// Writes "SOFTWARE\Kestrel\Tessaro\Parameters\{...}\Settings" for `nodeType`
// into `name` and returns the GUID parsed back from the text written there
// (GUID_NULL if that text does not parse).
GUID formatSettingsKeyName(const GUID& nodeType, wchar_t (&name)[kSettingsKeyNameCapacity]) noexcept;

struct InitialLoadResult {
    GUID nodeType;          // parsed back from the key name
    bool settingsKeyOpened;
    bool settingOpened;     // the subkey named by "ActiveSetting"
    int presentCount;       // values found in the subkey, wherever they are
};

// The read at initialisation. Reads the active setting into `a`: every entry
// is set, a missing value giving 0. Entries whose value exists are copied
// into `b`; the others of `b` are left as they are. When exactly 323 values
// are present, index 1077 becomes 1.0 in both. A missing settings key or
// subkey leaves both buffers untouched. "ActiveSetting" of any type is read
// as text; if it cannot be read, setting "2" is used.
InitialLoadResult loadActiveSetting(const GUID& nodeType, ParamSetView a, ParamSetView b) noexcept;

struct ReloadResult {
    bool settingsKeyOpened;  // false: nothing was read; the buffer must not be handed over
    bool settingOpened;      // false with the key open: the buffer is as before and is handed over
    int consecutiveCount;    // values present from "Param1" up to the first gap
};

// The reload of the parameter thread, into `buffer`: "ActiveSetting" must be
// a REG_SZ (else "2" is used); a missing value is written as 0; the 323 rule
// counts only the values before the first gap (values after it are still
// read). A missing settings key or subkey leaves `buffer` untouched.
ReloadResult reloadActiveSetting(const GUID& nodeType, ParamSetView buffer) noexcept;

}  // namespace tessaro
