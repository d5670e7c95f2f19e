// DllRegisterServer, DllUnregisterServer and DllInstall of the built DLL,
// checked in the registry.
#include <gtest/gtest.h>

#include "tests/server/module_under_test.h"
#include "tests/server/registry_probe.h"

namespace {

using namespace servertest;

// Runs the DLL's registration exports and reads the resulting registry keys back. Each test
// registers, compares what landed under HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER, and relies on the
// fixture to clear both before and after it. The registry outlives the process and is shared with
// others, so the tests need write access to the machine hive, must not run side by side, and
// remove an existing registration of this DLL.
class DllRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_.complete()) << "TessaroAPO64c.dll did not load";
        cleanUp();
    }
    // gtest runs this even after a fatal failure in SetUp or the body, so a test cut short is
    // still cleaned up after. It is also why cleanUp() checks complete() again before calling
    // through the pointers.
    void TearDown() override { cleanUp(); }
    void cleanUp() {
        if (!m_.complete()) return;
        // Registration can land in either hive: this call clears the machine-wide keys, the next
        // one the per-user keys.
        m_.unregisterServer();
        m_.install(FALSE, L"user");
    }

    ModuleUnderTest& m_ = ModuleUnderTest::get();
};

struct ApoRecordCase {
    const std::wstring* clsid;
    const wchar_t* friendlyName;
    DWORD flags;
    const std::wstring* apoInterface;
};
const ApoRecordCase kApoRecords[] = {
    {&kMfxClsid, L"CTessaroAPOCaptureMFX", 12, &kMfxInterface},
    {&kEfxClsid, L"CTessaroAPOCaptureEFX", 14, &kEfxInterface},
};

TEST_F(DllRegistrationTest, WritesOneApoRecordPerClass) {
    ASSERT_EQ(m_.registerServer(), S_OK);
    for (const ApoRecordCase& c : kApoRecords) {
        const std::wstring key = kApoKey + *c.clsid;
        SCOPED_TRACE(testing::Message() << c.flags);
        EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, key, L"FriendlyName"), c.friendlyName);
        // The wording is left open; the text only has to exist and not be empty. The ASSERT guards
        // the dereference below.
        const auto copyright = readString(HKEY_LOCAL_MACHINE, key, L"Copyright");
        ASSERT_TRUE(copyright);
        EXPECT_FALSE(copyright->empty());
        EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, key, L"Flags"), c.flags);
        EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, key, L"MajorVersion"), 2u);
        EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, key, L"MinorVersion"), 6u);
        for (const wchar_t* connections :
             {L"MinInputConnections", L"MaxInputConnections", L"MinOutputConnections", L"MaxOutputConnections"}) {
            EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, key, connections), 1u) << connections;
        }
        EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, key, L"MaxInstances"), 0xFFFFFFFFu);
        EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, key, L"NumAPOInterfaces"), 1u);
        EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, key, L"APOInterface0"), *c.apoInterface);
        // With NumAPOInterfaces at 1 the numbered values end at APOInterface0; a further one would
        // contradict the count.
        EXPECT_FALSE(readString(HKEY_LOCAL_MACHINE, key, L"APOInterface1"));
    }
}

TEST_F(DllRegistrationTest, WritesClassesAppIdAndTypeLibrary) {
    ASSERT_EQ(m_.registerServer(), S_OK);
    const struct {
        const std::wstring* clsid;
        const wchar_t* name;
    } classes[] = {{&kMfxClsid, L"TessaroAPOCaptureMFX Class"}, {&kEfxClsid, L"TessaroAPOCaptureEFX Class"}};
    for (const auto& c : classes) {
        const std::wstring key = kClasses + L"CLSID\\" + *c.clsid;
        EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, key), c.name);
        // loadedPath is what the loader reports for the module, which can be spelled differently
        // from the build path.
        EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, key + L"\\InprocServer32"), m_.loadedPath);
        EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, key + L"\\InprocServer32", L"ThreadingModel"), L"Both");
    }
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, kClasses + L"AppID\\" + kAppId), L"TessaroAPO64c");
    // The AppID is reachable both ways: the GUID key carries the name, and the key named after the
    // file points back to the GUID.
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, kClasses + L"AppID\\TessaroAPO64c.dll", L"AppID"), kAppId);
    const std::wstring typeLib = kClasses + L"TypeLib\\" + kLibId + L"\\1.0";
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, typeLib), L"TessaroAPOCaptureOnlyDlllib");
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, typeLib + L"\\409\\win64"), m_.loadedPath);
}

