// Reading the active setting with the Win32 registry calls only; see parameter_store.h.
#include "control/parameter_store.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <new>
#include <vector>

namespace tessaro {
namespace {

constexpr wchar_t kSettingsKeyPrefix[] = L"SOFTWARE\\Kestrel\\Tessaro\\Parameters\\";
constexpr wchar_t kSettingsKeySuffix[] = L"\\Settings";
constexpr wchar_t kDefaultSetting[] = L"2";

// "ActiveSetting" is read into 20 wide characters: 19 and the terminator,
// 40 bytes where wchar_t is 2 bytes (Windows), 80 on the Linux target, whose
// registry returns text as 4-byte wchar_t units.
constexpr int kActiveSettingChars = 20;

// A registry name: "Param" and up to 4 digits.
constexpr int kParamNameChars = 16;

wchar_t* append(wchar_t* out, const wchar_t* text) {
    while (*text != L'\0') *out++ = *text++;
    return out;
}

void formatParamName(int number, wchar_t (&name)[kParamNameChars]) {
    wchar_t digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + number % 10);
        number /= 10;
    } while (number > 0);
    wchar_t* out = append(name, L"Param");
    while (count > 0) *out++ = digits[--count];
    *out = L'\0';
}

// The text of "ActiveSetting", or "2" when it cannot be read. Win32 leaves a
// REG_SZ's terminator to the writer, so the text ends at the first NUL within
// the bytes returned or at their end; a partial last character is dropped. A
// text of more than 19 characters (the read fails with ERROR_MORE_DATA, or 20
// characters arrive without a terminator) cannot be read either: "2".
void readActiveSetting(HKEY settings, bool requireString, wchar_t (&text)[kActiveSettingChars]) {
    wchar_t read[kActiveSettingChars] = {};
    DWORD type = REG_NONE;
    DWORD size = sizeof read;
    const LONG rc =
        RegQueryValueExW(settings, L"ActiveSetting", nullptr, &type, reinterpret_cast<LPBYTE>(read), &size);
    bool usable = rc == ERROR_SUCCESS && (!requireString || type == REG_SZ);
    if (usable) {
        const DWORD chars = std::min<DWORD>(size, sizeof read) / sizeof(wchar_t);
        DWORD length = 0;
        while (length < chars && read[length] != L'\0') ++length;
        if (length == kActiveSettingChars)
            usable = false;
        else
            read[length] = L'\0';
    }
    std::memcpy(text, usable ? read : kDefaultSetting, usable ? sizeof read : sizeof kDefaultSetting);
}

// The setting subkey that "ActiveSetting" names, or null. An empty name
// names no setting (the registry would otherwise hand back the settings key
// itself, and its own values would be taken for a setting).
HKEY openActiveSetting(HKEY settings, bool requireString) {
    wchar_t name[kActiveSettingChars];
    readActiveSetting(settings, requireString, name);
    if (name[0] == L'\0') return nullptr;
    HKEY setting = nullptr;
    if (RegOpenKeyExW(settings, name, 0, KEY_QUERY_VALUE, &setting) != ERROR_SUCCESS) return nullptr;
    return setting;
}

