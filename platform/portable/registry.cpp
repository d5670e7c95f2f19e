// Placeholder: the read-only registry over a .reg file (being written).
#include "platform/system.h"
LONG RegOpenKeyExW(HKEY, LPCWSTR, DWORD, REGSAM, HKEY* result) { if (result) *result = nullptr; return ERROR_FILE_NOT_FOUND; }
LONG RegQueryValueExW(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) { return ERROR_FILE_NOT_FOUND; }
LONG RegCloseKey(HKEY) { return ERROR_SUCCESS; }
