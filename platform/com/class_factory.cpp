#include "platform/com/class_factory.h"

#include <new>

namespace tessaro::com {

ClassFactory::ClassFactory(CreatorFunction creator) noexcept : creator_(creator) {}

HRESULT STDMETHODCALLTYPE ClassFactory::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// The first reference is the cache's own; the step from one to two (a client
// takes the factory) locks the module, the step back unlocks it.
ULONG STDMETHODCALLTYPE ClassFactory::AddRef() {
    const ULONG count = references_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count == 2) ModuleLock::lock();
    return count;
}

ULONG STDMETHODCALLTYPE ClassFactory::Release() {
    const ULONG count = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 1) ModuleLock::unlock();
    if (count == 0) delete this;
    return count;
}

HRESULT STDMETHODCALLTYPE ClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return creator_(outer, iid, out);
}

HRESULT STDMETHODCALLTYPE ClassFactory::LockServer(BOOL lock) {
    if (lock) {
        ModuleLock::lock();
    } else {
        ModuleLock::unlock();
    }
    return S_OK;
}

ClassFactoryCache::ClassFactoryCache(std::span<const ClassEntry> classes) noexcept
    : classes_(classes.first(classes.size() < kMaxClasses ? classes.size() : kMaxClasses)) {}

ClassFactoryCache::~ClassFactoryCache() { releaseAll(); }

HRESULT ClassFactoryCache::getClassObject(REFCLSID clsid, REFIID iid, void** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    for (std::size_t i = 0; i < classes_.size(); ++i) {
        if (!IsEqualCLSID(clsid, *classes_[i].clsid)) continue;
        ClassFactory* factory = nullptr;
        {
            CriticalSectionHold hold(section_);
            if (factories_[i] == nullptr) factories_[i] = new (std::nothrow) ClassFactory(classes_[i].creator);
            factory = factories_[i];
        }
        if (factory == nullptr) return E_OUTOFMEMORY;
        const HRESULT hr = factory->QueryInterface(iid, out);
        if (SUCCEEDED(hr) && *out == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

void ClassFactoryCache::releaseAll() noexcept {
    CriticalSectionHold hold(section_);
    for (ClassFactory*& factory : factories_) {
        if (factory != nullptr) factory->Release();
        factory = nullptr;
    }
}

}  // namespace tessaro::com
