// The static registration records of the two effect classes: written into
// the audio engine's APO registration keys by DllRegisterServer and returned
// (as copies) by each object's GetRegistrationProperties.
#pragma once

#include "platform/apo/audio_processing_object.h"

// The capture mode effect: flags 0xC (rate and bit depth must match; the
// channel count may change), version 2.6, one input and one output
// connection, any number of instances, interface ITessaroAPOCaptureMFX.
extern const APO_REG_PROPERTIES kCaptureMfxRegistration;
// The capture endpoint effect: flags 0xE (APO_FLAG_DEFAULT), otherwise the
// same, interface ITessaroAPOCaptureEFX.
extern const APO_REG_PROPERTIES kCaptureEfxRegistration;
