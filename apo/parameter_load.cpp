// The effect object's side of the parameter load at initialisation: the
// seven state buffers from the object's EngineArena, the active setting of
// the registry into ParamSet A and B, and the parameter-writer context.
#include <cstring>

#include "apo/capture_effect.h"
#include "control/parameter_store.h"
#include "engine/param_set.h"

namespace tessaro {

namespace {

// Takes `count` elements for `holder` from the arena; a holder that already
// has its block (an earlier Initialize that failed after the load) keeps it.
template <class T>
HRESULT takeBuffer(EngineArena& arena, T*& holder, std::uint64_t count) noexcept {
    if (holder != nullptr) return S_OK;
    void* block = nullptr;
    const HRESULT hr = arena.allocate(count * sizeof(T), &block);
    if (FAILED(hr)) return hr;
    holder = static_cast<T*>(block);
    return S_OK;
}

}  // namespace

HRESULT CCaptureEffect::loadParameters() noexcept {
    // The jack subtype must be a GUID; the parsed value is not used further.
    CLSID jackSubType{};
    if (const HRESULT hr = CLSIDFromString(jackSubTypeText().c_str(), &jackSubType); FAILED(hr)) return hr;

    HRESULT hr = takeBuffer(arena_, paramsA_, kParamSetSize);
    if (SUCCEEDED(hr)) hr = takeBuffer(arena_, paramsB_, kParamSetSize);
    if (SUCCEEDED(hr)) hr = takeBuffer(arena_, stateA_, kEngineStateSize);
    if (SUCCEEDED(hr)) hr = takeBuffer(arena_, stateB_, kEngineStateSize);
    if (SUCCEEDED(hr)) {
        float* crossfadeBlock = reinterpret_cast<float*>(crossfade_);
        hr = takeBuffer(arena_, crossfadeBlock, kCrossfadeBlockFloats);
        crossfade_ = reinterpret_cast<CrossfadeState*>(crossfadeBlock);
    }
    if (SUCCEEDED(hr)) hr = takeBuffer(arena_, flagsA_, kEngineStateSize);
    if (SUCCEEDED(hr)) hr = takeBuffer(arena_, flagsB_, kEngineStateSize);
    if (FAILED(hr)) return hr;

    const InitialLoadResult loaded = loadActiveSetting(control_.nodeType, ParamSetView(paramsA_, kParamSetSize),
                                                       ParamSetView(paramsB_, kParamSetSize));
    control_.nodeType = loaded.nodeType;

    ParameterWriterContext& writer = control_.writer;
    writer.engine = &engine_;
    writer.arena = &arena_;
    writer.engineParams = &paramsB_;
    writer.pendingState = &stateB_;
    writer.pendingFlags = &flagsB_;
    writer.endpointGuidText = &endpointGuidText();
    writer.jackSubTypeText = &jackSubTypeText();
    control_.pendingParameters = 0;
    return S_OK;
}

}  // namespace tessaro
