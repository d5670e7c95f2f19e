#include "tools/host/audio_system_scene.h"

#include "control/audio_device_ids.h"

namespace tessaro::host {

AudioSystemScene::AudioSystemScene(const SceneOptions& options)
    : system_(std::make_shared<doubles::FakeAudioSystem>()) {
    capture_ = &system_->addCaptureEndpoint(L"{0.0.1.00000000}.capture");
    capture_->properties().setString(ids::kPkeyAudioEndpointGuid, options.captureEndpointGuid);
    capture_->properties().setString(ids::kPkeyAudioEndpointJackSubType, options.jackSubType);
    if (options.renderEndpoint) {
        render_ = &system_->addRenderEndpoint(L"{0.0.0.00000000}.render");
        render_->volume().presetLevels(options.renderVolumeDb, {options.renderVolumeDb, options.renderVolumeDb});
        render_->volume().presetMute(options.renderMuted);
        render_->loopback()->setMixFormat(options.loopbackRate, options.loopbackChannels);
    }
    collection_ = ComRef<doubles::FakeDeviceCollection>(new doubles::FakeDeviceCollection);
    collection_->add(capture_);
    systemEffects_ = ComRef<doubles::FakePropertyStore>(new doubles::FakePropertyStore);
    registration_ = std::make_unique<doubles::EnumeratorRegistration>(system_);
}

AudioSystemScene::~AudioSystemScene() = default;

IPropertyStore* AudioSystemScene::endpointProperties() const { return &capture_->properties(); }

APOInitSystemEffects2 AudioSystemScene::initRecord(const CLSID& clsid, const GUID& mode, BOOL discoveryOnly) const {
    APOInitSystemEffects2 record{};
    record.APOInit.cbSize = sizeof(record);
    record.APOInit.clsid = clsid;
    record.pAPOEndpointProperties = endpointProperties();
    record.pAPOSystemEffectsProperties = systemEffects_.get();
    record.pDeviceCollection = collection_.get();
    record.nSoftwareIoDeviceInCollection = 0;
    record.nSoftwareIoConnectorIndex = 0;
    record.AudioProcessingMode = mode;
    record.InitializeForDiscoveryOnly = discoveryOnly;
    return record;
}

void AudioSystemScene::feedLoopback(const float* interleaved, UINT32 frames) const {
    if (render_ == nullptr) return;
    if (interleaved != nullptr)
        render_->loopback()->pushPacket(interleaved, frames);
    else
        render_->loopback()->pushSilentPacket(frames);
}

}  // namespace tessaro::host
