// ScopedTestRegistry for the Linux target: the keys are written as a registry
// file in the form a person would write it, and that file becomes the hive.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/portable/registry_file.h"
#include "tests/control/test_registry.h"

namespace tessaro::test {
namespace {

std::string utf8(const std::wstring& text) {
    std::string out;
    for (wchar_t w : text) {
        const auto c = static_cast<char32_t>(w);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string quoteText(const std::wstring& text) {
    std::string out = "\"";
    for (char c : utf8(text)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The text of a REG_SZ that "..." can express: terminated, no NUL inside.
bool plainString(const TestValue& v, std::wstring& text) {
    if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < v.data.size(); i += 2) {
        const wchar_t c = static_cast<wchar_t>(v.data[i] | (v.data[i + 1] << 8));
        const bool last = i + 2 == v.data.size();
        if ((c == L'\0') != last) return false;
        if (!last) text += c;
    }
    return true;
}

std::string valueLine(const TestValue& v) {
    std::string line = v.name.empty() ? "@=" : quoteText(v.name) + "=";
    std::wstring text;
    char digits[16];
    if (plainString(v, text)) return line + quoteText(text);
    if (v.type == REG_DWORD && v.data.size() == 4) {
        const unsigned value = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<unsigned>(v.data[3]) << 24);
        std::snprintf(digits, sizeof digits, "%08x", value);
        return line + "dword:" + digits;
    }
    if (v.type == REG_BINARY) {
        line += "hex:";
    } else {
        std::snprintf(digits, sizeof digits, "hex(%x):", static_cast<unsigned>(v.type));
        line += digits;
    }
    for (std::size_t i = 0; i < v.data.size(); ++i) {
        std::snprintf(digits, sizeof digits, "%02x", v.data[i]);
        line += digits;
        if (i + 1 < v.data.size()) line += (i % 16 == 15) ? ",\\\n  " : ",";  // wrapped as the editor does
    }
    return line;
}

}  // namespace

ScopedTestRegistry::ScopedTestRegistry(std::wstring root) : root_(std::move(root)) { portable::clearRegistry(); }

ScopedTestRegistry::~ScopedTestRegistry() { removeAll(); }

void ScopedTestRegistry::removeAll() { portable::clearRegistry(); }

void ScopedTestRegistry::install(const std::vector<TestKey>& keys) {
    std::string file = "Windows Registry Editor Version 5.00\n";
    for (const TestKey& key : keys) {
        if (key.path.rfind(root_, 0) != 0) ADD_FAILURE() << "test key outside the test root: " << utf8(key.path);
        file += "\n[HKEY_LOCAL_MACHINE\\" + utf8(key.path) + "]\n";
        for (const TestValue& v : key.values) file += valueLine(v) + "\n";
    }
    std::random_device random;
    const auto path = std::filesystem::temp_directory_path() /
                      ("tessaro-test-" + std::to_string(random()) + std::to_string(random()) + ".reg");
    std::ofstream(path, std::ios::binary) << file;
    std::string error;
    const bool loaded = portable::loadRegistryFile(path.string(), &error);
    std::filesystem::remove(path);
    if (!loaded) ADD_FAILURE() << "test registry file refused: " << error;
}

}  // namespace tessaro::test
