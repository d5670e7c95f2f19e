// The registrar: registration scripts run against a scratch key that stands
// in for HKEY_CLASSES_ROOT.
#include <gtest/gtest.h>

#include "platform/com/registrar.h"
#include "tests/server/registry_probe.h"

namespace {

using servertest::keyExists;
using servertest::readDword;
using servertest::readString;

// Each test hands a script to a Registrar rooted at an open handle on this key, then reads the
// outcome back by path under HKEY_CURRENT_USER, so the handle root_ and the paths built by at()
// must name the same key. The fixture clears and creates the key before a test and removes it
// afterwards, which keeps tests from seeing each other's keys. One well-formed script serves
// registering, registering again and unregistering; the other scripts must fail, either as
// malformed text or during writing.
const std::wstring kScratch = L"Software\\TessaroServerTest\\Classes";

class RegistrarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A run that was cut short may have left keys here. They go first; a missing key does no
        // harm, since deleteTree ignores the result.
        servertest::deleteTree(HKEY_CURRENT_USER, kScratch);
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kScratch.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root_,
                                  nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(root_);
        // Goes one level above kScratch, so the parent that SetUp created along the way is removed
        // too.
        servertest::deleteTree(HKEY_CURRENT_USER, L"Software\\TessaroServerTest");
    }
    std::wstring at(const std::wstring& path) const { return kScratch + L"\\" + path; }

    HKEY root_ = nullptr;
    const tessaro::com::ScriptReplacement replacements_[2] = {{L"MODULE", L"C:\\x\\m.dll"}, {L"ID", L"{1-2}"}};
    // Builds a new object for each call, so unregistering has to work from the script alone and
    // not from what a registering object remembers.
    tessaro::com::Registrar registrar() const { return tessaro::com::Registrar(root_, replacements_); }
};

// Two spaces make one level. The Flags line has eight, so it belongs to InprocServer32 at six,
// below %ID% at four and CLSID at two; with the replacements its key is
// CLSID\{1-2}\InprocServer32.
const wchar_t* const kClassScript =
    L"# a class\n"
    L"hive HKCR\n"
    L"  key CLSID keep\n"
    L"    key %ID% fresh\n"
    L"      default \"Some Class\"\n"
    L"      key InprocServer32\n"
    L"        default \"%MODULE%\"\n"
    L"        string ThreadingModel \"Both\"\n"
    L"        dword Flags 0xC\n"
    L"  key Plain\n"
    L"    string Name \"two words\"\n";

TEST_F(RegistrarTest, RegistersKeysAndValuesWithReplacements) {
    ASSERT_EQ(registrar().registerScript(kClassScript), S_OK);
    EXPECT_EQ(readString(HKEY_CURRENT_USER, at(L"CLSID\\{1-2}")), L"Some Class");
    EXPECT_EQ(readString(HKEY_CURRENT_USER, at(L"CLSID\\{1-2}\\InprocServer32")), L"C:\\x\\m.dll");
    EXPECT_EQ(readString(HKEY_CURRENT_USER, at(L"CLSID\\{1-2}\\InprocServer32"), L"ThreadingModel"), L"Both");
    // The script gives the number in hexadecimal: 0xC is 12.
    EXPECT_EQ(readDword(HKEY_CURRENT_USER, at(L"CLSID\\{1-2}\\InprocServer32"), L"Flags"), 12u);
    EXPECT_EQ(readString(HKEY_CURRENT_USER, at(L"Plain"), L"Name"), L"two words");
}

TEST_F(RegistrarTest, FreshKeysAreWrittenAnewOthersKeepWhatTheyHeld) {
    ASSERT_EQ(registrar().registerScript(kClassScript), S_OK);
    servertest::writeString(HKEY_CURRENT_USER, at(L"CLSID\\{1-2}"), L"Stray", L"x");
    servertest::writeString(HKEY_CURRENT_USER, at(L"CLSID\\{1-2}\\Extra"), L"", L"x");
    servertest::writeString(HKEY_CURRENT_USER, at(L"Plain"), L"Stray", L"x");
    ASSERT_EQ(registrar().registerScript(kClassScript), S_OK);
    // The %ID% key is marked fresh, so registering again drops both the stray value and the stray
    // subkey; Plain has no flag and keeps its own.
    EXPECT_FALSE(readString(HKEY_CURRENT_USER, at(L"CLSID\\{1-2}"), L"Stray"));
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, at(L"CLSID\\{1-2}\\Extra")));
    EXPECT_EQ(readString(HKEY_CURRENT_USER, at(L"Plain"), L"Stray"), L"x");
}

TEST_F(RegistrarTest, UnregisteringRemovesAllButKeptKeys) {
    ASSERT_EQ(registrar().registerScript(kClassScript), S_OK);
    // A neighbour under CLSID that the script does not name; it can survive only if CLSID itself
    // is kept.
    servertest::writeString(HKEY_CURRENT_USER, at(L"CLSID\\{other}"), L"", L"another class");
    ASSERT_EQ(registrar().unregisterScript(kClassScript), S_OK);
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, at(L"CLSID")));
    EXPECT_EQ(readString(HKEY_CURRENT_USER, at(L"CLSID\\{other}")), L"another class");
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, at(L"CLSID\\{1-2}")));
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, at(L"Plain")));
    // Nothing left to remove is no error.
    EXPECT_EQ(registrar().unregisterScript(kClassScript), S_OK);
}

TEST_F(RegistrarTest, MalformedScriptsWriteNothing) {
    const wchar_t* const bad[] = {
        L"hive HKCR\n key Odd\n",                       // odd indentation
        L"hive HKCR\n\tkey Tab\n",                      // tab indentation
        L"hive HKCR\n  default \"on a hive\"\n",        // value outside a key
        L"hive HKCR\n  key A\n      key TooDeep\n",     // skips a level
        L"key Top\n",                                   // key without a hive
        L"hive HKEY_USERS\n  key A\n",                  // hive not offered
        L"hive HKCR\n  key A\n    shout B\n",           // unknown verb
        L"hive HKCR\n  key A sometimes\n",              // unknown key flag
        L"hive HKCR\n  key A\n    dword D 12x\n",       // not a number
        L"hive HKCR\n  key A\n    dword D 0x100000000\n",
        L"hive HKCR\n  key A\n    string S \"open\n",   // unterminated quote
        L"hive HKCR\n  key %NOSUCH%\n",                 // unknown replacement
        L"hive HKCR\n  key A\n    string S\n",          // value missing
    };
    for (const wchar_t* script : bad) {
        EXPECT_EQ(registrar().registerScript(script), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) << std::wstring(script).size();
        EXPECT_EQ(registrar().unregisterScript(script), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
        // Several scripts have a sound key A before the faulty line, so A must be missing even
        // though its own line was fine.
        EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, at(L"A")));
        EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, at(L"Top")));
    }
}

TEST_F(RegistrarTest, AFailedRegistrationRemovesWhatItWrote) {
    // A key name beyond the registry's 255-character limit fails mid-script.
    const std::wstring script = L"hive HKCR\n  key First\n    string S \"v\"\n  key " + std::wstring(300, L'k') + L"\n";
    const HRESULT hr = registrar().registerScript(script);
    EXPECT_TRUE(FAILED(hr));
    // The error must come from the registry and not from the parser: only then was First already
    // written, and only then does the next check exercise its removal.
    EXPECT_NE(hr, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, at(L"First")));
}

}  // namespace
