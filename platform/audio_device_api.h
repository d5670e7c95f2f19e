// The Windows multimedia device API, endpoint volume, WASAPI capture, the
// property store and the wave-format definitions (WAVEFORMATEXTENSIBLE, the
// KSDATAFORMAT subtypes, the speaker positions): on Windows as the toolchain
// provides them, on Linux the declarations of platform/portable with the same
// names and signatures, so that the code that talks to the audio system and
// its test doubles compile on both targets.
#pragma once

#include "platform/system.h"

#if defined(_WIN32)
#include <audioclient.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <ksmedia.h>
#include <propidl.h>
#include <propsys.h>
#else
#include "platform/portable/audio_device_subset.h"
#endif
