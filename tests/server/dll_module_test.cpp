// The built DLL as a module: its class objects and unload rule, and what the
// file carries (version, no manifest, only system DLLs as imports).
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "tests/server/module_under_test.h"

namespace {

using namespace servertest;

// Tests the built DLL from outside: class objects, locks and effect objects through the exports
// bound by ModuleUnderTest, then the version, resources and import table of the binary. The module
// is loaded once per process, so its lock state carries over between tests; a reference or
// LockServer lock left behind would break later canUnloadNow checks. The version is read from the
// file at the build path, the resources and imports from the loaded image.
const CLSID kMfx = {0x41804F5A, 0x584C, 0x41A0, {0xB2, 0x53, 0x2D, 0x0C, 0xA7, 0x12, 0xD3, 0xA9}};
const CLSID kEfx = {0x577F6409, 0x47DB, 0x42FF, {0xB8, 0xEA, 0x09, 0xDC, 0xF9, 0x69, 0xB6, 0x87}};
// The module's interface IID, which is no class.
const CLSID kStranger = {0x2609293F, 0xB7E9, 0x4880, {0x9D, 0x0A, 0x3E, 0xA0, 0xF7, 0xF8, 0xC2, 0x6C}};

class DllModuleTest : public ::testing::Test {
protected:
    // complete() is also false when an export is missing. A fatal failure in SetUp skips the test
    // body, so the bodies can call the function pointers without checking them.
    void SetUp() override { ASSERT_TRUE(m_.complete()) << "TessaroAPO64c.dll did not load"; }

    IClassFactory* factory(const CLSID& clsid) {
        void* out = nullptr;
        EXPECT_EQ(m_.getClassObject(clsid, IID_IClassFactory, &out), S_OK);
        return static_cast<IClassFactory*>(out);
    }

