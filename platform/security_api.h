// Win32 security descriptors in their string form (SDDL) and the access
// control calls that read them back, as the toolchain provides them (Windows
// target only).
#pragma once

#include "platform/system.h"

#if defined(_WIN32)
#include <aclapi.h>
#include <sddl.h>
#endif
