#include "tools/tune/active_setting.h"

#include <cstdlib>
#include <fstream>

#include "control/parameter_store.h"
#include "engine/param_set.h"

namespace tessaro::tune {

int paramNumber(const std::string& name) {
    if (name.rfind("Param", 0) != 0 || name.size() < 6 || name.size() > 9) return 0;
    int n = 0;
    for (std::size_t i = 5; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + (name[i] - '0');
    }
    return (n >= 1 && n <= kParamSetSize) ? n : 0;
}

std::wstring settingsKeyName() {
    wchar_t name[kSettingsKeyNameCapacity];
    formatSettingsKeyName(kParameterNodeType, name);
    return name;
}

std::wstring activeSettingName(HKEY settings) {
    wchar_t text[20] = {};
    DWORD type = 0, size = sizeof text - sizeof(wchar_t);
    if (RegQueryValueExW(settings, L"ActiveSetting", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ || text[0] == L'\0')
        return L"2";
    return text;
}

std::string registryError(LONG rc, const char* what) {
    if (rc == ERROR_ACCESS_DENIED) return std::string("access denied to ") + what;
    return std::string("cannot open ") + what + " (error " + std::to_string(rc) + ")";
}

bool readSettingFile(const std::string& path, SettingValues& values, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    const std::size_t before = values.size();
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 2 || line[0] != '"') continue;
        const std::size_t close = line.find('"', 1);
        if (close == std::string::npos || (number = paramNumber(line.substr(1, close - 1))) == 0) continue;
        const std::string rest = line.substr(close + 1);
        if (rest.rfind("=dword:", 0) != 0 || rest.size() < 8 || rest.size() > 15) {
            error = "malformed value in " + path + ": " + line;
            return false;
        }
        char* end = nullptr;
        const unsigned long bits = std::strtoul(rest.c_str() + 7, &end, 16);
        if (*end != '\0') {
            error = "malformed value in " + path + ": " + line;
            return false;
        }
        values.emplace_back(number, static_cast<std::uint32_t>(bits));
    }
    if (values.size() == before) {
        error = "no ParamN value in " + path;
        return false;
    }
    return true;
}

bool writeActiveSetting(const SettingValues& values, std::string& error) {
    HKEY settings = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, settingsKeyName().c_str(), 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY, nullptr, &settings, nullptr);
    if (rc != ERROR_SUCCESS) {
        error = registryError(rc, "the settings key");
        return false;
    }
    HKEY setting = nullptr;
    rc = RegCreateKeyExW(settings, activeSettingName(settings).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                         &setting, nullptr);
    RegCloseKey(settings);
    if (rc != ERROR_SUCCESS) {
        error = registryError(rc, "the active setting");
        return false;
    }
    for (const auto& [n, bits] : values) {
        const std::wstring name = L"Param" + std::to_wstring(n);
        rc = RegSetValueExW(setting, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&bits), 4);
        if (rc != ERROR_SUCCESS) {
            RegCloseKey(setting);
            error = registryError(rc, "the active setting");
            return false;
        }
    }
    RegCloseKey(setting);
    return true;
}

}  // namespace tessaro::tune
