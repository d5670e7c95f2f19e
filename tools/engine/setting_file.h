// Reading a setting file (.reg, the registry text format) into ParamSet A and
// B the way an effect object's parameter load reads the registry.
#pragma once

#include <string>

namespace tessaro::tools {

// Loads `path` as the registry and reads its active setting into `rawParams`
// (ParamSet A) and `params` (ParamSet B). A file that cannot be read or
// parsed throws a ToolError; a file without the settings key or without the
// active setting leaves both sets at 0, as an empty registry would.
void loadSettingFile(const std::string& path, float* rawParams, float* params);

}  // namespace tessaro::tools
