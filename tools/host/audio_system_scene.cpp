#include "tools/host/audio_system_scene.h"

namespace tessaro::host {

AudioSystemScene::AudioSystemScene(const SceneOptions& options) : EndpointScene(options) {
    collection_ = ComRef<doubles::FakeDeviceCollection>(new doubles::FakeDeviceCollection);
    collection_->add(&capture());
    systemEffects_ = ComRef<doubles::FakePropertyStore>(new doubles::FakePropertyStore);
}

AudioSystemScene::~AudioSystemScene() = default;

IPropertyStore* AudioSystemScene::endpointProperties() const { return &capture().properties(); }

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

}  // namespace tessaro::host
