#include "server/TessaroAPOCaptureOnlyDll.h"

#include <cwchar>
#include <iterator>

#include "platform/com/registrar.h"
#include "platform/com/type_library.h"
#include "server/apo_registration.h"
#include "server/apo_registration_records.h"
#include "server/effect_creators.h"
#include "server/resourceCaptureOnly.h"
#include "TessaroAPOCaptureOnly.h"

namespace {

// The object map: one entry per class, in registration order (MFX first).
const tessaro::com::ClassEntry kClasses[] = {
    {&CLSID_TessaroAPOCaptureMFX, &CreateCaptureMfx},
    {&CLSID_TessaroAPOCaptureEFX, &CreateCaptureEfx},
};
const UINT kClassScripts[] = {IDR_TESSAROAPOCAPTUREMFX, IDR_TESSAROAPOCAPTUREEFX};
const APO_REG_PROPERTIES* const kRecords[] = {&kCaptureMfxRegistration, &kCaptureEfxRegistration};

constexpr const wchar_t* kAppId = L"{71988EFB-EA34-4275-95B2-777B5C5F7481}";
constexpr const wchar_t* kScriptType = L"REGISTRAR";
constexpr LCID kTypeLibraryLocale = 0x0409;

// Registration runs with the system default locale as the thread locale;
// the caller's comes back afterwards.
class SystemThreadLocale {
public:
    SystemThreadLocale() noexcept : previous_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemThreadLocale() { SetThreadLocale(previous_); }
    SystemThreadLocale(const SystemThreadLocale&) = delete;
    SystemThreadLocale& operator=(const SystemThreadLocale&) = delete;

private:
    LCID previous_;
};

}  // namespace

CTessaroAPOCaptureOnlyDllModule::CTessaroAPOCaptureOnlyDllModule() noexcept : factories_(kClasses) {}

CTessaroAPOCaptureOnlyDllModule& CTessaroAPOCaptureOnlyDllModule::instance() noexcept {
    static CTessaroAPOCaptureOnlyDllModule module;
    return module;
}

void CTessaroAPOCaptureOnlyDllModule::attach(HINSTANCE module) noexcept { module_ = module; }

void CTessaroAPOCaptureOnlyDllModule::detach(bool processTerminating) noexcept {
    // At process exit other threads are gone and the heap may be in any
    // state: leave the factories alone.
    if (!processTerminating) factories_.releaseAll();
    module_ = nullptr;
}

HRESULT CTessaroAPOCaptureOnlyDllModule::getClassObject(REFCLSID clsid, REFIID iid, void** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (module_ == nullptr) return E_UNEXPECTED;
    return factories_.getClassObject(clsid, iid, out);
}

HRESULT CTessaroAPOCaptureOnlyDllModule::canUnloadNow() const noexcept {
    return tessaro::com::ModuleLock::canUnload() ? S_OK : S_FALSE;
}

HRESULT CTessaroAPOCaptureOnlyDllModule::modulePath(std::wstring& path) const {
    if (module_ == nullptr) return E_UNEXPECTED;
    path.assign(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module_, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return HRESULT_FROM_WIN32(GetLastError());
        if (length < path.size()) {
            path.resize(length);
            return S_OK;
        }
        if (path.size() >= 32768) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        path.assign(path.size() * 2, L'\0');
    }
}

// The module script, then each class's script: all registered, or (when
// unregistering) all removed, the latter continuing past errors.
HRESULT CTessaroAPOCaptureOnlyDllModule::runScripts(bool registering, const std::wstring& path) {
    HKEY classesRoot = HKEY_CLASSES_ROOT;
    HKEY userRoot = nullptr;
    if (perUser_) {
        const HRESULT hr = tessaro::com::openUserClassesRoot(&userRoot);
        if (FAILED(hr)) return hr;
        classesRoot = userRoot;
    }
    const tessaro::com::ScriptReplacement replacements[] = {{L"MODULE", path}, {L"APPID", kAppId}};
    const tessaro::com::Registrar registrar(classesRoot, replacements);

    UINT scripts[1 + std::size(kClassScripts)] = {IDR_TESSAROAPODLL_CAPTURE};
    std::copy(std::begin(kClassScripts), std::end(kClassScripts), scripts + 1);
    HRESULT result = S_OK;
    for (const UINT id : scripts) {
        std::wstring script;
        HRESULT hr = tessaro::com::Registrar::loadScriptResource(module_, MAKEINTRESOURCEW(id), kScriptType, script);
        if (SUCCEEDED(hr)) hr = registering ? registrar.registerScript(script) : registrar.unregisterScript(script);
        if (FAILED(hr)) {
            result = hr;
            if (registering) break;
        }
    }
    if (userRoot != nullptr) RegCloseKey(userRoot);
    return result;
}

HRESULT CTessaroAPOCaptureOnlyDllModule::registerServer() noexcept {
    try {
        std::wstring path;
        HRESULT hr = modulePath(path);
        if (FAILED(hr)) return hr;

        hr = writeApoRegistrations(kRecords);
        if (FAILED(hr)) return hr;

        {
            SystemThreadLocale locale;
            hr = runScripts(true, path);
            if (SUCCEEDED(hr)) hr = tessaro::com::registerTypeLibrary(path.c_str(), perUser_);
        }
        if (FAILED(hr)) {
            deleteApoRegistrations(kRecords);
            return hr;
        }
        return S_OK;
    } catch (...) {
        deleteApoRegistrations(kRecords);
        return E_OUTOFMEMORY;
    }
}

HRESULT CTessaroAPOCaptureOnlyDllModule::unregisterServer() noexcept {
    try {
        std::wstring path;
        if (SUCCEEDED(modulePath(path))) runScripts(false, path);
        tessaro::com::unregisterTypeLibrary(LIBID_TessaroAPOCaptureOnlyDlllib, 1, 0, kTypeLibraryLocale, perUser_);
    } catch (...) {
        // Keep going: the APO keys are removed whatever happened above.
    }
    return deleteApoRegistrations(kRecords);
}

HRESULT CTessaroAPOCaptureOnlyDllModule::install(BOOL install, const wchar_t* commandLine) noexcept {
    const bool previous = perUser_;
    if (commandLine != nullptr && _wcsicmp(commandLine, L"user") == 0) perUser_ = true;
    HRESULT hr;
    if (install) {
        hr = registerServer();
        if (FAILED(hr)) unregisterServer();
    } else {
        hr = unregisterServer();
    }
    perUser_ = previous;
    return hr;
}

// ---------------------------------------------------------------------------
// The module's exports (named in TessaroAPOCaptureOnlyDll.def).

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(module);
        CTessaroAPOCaptureOnlyDllModule::instance().attach(module);
    } else if (reason == DLL_PROCESS_DETACH) {
        CTessaroAPOCaptureOnlyDllModule::instance().detach(reserved != nullptr);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return CTessaroAPOCaptureOnlyDllModule::instance().getClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() { return CTessaroAPOCaptureOnlyDllModule::instance().canUnloadNow(); }

STDAPI DllRegisterServer() { return CTessaroAPOCaptureOnlyDllModule::instance().registerServer(); }

STDAPI DllUnregisterServer() { return CTessaroAPOCaptureOnlyDllModule::instance().unregisterServer(); }

STDAPI DllInstall(BOOL bInstall, PCWSTR pszCmdLine) {
    return CTessaroAPOCaptureOnlyDllModule::instance().install(bInstall, pszCmdLine);
}
