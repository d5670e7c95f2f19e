#include "platform/com/type_library.h"

#include <oleauto.h>

#include "platform/com/registrar.h"

namespace tessaro::com {

namespace {

// While it lives, HKEY_CLASSES_ROOT of this process stands for the user's
// HKCU\Software\Classes, and the type-library calls follow that where the
// system supports per-user type-library registration.
class PerUserClassesOverride {
public:
    explicit PerUserClassesOverride(bool enable) noexcept {
        if (!enable) return;
        result_ = openUserClassesRoot(&userRoot_);
        if (FAILED(result_)) return;
        const LSTATUS status = RegOverridePredefKey(HKEY_CLASSES_ROOT, userRoot_);
        if (status != ERROR_SUCCESS) {
            result_ = HRESULT_FROM_WIN32(status);
            return;
        }
        overridden_ = true;
        // Present from Windows Vista SP1 on; without it the override alone
        // applies. Looked up at run time so that the module loads where the
        // system lacks it.
        if (HMODULE oleaut = GetModuleHandleW(L"oleaut32.dll")) {
            using EnableFunction = void(WINAPI*)();
            auto enable = reinterpret_cast<EnableFunction>(
                reinterpret_cast<void*>(GetProcAddress(oleaut, "OaEnablePerUserTLibRegistration")));
            if (enable != nullptr) enable();
        }
    }
    ~PerUserClassesOverride() {
        if (overridden_) RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
        if (userRoot_ != nullptr) RegCloseKey(userRoot_);
    }
    PerUserClassesOverride(const PerUserClassesOverride&) = delete;
    PerUserClassesOverride& operator=(const PerUserClassesOverride&) = delete;

    HRESULT result() const noexcept { return result_; }

private:
    HKEY userRoot_ = nullptr;
    bool overridden_ = false;
    HRESULT result_ = S_OK;
};

}  // namespace

HRESULT registerTypeLibrary(const wchar_t* modulePath, bool perUser) noexcept {
    if (modulePath == nullptr) return E_POINTER;
    ITypeLib* library = nullptr;
    HRESULT hr = LoadTypeLibEx(modulePath, REGKIND_NONE, &library);
    if (FAILED(hr)) return hr;
    {
        PerUserClassesOverride override(perUser);
        hr = override.result();
        if (SUCCEEDED(hr)) hr = RegisterTypeLib(library, const_cast<LPOLESTR>(modulePath), nullptr);
    }
    library->Release();
    return hr;
}

HRESULT unregisterTypeLibrary(REFGUID libid, WORD major, WORD minor, LCID locale, bool perUser) noexcept {
    PerUserClassesOverride override(perUser);
    if (FAILED(override.result())) return override.result();
    return UnRegisterTypeLib(libid, major, minor, locale, SYS_WIN64);
}

}  // namespace tessaro::com
