// Registration of a module's embedded type library (resource TYPELIB 1) with
// the system's type-library API. A per-user registration writes under the
// user's HKCU\Software\Classes instead of HKEY_CLASSES_ROOT: the classes root
// is overridden for the call and the per-user mode of the type-library
// registration is switched on where the system offers it.
#pragma once

#include "platform/system.h"

namespace tessaro::com {

HRESULT registerTypeLibrary(const wchar_t* modulePath, bool perUser) noexcept;
HRESULT unregisterTypeLibrary(REFGUID libid, WORD major, WORD minor, LCID locale, bool perUser) noexcept;

}  // namespace tessaro::com
