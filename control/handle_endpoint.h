// CHandleEndpoint: an effect object's knowledge of its endpoints. Discovery
// reads the capture endpoint's GUID and jack subtype from its property store
// and chooses the render endpoint whose identity goes to the companion
// service; the volume watch (capture mode effect only) follows that render
// endpoint's volume through a CAudioEndpointVolumeCallback.
//
// Used as a base class of the effect objects:
//   - Initialize: discoverEndpoints(...); MFX, after publishing and unless
//     discovery-only: callback.setPropertyEvent(event), then
//     registerVolumeNotification(callback, &lock, &stateA, &stateB);
//   - destruction: unregisterVolumeNotification() (the destructor also calls
//     it); the owner releases its own reference to the callback afterwards.
//
// Threading: everything here runs on the control thread inside Initialize
// (under the ObjectLock) or at destruction. The strings are written only by
// discovery and are read-only afterwards, so the parameter thread and the
// volume callback may read them without a lock.
#pragma once

#include <string>

#include "control/audio_device_ids.h"
#include "control/audio_endpoint_volume_callback.h"
#include "control/instance_status_record.h"
#include "platform/critical_section.h"
#include "platform/system.h"

namespace tessaro {

class CHandleEndpoint {
public:
    CHandleEndpoint() = default;
    ~CHandleEndpoint();
    CHandleEndpoint(const CHandleEndpoint&) = delete;
    CHandleEndpoint& operator=(const CHandleEndpoint&) = delete;

    // Needs the capture device at deviceIndex in the collection and the
    // capture endpoint's PKEY_AudioEndpoint_GUID; takes the jack subtype when
    // the store has one. Chooses the first active render endpoint (in the
    // enumerator's order) that can be fetched, whose property store opens and
    // that reports an identifier, and writes that identifier into the
    // record's render-endpoint field. True exactly when a render endpoint was
    // chosen. A property that is not a wide string counts as absent. Every
    // interface taken is released.
    bool discoverEndpoints(IMMDeviceCollection* deviceCollection, UINT deviceIndex,
                           IPropertyStore* endpointProperties, InstanceStatusRecord& record);

    // Watches the chosen render endpoint: gives the callback the lock and the
    // holders of EngineState A and B, activates the endpoint's
    // IAudioEndpointVolume (kept), writes the current gains into entries 22
    // to 24 of A (clamped to 0.00001..1.0, 0 when muted) and copies them into
    // B, then registers the callback. E_FAIL when a watch is held already;
    // a failing step's HRESULT as it is; otherwise the registration's result.
    // Writes the states without the lock: the real-time path and the
    // parameter thread are not running during Initialize.
    HRESULT registerVolumeNotification(CAudioEndpointVolumeCallback& callback, ParameterLock* parameterLock,
                                       float** stateA, float** stateB) noexcept;

    // Unregisters the callback when it is registered and releases the
    // endpoint volume whenever one is held (also after a failed registration).
    void unregisterVolumeNotification() noexcept;

    // Results of discovery.
    const std::wstring& endpointGuidText() const noexcept { return endpointGuidText_; }
    const std::wstring& jackSubTypeText() const noexcept { return jackSubTypeText_; }
    const std::wstring& renderEndpointId() const noexcept { return renderEndpointId_; }
    const GUID& captureEndpointGuid() const noexcept { return captureEndpointGuid_; }

    bool volumeWatchRegistered() const noexcept { return volumeRegistered_; }
    bool holdsEndpointVolume() const noexcept { return endpointVolume_ != nullptr; }

private:
    std::wstring endpointGuidText_;  // first endpoint string: the capture endpoint's GUID text
    std::wstring jackSubTypeText_;   // second: its jack subtype, or the GUID text without one
    std::wstring renderEndpointId_;  // third: IMMDevice identifier of the chosen render endpoint
    GUID captureEndpointGuid_{};     // parsed from the first string (zero when it does not parse)

    IAudioEndpointVolume* endpointVolume_ = nullptr;  // the watched endpoint's volume, one reference
    IAudioEndpointVolumeCallback* registeredCallback_ = nullptr;  // registered with endpointVolume_
    bool volumeRegistered_ = false;
};

}  // namespace tessaro
