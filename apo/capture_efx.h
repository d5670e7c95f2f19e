// CTessaroAPOCaptureEFX: the capture endpoint effect. Runs the engine as the
// endpoint equaliser chain (EngineKind 10), is judged as a capture EFX in
// format negotiation and keeps the parameters read at initialisation: no
// parameter thread, no ping event, no volume watch. Reports the equaliser in
// its effects list.
#pragma once

#include <span>

#include "apo/capture_effect.h"
#include "platform/com/com_object.h"
#include "TessaroAPOCaptureOnly.h"

namespace tessaro {

class CTessaroAPOCaptureEFX : public CCaptureEffect, public ITessaroAPOCaptureEFX {
public:
    static const EffectTraits kTraits;

    CTessaroAPOCaptureEFX();
    ~CTessaroAPOCaptureEFX() override;

    // QueryInterface order; IUnknown resolves to the first entry.
    static std::span<const com::InterfaceEntry> interfaceTable() noexcept;
};

}  // namespace tessaro
