// CTessaroAPOCaptureMFX: the capture mode effect. Runs the engine as the
// microphone-array chain (EngineKind 9), is judged as a capture MFX in format
// negotiation, creates the service's ping event, watches the render
// endpoint's volume (unless initialised for discovery only) and owns the
// parameter thread. Reports beamforming, echo cancellation, noise
// suppression and automatic gain control in its effects list.
#pragma once

#include <span>

#include "apo/capture_effect.h"
#include "apo/handle_parameter_thread.h"
#include "platform/com/com_object.h"
#include "TessaroAPOCaptureOnly.h"

namespace tessaro {

class CTessaroAPOCaptureMFX : public CCaptureEffect,
                              public ITessaroAPOCaptureMFX,
                              public CHandleParameterThread<CTessaroAPOCaptureMFX> {
public:
    static const EffectTraits kTraits;

    CTessaroAPOCaptureMFX();
    // Stops the parameter thread before the shared destruction runs.
    ~CTessaroAPOCaptureMFX() override;

    // QueryInterface order; IUnknown resolves to the first entry.
    static std::span<const com::InterfaceEntry> interfaceTable() noexcept;

protected:
    HRESULT startParameterWriter() noexcept override;
};

}  // namespace tessaro