// A value longer than 4 bytes: its first 4 bytes are the float. The buffer's
// contents are undefined after ERROR_MORE_DATA, so the whole value is read
// (retried should it grow between the two reads). Zeros if that fails.
void readLeadingBytes(HKEY setting, const wchar_t* name, unsigned char (&bytes)[4]) {
    std::memset(bytes, 0, sizeof bytes);
    try {
        std::vector<unsigned char> whole;
        for (int attempt = 0; attempt < 4; ++attempt) {
            DWORD size = 0;
            if (RegQueryValueExW(setting, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return;
            whole.assign(std::max<DWORD>(size, 1), 0);
            size = static_cast<DWORD>(whole.size());
            if (RegQueryValueExW(setting, name, nullptr, nullptr, whole.data(), &size) == ERROR_SUCCESS) {
                std::memcpy(bytes, whole.data(), std::min<std::size_t>(size, sizeof bytes));
                return;
            }
        }
    } catch (const std::bad_alloc&) {
    }
}

// Reads "Param<number>" into *out as a float bit pattern, whatever its
// registry type. Returns false only when the value does not exist. A value
// shorter than 4 bytes fills the low bytes, the others are 0; any other
// failure of the read counts as present with the value 0.
bool readParam(HKEY setting, int number, float* out) {
    wchar_t name[kParamNameChars];
    formatParamName(number, name);
    unsigned char bytes[4] = {};
    DWORD size = sizeof bytes;
    const LONG rc = RegQueryValueExW(setting, name, nullptr, nullptr, bytes, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    if (rc == ERROR_MORE_DATA)
        readLeadingBytes(setting, name, bytes);
    else if (rc != ERROR_SUCCESS)
        std::memset(bytes, 0, sizeof bytes);
    std::memcpy(out, bytes, sizeof bytes);  // the bit pattern as stored, NaNs included
    return true;
}

// The number n of a value name that a query for "Param<n>" would find (the
// registry compares names without regard to case), or 0 for any other name.
int paramNumber(const wchar_t* name, DWORD length) {
    constexpr wchar_t kPrefix[] = L"param";
    constexpr DWORD kPrefixChars = 5;
    if (length <= kPrefixChars || length > kPrefixChars + 4) return 0;
    for (DWORD i = 0; i < kPrefixChars; ++i) {
        const wchar_t c = name[i] >= L'A' && name[i] <= L'Z' ? static_cast<wchar_t>(name[i] - L'A' + L'a') : name[i];
        if (c != kPrefix[i]) return 0;
    }
    if (name[kPrefixChars] == L'0') return 0;  // "Param%d" never writes a leading zero
    int number = 0;
    for (DWORD i = kPrefixChars; i < length; ++i) {
        if (name[i] < L'0' || name[i] > L'9') return 0;
        number = number * 10 + (name[i] - L'0');
    }
    return number <= kParamSetSize ? number : 0;
}

using PresentParams = std::bitset<kParamSetSize>;

// What tells a key written during a read from one left alone: the number of
// values and the time of the last write.
struct KeyStamp {
    DWORD values = 0;
    FILETIME written{};
    bool operator==(const KeyStamp& other) const {
        return values == other.values && written.dwLowDateTime == other.written.dwLowDateTime &&
               written.dwHighDateTime == other.written.dwHighDateTime;
    }
};

bool stampOf(HKEY key, KeyStamp& stamp) {
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &stamp.values, nullptr, nullptr,
                            nullptr, &stamp.written) == ERROR_SUCCESS;
}

// One pass over the values the setting holds, instead of one query per
// "Param<n>": a setting usually holds far fewer than 1355 values, and each
// registry call is a round trip to the registry's owner. Writes every entry
// of `values` (the stored bit pattern where present, 0 elsewhere) exactly as
// readParam would. Returns false when the pass cannot stand for the queries
// by name: an enumeration error, or a write to the key during the pass
// (a deleted value shifts the indices, so a value could be skipped).
bool enumerateParams(HKEY setting, ParamSetView values, PresentParams& present) {
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        KeyStamp before, after;
        if (!stampOf(setting, before)) return false;
        std::fill(values.begin(), values.end(), 0.0f);
        present.reset();
        bool complete = true;
        for (DWORD index = 0;; ++index) {
            wchar_t name[kParamNameChars];
            DWORD nameChars = kParamNameChars;
            unsigned char bytes[4] = {};
            DWORD size = sizeof bytes;
            LONG rc = RegEnumValueW(setting, index, name, &nameChars, nullptr, nullptr, bytes, &size);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            bool longData = false;
            if (rc == ERROR_MORE_DATA) {
                // The name or the data did not fit: ask for the name alone.
                nameChars = kParamNameChars;
                rc = RegEnumValueW(setting, index, name, &nameChars, nullptr, nullptr, nullptr, nullptr);
                if (rc == ERROR_MORE_DATA) continue;  // longer than any "Param<n>"
                longData = true;
            }
            if (rc != ERROR_SUCCESS) {
                complete = false;
                break;
            }
            const int number = paramNumber(name, nameChars);
            if (number == 0) continue;
            if (longData) {
                wchar_t canonical[kParamNameChars];
                formatParamName(number, canonical);
                readLeadingBytes(setting, canonical, bytes);
            }
            std::memcpy(&values[number - 1], bytes, sizeof bytes);
            present.set(number - 1);
        }
        if (complete && stampOf(setting, after) && after == before) return true;
        if (!complete) return false;
    }
    return false;
}

// Every entry of `values`: the bit pattern of "Param<n>" where the value
// exists, 0 where it does not; `present` marks the values that exist.
void readParams(HKEY setting, ParamSetView values, PresentParams& present) {
    if (enumerateParams(setting, values, present)) return;
    present.reset();
    for (int n = 1; n <= kParamSetSize; ++n) {
        values[n - 1] = 0.0f;
        if (readParam(setting, n, &values[n - 1])) present.set(n - 1);
    }
}

HKEY openSettingsKey(const GUID& nodeType, GUID& parsedNodeType) {
    wchar_t keyName[kSettingsKeyNameCapacity];
    parsedNodeType = formatSettingsKeyName(nodeType, keyName);
    HKEY settings = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, KEY_QUERY_VALUE, &settings) != ERROR_SUCCESS) return nullptr;
    return settings;
}

}  // namespace

