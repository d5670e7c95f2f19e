#include "tools/engine/setting_file.h"

#include "control/parameter_store.h"
#include "platform/portable/registry_file.h"
#include "tools/engine/tool_error.h"

namespace tessaro::tools {

void loadSettingFile(const std::string& path, float* rawParams, float* params) {
    std::string error;
    if (!portable::loadRegistryFile(path, &error)) {
        throw failure(error.empty() ? "cannot load the setting file '" + path + "'" : error);
    }
    loadActiveSetting(kParameterNodeType, ParamSetView(rawParams, kParamSetSize),
                      ParamSetView(params, kParamSetSize));
}

}  // namespace tessaro::tools
