// ScopedTestRegistry for the Windows target: the keys go into the real
// registry (under Wine, the prefix's) through the Win32 API.
#include <gtest/gtest.h>

#include "tests/control/test_registry.h"

namespace tessaro::test {
namespace {

bool keyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

}  // namespace

ScopedTestRegistry::ScopedTestRegistry(std::wstring root) : root_(std::move(root)), created_(root_) {
    for (std::size_t end = root_.find(L'\\');; end = root_.find(L'\\', end + 1)) {
        const std::wstring prefix = root_.substr(0, end);
        if (!keyExists(prefix)) {
            created_ = prefix;
            break;
        }
        if (end == std::wstring::npos) break;
    }
    removeAll();
}

ScopedTestRegistry::~ScopedTestRegistry() { removeAll(); }

void ScopedTestRegistry::removeAll() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, created_.c_str()); }

void ScopedTestRegistry::install(const std::vector<TestKey>& keys) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, root_.c_str());
    for (const TestKey& key : keys) {
        if (key.path.rfind(root_, 0) != 0) ADD_FAILURE() << "test key outside the test root";
        HKEY handle = nullptr;
        LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_WRITE, nullptr, &handle, nullptr);
        if (rc != ERROR_SUCCESS) {
            ADD_FAILURE() << "RegCreateKeyExW failed: " << rc;
            continue;
        }
        for (const TestValue& v : key.values) {
            rc = RegSetValueExW(handle, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
            if (rc != ERROR_SUCCESS) ADD_FAILURE() << "RegSetValueExW failed: " << rc;
        }
        RegCloseKey(handle);
    }
}

}  // namespace tessaro::test
