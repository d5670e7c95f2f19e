// The registry calls of the Linux target over the process-wide, read-only hive
// that loadRegistryFile publishes (registry_file.h). Win32 semantics as the
// parameter store relies on them: ERROR_FILE_NOT_FOUND for a missing key or
// value, the type and byte size written back, ERROR_MORE_DATA with the needed
// size when the buffer is too small, a null data pointer asking for the size;
// enumeration by index with ERROR_NO_MORE_ITEMS after the last value.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "platform/portable/registry_file.h"
#include "platform/system.h"

using tessaro::portable::registry_detail::foldName;
using tessaro::portable::registry_detail::RegistryHive;
using tessaro::portable::registry_detail::RegistryKey;
using tessaro::portable::registry_detail::RegistryValue;

// What an HKEY returned by RegOpenKeyExW points to. The handle holds the hive
// it was opened in, so a load that replaces the hive never pulls a key out
// from under an open handle.
struct RegistryKeyHandle {
    std::shared_ptr<const RegistryHive> hive;
    const RegistryKey* key;
};

namespace {

// Threading: `hive` and `open` are guarded by `mutex`. Queries take it shared
// (readers run concurrently); opening, closing and publishing take it
// exclusively, so a handle is never freed while a query is reading through it.
struct RegistryState {
    std::shared_mutex mutex;
    std::shared_ptr<const RegistryHive> hive = std::make_shared<RegistryHive>();
    std::unordered_set<const RegistryKeyHandle*> open;
};

RegistryState& registryState() {
    static RegistryState* state = new RegistryState;  // never destroyed: handles may outlive static teardown
    return *state;
}

struct ResolvedKey {
    std::shared_ptr<const RegistryHive> hive;
    const RegistryKey* key = nullptr;
};

// The key behind `handle`: a predefined root of the current hive or an open
// handle. Caller holds the state's mutex. ERROR_INVALID_HANDLE for anything else.
LONG resolve(RegistryState& state, HKEY handle, ResolvedKey& out) {
    if (handle == HKEY_LOCAL_MACHINE) {
        out = {state.hive, &state.hive->localMachine};
    } else if (handle == HKEY_CURRENT_USER) {
        out = {state.hive, &state.hive->currentUser};
    } else if (handle != nullptr && state.open.count(handle) != 0) {
        out = {handle->hive, handle->key};
    } else {
        return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

// Walks a backslash-separated path below `key`; null or "" names the key
// itself. An empty component (leading, doubled or trailing backslash) names
// no key.
const RegistryKey* walk(const RegistryKey* key, LPCWSTR path) {
    if (path == nullptr || *path == L'\0') return key;
    const std::wstring text(path);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(L'\\', start);
        const std::wstring part = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (part.empty()) return nullptr;
        const auto it = key->subkeys.find(foldName(part));
        if (it == key->subkeys.end()) return nullptr;
        key = it->second.get();
        if (end == std::wstring::npos) return key;
        start = end + 1;
    }
}

}  // namespace

LONG RegOpenKeyExW(HKEY parent, LPCWSTR subKey, DWORD options, REGSAM desired, HKEY* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    RegistryState& state = registryState();
    try {
        std::unique_lock<std::shared_mutex> hold(state.mutex);
        ResolvedKey from;
        if (const LONG rc = resolve(state, parent, from); rc != ERROR_SUCCESS) return rc;
        const RegistryKey* key = walk(from.key, subKey);
        if (key == nullptr) return ERROR_FILE_NOT_FOUND;
        auto handle = std::make_unique<RegistryKeyHandle>(RegistryKeyHandle{std::move(from.hive), key});
        state.open.insert(handle.get());
        *result = handle.release();
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize) {
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
    RegistryState& state = registryState();
    try {
        std::shared_lock<std::shared_mutex> hold(state.mutex);
        ResolvedKey at;
        if (const LONG rc = resolve(state, key, at); rc != ERROR_SUCCESS) return rc;
        const auto it = at.key->values.find(foldName(valueName == nullptr ? std::wstring() : std::wstring(valueName)));
        if (it == at.key->values.end()) return ERROR_FILE_NOT_FOUND;
        const auto& value = it->second;
        const DWORD size = static_cast<DWORD>(value.data.size());
        if (type != nullptr) *type = value.type;
        if (dataSize == nullptr) return ERROR_SUCCESS;
        if (data != nullptr) {
            if (*dataSize < size) {
                *dataSize = size;
                return ERROR_MORE_DATA;
            }
            if (size != 0) std::memcpy(data, value.data.data(), size);
        }
        *dataSize = size;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameChars, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize) {
    if (valueName == nullptr || valueNameChars == nullptr || reserved != nullptr ||
        (data != nullptr && dataSize == nullptr))
        return ERROR_INVALID_PARAMETER;
    RegistryState& state = registryState();
    std::shared_lock<std::shared_mutex> hold(state.mutex);
    ResolvedKey at;
    if (const LONG rc = resolve(state, key, at); rc != ERROR_SUCCESS) return rc;
    if (index >= at.key->values.size()) return ERROR_NO_MORE_ITEMS;
    const RegistryValue& value = std::next(at.key->values.begin(), index)->second;
    // The name must fit with its terminator; Win32 reports a short name
    // buffer as ERROR_MORE_DATA, as it does a short data buffer.
    const auto nameChars = static_cast<DWORD>(value.name.size());
    if (nameChars >= *valueNameChars) return ERROR_MORE_DATA;
    std::memcpy(valueName, value.name.data(), nameChars * sizeof(wchar_t));
    valueName[nameChars] = L'\0';
    *valueNameChars = nameChars;
    const auto size = static_cast<DWORD>(value.data.size());
    if (type != nullptr) *type = value.type;
    if (dataSize == nullptr) return ERROR_SUCCESS;
    if (data != nullptr) {
        if (*dataSize < size) {
            *dataSize = size;
            return ERROR_MORE_DATA;
        }
        if (size != 0) std::memcpy(data, value.data.data(), size);
    }
    *dataSize = size;
    return ERROR_SUCCESS;
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD keyClassChars, LPDWORD reserved, LPDWORD subKeys,
                      LPDWORD maxSubKeyChars, LPDWORD maxClassChars, LPDWORD values, LPDWORD maxValueNameChars,
                      LPDWORD maxValueBytes, LPDWORD securityDescriptorBytes, PFILETIME lastWriteTime) {
    if (reserved != nullptr || (keyClass != nullptr && keyClassChars == nullptr)) return ERROR_INVALID_PARAMETER;
    RegistryState& state = registryState();
    std::shared_lock<std::shared_mutex> hold(state.mutex);
    ResolvedKey at;
    if (const LONG rc = resolve(state, key, at); rc != ERROR_SUCCESS) return rc;
    DWORD longestSubKey = 0, longestName = 0, largest = 0;
    for (const auto& [folded, child] : at.key->subkeys)
        longestSubKey = std::max(longestSubKey, static_cast<DWORD>(folded.size()));
    for (const auto& [folded, value] : at.key->values) {
        longestName = std::max(longestName, static_cast<DWORD>(value.name.size()));
        largest = std::max(largest, static_cast<DWORD>(value.data.size()));
    }
    if (keyClass != nullptr) {
        if (*keyClassChars == 0) return ERROR_MORE_DATA;
        keyClass[0] = L'\0';  // keys of a registry file have no class
    }
    if (keyClassChars != nullptr) *keyClassChars = 0;
    if (subKeys != nullptr) *subKeys = static_cast<DWORD>(at.key->subkeys.size());
    if (maxSubKeyChars != nullptr) *maxSubKeyChars = longestSubKey;
    if (maxClassChars != nullptr) *maxClassChars = 0;
    if (values != nullptr) *values = static_cast<DWORD>(at.key->values.size());
    if (maxValueNameChars != nullptr) *maxValueNameChars = longestName;
    if (maxValueBytes != nullptr) *maxValueBytes = largest;
    if (securityDescriptorBytes != nullptr) *securityDescriptorBytes = 0;
    if (lastWriteTime != nullptr) *lastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
    RegistryState& state = registryState();
    std::unique_lock<std::shared_mutex> hold(state.mutex);
    if (key == nullptr || state.open.erase(key) == 0) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

namespace tessaro::portable::registry_detail {

void publishRegistryHive(std::shared_ptr<const RegistryHive> hive) {
    RegistryState& state = registryState();
    std::shared_ptr<const RegistryHive> previous;
    {
        std::unique_lock<std::shared_mutex> hold(state.mutex);
        previous = std::exchange(state.hive, std::move(hive));
    }
    // `previous` (unless a handle still holds it) is freed here, outside the lock.
}

}  // namespace tessaro::portable::registry_detail
