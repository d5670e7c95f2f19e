// Stand-in creators for a module built without the effect classes: both
// classes answer CLASS_E_CLASSNOTAVAILABLE. Delete this file when the
// effect-object library (tessaro_apo in apo/) defines CreateCaptureMfx and
// CreateCaptureEfx; server/CMakeLists.txt compiles it only while it exists.
#include "server/effect_creators.h"

HRESULT CreateCaptureMfx(IUnknown*, REFIID, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CreateCaptureEfx(IUnknown*, REFIID, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}
