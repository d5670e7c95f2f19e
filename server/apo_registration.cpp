#include "server/apo_registration.h"

#include <cstdio>
#include <cwchar>

namespace {

constexpr const wchar_t* kApoKeyPath = L"AudioEngine\\AudioProcessingObjects";

HRESULT fromWin32(LSTATUS status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

HRESULT openApoParent(HKEY* parent) {
    return fromWin32(RegCreateKeyExW(HKEY_CLASSES_ROOT, kApoKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_READ | KEY_WRITE, nullptr, parent, nullptr));
}

HRESULT setString(HKEY key, const wchar_t* name, const wchar_t* text, std::size_t length) {
    return fromWin32(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                    static_cast<DWORD>((length + 1) * sizeof(wchar_t))));
}

HRESULT setDword(HKEY key, const wchar_t* name, DWORD value) {
    return fromWin32(
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
}

HRESULT deleteKey(HKEY parent, const CLSID& clsid) {
    wchar_t name[40];
    if (StringFromGUID2(clsid, name, 40) == 0) return E_UNEXPECTED;
    const LSTATUS status = RegDeleteTreeW(parent, name);
    return status == ERROR_FILE_NOT_FOUND ? S_OK : fromWin32(status);
}

HRESULT writeOne(HKEY parent, const APO_REG_PROPERTIES& record) {
    // Each text must end inside its field (at most 512 bytes with the
    // terminator).
    const std::size_t nameLength = wcsnlen(record.szFriendlyName, 256);
    const std::size_t copyrightLength = wcsnlen(record.szCopyrightInfo, 256);
    if (nameLength == 256 || copyrightLength == 256) return E_INVALIDARG;

    wchar_t name[40];
    if (StringFromGUID2(record.clsid, name, 40) == 0) return E_UNEXPECTED;
    HRESULT hr = deleteKey(parent, record.clsid);
    if (FAILED(hr)) return hr;
    HKEY key = nullptr;
    hr = fromWin32(RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                                   &key, nullptr));
    if (FAILED(hr)) return hr;

    const struct {
        const wchar_t* name;
        DWORD value;
    } numbers[] = {
        {L"MajorVersion", record.u32MajorVersion},
        {L"MinorVersion", record.u32MinorVersion},
        {L"Flags", static_cast<DWORD>(record.Flags)},
        {L"MinInputConnections", record.u32MinInputConnections},
        {L"MaxInputConnections", record.u32MaxInputConnections},
        {L"MinOutputConnections", record.u32MinOutputConnections},
        {L"MaxOutputConnections", record.u32MaxOutputConnections},
        {L"MaxInstances", record.u32MaxInstances},
        {L"NumAPOInterfaces", record.u32NumAPOInterfaces},
    };
    hr = setString(key, L"FriendlyName", record.szFriendlyName, nameLength);
    if (SUCCEEDED(hr)) hr = setString(key, L"Copyright", record.szCopyrightInfo, copyrightLength);
    for (const auto& number : numbers) {
        if (SUCCEEDED(hr)) hr = setDword(key, number.name, number.value);
    }
    for (UINT32 i = 0; SUCCEEDED(hr) && i < record.u32NumAPOInterfaces; ++i) {
        wchar_t valueName[32];
        wchar_t iid[40];
        std::swprintf(valueName, 32, L"APOInterface%u", i);
        if (StringFromGUID2(record.iidAPOInterfaceList[i], iid, 40) == 0) {
            hr = E_UNEXPECTED;
        } else {
            hr = setString(key, valueName, iid, wcslen(iid));
        }
    }
    RegCloseKey(key);
    return hr;
}

}  // namespace

HRESULT writeApoRegistrations(std::span<const APO_REG_PROPERTIES* const> records) {
    HKEY parent = nullptr;
    HRESULT hr = openApoParent(&parent);
    if (FAILED(hr)) return hr;
    for (std::size_t i = 0; i < records.size(); ++i) {
        hr = writeOne(parent, *records[i]);
        if (FAILED(hr)) {
            // Also the half-written key of the record that failed.
            for (std::size_t j = 0; j <= i; ++j) deleteKey(parent, records[j]->clsid);
            break;
        }
    }
    RegCloseKey(parent);
    return hr;
}

HRESULT deleteApoRegistrations(std::span<const APO_REG_PROPERTIES* const> records) {
    HKEY parent = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, kApoKeyPath, 0, KEY_READ | KEY_WRITE, &parent);
    if (status == ERROR_FILE_NOT_FOUND) return S_OK;
    if (status != ERROR_SUCCESS) return fromWin32(status);
    HRESULT hr = S_OK;
    for (const APO_REG_PROPERTIES* record : records) hr = deleteKey(parent, record->clsid);
    RegCloseKey(parent);
    return hr;
}
