// Value builders shared by both implementations of ScopedTestRegistry.
#include <cstring>

#include "tests/control/test_registry.h"

namespace tessaro::test {

TestValue dwordValue(const std::wstring& name, std::uint32_t value) {
    TestValue v{name, REG_DWORD, {}};
    for (int k = 0; k < 4; ++k) v.data.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
    return v;
}

TestValue floatValue(const std::wstring& name, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return dwordValue(name, bits);
}

std::vector<std::uint8_t> utf16Bytes(const std::wstring& text) {
    std::vector<std::uint8_t> bytes;
    for (wchar_t c : text) {  // test texts stay within the basic multilingual plane
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((c >> 8) & 0xFF));
    }
    return bytes;
}

TestValue stringValue(const std::wstring& name, const std::wstring& text, DWORD type) {
    return {name, type, utf16Bytes(text + L'\0')};
}

TestValue rawValue(const std::wstring& name, DWORD type, std::vector<std::uint8_t> data) {
    return {name, type, std::move(data)};
}

}  // namespace tessaro::test
