#include "control/endpoint_volume_levels.h"

#include <cmath>

#include "control/com_ref.h"

namespace tessaro {

HRESULT openEndpointVolume(const wchar_t* renderEndpointId, IAudioEndpointVolume** endpointVolume) noexcept {
    if (endpointVolume == nullptr) return E_POINTER;
    *endpointVolume = nullptr;
    if (renderEndpointId == nullptr) return E_POINTER;

    ComRef<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(ids::kClsidMMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER,
                                  ids::kIidIMMDeviceEnumerator, enumerator.putVoid());
    if (FAILED(hr)) return hr;
    if (!enumerator) return E_POINTER;

    ComRef<IMMDevice> device;
    hr = enumerator->GetDevice(renderEndpointId, device.put());
    if (FAILED(hr)) return hr;
    if (!device) return E_POINTER;

    ComRef<IAudioEndpointVolume> volume;
    hr = device->Activate(ids::kIidIAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.putVoid());
    if (FAILED(hr)) return hr;
    if (!volume) return E_POINTER;

    *endpointVolume = volume.detach();
    return S_OK;
}

EndpointGains readEndpointGains(IAudioEndpointVolume* endpointVolume, float defaultGain) noexcept {
    EndpointGains gains;
    gains.master = gains.channel0 = gains.channel1 = defaultGain;
    if (endpointVolume == nullptr) return gains;

    auto take = [](HRESULT hr, float decibels, float& gain, bool& ok) {
        if (SUCCEEDED(hr) && !std::isnan(decibels)) {
            gain = linearGainFromDecibels(decibels);
            ok = true;
        }
    };
    // Each read completes before its value is taken.
    float master = 0.0f, channel0 = 0.0f, channel1 = 0.0f;
    const HRESULT masterRead = endpointVolume->GetMasterVolumeLevel(&master);
    const HRESULT channel0Read = endpointVolume->GetChannelVolumeLevel(0, &channel0);
    const HRESULT channel1Read = endpointVolume->GetChannelVolumeLevel(1, &channel1);
    take(masterRead, master, gains.master, gains.masterOk);
    take(channel0Read, channel0, gains.channel0, gains.channel0Ok);
    take(channel1Read, channel1, gains.channel1, gains.channel1Ok);
    return gains;
}

float linearGainFromDecibels(float decibels) noexcept {
    return static_cast<float>(std::pow(10.0, static_cast<double>(decibels) / 20.0));
}

}  // namespace tessaro
