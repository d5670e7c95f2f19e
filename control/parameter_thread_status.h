// ITessaroParameterThreadStatus: what a host that retunes a running mode
// effect needs to know of its parameter thread. The host writes a setting,
// signals the object's property event (named as in its status record) and
// then waits until the thread has configured the new pending state, so that
// the next process call is the one that takes it over. Reached through
// QueryInterface on the mode effect; in-process only, never marshalled.
//
// Threading: any thread; the methods read atomics or copy under the
// ParameterLock and never wait for another thread.
#pragma once

#include "platform/system.h"

MIDL_INTERFACE("A03D7C75-6E5B-4E35-98B9-5B2DFEC1766D")
ITessaroParameterThreadStatus : public IUnknown {
public:
    // Wake-ups on the property event so far, and those that configured a
    // pending state (a reload whose settings key did not open configures
    // nothing). E_POINTER for a null argument.
    virtual HRESULT STDMETHODCALLTYPE GetReloadCounts(UINT32* wakeups, UINT32* configured) = 0;
    // The name of the property event the thread waits on, NUL-terminated in
    // `name` of `capacity` characters. APOERR_NOT_INITIALIZED before
    // Initialize has named it; E_POINTER for a null name;
    // HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when it does not fit.
    virtual HRESULT STDMETHODCALLTYPE GetPropertyEventName(WCHAR* name, UINT32 capacity) = 0;
};

inline constexpr IID IID_ITessaroParameterThreadStatus = {
    0xA03D7C75, 0x6E5B, 0x4E35, {0x98, 0xB9, 0x5B, 0x2D, 0xFE, 0xC1, 0x76, 0x6D}};

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(ITessaroParameterThreadStatus, 0xA03D7C75, 0x6E5B, 0x4E35, 0x98, 0xB9, 0x5B, 0x2D, 0xFE, 0xC1, 0x76,
                0x6D)
#endif
