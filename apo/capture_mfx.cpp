#include "apo/capture_mfx.h"

#include <limits>

#include "apo/interface_table.h"
#include "engine/engine_state.h"
#include "platform/apo/effect_types.h"
#include "server/apo_registration_records.h"

namespace tessaro {

namespace {

constexpr ListedEffect kModeEffects[] = {
    {state::kBeamformingOn, &AUDIO_EFFECT_TYPE_BEAMFORMING},
    {state::kEchoCancellationOn, &AUDIO_EFFECT_TYPE_ACOUSTIC_ECHO_CANCELLATION},
    {state::kNoiseSuppressionOn, &AUDIO_EFFECT_TYPE_NOISE_SUPPRESSION},
    {state::kGainControlOn, &AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL},
};

}  // namespace

const EffectTraits CTessaroAPOCaptureMFX::kTraits = {
    EngineKind::Array, eAPO_TYPE_CaptureMFX, &kCaptureMfxRegistration,
    /*honoursDiscoveryOnly=*/true, /*createsPingEvent=*/true, /*watchesVolume=*/true, kModeEffects,
};

CTessaroAPOCaptureMFX::CTessaroAPOCaptureMFX() : CCaptureEffect(kTraits) {}

CTessaroAPOCaptureMFX::~CTessaroAPOCaptureMFX() { stopParameterThread(controlBlock()); }

HRESULT CTessaroAPOCaptureMFX::startParameterWriter() noexcept { return startParameterThread(this); }

// LockForProcess changes the record's rate under the ParameterLock: the
// record is copied under that lock and published outside it (the publish
// waits for the service mutex, which is never held with another lock).
void CTessaroAPOCaptureMFX::parameterThreadPublish() noexcept {
    ControlBlock& control = controlBlock();
    InstanceStatusRecord record;
    {
        CriticalSectionHold hold(control.parameterLock);
        record = control.status;
    }
    publishStatus(record);
}

bool CTessaroAPOCaptureMFX::parametersPending() noexcept {
    ControlBlock& control = controlBlock();
    CriticalSectionHold hold(control.parameterLock);
    return control.pendingParameters != 0;
}

float CTessaroAPOCaptureMFX::pendingStateEntry(int index) noexcept {
    ControlBlock& control = controlBlock();
    CriticalSectionHold hold(control.parameterLock);
    if (index < 0 || index >= kEngineStateSize || control.writer.pendingState == nullptr ||
        *control.writer.pendingState == nullptr)
        return std::numeric_limits<float>::quiet_NaN();
    return (*control.writer.pendingState)[index];
}

std::span<const com::InterfaceEntry> CTessaroAPOCaptureMFX::interfaceTable() noexcept {
    return effectInterfaceTable<CTessaroAPOCaptureMFX, ITessaroAPOCaptureMFX>(IID_ITessaroAPOCaptureMFX);
}

}  // namespace tessaro
