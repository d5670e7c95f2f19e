// Small readers of the registry for the registration tests.
#pragma once

#include <optional>
#include <string>

#include "platform/system.h"

namespace servertest {

// These helpers check and plant registry state by root and path, and none keeps a handle open
// afterwards. The readers turn a failure into false or nullopt, while the writer and the deleter
// drop the error code, so a failed write shows only when the value is read back.
inline bool keyExists(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// A REG_SZ value (name empty: the default value); nullopt when missing or of
// another type.
inline std::optional<std::wstring> readString(HKEY root, const std::wstring& path, const std::wstring& name = L"") {
    wchar_t buffer[1024];
    DWORD type = 0;
    DWORD size = sizeof buffer;
    // Sizes are in bytes: the buffer takes 2048, and a longer value fails the call and reads as
    // nullopt.
    if (RegGetValueW(root, path.c_str(), name.empty() ? nullptr : name.c_str(), RRF_RT_ANY, &type, buffer, &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    return std::wstring(buffer);
}

inline std::optional<DWORD> readDword(HKEY root, const std::wstring& path, const std::wstring& name) {
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(root, path.c_str(), name.c_str(), RRF_RT_ANY, &type, &value, &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return std::nullopt;
    return value;
}

// Creates the key path if it is missing. The size includes the terminator: "x" takes (1 + 1) * 2 =
// 4 bytes.
inline void writeString(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& text) {
    RegSetKeyValueW(root, path.c_str(), name.c_str(), REG_SZ, text.c_str(),
                    static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

inline void deleteTree(HKEY root, const std::wstring& path) { RegDeleteTreeW(root, path.c_str()); }

}  // namespace servertest
