// GUID text forms and creation for the Linux target.
#include "platform/system.h"

#include <cstdio>
#include <random>

int StringFromGUID2(REFGUID g, LPWSTR buffer, int cchMax) {
    // The text has 38 characters plus the terminator. A smaller buffer is left untouched and the
    // result is 0.
    if (buffer == nullptr || cchMax < 39) return 0;
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    // The last pass, i = 38, copies the terminator. The text is pure ASCII, so widening each char
    // is enough.
    for (int i = 0; i < 39; ++i) buffer[i] = static_cast<wchar_t>(text[i]);
    return 39;
}

namespace {
int hexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}
bool parseHex(LPCWSTR text, int count, std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
        const int v = hexValue(text[i]);
        if (v < 0) return false;
        // Each digit shifts the earlier ones up by four bits: "1F" gives 0x1, then 0x1F. On a bad
        // digit out keeps a partial value, which callers discard.
        out = (out << 4) | static_cast<unsigned>(v);
    }
    return true;
}
}  // namespace

HRESULT CLSIDFromString(LPCWSTR text, CLSID* clsid) {
    if (clsid == nullptr) return E_INVALIDARG;
    if (text == nullptr) return CO_E_CLASSSTRING;
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    static const int dashes[] = {9, 14, 19, 24};
    // Proves that 38 characters exist before any fixed position is read, which also keeps the read
    // of text[38] within the string.
    for (int i = 0; i < 38; ++i)
        if (text[i] == L'\0') return CO_E_CLASSSTRING;
    if (text[0] != L'{' || text[37] != L'}' || text[38] != L'\0') return CO_E_CLASSSTRING;
    for (int d : dashes)
        if (text[d] != L'-') return CO_E_CLASSSTRING;
    std::uint64_t v = 0;
    // Filled locally, so the caller's clsid stays unchanged when a later field fails to parse.
    GUID g{};
    if (!parseHex(text + 1, 8, v)) return CO_E_CLASSSTRING;
    g.Data1 = static_cast<std::uint32_t>(v);
    if (!parseHex(text + 10, 4, v)) return CO_E_CLASSSTRING;
    g.Data2 = static_cast<std::uint16_t>(v);
    if (!parseHex(text + 15, 4, v)) return CO_E_CLASSSTRING;
    g.Data3 = static_cast<std::uint16_t>(v);
    // Start of each digit pair; the step from 22 to 25 skips the dash at 24.
    static const int bytePos[] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!parseHex(text + bytePos[i], 2, v)) return CO_E_CLASSSTRING;
        g.Data4[i] = static_cast<std::uint8_t>(v);
    }
    *clsid = g;
    return S_OK;
}

HRESULT CoCreateGuid(GUID* guid) {
    if (guid == nullptr) return E_INVALIDARG;
    // One generator per thread, seeded on first use, so no lock is needed.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    const std::uint64_t a = generator(), b = generator();
    guid->Data1 = static_cast<std::uint32_t>(a);
    guid->Data2 = static_cast<std::uint16_t>(a >> 32);
    // Keeps 12 random bits and sets the top digit: 0xFABC becomes 0x4ABC.
    guid->Data3 = static_cast<std::uint16_t>(((a >> 48) & 0x0FFF) | 0x4000);  // version 4
    for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<std::uint8_t>(b >> (8 * i));
    // Keeps six random bits under the leading binary 10, so 0xFF becomes 0xBF.
    guid->Data4[0] = static_cast<std::uint8_t>((guid->Data4[0] & 0x3F) | 0x80);  // variant
    return S_OK;
}
