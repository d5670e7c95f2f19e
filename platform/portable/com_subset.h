// The part of COM that the audio-system code and its test doubles use, with
// the Windows names, signatures and identifiers, for the Linux target:
// IUnknown and IClassFactory, activation through CoCreateInstance, and a
// process-local class table filled by CoRegisterClassObject. There is no
// registry of servers and no apartment model: CoInitializeEx only counts, and
// CoCreateInstance finds exactly the class objects registered in this process
// (the first registration of a class wins, as on Windows).
//
// Threading: the class table is guarded by a mutex of its own; every function
// here may be called from any thread. A class object's CreateInstance is
// called with no lock held.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/portable/win32_subset.h"

// ---- calling convention and helper types ------------------------------------
#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT

using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using CHAR = char;
using UCHAR = unsigned char;
using INT = int;
using FLOAT = float;
using DOUBLE = double;
using UINT64 = std::uint64_t;
using INT64 = std::int64_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LPCGUID = const GUID*;
using LPSTR = char*;

// ---- further HRESULTs ------------------------------------------------------
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_ABORT ((HRESULT)0x80004004L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CO_E_OBJISREG ((HRESULT)0x800401FBL)
#define CO_E_OBJNOTREG ((HRESULT)0x800401FCL)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#define STG_E_ACCESSDENIED ((HRESULT)0x80030005L)
#define MAKE_HRESULT(severity, facility, code)                                                       \
    ((HRESULT)(((unsigned long)(severity) << 31) | ((unsigned long)(facility) << 16) | \
               ((unsigned long)(code))))

// ---- interface identities ---------------------------------------------------
// __uuidof(T) yields the interface identifier declared for T with
// TESSARO_PORTABLE_INTERFACE_ID, the way the Windows compilers attach one to an
// interface type.
namespace tessaro::portable {
template <class Interface>
struct InterfaceIdentity;
}  // namespace tessaro::portable

#define TESSARO_PORTABLE_INTERFACE_ID(type, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    template <>                                                                         \
    struct tessaro::portable::InterfaceIdentity<type> {                                 \
        static constexpr GUID value = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};   \
    };

#define __uuidof(type) \
    (::tessaro::portable::InterfaceIdentity<std::remove_cv_t<std::remove_pointer_t<__typeof__(type)>>>::value)

// ---- IUnknown and IClassFactory ---------------------------------------------
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
TESSARO_PORTABLE_INTERFACE_ID(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x46)
TESSARO_PORTABLE_INTERFACE_ID(IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x46)

// ---- activation -------------------------------------------------------------
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

#define REGCLS_SINGLEUSE 0
#define REGCLS_MULTIPLEUSE 1
#define REGCLS_MULTI_SEPARATE 2

#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2

// Counts per thread: S_OK for the first call on a thread, S_FALSE after.
HRESULT CoInitializeEx(void* reserved, DWORD model);
void CoUninitialize();

// Creates an object from the class object registered for clsid in this
// process: REGDB_E_CLASSNOTREG when there is none (or when context names no
// in-process server), E_POINTER for a null object pointer, else whatever the
// class object's CreateInstance returns.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
// Adds a class object to the table (taking a reference) and returns its
// cookie; E_INVALIDARG for a null object or cookie pointer.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags, LPDWORD cookie);
// Removes a registration and gives its reference back; E_INVALIDARG for a
// cookie that names no registration.
HRESULT CoRevokeClassObject(DWORD cookie);
