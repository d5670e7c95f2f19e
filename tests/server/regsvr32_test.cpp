// The system's regsvr32 registers and unregisters the built DLL.
#include <gtest/gtest.h>

#include "tests/server/module_under_test.h"
#include "tests/server/registry_probe.h"

namespace {

using namespace servertest;

// Runs regsvr32 on the built DLL in a child process, takes its exit code as the verdict and then
// reads HKEY_LOCAL_MACHINE to see what was written or removed. The test registers first and
// unregisters second, so a completed run leaves the module unregistered; it needs the rights to
// write that hive. A failed start yields 0xFFFFFFFF, which cannot pass for the expected 0.
DWORD runRegsvr32(const std::wstring& switches) {
    std::wstring command = L"regsvr32.exe " + switches + L" \"" + dllPath() + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 0xFFFFFFFF;
    // After 60 seconds the wait gives up; the exit code then reads as STILL_ACTIVE (259), which
    // fails the check for 0 as well.
    WaitForSingleObject(process.hProcess, 60000);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

TEST(Regsvr32, RegistersAndUnregistersTheModule) {
    const std::wstring mfxServer = kClasses + L"CLSID\\" + kMfxClsid + L"\\InprocServer32";
    ASSERT_EQ(runRegsvr32(L"/s"), 0u);
    EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, kApoKey + kMfxClsid, L"Flags"), 12u);
    EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, kApoKey + kEfxClsid, L"Flags"), 14u);
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, kApoKey + kMfxClsid, L"APOInterface0"), kMfxInterface);
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, kApoKey + kEfxClsid, L"APOInterface0"), kEfxInterface);
    EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, mfxServer, L"ThreadingModel"), L"Both");
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, kClasses + L"AppID\\" + kAppId));
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, kClasses + L"TypeLib\\" + kLibId + L"\\1.0"));

    ASSERT_EQ(runRegsvr32(L"/s /u"), 0u);
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kApoKey + kMfxClsid));
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kApoKey + kEfxClsid));
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, mfxServer));
    // The whole library key must go, not just its 1.0 subkey.
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kClasses + L"TypeLib\\" + kLibId));
}

}  // namespace