TEST_F(DllRegistrationTest, ASecondRegistrationReplacesTheApoKeysAndClassKeys) {
    ASSERT_EQ(m_.registerServer(), S_OK);
    // Plants three kinds of leftover: a value in the APO key, a subkey below it and a value in the
    // class key. A registration that merely wrote over existing keys would leave them, so the old
    // keys have to be deleted first.
    for (const std::wstring* clsid : {&kMfxClsid, &kEfxClsid}) {
        writeString(HKEY_LOCAL_MACHINE, kApoKey + *clsid, L"Stray", L"x");
        writeString(HKEY_LOCAL_MACHINE, kApoKey + *clsid + L"\\StrayKey", L"", L"x");
        writeString(HKEY_LOCAL_MACHINE, kClasses + L"CLSID\\" + *clsid, L"Stray", L"x");
    }
    ASSERT_EQ(m_.registerServer(), S_OK);
    for (const std::wstring* clsid : {&kMfxClsid, &kEfxClsid}) {
        EXPECT_FALSE(readString(HKEY_LOCAL_MACHINE, kApoKey + *clsid, L"Stray"));
        EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kApoKey + *clsid + L"\\StrayKey"));
        EXPECT_FALSE(readString(HKEY_LOCAL_MACHINE, kClasses + L"CLSID\\" + *clsid, L"Stray"));
        EXPECT_TRUE(readDword(HKEY_LOCAL_MACHINE, kApoKey + *clsid, L"Flags"));
    }
}

TEST_F(DllRegistrationTest, UnregistrationRemovesWhatRegistrationWrote) {
    ASSERT_EQ(m_.registerServer(), S_OK);
    ASSERT_EQ(m_.unregisterServer(), S_OK);
    for (const std::wstring* clsid : {&kMfxClsid, &kEfxClsid}) {
        EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kApoKey + *clsid));
        EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kClasses + L"CLSID\\" + *clsid));
    }
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kClasses + L"AppID\\" + kAppId));
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kClasses + L"AppID\\TessaroAPO64c.dll"));
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kClasses + L"TypeLib\\" + kLibId));
    // The shared parents stay.
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, kClasses + L"CLSID"));
    // Other programs register under these parents too, so removing them would take their classes
    // along.
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, kClasses + L"AppID"));
    // Nothing registered: still a success.
    EXPECT_EQ(m_.unregisterServer(), S_OK);
}

// Only the exact word "user", in any case, registers per user; the APO keys
// are machine-wide either way.
TEST_F(DllRegistrationTest, DllInstallRegistersPerUserOnlyForTheUserSwitch) {
    // The near misses matter: "users" catches a comparison of the first four letters only, and
    // empty and null command lines must fall back to machine-wide.
    const struct {
        const wchar_t* commandLine;
        bool perUser;
    } cases[] = {{L"user", true}, {L"USER", true}, {L"User", true}, {L"users", false}, {L"", false}, {nullptr, false}};
    const std::wstring server = kClasses + L"CLSID\\" + kMfxClsid + L"\\InprocServer32";
    const std::wstring typeLib = kClasses + L"TypeLib\\" + kLibId + L"\\1.0\\409\\win64";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.commandLine ? c.commandLine : L"(null)"));
        ASSERT_EQ(m_.install(TRUE, c.commandLine), S_OK);
        // Both hives are checked for each row: for "USER" the key is in HKEY_CURRENT_USER and
        // absent from HKEY_LOCAL_MACHINE, for "users" the other way round.
        EXPECT_EQ(keyExists(HKEY_CURRENT_USER, server), c.perUser);
        EXPECT_EQ(keyExists(HKEY_LOCAL_MACHINE, server), !c.perUser);
        EXPECT_EQ(keyExists(HKEY_CURRENT_USER, typeLib), c.perUser);
        EXPECT_EQ(keyExists(HKEY_LOCAL_MACHINE, typeLib), !c.perUser);
        EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, kApoKey + kMfxClsid, L"Flags"), 12u);
        EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, kApoKey + kEfxClsid, L"Flags"), 14u);

        // Removal uses the same switch, so it clears the hive just written. Per-user keys left by
        // the "User" row would make the "users" row fail.
        ASSERT_EQ(m_.install(FALSE, c.commandLine), S_OK);
        EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, server));
        EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, server));
        EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kApoKey + kMfxClsid));
    }
    // The switch lasts one call: a plain registration afterwards is machine-wide.
    ASSERT_EQ(m_.install(TRUE, L"user"), S_OK);
    ASSERT_EQ(m_.registerServer(), S_OK);
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, server));
}

}  // namespace
