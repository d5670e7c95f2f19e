// A minimal COM class for the plumbing tests: two interfaces of its own, a
// count of live instances, and an outer object for aggregation.
#pragma once

#include <atomic>
#include <span>
#include <stdexcept>

#include "platform/com/com_object.h"

namespace servertest {

inline constexpr IID IID_ITestAlpha = {0x8D1C6B40, 0x1C2E, 0x4C0B, {0x9A, 0x11, 0x31, 0x5E, 0x02, 0x7A, 0x44, 0x01}};
inline constexpr IID IID_ITestBeta = {0x8D1C6B40, 0x1C2E, 0x4C0B, {0x9A, 0x11, 0x31, 0x5E, 0x02, 0x7A, 0x44, 0x02}};
inline constexpr IID IID_ITestOuterOnly = {0x8D1C6B40, 0x1C2E, 0x4C0B, {0x9A, 0x11, 0x31, 0x5E, 0x02, 0x7A, 0x44, 0x03}};

struct ITestAlpha : IUnknown {
    virtual int STDMETHODCALLTYPE alpha() = 0;
};
struct ITestBeta : IUnknown {
    virtual int STDMETHODCALLTYPE beta() = 0;
};

// Beta is listed first, so IID_IUnknown must resolve to ITestBeta.
class TestObject : public ITestAlpha, public ITestBeta, public tessaro::com::ComObjectRoot {
public:
    static inline std::atomic<int> live{0};

    TestObject() { ++live; }
    ~TestObject() { --live; }

    int STDMETHODCALLTYPE alpha() override { return 1; }
    int STDMETHODCALLTYPE beta() override { return 2; }

    static std::span<const tessaro::com::InterfaceEntry> interfaceTable() noexcept {
        static const tessaro::com::InterfaceEntry table[] = {
            tessaro::com::interfaceEntry<TestObject, ITestBeta>(IID_ITestBeta),
            tessaro::com::interfaceEntry<TestObject, ITestAlpha>(IID_ITestAlpha),
        };
        return table;
    }
};

// A class whose constructor throws: its creator must report E_OUTOFMEMORY.
class ThrowingObject : public ITestAlpha, public tessaro::com::ComObjectRoot {
public:
    ThrowingObject() { throw std::runtime_error("no"); }
    int STDMETHODCALLTYPE alpha() override { return 0; }
    static std::span<const tessaro::com::InterfaceEntry> interfaceTable() noexcept {
        static const tessaro::com::InterfaceEntry table[] = {
            tessaro::com::interfaceEntry<ThrowingObject, ITestAlpha>(IID_ITestAlpha),
        };
        return table;
    }
};

// An outer object that aggregates an inner one: it answers IUnknown and
// ITestOuterOnly itself and forwards ITestAlpha/ITestBeta to the inner
// unknown. Counts the IUnknown calls it receives.
class TestOuter final : public IUnknown {
public:
    IUnknown* inner = nullptr;
    ULONG references = 1;
    int queries = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        ++queries;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ITestOuterOnly)) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (inner != nullptr) return inner->QueryInterface(iid, out);
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
};

}  // namespace servertest
