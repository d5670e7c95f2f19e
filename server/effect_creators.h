// The creators of the two effect classes, as the module's class factories
// call them: a new object, standalone or aggregated by outer (which then asks
// for IID_IUnknown only). Each returns E_POINTER for a null object pointer,
// CLASS_E_NOAGGREGATION for an outer unknown with another IID, E_OUTOFMEMORY
// when the object cannot be allocated, else the object's answer to iid.
// Every live effect object holds one lock on the module (ModuleLock), which
// DllCanUnloadNow consults.
#pragma once

#include "platform/system.h"

HRESULT CreateCaptureMfx(IUnknown* outer, REFIID iid, void** object);
HRESULT CreateCaptureEfx(IUnknown* outer, REFIID iid, void** object);
