// Parser of the registry text format described in registry_file.h, and the
// loader that publishes a parsed file as the process-wide hive.
#include "platform/portable/registry_file.h"

#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/system.h"

namespace tessaro::portable {
namespace registry_detail {

// Turns the bytes of a registry text file into a tree of keys and values and, once the whole text
// has parsed, hands that tree over for publishing. The bytes are decoded to one wide string with a
// full code point per wchar_t, which is why 32-bit units are required here. The parser cuts that
// string into line views and reads them in order: a key line selects the current key, and the
// value lines below it store into or erase from that key. Errors travel as exceptions up to
// parseRegistryText, which turns them into false and a message.
static_assert(sizeof(wchar_t) == 4, "the portable registry stores text as 32-bit wchar_t units");

// Only a to z change, whatever the locale, so "Volume1" becomes "VOLUME1" while accented letters
// keep their case. Stores, lookups and erases must all go through this function, or names would
// miss their map entries.
std::wstring foldName(const std::wstring& name) {
    std::wstring folded(name);
    for (wchar_t& c : folded)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return folded;
}

namespace {

constexpr std::wstring_view kHeader = L"Windows Registry Editor Version 5.00";

// Thrown inside the parser only, caught by parseRegistryText.
struct ParseError {
    // Counted from 1, as a text editor shows it.
    int line;
    std::string reason;
};

// Being noreturn lets root() end without a return value, and lets code after a check rely on the
// check having passed.
[[noreturn]] void fail(int line, std::string reason) { throw ParseError{line, std::move(reason)}; }

// ---- decoding ---------------------------------------------------------------

// The file's text as one wide string; the byte-order mark picks UTF-16LE or
// UTF-8, and a file without one is UTF-16LE only if it starts with an ASCII
// character followed by a zero byte.
std::wstring decodeText(const std::string& bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::wstring text;
    int line = 1;
    const bool utf16 = (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) || (n >= 2 && b[0] != 0 && b[0] < 0x80 && b[1] == 0);
    if (utf16) {
        // Testing the first byte is enough to detect the mark, since the branch without a mark
        // needs a first byte below 0x80.
        std::size_t i = (b[0] == 0xFF) ? 2 : 0;
        // An even remainder guarantees that b[i + 1] exists on every pass of the loop.
        if ((n - i) % 2 != 0) fail(line, "UTF-16 text ends in half a character");
        for (; i < n; i += 2) {
            char32_t u = static_cast<char32_t>(b[i] | (b[i + 1] << 8));
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (i + 3 >= n) fail(line, "unpaired UTF-16 surrogate");
                const char32_t low = static_cast<char32_t>(b[i + 2] | (b[i + 3] << 8));
                if (low < 0xDC00 || low > 0xDFFF) fail(line, "unpaired UTF-16 surrogate");
                // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                fail(line, "unpaired UTF-16 surrogate");
            }
            // Lines are counted here because the text is not split yet; splitLines also cuts at
            // '\n', so both number lines alike.
            if (u == U'\n') ++line;
            text.push_back(static_cast<wchar_t>(u));
        }
        return text;
    }
    std::size_t i = (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) ? 3 : 0;
    while (i < n) {
        const unsigned char lead = b[i];
        int extra = 0;
        char32_t u = 0;
        if (lead < 0x80) {
            u = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, u = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, u = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, u = lead & 0x07;
        } else {
            fail(line, "invalid UTF-8");
        }
        // i + extra is the index of the sequence's last byte, so this keeps the loop below from
        // reading past the end.
        if (i + static_cast<std::size_t>(extra) >= n && extra > 0) fail(line, "invalid UTF-8");
        for (int k = 1; k <= extra; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) fail(line, "invalid UTF-8");
            // Each following byte adds 6 bits: E2 82 AC starts at 0x2, becomes 0x82 and ends as
            // 0x20AC.
            u = (u << 6) | (b[i + k] & 0x3F);
        }
        // Smallest code point allowed for each count of extra bytes. It refuses overlong forms: C0
        // 80 decodes to 0 with one extra byte, which is below 0x80.
        static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (u < minimum[extra] || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) fail(line, "invalid UTF-8");
        if (u == U'\n') ++line;
        text.push_back(static_cast<wchar_t>(u));
        i += static_cast<std::size_t>(extra) + 1;
    }
    return text;
}

// ---- small text helpers -----------------------------------------------------

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The result is a view into the caller's text, so it lives no longer than that text.
std::wstring_view trim(std::wstring_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// For error messages only: anything outside printable ASCII becomes one '?', which keeps the
// message plain and on one line.
std::string narrow(std::wstring_view s) {
    std::string out;
    for (wchar_t c : s) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    return out;
}

int hexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// 1 to `maxDigits` hexadecimal digits, nothing else.
bool parseHexNumber(std::wstring_view s, std::size_t maxDigits, std::uint32_t& value) {
    // Callers pass at most 8 digits, so the shifts below never push a digit out of 32 bits. When
    // this returns false, `value` may already have been overwritten.
    if (s.empty() || s.size() > maxDigits) return false;
    value = 0;
    for (wchar_t c : s) {
        const int d = hexDigit(c);
        if (d < 0) return false;
        value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
}

// Looks at the prefix alone, so "hexagon" passes for "hex"; the caller must check what follows.
bool startsWithNoCase(std::wstring_view s, std::wstring_view prefix) {
    if (s.size() < prefix.size()) return false;
    return foldName(std::wstring(s.substr(0, prefix.size()))) == foldName(std::wstring(prefix));
}

// What may follow a complete value: blanks and an optional ';' comment.
void expectEnd(std::wstring_view rest, int line) {
    rest = trim(rest);
    if (!rest.empty() && rest.front() != L';')
        fail(line, "unexpected text after the value: '" + narrow(rest) + "'");
}

// A "quoted" name or string starting at s[0] == '"'; the escapes are \\ and
// \". Returns the text and removes it, quotes included, from `s`.
std::wstring takeQuoted(std::wstring_view& s, int line) {
    std::wstring out;
    // Starts past the opening quote, which the caller has already tested.
    std::size_t i = 1;
    for (;; ++i) {
        if (i >= s.size()) fail(line, "string without closing quote");
        const wchar_t c = s[i];
        if (c == L'"') break;
        if (c == L'\\') {
            if (i + 1 >= s.size()) fail(line, "string without closing quote");
            const wchar_t e = s[++i];
            // A path must double its backslashes: "C:\\Data" is read as C:\Data, while a single
            // backslash before D is refused.
            if (e != L'\\' && e != L'"') fail(line, "unknown escape '\\" + narrow(std::wstring_view(&e, 1)) + "'");
            out.push_back(e);
        } else {
            out.push_back(c);
        }
    }
    // i stands on the closing quote; what follows it, such as ="text", is left for the caller.
    s.remove_prefix(i + 1);
    return out;
}

// Adds the unit in the machine's own byte order, four bytes per character, so callers can read the
// data back as a wchar_t array.
void appendWide(std::vector<std::uint8_t>& data, wchar_t c) {
    std::uint8_t unit[sizeof(wchar_t)];
    std::memcpy(unit, &c, sizeof c);
    data.insert(data.end(), unit, unit + sizeof unit);
}

// UTF-16LE bytes of a text-typed hex value, re-stored as wchar_t units.
std::vector<std::uint8_t> widenUtf16(const std::vector<std::uint8_t>& bytes, int line) {
    // The bytes 41,00,00,00 become two units, 'A' and a terminator, 8 bytes in all. No terminator
    // is added when the list lacks one.
    if (bytes.size() % 2 != 0) fail(line, "text value with an odd number of bytes");
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t u = static_cast<char32_t>(bytes[i] | (bytes[i + 1] << 8));
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = static_cast<char32_t>(bytes[i + 2] | (bytes[i + 3] << 8));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        appendWide(data, static_cast<wchar_t>(u));  // a lone surrogate is kept as it is
    }
    return data;
}

// ---- the parser -------------------------------------------------------------

class Parser {
public:
    explicit Parser(RegistryHive& hive) : hive_(hive) {}

    // `text` must outlive the run, because lines_ holds views into it.
    void run(const std::wstring& text) {
        splitLines(text);
        std::size_t i = 0;
        while (i < lines_.size() && trim(lines_[i]).empty()) ++i;
        if (i == lines_.size()) fail(static_cast<int>(lines_.size()), "no \"Windows Registry Editor Version 5.00\" line");
        // The match is case-sensitive, and only blank lines may come first: a ';' comment above
        // the header is refused.
        if (trim(lines_[i]) != kHeader)
            fail(static_cast<int>(i) + 1, "expected \"Windows Registry Editor Version 5.00\"");
        // valueLine receives i by reference and moves it over continued lines, so the loop resumes
        // after the last one consumed.
        for (++i; i < lines_.size(); ++i) {
            const std::wstring_view line = trim(lines_[i]);
            const int number = static_cast<int>(i) + 1;
            if (line.empty() || line.front() == L';') continue;
            if (line.front() == L'[')
                keyLine(line, number);
            else
                valueLine(line, i);
        }
    }

private:
    void splitLines(const std::wstring& text) {
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find(L'\n', start);
            if (end == std::wstring::npos) end = text.size();
            std::wstring_view line(text.data() + start, end - start);
            if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
            lines_.push_back(line);
            start = end + 1;
        }
    }

    RegistryKey& root(std::wstring_view name, int line) {
        const std::wstring folded = foldName(std::wstring(name));
        if (folded == L"HKEY_LOCAL_MACHINE" || folded == L"HKLM") return hive_.localMachine;
        if (folded == L"HKEY_CURRENT_USER" || folded == L"HKCU") return hive_.currentUser;
        fail(line, "unknown root key '" + narrow(name) + "'");
    }

    void keyLine(std::wstring_view line, int number) {
        // This also refuses a lone "[", so the line has at least two characters when both brackets
        // are cut off below.
        if (line.back() != L']') fail(number, "key line does not end with ']'");
        std::wstring_view path = line.substr(1, line.size() - 2);
        const bool remove = !path.empty() && path.front() == L'-';
        if (remove) path.remove_prefix(1);
        std::vector<std::wstring_view> parts;
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = path.find(L'\\', start);
            parts.push_back(path.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start));
            if (end == std::wstring_view::npos) break;
            start = end + 1;
        }
        // Catches "[]", doubled backslashes and a trailing backslash, each of which leaves an
        // empty part.
        for (std::wstring_view p : parts)
            if (p.empty()) fail(number, "empty key name in '" + narrow(line) + "'");

