#include "platform/com/registrar.h"

#include <cwctype>
#include <memory>
#include <vector>

namespace tessaro::com {

namespace {

const HRESULT kBadScript = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// One item of a parsed script; keys and hives hold their children.
struct ScriptNode {
    enum class Kind { Hive, Key, DefaultValue, StringValue, DwordValue };
    Kind kind = Kind::Key;
    std::wstring name;
    std::wstring text;
    DWORD number = 0;
    bool keep = false;   // never removed
    bool fresh = false;  // deleted and written anew at registration
    std::vector<ScriptNode> children;
};

// Splits a line into words; "..." is one word without its quotes.
bool splitWords(std::wstring_view line, std::vector<std::wstring>& words) {
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == L' ' || line[i] == L'\t' || line[i] == L'\r') {
            ++i;
            continue;
        }
        if (line[i] == L'"') {
            const std::size_t end = line.find(L'"', i + 1);
            if (end == std::wstring_view::npos) return false;
            words.emplace_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            std::size_t end = i;
            while (end < line.size() && line[end] != L' ' && line[end] != L'\t' && line[end] != L'\r') ++end;
            words.emplace_back(line.substr(i, end - i));
            i = end;
        }
    }
    return true;
}

bool parseNumber(const std::wstring& text, DWORD& value) {
    if (text.empty()) return false;
    wchar_t* end = nullptr;
    const unsigned long long parsed = std::wcstoull(text.c_str(), &end, 0);
    if (end == nullptr || *end != L'\0' || parsed > 0xFFFFFFFFull) return false;
    value = static_cast<DWORD>(parsed);
    return true;
}

std::wstring replace(const std::wstring& text, std::span<const ScriptReplacement> replacements, bool& ok) {
    std::wstring out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != L'%') {
            out += text[i++];
            continue;
        }
        const std::size_t end = text.find(L'%', i + 1);
        if (end == std::wstring::npos) {
            ok = false;
            return out;
        }
        const std::wstring_view name(text.data() + i + 1, end - i - 1);
        bool found = false;
        for (const ScriptReplacement& r : replacements) {
            if (r.name == name) {
                out += r.value;
                found = true;
                break;
            }
        }
        if (!found) {
            ok = false;
            return out;
        }
        i = end + 1;
    }
    return out;
}

// Parses the whole script into hives; false for any malformed line.
bool parseScript(std::wstring_view script, std::span<const ScriptReplacement> replacements,
                 std::vector<ScriptNode>& hives) {
    // path[d] is the node at depth d that new children of depth d + 1 go to.
    // Appending to a node's children moves only nodes that have already left
    // path (deeper or finished siblings), so the pointers on path stay valid.
    std::vector<ScriptNode*> path;
    std::size_t start = 0;
    while (start <= script.size()) {
        std::size_t end = script.find(L'\n', start);
        if (end == std::wstring_view::npos) end = script.size();
        const std::wstring_view line = script.substr(start, end - start);
        start = end + 1;

        std::size_t indent = 0;
        while (indent < line.size() && line[indent] == L' ') ++indent;
        if (indent < line.size() && line[indent] == L'\t') return false;
        std::vector<std::wstring> words;
        if (!splitWords(line.substr(indent), words)) return false;
        if (words.empty() || words[0].starts_with(L"#")) continue;
        if (indent % 2 != 0) return false;
        const std::size_t depth = indent / 2;
        if (depth > path.size()) return false;
        path.resize(depth);

        bool ok = true;
        for (std::size_t w = 1; w < words.size(); ++w) words[w] = replace(words[w], replacements, ok);
        if (!ok) return false;

        ScriptNode node;
        const std::wstring& verb = words[0];
        if (verb == L"hive") {
            if (depth != 0 || words.size() != 2) return false;
            if (words[1] != L"HKCR" && words[1] != L"HKLM" && words[1] != L"HKCU") return false;
            node.kind = ScriptNode::Kind::Hive;
            node.name = words[1];
        } else if (verb == L"key") {
            if (depth == 0 || words.size() < 2 || words.size() > 3 || words[1].empty()) return false;
            node.kind = ScriptNode::Kind::Key;
            node.name = words[1];
            if (words.size() == 3) {
                if (words[2] == L"keep") {
                    node.keep = true;
                } else if (words[2] == L"fresh") {
                    node.fresh = true;
                } else {
                    return false;
                }
            }
        } else if (verb == L"default") {
            if (words.size() != 2) return false;
            node.kind = ScriptNode::Kind::DefaultValue;
            node.text = words[1];
        } else if (verb == L"string") {
            if (words.size() != 3) return false;
            node.kind = ScriptNode::Kind::StringValue;
            node.name = words[1];
            node.text = words[2];
        } else if (verb == L"dword") {
            if (words.size() != 3 || !parseNumber(words[2], node.number)) return false;
            node.kind = ScriptNode::Kind::DwordValue;
            node.name = words[1];
        } else {
            return false;
        }

        if (depth == 0) {
            if (node.kind != ScriptNode::Kind::Hive) return false;
            hives.push_back(std::move(node));
            path.push_back(&hives.back());
            continue;
        }
        ScriptNode* parent = path[depth - 1];
        const bool isValue = node.kind != ScriptNode::Kind::Key;
        if (isValue && parent->kind != ScriptNode::Kind::Key) return false;
        parent->children.push_back(std::move(node));
        if (!isValue) path.push_back(&parent->children.back());
    }
    return true;
}

