// Stand-in creators for a module built without the effect classes: both
// classes answer CLASS_E_CLASSNOTAVAILABLE. The effect-object library
// provides the real creators; this file goes away when it does.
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
