// Class factories of an in-process COM server and the cache that creates each
// of them once.
//
// ClassFactory hands CreateInstance to the class's creator (see
// createComObject in com_object.h, which enforces the aggregation rule) and
// LockServer to the module lock. The cache keeps one reference to each
// factory for the module's lifetime; every reference beyond that one (a
// client holding the factory) counts as a module lock, so that the module is
// not unloaded under a client's feet.
#pragma once

#include <array>
#include <atomic>
#include <span>

#include "platform/com/com_object.h"
#include "platform/critical_section.h"
#include "platform/system.h"

namespace tessaro::com {

class ClassFactory final : public IClassFactory {
public:
    // Starts with one reference: the cache's.
    explicit ClassFactory(CreatorFunction creator) noexcept;
    ClassFactory(const ClassFactory&) = delete;
    ClassFactory& operator=(const ClassFactory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    ~ClassFactory() = default;

    CreatorFunction creator_;
    std::atomic<ULONG> references_{1};
};

// One class a module serves.
struct ClassEntry {
    const CLSID* clsid;
    CreatorFunction creator;
};

// Creates each class's factory on its first request (under a lock) and hands
// out the same one afterwards.
class ClassFactoryCache {
public:
    static constexpr std::size_t kMaxClasses = 8;

    explicit ClassFactoryCache(std::span<const ClassEntry> classes) noexcept;
    ~ClassFactoryCache();
    ClassFactoryCache(const ClassFactoryCache&) = delete;
    ClassFactoryCache& operator=(const ClassFactoryCache&) = delete;

    // E_POINTER for a null out (otherwise cleared first);
    // CLASS_E_CLASSNOTAVAILABLE for a CLSID that is not served or when the
    // factory gives nothing back; E_OUTOFMEMORY if the factory cannot be
    // made; else the factory's QueryInterface answer for iid.
    HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** out) noexcept;

    // Drops the cache's references (module unload).
    void releaseAll() noexcept;

private:
    std::span<const ClassEntry> classes_;
    std::array<ClassFactory*, kMaxClasses> factories_{};
    CriticalSection section_;
};

}  // namespace tessaro::com
