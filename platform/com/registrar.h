// The registrar: runs a registration script against the registry.
//
// A script describes a tree of keys and values, one item a line, nested by
// indentation (two spaces a level). '#' starts a comment line.
//
//     hive HKCR                        the root of the lines below it: HKCR, HKLM or HKCU
//       key CLSID keep                 a key; "keep" marks one that is never removed
//         key {...} fresh              "fresh": deleted and written anew at registration
//           default "Some Class"       the key's default value (REG_SZ)
//           key InprocServer32
//             default "%MODULE%"
//             string ThreadingModel "Both"      a named REG_SZ value
//             dword Flags 12                    a named REG_DWORD value
//
// Names and texts may be quoted ("..."); %NAME% in them is replaced from the
// replacement table before use. Registering creates every key and writes
// every value. Unregistering deletes, with their whole subtree, the keys not
// marked "keep" (a missing key is not an error) and descends into the kept
// ones. A registration that fails part-way removes what the script wrote.
//
// HKCR lines are written under the classesRoot key given to the call: the
// real HKEY_CLASSES_ROOT for a machine-wide registration, or the user's
// HKCU\Software\Classes for a per-user one.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace tessaro::com {

struct ScriptReplacement {
    std::wstring_view name;   // without the percent signs, e.g. L"MODULE"
    std::wstring_view value;
};

class Registrar {
public:
    // classesRoot: the key that stands for HKCR; replacements: the %NAME%
    // values. HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a script that does
    // not parse (nothing is written); registry errors as HRESULT_FROM_WIN32.
    Registrar(HKEY classesRoot, std::span<const ScriptReplacement> replacements) noexcept;

    HRESULT registerScript(std::wstring_view script) const;
    HRESULT unregisterScript(std::wstring_view script) const;

    // A script stored as a resource of the given type in module (UTF-8
    // text), decoded into script.
    static HRESULT loadScriptResource(HMODULE module, const wchar_t* name, const wchar_t* type,
                                      std::wstring& script);

private:
    HKEY classesRoot_;
    std::span<const ScriptReplacement> replacements_;
};

// The key under which per-user registration writes what would go to
// HKEY_CLASSES_ROOT: HKCU\Software\Classes, opened (created if needed) for
// writing. The caller closes it.
HRESULT openUserClassesRoot(HKEY* key) noexcept;

}  // namespace tessaro::com
