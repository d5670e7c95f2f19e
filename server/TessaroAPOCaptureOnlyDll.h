// CTessaroAPOCaptureOnlyDllModule: the in-process COM server module
// TessaroAPO64c.dll. It serves the two effect classes through cached class
// factories, counts the module's locks, and registers the module: the
// audio engine's APO registration keys, the three registrar scripts (the
// module's AppID and the two COM classes) and the embedded type library.
//
// Threads: any COM thread may call the exports. The factory cache takes its
// own lock; registration is not reentrant (regsvr32 and installers call it
// once at a time).
#pragma once

#include <string>

#include "platform/com/class_factory.h"
#include "platform/system.h"

class CTessaroAPOCaptureOnlyDllModule {
public:
    CTessaroAPOCaptureOnlyDllModule() noexcept;

    static CTessaroAPOCaptureOnlyDllModule& instance() noexcept;

    // DllMain: the module's handle at process attach; at an unload by
    // FreeLibrary the cached factories are released.
    void attach(HINSTANCE module) noexcept;
    void detach(bool processTerminating) noexcept;

    // DllGetClassObject: E_POINTER for a null out (cleared first otherwise),
    // E_UNEXPECTED before attach, CLASS_E_CLASSNOTAVAILABLE for a CLSID the
    // module does not serve.
    HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** out) noexcept;
    // DllCanUnloadNow: S_OK only with no live objects, no LockServer locks
    // and no client holding a class factory.
    HRESULT canUnloadNow() const noexcept;

    HRESULT registerServer() noexcept;
    HRESULT unregisterServer() noexcept;
    // DllInstall: the command line "user" (any case) registers per user;
    // install → register (and unregister when that fails); otherwise
    // unregister.
    HRESULT install(BOOL install, const wchar_t* commandLine) noexcept;

private:
    HRESULT modulePath(std::wstring& path) const;
    HRESULT runScripts(bool registering, const std::wstring& path);

    HINSTANCE module_ = nullptr;
    // Per-user registration for the duration of one DllInstall call.
    bool perUser_ = false;
    tessaro::com::ClassFactoryCache factories_;
};
