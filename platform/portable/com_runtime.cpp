// COM activation for the Linux target: the process-local class table behind
// CoRegisterClassObject, CoRevokeClassObject and CoCreateInstance.
#include "platform/system.h"

#include <mutex>
#include <vector>

namespace {

struct Registration {
    CLSID clsid;
    IUnknown* classObject;  // one reference, given back at revocation
    DWORD cookie;
};

class ClassTable {
public:
    DWORD add(REFCLSID clsid, IUnknown* classObject) {
        classObject->AddRef();
        std::lock_guard<std::mutex> hold(mutex_);
        // Numbering starts at 1, so a cookie of 0 can serve as "not registered" until the counter
        // wraps.
        const DWORD cookie = nextCookie_++;
        // A class registered twice gets two entries. find takes the earlier one, and the later
        // takes over once that is revoked.
        entries_.push_back({clsid, classObject, cookie});
        return cookie;
    }

    // The removed class object (still holding the table's reference), or null.
    IUnknown* remove(DWORD cookie) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->cookie != cookie) continue;
            IUnknown* object = it->classObject;
            entries_.erase(it);
            return object;
        }
        return nullptr;
    }

    // The first class object registered for clsid, with a reference for the
    // caller, or null.
    IUnknown* find(REFCLSID clsid) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const Registration& r : entries_) {
            if (!IsEqualGUID(r.clsid, clsid)) continue;
            // Taken while the lock is held, so a concurrent revocation cannot drop the last
            // reference before the caller has its own.
            r.classObject->AddRef();
            return r.classObject;
        }
        return nullptr;
    }

private:
    std::mutex mutex_;
    std::vector<Registration> entries_;
    DWORD nextCookie_ = 1;
};

ClassTable& classTable() {
    // Built on first use, so registration also works from the static initialisers of other source
    // files.
    static ClassTable table;
    return table;
}

thread_local int initialisations = 0;

}  // namespace

HRESULT CoInitializeEx(void*, DWORD) { return initialisations++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
    // A surplus call is ignored, so the next CoInitializeEx on this thread still returns S_OK.
    if (initialisations > 0) --initialisations;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD, DWORD, LPDWORD cookie) {
    if (classObject == nullptr || cookie == nullptr) return E_INVALIDARG;
    *cookie = classTable().add(clsid, classObject);
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
    IUnknown* object = classTable().remove(cookie);
    if (object == nullptr) return E_INVALIDARG;
    // Runs after remove has dropped the lock, so a destructor triggered here may call back into
    // the table.
    object->Release();
    return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // CLSCTX_ALL contains the in-process bit and passes; CLSCTX_LOCAL_SERVER alone (0x4) does not.
    if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    IUnknown* classObject = classTable().find(clsid);
    if (classObject == nullptr) return REGDB_E_CLASSNOTREG;
    IClassFactory* factory = nullptr;
    HRESULT hr = classObject->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
    // The factory pointer carries its own reference, so the one from find is given back whether or
    // not the query succeeded.
    classObject->Release();
    if (FAILED(hr) || factory == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
    hr = factory->CreateInstance(outer, iid, object);
    factory->Release();
    // Callers see null on failure, even if the factory had written a pointer.
    if (FAILED(hr)) *object = nullptr;
    return hr;
}
