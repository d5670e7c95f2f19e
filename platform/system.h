// The one include for what the operating system provides. On Windows that is
// the real Win32/COM headers of the toolchain; on Linux it is the small subset
// that the portable engine, the parameter store and COM activation touch,
// implemented in platform/portable over the C++ standard library. Nothing
// outside platform/ includes a system header directly.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <objbase.h>
#else
#include "platform/portable/win32_subset.h"
#include "platform/portable/com_subset.h"
#endif
