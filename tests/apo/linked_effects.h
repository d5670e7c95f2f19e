// Effect objects from the creators that the module's class factories call,
// linked into the test binary (so that the binary sees every allocation).
#pragma once

#include "server/effect_creators.h"
#include "tools/host/effect_driver.h"

namespace apotest {

inline HRESULT createLinked(tessaro::host::EffectClass effect, IUnknown** object) {
    return (effect == tessaro::host::EffectClass::Mfx ? CreateCaptureMfx : CreateCaptureEfx)(
        nullptr, IID_IUnknown, reinterpret_cast<void**>(object));
}

}  // namespace apotest
