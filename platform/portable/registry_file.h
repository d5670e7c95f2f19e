// The read-only registry of the Linux target: a process-wide hive loaded from
// a registry text file, read through RegOpenKeyExW / RegQueryValueExW /
// RegEnumValueW / RegQueryInfoKeyW / RegCloseKey (registry.cpp).
//
// Accepted file format ("Windows Registry Editor Version 5.00"):
// - Encoding: UTF-16LE with byte-order mark (what the registry editor
//   writes), or UTF-8 / plain ASCII with or without a byte-order mark (what
//   people write by hand). Line ends CRLF or LF.
// - The first line that is not blank is exactly
//   "Windows Registry Editor Version 5.00".
// - Blank lines and lines whose first non-blank character is ';' are ignored.
//   Leading and trailing blanks of a line are ignored.
// - "[ROOT\path\to\key]" selects a key, creating it and its parents. ROOT is
//   HKEY_LOCAL_MACHINE (or HKLM) or HKEY_CURRENT_USER (or HKCU).
//   "[-ROOT\path]" deletes the key with everything below it.
// - Value lines, in the selected key; the name is "quoted" (with \\ and \"
//   escapes) or @ for the key's default value:
//     "name"="text"          REG_SZ; escapes \\ and \" only
//     "name"=dword:0000abcd  REG_DWORD, 1 to 8 hexadecimal digits
//     "name"=hex:aa,bb,...   REG_BINARY
//     "name"=hex(n):aa,...   type n (hexadecimal): hex(4) a little-endian
//                            DWORD, hex(b) a QWORD, hex(2) / hex(7) / hex(1)
//                            UTF-16LE text as the registry editor writes
//                            REG_EXPAND_SZ / REG_MULTI_SZ / REG_SZ
//     "name"=-               deletes the value
//   A byte list may go on over further lines: a line that ends in '\'
//   continues on the next one. After a complete value a ';' comment may follow.
// - Key and value names compare case-insensitively (ASCII letters), as on
//   Windows; a later line for the same value replaces the earlier one.
// A file that breaks any of these rules is refused as a whole with a message
// naming the line; the hive loaded before stays as it was.
//
// Text data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) is held and returned the way
// a wide-character caller reads it on this target: as wchar_t units (4 bytes
// each here, 2 on Windows), with the terminator the file gives ("text" always
// has one). RegQueryValueExW sizes count bytes of that form, so a caller that
// reads into a wchar_t array with sizeof(array) works unchanged on both
// targets. All other types are returned as the bytes of the file.
//
// An open key handle keeps seeing the hive it was opened in; a later load or
// clear affects the handles opened after it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::portable {

// Replaces the process-wide hive with the keys of the file at `path`. On
// failure returns false, leaves the current hive untouched and, when `error`
// is given, writes one line naming the file and the line at fault.
bool loadRegistryFile(const std::string& path, std::string* error);

// Empties the process-wide hive.
void clearRegistry();

namespace registry_detail {

// One stored value: its name as the file spells it (what enumeration
// returns), its registry type and its data as returned to callers.
struct RegistryValue {
    std::wstring name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// One key of the tree. Maps are keyed by the case-folded name.
struct RegistryKey {
    std::map<std::wstring, std::unique_ptr<RegistryKey>> subkeys;
    std::map<std::wstring, RegistryValue> values;
};

// A complete, immutable-once-published tree: the two roots the hive serves.
struct RegistryHive {
    RegistryKey localMachine;
    RegistryKey currentUser;
};

// Case folding used for every key and value name.
std::wstring foldName(const std::wstring& name);

// Parses the bytes of a registry file into `hive` (which must be empty).
// On failure returns false and writes "line N: reason" into `error`.
bool parseRegistryText(const std::string& bytes, RegistryHive& hive, std::string& error);

// Makes `hive` the process-wide hive (registry.cpp).
void publishRegistryHive(std::shared_ptr<const RegistryHive> hive);

}  // namespace registry_detail
}  // namespace tessaro::portable
