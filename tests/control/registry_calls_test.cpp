// The registry calls as the parameter store uses them. Run on both targets:
// on Windows they pin down the real registry's behaviour, on Linux they check
// that the portable hive answers the same way.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/control/test_registry.h"

namespace tessaro::test {
namespace {

constexpr wchar_t kRoot[] = L"SOFTWARE\\TessaroTests\\RegistryCalls";

class RegistryCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_.install({
            {std::wstring(kRoot) + L"\\Outer\\Inner",
             {dwordValue(L"Number", 0x12345678), stringValue(L"Text", L"abc"),
              rawValue(L"Bytes", REG_BINARY, {1, 2, 3, 4, 5, 6}), stringValue(L"", L"default"),
              rawValue(L"Empty", REG_BINARY, {})}},
        });
    }

    HKEY open(const std::wstring& path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
        return key;
    }

    ScopedTestRegistry registry_{kRoot};
};

TEST_F(RegistryCallsTest, OpensKeysByPathCaseInsensitivelyAndReportsMissingOnes) {
    HKEY outer = open(std::wstring(kRoot) + L"\\OUTER");
    ASSERT_NE(outer, nullptr);
    HKEY inner = nullptr;
    EXPECT_EQ(RegOpenKeyExW(outer, L"inner", 0, KEY_QUERY_VALUE, &inner), ERROR_SUCCESS);
    EXPECT_NE(inner, nullptr);
    HKEY missing = reinterpret_cast<HKEY>(&inner);  // must be overwritten
    EXPECT_EQ(RegOpenKeyExW(outer, L"Absent", 0, KEY_QUERY_VALUE, &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TessaroTests\\Nowhere\\Inner", 0, KEY_QUERY_VALUE, &missing),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(inner), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(outer), ERROR_SUCCESS);
}

TEST_F(RegistryCallsTest, QueriesFollowTheSizeProtocol) {
    HKEY key = open(std::wstring(kRoot) + L"\\Outer\\Inner");
    ASSERT_NE(key, nullptr);
    DWORD type = REG_NONE, size = 0;

    // A null data pointer asks for type and size only.
    EXPECT_EQ(RegQueryValueExW(key, L"Bytes", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(size, 6u);

    // Too small a buffer: ERROR_MORE_DATA and the size needed.
    BYTE small[4] = {};
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(key, L"Bytes", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);

    // Larger than needed: the data and its real size.
    BYTE large[16] = {};
    size = sizeof large;
    EXPECT_EQ(RegQueryValueExW(key, L"bytes", nullptr, nullptr, large, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::vector<BYTE>(large, large + 6), (std::vector<BYTE>{1, 2, 3, 4, 5, 6}));

    DWORD number = 0;
    size = sizeof number;
    EXPECT_EQ(RegQueryValueExW(key, L"Number", nullptr, &type, reinterpret_cast<LPBYTE>(&number), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(number, 0x12345678u);

    size = sizeof large;
    EXPECT_EQ(RegQueryValueExW(key, L"Empty", nullptr, &type, large, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);

    size = sizeof large;
    EXPECT_EQ(RegQueryValueExW(key, L"Absent", nullptr, &type, large, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// Text comes back as wchar_t units with the terminator, sizes in bytes of
// that form, on either target.
TEST_F(RegistryCallsTest, ReturnsTextAsWideCharacters) {
    HKEY key = open(std::wstring(kRoot) + L"\\Outer\\Inner");
    ASSERT_NE(key, nullptr);
    wchar_t text[8] = {};
    DWORD type = REG_NONE, size = sizeof text;
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 4 * sizeof(wchar_t));
    EXPECT_EQ(std::wstring(text), L"abc");

    for (LPCWSTR defaultName : {static_cast<LPCWSTR>(nullptr), L""}) {
        std::memset(text, 0, sizeof text);
        size = sizeof text;
        EXPECT_EQ(RegQueryValueExW(key, defaultName, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(std::wstring(text), L"default");
        EXPECT_EQ(size, 8 * sizeof(wchar_t));
    }
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// One pass by index over a key's values, in whatever order the registry
// keeps them, and the key's counts beside it.
TEST_F(RegistryCallsTest, EnumeratesEveryValueOnceAndReportsTheKeysCounts) {
    HKEY key = open(std::wstring(kRoot) + L"\\Outer\\Inner");
    ASSERT_NE(key, nullptr);
    // name -> (type, size); text sizes count wchar_t units with the terminator.
    const std::map<std::wstring, std::pair<DWORD, DWORD>> expected = {
        {L"Number", {REG_DWORD, 4}},   {L"Text", {REG_SZ, 4 * sizeof(wchar_t)}}, {L"Bytes", {REG_BINARY, 6}},
        {L"", {REG_SZ, 8 * sizeof(wchar_t)}}, {L"Empty", {REG_BINARY, 0}}};
    std::map<std::wstring, std::pair<DWORD, DWORD>> seen;
    DWORD index = 0;
    for (;; ++index) {
        wchar_t name[16] = {};
        DWORD nameChars = 16, type = REG_NONE, size = 0;
        BYTE data[64] = {};
        size = sizeof data;
        const LONG rc = RegEnumValueW(key, index, name, &nameChars, nullptr, &type, data, &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS) << "index " << index;
        EXPECT_EQ(std::wstring(name).size(), nameChars);
        EXPECT_TRUE(seen.emplace(std::wstring(name, nameChars), std::make_pair(type, size)).second) << "twice";
        if (std::wstring(name) == L"Bytes") {
            EXPECT_EQ(std::vector<BYTE>(data, data + 6), (std::vector<BYTE>{1, 2, 3, 4, 5, 6}));
        }
    }
    EXPECT_EQ(seen, expected);

    DWORD values = 0, longestName = 0, largest = 0;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longestName,
                               &largest, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, index);
    EXPECT_EQ(longestName, 6u);  // "Number"
    EXPECT_EQ(largest, 8 * sizeof(wchar_t));  // the default value's "default"
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// A short name or data buffer gives ERROR_MORE_DATA (with the data size
// needed); no data buffer asks for the name, type and size.
TEST_F(RegistryCallsTest, EnumerationFollowsTheSizeProtocol) {
    HKEY key = open(std::wstring(kRoot) + L"\\Outer\\Inner");
    ASSERT_NE(key, nullptr);
    DWORD bytesIndex = 0;
    for (;; ++bytesIndex) {
        wchar_t name[16] = {};
        DWORD nameChars = 16;
        ASSERT_EQ(RegEnumValueW(key, bytesIndex, name, &nameChars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        if (std::wstring(name) == L"Bytes") break;
    }
    wchar_t name[16] = {};
    DWORD nameChars = 5;  // "Bytes" needs 6 with the terminator
    DWORD type = REG_NONE, size = 0;
    EXPECT_EQ(RegEnumValueW(key, bytesIndex, name, &nameChars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    BYTE small[4] = {};
    nameChars = 16;
    size = sizeof small;
    EXPECT_EQ(RegEnumValueW(key, bytesIndex, name, &nameChars, nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);

    nameChars = 16;
    size = 0;
    EXPECT_EQ(RegEnumValueW(key, bytesIndex, name, &nameChars, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name), L"Bytes");
    EXPECT_EQ(nameChars, 5u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
}  // namespace tessaro::test
