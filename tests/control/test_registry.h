// Test support: puts registry keys under HKEY_LOCAL_MACHINE for one test and
// takes them away afterwards, so that the registry and parameter store tests
// are written once for both targets. On Linux the keys become a registry file
// that is loaded as the process hive; on Windows they are written into the
// real registry with the Win32 API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/system.h"

namespace tessaro::test {

// One value as Windows stores it: text types hold UTF-16LE code units.
struct TestValue {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<std::uint8_t> data;
};

TestValue dwordValue(const std::wstring& name, std::uint32_t value);
TestValue floatValue(const std::wstring& name, float value);  // the bit pattern as a REG_DWORD
// The text with its terminator, as RegSetValueExW is normally given it.
TestValue stringValue(const std::wstring& name, const std::wstring& text, DWORD type = REG_SZ);
TestValue rawValue(const std::wstring& name, DWORD type, std::vector<std::uint8_t> data);
// UTF-16LE code units of `text`, no terminator added.
std::vector<std::uint8_t> utf16Bytes(const std::wstring& text);

struct TestKey {
    std::wstring path;  // below HKEY_LOCAL_MACHINE
    std::vector<TestValue> values;
};

// Owns the registry tree at `root` (below HKEY_LOCAL_MACHINE) for its
// lifetime. install() replaces what an earlier install() put there; the
// destructor removes the tree and any parent keys that install() created.
// Every key given to install() must lie below `root`.
class ScopedTestRegistry {
public:
    explicit ScopedTestRegistry(std::wstring root);
    ~ScopedTestRegistry();
    ScopedTestRegistry(const ScopedTestRegistry&) = delete;
    ScopedTestRegistry& operator=(const ScopedTestRegistry&) = delete;

    // Reports a test failure when the keys cannot be written.
    void install(const std::vector<TestKey>& keys);

private:
    void removeAll();

    std::wstring root_;
    std::wstring created_;  // the outermost key of root_'s path that did not exist before (Windows)
};

}  // namespace tessaro::test
