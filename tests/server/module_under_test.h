// The built TessaroAPO64c.dll, loaded once per test process, with its five
// exports. TESSARO_APO_DLL is the DLL's build path (a Linux path; Wine's
// drive Z: maps to /).
#pragma once

#include <string>

#include "platform/system.h"

namespace servertest {

inline std::wstring windowsPath(const char* buildPath) {
    std::wstring path;
    for (const char* c = buildPath; *c != '\0'; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    if (!path.empty() && path[0] == L'\\') path = L"Z:" + path;
    return path;
}

inline std::wstring dllPath() { return windowsPath(TESSARO_APO_DLL); }

struct ModuleUnderTest {
    HMODULE module = nullptr;
    std::wstring loadedPath;  // as the loader reports it
    HRESULT(STDAPICALLTYPE* getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(STDAPICALLTYPE* canUnloadNow)() = nullptr;
    HRESULT(STDAPICALLTYPE* registerServer)() = nullptr;
    HRESULT(STDAPICALLTYPE* unregisterServer)() = nullptr;
    HRESULT(STDAPICALLTYPE* install)(BOOL, PCWSTR) = nullptr;

    bool complete() const {
        return getClassObject && canUnloadNow && registerServer && unregisterServer && install;
    }

    static ModuleUnderTest& get() {
        static ModuleUnderTest m = load();
        return m;
    }

private:
    template <class F>
    static void bind(HMODULE module, const char* name, F& function) {
        function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    static ModuleUnderTest load() {
        ModuleUnderTest m;
        m.module = LoadLibraryW(dllPath().c_str());
        if (m.module == nullptr) return m;
        wchar_t path[MAX_PATH * 2];
        m.loadedPath.assign(path, GetModuleFileNameW(m.module, path, MAX_PATH * 2));
        bind(m.module, "DllGetClassObject", m.getClassObject);
        bind(m.module, "DllCanUnloadNow", m.canUnloadNow);
        bind(m.module, "DllRegisterServer", m.registerServer);
        bind(m.module, "DllUnregisterServer", m.unregisterServer);
        bind(m.module, "DllInstall", m.install);
        return m;
    }
};

// The module's identifiers in registry string form.
inline const std::wstring kMfxClsid = L"{41804F5A-584C-41A0-B253-2D0CA712D3A9}";
inline const std::wstring kEfxClsid = L"{577F6409-47DB-42FF-B8EA-09DCF969B687}";
inline const std::wstring kMfxInterface = L"{2609293F-B7E9-4880-9D0A-3EA0F7F8C26C}";
inline const std::wstring kEfxInterface = L"{D2D5DBBA-CBE9-4749-91AE-A6E69C7B6602}";
inline const std::wstring kAppId = L"{71988EFB-EA34-4275-95B2-777B5C5F7481}";
inline const std::wstring kLibId = L"{265D973F-47CC-4E3A-BD29-5657C0227D8A}";

// Where machine-wide and per-user registrations land (HKEY_CLASSES_ROOT is
// a view over both on Windows).
inline const std::wstring kClasses = L"Software\\Classes\\";
inline const std::wstring kApoKey = L"Software\\Classes\\AudioEngine\\AudioProcessingObjects\\";

}  // namespace servertest