        RegistryKey* key = &root(parts[0], number);
        if (remove) {
            if (parts.size() == 1) fail(number, "a root key cannot be deleted");
            // Walks to the parent of the last part without creating anything: for [-HKLM\A\B] it
            // stops at A. A missing parent leaves nothing to delete and is not an error.
            for (std::size_t k = 1; key != nullptr && k + 1 < parts.size(); ++k) {
                auto it = key->subkeys.find(foldName(std::wstring(parts[k])));
                key = it == key->subkeys.end() ? nullptr : it->second.get();
            }
            if (key != nullptr) key->subkeys.erase(foldName(std::wstring(parts.back())));
            // The erased subtree may contain the selected key, so the pointer must not survive;
            // value lines are refused until another key line.
            current_ = nullptr;
            deleted_ = true;
            return;
        }
        for (std::size_t k = 1; k < parts.size(); ++k) {
            // An existing key is reused, so two sections with the same path merge. The key sits
            // behind a unique_ptr, so its address stays valid as the map grows.
            auto& slot = key->subkeys[foldName(std::wstring(parts[k]))];
            if (!slot) slot = std::make_unique<RegistryKey>();
            key = slot.get();
        }
        current_ = key;
        deleted_ = false;
    }

    // Parses the value line at lines_[index]; a byte list may take the
    // following lines too, and `index` then ends on the last of them.
    void valueLine(std::wstring_view line, std::size_t& index) {
        const int number = static_cast<int>(index) + 1;
        std::wstring name;
        if (line.front() == L'@') {
            // `name` stays empty for @, so the default value is filed under the empty name.
            line.remove_prefix(1);
        } else if (line.front() == L'"') {
            name = takeQuoted(line, number);
        } else {
            fail(number, "unrecognised line: '" + narrow(line) + "'");
        }
        line = trim(line);
        if (line.empty() || line.front() != L'=') fail(number, "expected '=' after the value name");
        line = trim(line.substr(1));
        if (current_ == nullptr)
            fail(number, deleted_ ? "value line after a key deletion" : "value line before any key");

        RegistryValue value;
        // Erasing a value that is not there does nothing.
        if (!line.empty() && line.front() == L'-') {
            expectEnd(line.substr(1), number);
            current_->values.erase(foldName(name));
            return;
        }
        if (!line.empty() && line.front() == L'"') {
            const std::wstring text = takeQuoted(line, number);
            expectEnd(line, number);
            value.type = REG_SZ;
            for (wchar_t c : text) appendWide(value.data, c);
            // The terminator is stored too, so "ab" takes 12 bytes and "" takes 4.
            appendWide(value.data, L'\0');
        } else if (startsWithNoCase(line, L"dword:")) {
            std::wstring_view digits = line.substr(6);
            // Cutting at the first non-digit leaves a trailing comment to expectEnd, which refuses
            // other leftovers such as the g in 12g.
            std::size_t end = 0;
            while (end < digits.size() && hexDigit(digits[end]) >= 0) ++end;
            std::uint32_t v = 0;
            if (!parseHexNumber(digits.substr(0, end), 8, v)) fail(number, "dword needs 1 to 8 hexadecimal digits");
            expectEnd(digits.substr(end), number);
            value.type = REG_DWORD;
            // Lowest byte first: 0000abcd is stored as cd ab 00 00.
            for (int k = 0; k < 4; ++k) value.data.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        } else if (startsWithNoCase(line, L"hex")) {
            line.remove_prefix(3);
            value.type = REG_BINARY;
            if (!line.empty() && line.front() == L'(') {
                // The type goes straight into value.type, replacing REG_BINARY: hex(b) gives 11,
                // REG_QWORD. Empty parentheses are refused.
                const std::size_t close = line.find(L')');
                if (close == std::wstring_view::npos || !parseHexNumber(line.substr(1, close - 1), 8, value.type))
                    fail(number, "hex(n) needs a hexadecimal type number");
                line.remove_prefix(close + 1);
            }
            if (line.empty() || line.front() != L':') fail(number, "expected ':' after hex");
            line.remove_prefix(1);
            std::vector<std::uint8_t> bytes;
            // `bytes` collects across lines, and the current index is passed on so that a bad byte
            // is reported on its own line.
            while (takeBytes(line, static_cast<int>(index) + 1, bytes)) {
                if (++index >= lines_.size()) fail(static_cast<int>(index), "continued line at the end of the file");
                line = trim(lines_[index]);
            }
            // Widening waits for the complete list, because the two bytes of one character may
            // stand on different lines.
            if (value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ)
                value.data = widenUtf16(bytes, number);
            else
                value.data = std::move(bytes);
        } else {
            fail(number, "unrecognised value data: '" + narrow(line) + "'");
        }
        value.name = name;
        // Assignment replaces an earlier entry whole, so the newer spelling of the name is kept
        // along with its type and data.
        current_->values[foldName(name)] = std::move(value);
    }

    // One line's piece of a comma-separated byte list; true when it ends in
    // '\' and so goes on on the next line.
    static bool takeBytes(std::wstring_view piece, int number, std::vector<std::uint8_t>& bytes) {
        // The comment is cut before looking for '\', so a backslash inside a comment does not
        // continue the list.
        piece = trim(piece.substr(0, piece.find(L';')));
        const bool continues = !piece.empty() && piece.back() == L'\\';
        if (continues) piece = trim(piece.substr(0, piece.size() - 1));
        std::size_t start = 0;
        // An empty piece adds no bytes, so "hex:" alone stores an empty value, while "1,,2" fails
        // on its empty token.
        while (start < piece.size()) {
            std::size_t comma = piece.find(L',', start);
            const bool last = comma == std::wstring_view::npos;
            if (last) comma = piece.size();
            std::uint32_t v = 0;
            const std::wstring_view token = trim(piece.substr(start, comma - start));
            if (!parseHexNumber(token, 2, v)) fail(number, "bad byte '" + narrow(token) + "' in hex list");
            bytes.push_back(static_cast<std::uint8_t>(v));
            start = comma + 1;  // a trailing comma ends the list
        }
        return continues;
    }

    RegistryHive& hive_;
    std::vector<std::wstring_view> lines_;
    // Null before the first key line and after a deletion.
    RegistryKey* current_ = nullptr;
    // Only chooses the wording of the error when no key is selected.
    bool deleted_ = false;
};

}  // namespace

