#include "control/audio_endpoint_volume_callback.h"

#include <algorithm>

#include "control/com_ref.h"
#include "control/endpoint_volume_levels.h"
#include "engine/engine_state.h"

namespace tessaro {

HRESULT STDMETHODCALLTYPE CAudioEndpointVolumeCallback::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, ids::kIidIAudioEndpointVolumeCallback)) {
        *object = static_cast<IAudioEndpointVolumeCallback*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CAudioEndpointVolumeCallback::AddRef() { return ++references_; }

ULONG STDMETHODCALLTYPE CAudioEndpointVolumeCallback::Release() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT STDMETHODCALLTYPE CAudioEndpointVolumeCallback::OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA* notify) {
    if (notify == nullptr || parameterLock_ == nullptr || stateA_ == nullptr) return E_INVALIDARG;

    // The current levels, asked afresh: the record's own levels are not used.
    ComRef<IAudioEndpointVolume> volume;
    const bool queried = SUCCEEDED(openEndpointVolume(renderEndpointId_, volume.put()));
    const EndpointGains read = readEndpointGains(volume.get(), 1.0f);
    volume.reset();

    float master = std::min(read.master, 1.0f);
    float channel0 = std::min(read.channel0, 1.0f);
    float channel1 = std::min(read.channel1, 1.0f);
    if (notify->bMuted != 0) master = channel0 = channel1 = 0.0f;

    if (queried && stateB_ != nullptr) {
        CriticalSectionHold hold(*parameterLock_);
        float* a = *stateA_;
        float* b = *stateB_;
        if (a != nullptr && b != nullptr) {
            a[state::kMasterVolume] = b[state::kMasterVolume] = master;
            if (notify->nChannels >= 2) {
                a[state::kChannel0Volume] = b[state::kChannel0Volume] = channel0;
                a[state::kChannel1Volume] = b[state::kChannel1Volume] = channel1;
            }
        }
    }

    if (propertyEvent_ != nullptr) SetEvent(propertyEvent_);
    return S_OK;
}

}  // namespace tessaro