GUID formatSettingsKeyName(const GUID& nodeType, wchar_t (&name)[kSettingsKeyNameCapacity]) noexcept {
    wchar_t guidText[40] = {};
    StringFromGUID2(nodeType, guidText, 40);
    GUID parsed{};
    if (FAILED(CLSIDFromString(guidText, &parsed))) parsed = GUID{};
    *append(append(append(name, kSettingsKeyPrefix), guidText), kSettingsKeySuffix) = L'\0';
    return parsed;
}

InitialLoadResult loadActiveSetting(const GUID& nodeType, ParamSetView a, ParamSetView b) noexcept {
    InitialLoadResult result{};
    HKEY settings = openSettingsKey(nodeType, result.nodeType);
    if (settings == nullptr) return result;
    result.settingsKeyOpened = true;
    if (HKEY setting = openActiveSetting(settings, /*requireString=*/false)) {
        result.settingOpened = true;
        PresentParams present;
        readParams(setting, a, present);
        for (int i = 0; i < kParamSetSize; ++i)
            if (present[i]) std::memcpy(&b[i], &a[i], sizeof(float));
        result.presentCount = static_cast<int>(present.count());
        if (result.presentCount == kCompletedSettingCount) {
            a[kCompletedSettingIndex] = 1.0f;
            b[kCompletedSettingIndex] = 1.0f;
        }
        RegCloseKey(setting);
    }
    RegCloseKey(settings);
    return result;
}

ReloadResult reloadActiveSetting(const GUID& nodeType, ParamSetView buffer) noexcept {
    ReloadResult result{};
    GUID parsed{};
    HKEY settings = openSettingsKey(nodeType, parsed);
    if (settings == nullptr) return result;
    result.settingsKeyOpened = true;
    if (HKEY setting = openActiveSetting(settings, /*requireString=*/true)) {
        result.settingOpened = true;
        PresentParams present;
        readParams(setting, buffer, present);
        while (result.consecutiveCount < kParamSetSize && present[result.consecutiveCount]) ++result.consecutiveCount;
        if (result.consecutiveCount == kCompletedSettingCount) buffer[kCompletedSettingIndex] = 1.0f;
        RegCloseKey(setting);
    }
    RegCloseKey(settings);
    return result;
}

}  // namespace tessaro