// On failure `hive` may hold the entries read so far, so the caller must discard it. ParseError
// does not derive from std::exception and needs its own handler; other exceptions give a message
// without a line number.
bool parseRegistryText(const std::string& bytes, RegistryHive& hive, std::string& error) {
    try {
        const std::wstring text = decodeText(bytes);
        Parser(hive).run(text);
        return true;
    } catch (const ParseError& e) {
        error = "line " + std::to_string(e.line) + ": " + e.reason;
        return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace registry_detail

// Parses into a fresh hive and publishes it only after success, so a failure at any stage leaves
// the current one alone. `error` may be null.
bool loadRegistryFile(const std::string& path, std::string* error) {
    using namespace registry_detail;
    std::string bytes, reason;
    std::shared_ptr<RegistryHive> hive;
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file.is_open()) {
            if (error) *error = path + ": cannot be opened";
            return false;
        }
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (file.bad()) {
            if (error) *error = path + ": cannot be read";
            return false;
        }
        hive = std::make_shared<RegistryHive>();
    } catch (const std::exception& e) {  // the stream library reports some read errors (a directory) this way
        if (error) *error = path + ": cannot be read: " + e.what();
        return false;
    }
    if (!parseRegistryText(bytes, *hive, reason)) {
        if (error) *error = path + ": " + reason;
        return false;
    }
    publishRegistryHive(std::move(hive));
    return true;
}

// Publishes a new empty hive instead of emptying the current one, which open handles may still be
// reading.
void clearRegistry() { registry_detail::publishRegistryHive(std::make_shared<registry_detail::RegistryHive>()); }

}  // namespace tessaro::portable
