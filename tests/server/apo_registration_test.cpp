// The APO registration keys: all or nothing, text limits, deletion.
#include <gtest/gtest.h>

#include <cwchar>
#include <vector>

#include "server/apo_registration.h"
#include "tests/server/registry_probe.h"

namespace {

using servertest::keyExists;
using servertest::readString;

const std::wstring kApoKey = L"Software\\Classes\\AudioEngine\\AudioProcessingObjects\\";

APO_REG_PROPERTIES record(DWORD last, const wchar_t* name) {
    APO_REG_PROPERTIES r = {};
    r.clsid = {0x5E4C0A10, 0x3B1F, 0x4E77, {0x8C, 0x2D, 0x61, 0x0F, 0x9B, 0x3A, 0x70, static_cast<BYTE>(last)}};
    r.Flags = APO_FLAG_DEFAULT;
    std::wcsncpy(r.szFriendlyName, name, 256);
    std::wcsncpy(r.szCopyrightInfo, L"(c) test", 256);
    r.u32NumAPOInterfaces = 1;
    return r;
}

std::wstring keyOf(const APO_REG_PROPERTIES& r) {
    wchar_t text[40];
    StringFromGUID2(r.clsid, text, 40);
    return kApoKey + text;
}

class ApoRegistrationTest : public ::testing::Test {
protected:
    void TearDown() override { deleteApoRegistrations(all_); }

    APO_REG_PROPERTIES first_ = record(1, L"First");
    APO_REG_PROPERTIES second_ = record(2, L"Second");
    const APO_REG_PROPERTIES* all_[2] = {&first_, &second_};
};

TEST_F(ApoRegistrationTest, TextsMustEndInsideTheirFields) {
    // 255 characters and the terminator fill the 512 bytes exactly.
    std::fill_n(second_.szFriendlyName, 255, L'n');
    second_.szFriendlyName[255] = L'\0';
    ASSERT_EQ(writeApoRegistrations(all_), S_OK);
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, keyOf(second_), L"FriendlyName"), std::wstring(255, L'n'));

    struct Case {
        const char* what;
        wchar_t* field;
    } const cases[] = {{"friendly name", second_.szFriendlyName}, {"copyright", second_.szCopyrightInfo}};
    for (const Case& c : cases) {
        second_ = record(2, L"Second");
        std::fill_n(c.field, 256, L'x');
        EXPECT_EQ(writeApoRegistrations(all_), E_INVALIDARG) << c.what;
    }
}

// A failing record leaves none of the keys of the call behind, also those
// of an earlier registration.
TEST_F(ApoRegistrationTest, AFailureRemovesEveryKeyOfTheCall) {
    ASSERT_EQ(writeApoRegistrations(all_), S_OK);
    ASSERT_TRUE(keyExists(HKEY_LOCAL_MACHINE, keyOf(first_)));
    std::fill_n(second_.szCopyrightInfo, 256, L'x');
    EXPECT_EQ(writeApoRegistrations(all_), E_INVALIDARG);
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, keyOf(first_)));
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, keyOf(second_)));

    const APO_REG_PROPERTIES* badFirst[2] = {&second_, &first_};
    EXPECT_EQ(writeApoRegistrations(badFirst), E_INVALIDARG);
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, keyOf(first_)));
}

TEST_F(ApoRegistrationTest, DeletingMissingKeysSucceeds) {
    EXPECT_EQ(deleteApoRegistrations(all_), S_OK);
    ASSERT_EQ(writeApoRegistrations(all_), S_OK);
    EXPECT_EQ(deleteApoRegistrations(all_), S_OK);
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, keyOf(first_)));
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, keyOf(second_)));
}

}  // namespace
