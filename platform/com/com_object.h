// Reference-counted COM objects with a table-driven QueryInterface and
// aggregation.
//
// A COM class T derives from its interfaces (and from ComObjectRoot), does
// not implement IUnknown itself, and lists its interfaces in a static table:
//
//     static std::span<const tessaro::com::InterfaceEntry> interfaceTable() noexcept {
//         static const tessaro::com::InterfaceEntry table[] = {
//             tessaro::com::interfaceEntry<T, IFirst>(IID_IFirst),
//             tessaro::com::interfaceEntry<T, ISecond>(IID_ISecond),
//         };
//         return table;
//     }
//
// QueryInterface looks the IID up in table order; IID_IUnknown resolves to
// the first entry. ComObject<T> supplies IUnknown: standalone it counts its
// own references; aggregated (created with an outer unknown) every IUnknown
// call made through one of T's interfaces goes to the outer object, and the
// outer object holds the inner, non-delegating IUnknown, which owns the
// count. Every live ComObject holds one module lock.
#pragma once

#include <atomic>
#include <new>
#include <span>

#include "platform/com/module_lock.h"
#include "platform/system.h"

namespace tessaro::com {

// One row of an interface table: the IID and how to get from the object to
// that interface.
struct InterfaceEntry {
    const IID* iid;
    void* (*cast)(void* object) noexcept;
};

template <class Object, class Interface>
void* castToInterface(void* object) noexcept {
    return static_cast<Interface*>(static_cast<Object*>(object));
}

template <class Object, class Interface>
InterfaceEntry interfaceEntry(const IID& iid) noexcept {
    return InterfaceEntry{&iid, &castToInterface<Object, Interface>};
}

// Looks iid up in table (IID_IUnknown: the first entry). On success *out is
// the interface pointer, not yet AddRef'ed; otherwise *out is null and the
// result E_NOINTERFACE (E_POINTER for a null out).
HRESULT findInterface(void* object, std::span<const InterfaceEntry> table, REFIID iid, void** out) noexcept;

// Base of every COM class: the reference count and, when aggregated, the
// outer unknown. Reached through ComObject only.
class ComObjectRoot {
public:
    ComObjectRoot() noexcept = default;
    ComObjectRoot(const ComObjectRoot&) = delete;
    ComObjectRoot& operator=(const ComObjectRoot&) = delete;

protected:
    ~ComObjectRoot() = default;
    // The outer unknown of an aggregated object, else null.
    IUnknown* outerUnknown() const noexcept { return outer_; }

private:
    template <class T>
    friend class ComObject;

    std::atomic<ULONG> references_{0};
    IUnknown* outer_ = nullptr;
};

template <class T>
class ComObject final : public T {
public:
    explicit ComObject(IUnknown* outer) : inner_(this) {
        static_cast<ComObjectRoot*>(this)->outer_ = outer;
        ModuleLock::lock();
    }
    ~ComObject() { ModuleLock::unlock(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (IUnknown* outer = root().outer_) return outer->QueryInterface(iid, out);
        return queryOwn(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        if (IUnknown* outer = root().outer_) return outer->AddRef();
        return addRefOwn();
    }
    ULONG STDMETHODCALLTYPE Release() override {
        if (IUnknown* outer = root().outer_) return outer->Release();
        return releaseOwn();
    }

    // The non-delegating IUnknown that an outer object holds.
    IUnknown* innerUnknown() noexcept { return &inner_; }

private:
    // The inner unknown answers IID_IUnknown with itself, as aggregation
    // requires, and everything else from the table.
    class InnerUnknown final : public IUnknown {
    public:
        explicit InnerUnknown(ComObject* self) noexcept : self_(self) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
            if (out == nullptr) return E_POINTER;
            if (IsEqualIID(iid, IID_IUnknown)) {
                *out = static_cast<IUnknown*>(this);
                AddRef();
                return S_OK;
            }
            return self_->queryOwn(iid, out);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return self_->addRefOwn(); }
        ULONG STDMETHODCALLTYPE Release() override { return self_->releaseOwn(); }

    private:
        ComObject* self_;
    };

    ComObjectRoot& root() noexcept { return *this; }
    const ComObjectRoot& root() const noexcept { return *this; }

    HRESULT queryOwn(REFIID iid, void** out) {
        HRESULT hr = findInterface(this, T::interfaceTable(), iid, out);
        if (SUCCEEDED(hr)) static_cast<IUnknown*>(*out)->AddRef();
        return hr;
    }
    ULONG addRefOwn() noexcept { return root().references_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG releaseOwn() noexcept {
        const ULONG left = root().references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    InnerUnknown inner_;
};

// The creator of a COM class (what a class factory calls): a new object of
// T, standalone, or aggregated when outer is given. Aggregation is allowed
// only for IID_IUnknown (CLASS_E_NOAGGREGATION otherwise); E_POINTER for a
// null out, E_OUTOFMEMORY when the object cannot be allocated or its
// constructor throws. Nothing is thrown.
template <class T>
HRESULT createComObject(IUnknown* outer, REFIID iid, void** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr && !IsEqualIID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    ComObject<T>* object = nullptr;
    try {
        object = new (std::nothrow) ComObject<T>(outer);
    } catch (...) {
        object = nullptr;
    }
    if (object == nullptr) return E_OUTOFMEMORY;
    // Hold one reference while asking, so that a refused IID frees the object.
    IUnknown* inner = object->innerUnknown();
    inner->AddRef();
    const HRESULT hr = outer != nullptr ? inner->QueryInterface(IID_IUnknown, out) : object->QueryInterface(iid, out);
    inner->Release();
    return hr;
}

using CreatorFunction = HRESULT (*)(IUnknown* outer, REFIID iid, void** out);

}  // namespace tessaro::com