    ModuleUnderTest& m_ = ModuleUnderTest::get();
};

TEST_F(DllModuleTest, ClassObjectsAreCachedPerClassAndStrangersRefused) {
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(m_.getClassObject(kStranger, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m_.getClassObject(kMfx, IID_IClassFactory, nullptr), E_POINTER);

    IClassFactory* mfx = factory(kMfx);
    IClassFactory* mfxAgain = factory(kMfx);
    IClassFactory* efx = factory(kEfx);
    ASSERT_NE(mfx, nullptr);
    ASSERT_NE(efx, nullptr);
    EXPECT_EQ(mfx, mfxAgain);
    EXPECT_NE(mfx, efx);
    // This call takes a reference too, which is why efx is released twice below.
    EXPECT_EQ(factory(kEfx), efx);
    efx->Release();
    efx->Release();
    mfxAgain->Release();
    mfx->Release();
}

TEST_F(DllModuleTest, CanUnloadOnlyWithoutLocksOrHeldFactories) {
    EXPECT_EQ(m_.canUnloadNow(), S_OK);
    IClassFactory* f = factory(kMfx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(m_.canUnloadNow(), S_FALSE);
    ASSERT_EQ(f->LockServer(TRUE), S_OK);
    // The factory reference goes but the lock stays, so the next S_FALSE is due to LockServer
    // alone; the one after the unlock is due to the held factory alone.
    f->Release();
    EXPECT_EQ(m_.canUnloadNow(), S_FALSE);
    f = factory(kMfx);
    ASSERT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(m_.canUnloadNow(), S_FALSE);
    f->Release();
    EXPECT_EQ(m_.canUnloadNow(), S_OK);
}

// Effect objects made by the module's factories hold the module while they
// live; aggregation is offered for IID_IUnknown only.
TEST_F(DllModuleTest, FactoriesMakeObjectsThatHoldTheModule) {
    const IID kAudioProcessingObject = {0xFD7F2B29, 0x24D0, 0x4B5C, {0xB1, 0x77, 0x59, 0x2C, 0x39, 0xF9, 0xCA, 0x10}};
    for (const CLSID* clsid : {&kMfx, &kEfx}) {
        IClassFactory* f = factory(*clsid);
        ASSERT_NE(f, nullptr);

        void* object = nullptr;
        ASSERT_EQ(f->CreateInstance(nullptr, kAudioProcessingObject, &object), S_OK);
        ASSERT_NE(object, nullptr);

        // An outer object that answers nothing itself: enough to ask for
        // aggregation.
        struct Outer final : IUnknown {
            HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
                *out = nullptr;
                return E_NOINTERFACE;
            }
            // Fixed results in place of a count: the outer lives on the stack and must never
            // delete itself.
            ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
            ULONG STDMETHODCALLTYPE Release() override { return 1; }
        } outer;
        void* refused = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(f->CreateInstance(&outer, kAudioProcessingObject, &refused), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(refused, nullptr);
        void* inner = nullptr;
        ASSERT_EQ(f->CreateInstance(&outer, IID_IUnknown, &inner), S_OK);
        ASSERT_NE(inner, nullptr);
        // With the factory gone, the module is held by the standalone object and the aggregated
        // one. Releasing the first still gives S_FALSE and releasing the second S_OK, so the next
        // class starts from an unlocked module.
        f->Release();

        EXPECT_EQ(m_.canUnloadNow(), S_FALSE);
        static_cast<IUnknown*>(inner)->Release();
        EXPECT_EQ(m_.canUnloadNow(), S_FALSE);
        static_cast<IUnknown*>(object)->Release();
        EXPECT_EQ(m_.canUnloadNow(), S_OK);
    }
}

TEST_F(DllModuleTest, FileVersionIs2_0_0_6) {
    const std::wstring path = dllPath();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length));
    // Each DWORD packs two 16-bit fields, high word first: 0x00020000 and 0x00000006 read as
    // 2.0.0.6.
    EXPECT_EQ(info->dwFileVersionMS, (2u << 16) | 0u);
    EXPECT_EQ(info->dwFileVersionLS, (0u << 16) | 6u);
}

// list carries the address of the caller's vector. A type given by name is a string pointer, not a
// number, and is stored as 0xFFFFFFFF, which lies above the 16-bit integer types and so cannot
// match RT_MANIFEST or RT_VERSION. Returning TRUE keeps the enumeration going.
BOOL CALLBACK collectType(HMODULE, LPWSTR type, LONG_PTR list) {
    reinterpret_cast<std::vector<ULONG_PTR>*>(list)->push_back(
        IS_INTRESOURCE(type) ? reinterpret_cast<ULONG_PTR>(type) : 0xFFFFFFFF);
    return TRUE;
}

TEST_F(DllModuleTest, CarriesScriptsAndTypeLibraryButNoManifest) {
    std::vector<ULONG_PTR> types;
    EnumResourceTypesW(m_.module, collectType, reinterpret_cast<LONG_PTR>(&types));
    EXPECT_EQ(std::count(types.begin(), types.end(), reinterpret_cast<ULONG_PTR>(RT_MANIFEST)), 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), reinterpret_cast<ULONG_PTR>(RT_VERSION)), 1);
    for (const int id : {101, 102, 103}) {
        EXPECT_NE(FindResourceW(m_.module, MAKEINTRESOURCEW(id), L"REGISTRAR"), nullptr) << id;
    }
    EXPECT_NE(FindResourceW(m_.module, MAKEINTRESOURCEW(1), L"TYPELIB"), nullptr);
}

// Every DLL the module imports is one of the system's (found in the system
// folder); the C++ runtime is linked in statically.
TEST_F(DllModuleTest, ImportsOnlySystemDlls) {
    // An HMODULE is the base address of the mapped image, so relative virtual addresses from the
    // headers can be added to it directly, without translation to file offsets.
    const auto* base = reinterpret_cast<const BYTE*>(m_.module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ASSERT_NE(directory.VirtualAddress, 0u);
    wchar_t system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    int imports = 0;
    // The descriptor array has no stored count; an entry with a zero Name ends it.
    for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         entry->Name != 0; ++entry) {
        const std::string name(reinterpret_cast<const char*>(base + entry->Name));
        std::wstring wide(name.begin(), name.end());
        std::wstring lower = wide;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
        // Catches runtime libraries such as libstdc++-6.dll even if a copy lies in the system
        // folder.
        EXPECT_FALSE(lower.starts_with(L"lib")) << name;
        const std::wstring file = std::wstring(system) + L"\\" + wide;
        EXPECT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES) << name;
        ++imports;
    }
    // With no entries the loop would check nothing and the test would pass.
    EXPECT_GT(imports, 0);
}

}  // namespace
