// CAudioEndpointVolumeCallback: receives the volume and mute changes of the
// watched render endpoint and writes the master and first two channel gains
// into entries 22, 23 and 24 of both engine states, then sets the owner's
// property event so that the parameter thread reloads.
//
// Ownership: created by the capture mode effect object with `new` (reference
// count 1, every field null); the owner keeps that reference for its whole
// life and releases it at destruction. The endpoint volume holds a second one
// while the callback is registered (CHandleEndpoint::registerVolumeNotification).
//
// Threading: the fields are set on the control thread before registration and
// not changed while registered. OnNotify runs on a thread of the audio system
// at any time while registered; it reads the engine-state holders and writes
// the states only under the ParameterLock, the same lock under which the
// real-time path exchanges the holders.
#pragma once

#include <atomic>

#include "platform/critical_section.h"
#include "platform/system.h"
#include "control/audio_device_ids.h"

namespace tessaro {

class CAudioEndpointVolumeCallback final : public IAudioEndpointVolumeCallback {
public:
    CAudioEndpointVolumeCallback() noexcept = default;
    CAudioEndpointVolumeCallback(const CAudioEndpointVolumeCallback&) = delete;
    CAudioEndpointVolumeCallback& operator=(const CAudioEndpointVolumeCallback&) = delete;

    // IUnknown: answers IUnknown and IAudioEndpointVolumeCallback; Release
    // deletes the object when the count reaches 0.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // E_INVALIDARG for a null record or before attach(). Queries the render
    // endpoint's current levels with fresh objects (the levels in the record
    // are not used; a read that fails gives 1.0), clamps each gain to at most
    // 1.0, zeroes them when the record says muted, and, when the queries got
    // through and both states exist, writes entry 22 (and 23, 24 when the
    // record has two or more channels) of both states under the lock. Sets the
    // property event in every case and returns S_OK.
    HRESULT STDMETHODCALLTYPE OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA* notify) override;

    // Given by the owner's Initialize before registration.
    void setPropertyEvent(HANDLE propertyEvent) noexcept { propertyEvent_ = propertyEvent; }
    // Given by CHandleEndpoint::registerVolumeNotification. renderEndpointId
    // is a view of the owner's string and must outlive the registration.
    void attach(ParameterLock* parameterLock, float** stateA, float** stateB,
                const wchar_t* renderEndpointId) noexcept {
        parameterLock_ = parameterLock;
        stateA_ = stateA;
        stateB_ = stateB;
        renderEndpointId_ = renderEndpointId;
    }

private:
    ~CAudioEndpointVolumeCallback() = default;

    std::atomic<ULONG> references_{1};
    ParameterLock* parameterLock_ = nullptr;  // the owner's ParameterLock
    float** stateA_ = nullptr;  // holder of EngineState A (active); read under parameterLock_
    float** stateB_ = nullptr;  // holder of EngineState B (pending); read under parameterLock_
    HANDLE propertyEvent_ = nullptr;  // the owner's property event; not owned
    const wchar_t* renderEndpointId_ = nullptr;  // view of the owner's render endpoint identifier
};

}  // namespace tessaro
