// The active setting as the tuning tools see it: the numbered values
// "Param1" ... "Param1355" of the setting subkey that "ActiveSetting" names,
// each the bit pattern of a 32-bit float. Writes values into it (creating
// the keys when needed) and reads setting files, for tessaro-tune and for
// the host's retuning.
//
// Threading: any one thread; the registry serialises the writes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace tessaro::tune {

// (N of "ParamN", bit pattern of its float).
using SettingValues = std::vector<std::pair<int, std::uint32_t>>;

// N of a name "ParamN" with 1 <= N <= 1355; 0 for any other name.
int paramNumber(const std::string& name);

// The settings key's name under HKEY_LOCAL_MACHINE.
std::wstring settingsKeyName();

// The name of the active setting: "ActiveSetting" when it is a non-empty
// string, else "2" (what the effect objects read then).
std::wstring activeSettingName(HKEY settings);

// "access denied to WHAT" or "cannot open WHAT (error N)".
std::string registryError(LONG rc, const char* what);

// The "ParamN"=dword:XXXXXXXX lines of a registry file (the keys they stand
// under are not looked at: the values go to whichever setting is active).
// Other lines are skipped. False with a one-line reason for a file that
// cannot be read, a ParamN line in another form, or a file with no ParamN
// value at all.
bool readSettingFile(const std::string& path, SettingValues& values, std::string& error);

// Writes every value into the active setting. False with a one-line reason.
bool writeActiveSetting(const SettingValues& values, std::string& error);

}  // namespace tessaro::tune
