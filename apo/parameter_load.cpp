// The effect object's side of the parameter load at initialisation: the
// seven state buffers from the object's EngineArena, the active setting of
// the registry into ParamSet A and B, and the parameter-writer context.
#include <cstring>

#include "apo/capture_effect.h"
#include "control/parameter_store.h"
#include "engine/param_set.h"

namespace tessaro {

HRESULT CCaptureEffect::loadParameters() noexcept {
    // The jack subtype must be a GUID; the parsed value is not used further.
    CLSID jackSubType{};
    if (const HRESULT hr = CLSIDFromString(jackSubTypeText().c_str(), &jackSubType); FAILED(hr)) return hr;

    if (const HRESULT hr = buffers_.take(arena_); FAILED(hr)) return hr;

    const InitialLoadResult loaded = loadActiveSetting(control_.nodeType, ParamSetView(buffers_.paramsA, kParamSetSize),
                                                       ParamSetView(buffers_.paramsB, kParamSetSize));
    control_.nodeType = loaded.nodeType;

    ParameterWriterContext& writer = control_.writer;
    writer.engine = &engine_;
    writer.arena = &arena_;
    writer.engineParams = &buffers_.paramsB;
    writer.pendingState = &buffers_.stateB;
    writer.pendingFlags = &buffers_.flagsB;
    writer.endpointGuidText = &endpointGuidText();
    writer.jackSubTypeText = &jackSubTypeText();
    control_.pendingParameters = 0;
    return S_OK;
}

}  // namespace tessaro
