// The audio engine's APO registration keys: one key per class under
// HKEY_CLASSES_ROOT\AudioEngine\AudioProcessingObjects, named by the CLSID
// in registry string form and holding the values of its registration
// record. Always machine-wide: per-user registration does not move them.
#pragma once

#include <span>

#include "platform/apo/audio_processing_object.h"

// Replaces the key of each record in order (deleted, then written anew).
// All or nothing: when a write fails, the keys written by this call are
// deleted again and the failure is returned (E_INVALIDARG for a friendly
// name or copyright text without a terminator inside its 256 characters,
// registry errors as HRESULT_FROM_WIN32).
HRESULT writeApoRegistrations(std::span<const APO_REG_PROPERTIES* const> records);

// Deletes the key of each record in order; a missing key counts as deleted.
// The result is that of the last deletion.
HRESULT deleteApoRegistrations(std::span<const APO_REG_PROPERTIES* const> records);
