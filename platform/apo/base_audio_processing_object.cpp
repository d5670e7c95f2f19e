#include "platform/apo/base_audio_processing_object.h"

#include <cstddef>
#include <cstring>

CBaseAudioProcessingObject::CBaseAudioProcessingObject(const APO_REG_PROPERTIES* registration) noexcept
    : registration_(registration) {}

CBaseAudioProcessingObject::~CBaseAudioProcessingObject() = default;

HRESULT STDMETHODCALLTYPE CBaseAudioProcessingObject::Reset() { return S_OK; }

HRESULT STDMETHODCALLTYPE CBaseAudioProcessingObject::GetLatency(HNSTIME* pTime) {
    if (pTime == nullptr) return E_POINTER;
    *pTime = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseAudioProcessingObject::GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) {
    if (ppRegProps == nullptr) return E_POINTER;
    *ppRegProps = nullptr;
    if (registration_ == nullptr) return E_FAIL;
    // The record declares one interface slot; a longer list extends it.
    const UINT32 interfaces = registration_->u32NumAPOInterfaces;
    const std::size_t size = offsetof(APO_REG_PROPERTIES, iidAPOInterfaceList) +
                             sizeof(IID) * (interfaces > 0 ? interfaces : 1);
    auto* copy = static_cast<APO_REG_PROPERTIES*>(CoTaskMemAlloc(size));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, registration_, size);
    *ppRegProps = copy;
    return S_OK;
}

namespace {

// The in-place default: requested and opposite formats must be the same.
HRESULT acceptEqualFormat(IAudioMediaType* opposite, IAudioMediaType* requested, IAudioMediaType** supported) {
    if (opposite == nullptr || requested == nullptr || supported == nullptr) return E_POINTER;
    DWORD equal = 0;
    const HRESULT hr = requested->IsEqual(opposite, &equal);
    const DWORD needed = AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;
    if (FAILED(hr) || (equal & needed) != needed) return APOERR_FORMAT_NOT_SUPPORTED;
    requested->AddRef();
    *supported = requested;
    return S_OK;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CBaseAudioProcessingObject::IsInputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                                             IAudioMediaType* pRequestedInputFormat,
                                                                             IAudioMediaType** ppSupportedInputFormat) {
    return acceptEqualFormat(pOppositeFormat, pRequestedInputFormat, ppSupportedInputFormat);
}

HRESULT STDMETHODCALLTYPE CBaseAudioProcessingObject::IsOutputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                                              IAudioMediaType* pRequestedOutputFormat,
                                                                              IAudioMediaType** ppSupportedOutputFormat) {
    return acceptEqualFormat(pOppositeFormat, pRequestedOutputFormat, ppSupportedOutputFormat);
}

HRESULT STDMETHODCALLTYPE CBaseAudioProcessingObject::GetInputChannelCount(UINT32* pu32ChannelCount) {
    if (!isInitialized()) return APOERR_NOT_INITIALIZED;
    if (pu32ChannelCount == nullptr) return E_POINTER;
    *pu32ChannelCount = inputChannelCount_;
    return S_OK;
}

UINT32 STDMETHODCALLTYPE CBaseAudioProcessingObject::CalcInputFrames(UINT32 u32OutputFrameCount) {
    return u32OutputFrameCount;
}

UINT32 STDMETHODCALLTYPE CBaseAudioProcessingObject::CalcOutputFrames(UINT32 u32InputFrameCount) {
    return u32InputFrameCount;
}

HRESULT CBaseAudioProcessingObject::checkLockArguments(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs,
                                                       UINT32 outputCount,
                                                       APO_CONNECTION_DESCRIPTOR** outputs) const noexcept {
    if (isLocked()) return APOERR_APO_LOCKED;
    if (inputCount == 0 || outputCount == 0) return APOERR_NUM_CONNECTIONS_INVALID;
    if (inputs == nullptr || outputs == nullptr) return E_POINTER;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseAudioProcessingObject::LockForProcess(UINT32 u32NumInputConnections,
                                                                     APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                                                     UINT32 u32NumOutputConnections,
                                                                     APO_CONNECTION_DESCRIPTOR** ppOutputConnections) {
    const HRESULT hr =
        checkLockArguments(u32NumInputConnections, ppInputConnections, u32NumOutputConnections, ppOutputConnections);
    if (FAILED(hr)) return hr;
    setLocked(true);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseAudioProcessingObject::UnlockForProcess() {
    tessaro::CriticalSectionHold hold(baseSection_);
    if (!isLocked()) return APOERR_ALREADY_UNLOCKED;
    setLocked(false);
    return S_OK;
}