HRESULT fromWin32(LSTATUS status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

HRESULT deleteTree(HKEY parent, const std::wstring& name) {
    const LSTATUS status = RegDeleteTreeW(parent, name.c_str());
    if (status == ERROR_FILE_NOT_FOUND) return S_OK;
    return fromWin32(status);
}

HRESULT writeValue(HKEY key, const ScriptNode& value) {
    switch (value.kind) {
        case ScriptNode::Kind::DefaultValue:
        case ScriptNode::Kind::StringValue: {
            const wchar_t* name = value.kind == ScriptNode::Kind::DefaultValue ? nullptr : value.name.c_str();
            const auto bytes = static_cast<DWORD>((value.text.size() + 1) * sizeof(wchar_t));
            return fromWin32(RegSetValueExW(key, name, 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(value.text.c_str()), bytes));
        }
        case ScriptNode::Kind::DwordValue:
            return fromWin32(RegSetValueExW(key, value.name.c_str(), 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&value.number), sizeof(DWORD)));
        default:
            return E_UNEXPECTED;
    }
}

HRESULT registerKey(HKEY parent, const ScriptNode& node) {
    if (node.fresh) {
        const HRESULT hr = deleteTree(parent, node.name);
        if (FAILED(hr)) return hr;
    }
    HKEY key = nullptr;
    HRESULT hr = fromWin32(RegCreateKeyExW(parent, node.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_READ | KEY_WRITE, nullptr, &key, nullptr));
    if (FAILED(hr)) return hr;
    for (const ScriptNode& child : node.children) {
        hr = child.kind == ScriptNode::Kind::Key ? registerKey(key, child) : writeValue(key, child);
        if (FAILED(hr)) break;
    }
    RegCloseKey(key);
    return hr;
}

// Removes what a key node stands for; keeps going after an error and
// reports the first one.
HRESULT unregisterKey(HKEY parent, const ScriptNode& node) {
    if (!node.keep) return deleteTree(parent, node.name);
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(parent, node.name.c_str(), 0, KEY_READ | KEY_WRITE, &key);
    if (status == ERROR_FILE_NOT_FOUND) return S_OK;
    if (status != ERROR_SUCCESS) return fromWin32(status);
    HRESULT first = S_OK;
    for (const ScriptNode& child : node.children) {
        if (child.kind != ScriptNode::Kind::Key) continue;
        const HRESULT hr = unregisterKey(key, child);
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    RegCloseKey(key);
    return first;
}

HKEY hiveKey(const ScriptNode& hive, HKEY classesRoot) {
    if (hive.name == L"HKLM") return HKEY_LOCAL_MACHINE;
    if (hive.name == L"HKCU") return HKEY_CURRENT_USER;
    return classesRoot;
}

HRESULT unregisterHives(const std::vector<ScriptNode>& hives, HKEY classesRoot) {
    HRESULT first = S_OK;
    for (const ScriptNode& hive : hives) {
        for (const ScriptNode& key : hive.children) {
            const HRESULT hr = unregisterKey(hiveKey(hive, classesRoot), key);
            if (FAILED(hr) && SUCCEEDED(first)) first = hr;
        }
    }
    return first;
}

}  // namespace

Registrar::Registrar(HKEY classesRoot, std::span<const ScriptReplacement> replacements) noexcept
    : classesRoot_(classesRoot), replacements_(replacements) {}

HRESULT Registrar::registerScript(std::wstring_view script) const {
    std::vector<ScriptNode> hives;
    try {
        if (!parseScript(script, replacements_, hives)) return kBadScript;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    for (const ScriptNode& hive : hives) {
        for (const ScriptNode& key : hive.children) {
            const HRESULT hr = registerKey(hiveKey(hive, classesRoot_), key);
            if (FAILED(hr)) {
                unregisterHives(hives, classesRoot_);
                return hr;
            }
        }
    }
    return S_OK;
}

HRESULT Registrar::unregisterScript(std::wstring_view script) const {
    std::vector<ScriptNode> hives;
    try {
        if (!parseScript(script, replacements_, hives)) return kBadScript;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return unregisterHives(hives, classesRoot_);
}

HRESULT Registrar::loadScriptResource(HMODULE module, const wchar_t* name, const wchar_t* type,
                                      std::wstring& script) {
    HRSRC found = FindResourceW(module, name, type);
    if (found == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    HGLOBAL loaded = LoadResource(module, found);
    const DWORD size = SizeofResource(module, found);
    const auto* bytes = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (bytes == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    std::string_view text(bytes, size);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (text.empty()) {
        script.clear();
        return S_OK;
    }
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return kBadScript;
    try {
        script.assign(static_cast<std::size_t>(length), L'\0');
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), script.data(),
                        length);
    return S_OK;
}

HRESULT openUserClassesRoot(HKEY* key) noexcept {
    if (key == nullptr) return E_POINTER;
    *key = nullptr;
    return fromWin32(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_READ | KEY_WRITE, nullptr, key, nullptr));
}

}  // namespace tessaro::com
