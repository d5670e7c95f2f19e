// The Windows multimedia device API, endpoint volume, WASAPI capture and the
// property store, as the toolchain provides them (Windows target only).
#pragma once

#include "platform/system.h"

#if defined(_WIN32)
#include <audioclient.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <propsys.h>
#endif
