// AudioSystemScene: the audio system as the host presents it to an effect
// object, built from the audio-system test doubles: one active capture
// endpoint (the effect's own, with its endpoint GUID and jack subtype) and
// one active render endpoint with the given volume and mute, whose loopback
// stream serves what the host pushes. The doubles are registered for
// CLSID_MMDeviceEnumerator with CoRegisterClassObject for the scene's life, so
// that the effect's own CoCreateInstance finds them.
//
// Create the scene on a thread that has joined the multithreaded apartment,
// before the effect object is initialised.
#pragma once

#include <memory>
#include <string>

#include "control/com_ref.h"
#include "platform/apo/audio_processing_object.h"
#include "tests/doubles/enumerator_registration.h"
#include "tests/doubles/fake_audio_system.h"
#include "tests/doubles/fake_device_collection.h"
#include "tests/doubles/fake_property_store.h"

namespace tessaro::host {

struct SceneOptions {
    std::wstring captureEndpointGuid = L"{8A6B1D2C-3E4F-4A5B-9C6D-7E8F9A0B1C2D}";
    std::wstring jackSubType = L"{DFF21BE1-F70F-11D0-B917-00A0C9223196}";  // microphone
    bool renderEndpoint = true;
    float renderVolumeDb = 0.0f;
    bool renderMuted = false;
    DWORD loopbackRate = 48000;
    WORD loopbackChannels = 2;
};

class AudioSystemScene {
public:
    explicit AudioSystemScene(const SceneOptions& options = {});
    ~AudioSystemScene();
    AudioSystemScene(const AudioSystemScene&) = delete;
    AudioSystemScene& operator=(const AudioSystemScene&) = delete;

    // CoRegisterClassObject's result.
    HRESULT registration() const { return registration_->result(); }

    // The initialisation record the audio engine would pass for this scene.
    APOInitSystemEffects2 initRecord(const CLSID& clsid, const GUID& mode, BOOL discoveryOnly = FALSE) const;

    IMMDeviceCollection* deviceCollection() const { return collection_.get(); }
    IPropertyStore* endpointProperties() const;
    IPropertyStore* systemEffectsProperties() const { return systemEffects_.get(); }
    doubles::FakePropertyStore& systemEffectsStore() const { return *systemEffects_.get(); }
    doubles::FakeAudioSystem& system() const { return *system_; }
    doubles::FakeDevice& capture() const { return *capture_; }
    doubles::FakeDevice* render() const { return render_; }

    // One period of the render endpoint's loopback stream: `frames` frames of
    // `interleaved` (loopbackChannels wide), or silence when it is null.
    void feedLoopback(const float* interleaved, UINT32 frames) const;

private:
    std::shared_ptr<doubles::FakeAudioSystem> system_;
    std::unique_ptr<doubles::EnumeratorRegistration> registration_;
    doubles::FakeDevice* capture_ = nullptr;
    doubles::FakeDevice* render_ = nullptr;
    ComRef<doubles::FakeDeviceCollection> collection_;
    ComRef<doubles::FakePropertyStore> systemEffects_;
};

}  // namespace tessaro::host
