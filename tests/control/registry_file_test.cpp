// The registry text parser and the portable hive of the Linux target.
#include "platform/portable/registry_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"

namespace tessaro::portable {
namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

// One value as the query call returned it: its type code and exactly as many bytes as the call
// reported.
struct Stored {
    DWORD type;
    std::vector<BYTE> data;
};

// The wchar_t image of `text` with its terminator: how text values come back.
std::vector<BYTE> wide(const std::wstring& text) {
    // The extra unit is the terminator, which the copy takes from c_str(). The length comes from
    // size(), so embedded nulls survive: the four units a, 0, b, 0 give five units here, which is
    // the image a multi-string needs.
    std::vector<BYTE> bytes((text.size() + 1) * sizeof(wchar_t), 0);
    std::memcpy(bytes.data(), text.c_str(), bytes.size());
    return bytes;
}

// Gives nullopt both when the key cannot be opened and when the value cannot be read, so a test
// that must tell the two apart calls RegOpenKeyExW itself. A null name asks for the key's default
// value.
std::optional<Stored> query(HKEY root, const wchar_t* path, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    // The buffer bounds what this helper can read: a value above 4096 bytes would give
    // ERROR_MORE_DATA and come back as nullopt.
    Stored s{REG_NONE, std::vector<BYTE>(4096)};
    DWORD size = static_cast<DWORD>(s.data.size());
    const LONG rc = RegQueryValueExW(key, name, nullptr, &s.type, s.data.data(), &size);
    // Closed before the result is examined, so a failed query does not leave the handle open.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    // The call has put the real size into size, so this drops the unused tail; an empty value ends
    // up as an empty vector and not as 4096 zeros.
    s.data.resize(size);
    return s;
}

class RegistryFileTest : public ::testing::Test {
protected:
    // GoogleTest also runs this after a failed ASSERT in the test body, so neither the hive nor
    // the files carry over into the next test.
    void TearDown() override {
        clearRegistry();
        for (const auto& p : written_) std::filesystem::remove(p);
    }

    // Stores the bytes unchanged under a fresh name and returns the path. Two random numbers in
    // the name keep test processes running side by side from sharing a file.
    std::string write(const std::string& bytes) {
        std::random_device random;
        const auto path = std::filesystem::temp_directory_path() /
                          ("tessaro-registry-file-test-" + std::to_string(random()) + std::to_string(random()) + ".reg");
        // Binary mode keeps line endings as given, and streaming a std::string writes its zero
        // bytes too, which UTF-16 text needs. The stream is a temporary, so the file is flushed
        // and closed at the end of this statement, before a test loads it.
        std::ofstream(path, std::ios::binary) << bytes;
        written_.push_back(path);
        return path.string();
    }

    // For tests that do not need the file's path; those that check it in the message call write
    // and loadRegistryFile separately.
    bool load(const std::string& bytes, std::string* error = nullptr) { return loadRegistryFile(write(bytes), error); }

    std::vector<std::filesystem::path> written_;
};

// ---- accepted files -----------------------------------------------------------

struct GoodCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* label;
    std::string file;
    HKEY root;
    const wchar_t* path;
    // Null stands for the default value, written as @ in the file.
    const wchar_t* name;
    DWORD type;
    // The bytes expected from the query call, which for text differ from those in the file: text
    // comes back in wchar_t units.
    std::vector<BYTE> data;
};

// GoogleTest finds this by overload lookup and prints the label; otherwise it would dump the
// struct's raw bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.label; }

class AcceptedFiles : public RegistryFileTest, public ::testing::WithParamInterface<GoodCase> {};

TEST_P(AcceptedFiles, StoreTheValueAsWritten) {
    const GoodCase& c = GetParam();
    std::string error;
    ASSERT_TRUE(load(c.file, &error)) << error;
    const auto stored = query(c.root, c.path, c.name);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, c.type);
    EXPECT_EQ(stored->data, c.data);
}

// Numbers are expected low byte first: dword:0000abcd gives cd ab 00 00. Text given as hex is
// UTF-16 in the file and is widened on return: the four units of hex(2) are 8 bytes there and 16
// where wchar_t has four bytes. In Utf8Text the literal is split before the "e", since \x9F would
// otherwise take that letter as another hex digit. KeyNamesIgnoreCase names its key again in other
// case, which must keep the value already stored.
INSTANTIATE_TEST_SUITE_P(
    RegistryFile, AcceptedFiles,
    ::testing::Values(
        GoodCase{"Dword", kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"A\"=dword:0000abcd\n", HKEY_LOCAL_MACHINE,
                 L"SOFTWARE\\T", L"A", REG_DWORD, {0xcd, 0xab, 0x00, 0x00}},
        GoodCase{"ShortDwordAndComment", kHeader + "[HKLM\\T]\n\"A\"=dword:1 ; one\n", HKEY_LOCAL_MACHINE, L"T", L"A",
                 REG_DWORD, {1, 0, 0, 0}},
        GoodCase{"CrlfWithUtf8Bom",
                 "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n[HKLM\\T]\r\n\"A\"=\"x\\\"y\\\\z\"\r\n",
                 HKEY_LOCAL_MACHINE, L"T", L"A", REG_SZ, wide(L"x\"y\\z")},
        GoodCase{"EscapedValueName", kHeader + "[HKLM\\T]\n\"a \\\"b\\\\\"=dword:2\n", HKEY_LOCAL_MACHINE, L"T",
                 L"a \"b\\", REG_DWORD, {2, 0, 0, 0}},
        GoodCase{"Utf8Text", kHeader + "[HKLM\\T]\n\"A\"=\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\"\n", HKEY_LOCAL_MACHINE,
                 L"T", L"A", REG_SZ, wide(L"Gr\u00FC\u00DFe \u20AC")},
        GoodCase{"HexWithContinuations",
                 kHeader + "[HKLM\\T]\n\"B\"=hex:01,02,\\\n  03,04,\\\n  05\n; after\n", HKEY_LOCAL_MACHINE, L"T", L"B",
                 REG_BINARY, {1, 2, 3, 4, 5}},
        GoodCase{"EmptyHex", kHeader + "[HKLM\\T]\n\"B\"=hex:\n", HKEY_LOCAL_MACHINE, L"T", L"B", REG_BINARY, {}},
        GoodCase{"Hex4IsLittleEndianDword", kHeader + "[HKLM\\T]\n\"D\"=hex(4):78,56,34,12\n", HKEY_LOCAL_MACHINE, L"T",
                 L"D", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        GoodCase{"HexBIsQword", kHeader + "[HKLM\\T]\n\"Q\"=hex(b):01,00,00,00,00,00,00,80\n", HKEY_LOCAL_MACHINE, L"T",
                 L"Q", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x80}},
        GoodCase{"Hex2TextBecomesWide", kHeader + "[HKLM\\T]\n\"E\"=hex(2):25,00,41,00,25,00,00,00\n",
                 HKEY_LOCAL_MACHINE, L"T", L"E", REG_EXPAND_SZ, wide(L"%A%")},
        GoodCase{"Hex7MultiString", kHeader + "[HKLM\\T]\n\"M\"=hex(7):61,00,00,00,62,00,00,00,00,00\n",
                 HKEY_LOCAL_MACHINE, L"T", L"M", REG_MULTI_SZ, wide(std::wstring(L"a\0b\0", 4))},
        GoodCase{"DefaultValue", kHeader + "[HKLM\\T]\n@=\"d\"\n", HKEY_LOCAL_MACHINE, L"T", nullptr, REG_SZ, wide(L"d")},
        GoodCase{"LaterLineWins", kHeader + "[HKLM\\T]\n\"A\"=dword:1\n\"a\"=dword:2\n", HKEY_LOCAL_MACHINE, L"T", L"A",
                 REG_DWORD, {2, 0, 0, 0}},
        GoodCase{"CurrentUser", kHeader + "[HKEY_CURRENT_USER\\U]\n\"A\"=dword:3\n", HKEY_CURRENT_USER, L"U", L"A",
                 REG_DWORD, {3, 0, 0, 0}},
        GoodCase{"KeyNamesIgnoreCase", kHeader + "[HKLM\\Soft\\Sub]\n\"A\"=dword:4\n[hkey_local_machine\\SOFT\\sub]\n",
                 HKEY_LOCAL_MACHINE, L"soft\\SUB", L"a", REG_DWORD, {4, 0, 0, 0}},
        GoodCase{"IndentedLinesAndComments", "  Windows Registry Editor Version 5.00  \n;c\n\n  [HKLM\\T]  \n\t\"A\"=dword:5\n",
                 HKEY_LOCAL_MACHINE, L"T", L"A", REG_DWORD, {5, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.label); });

// The registry editor's own form: UTF-16LE with a byte-order mark and CRLF.
TEST_F(RegistryFileTest, ReadsUtf16LittleEndianFiles) {
    const std::wstring text =
        L"Windows Registry Editor Version 5.00\r\n\r\n"
        L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\Settings]\r\n"
        L"\"ActiveSetting\"=\"2\"\r\n"
        L"\"Name\"=\"\u00C5ngstr\u00F6m \u20AC\"\r\n"
        L"\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,\\\r\n"
        L"  15,16\r\n";
    // The second pass has no byte-order mark, so the encoding must be recognised from the content
    // alone.
    for (const bool bom : {true, false}) {
        std::string bytes = bom ? "\xFF\xFE" : "";
        // Writes the low byte first, so U+20AC becomes AC 20. One unit per character is enough
        // because the text has nothing above U+FFFF; such a character would need a surrogate pair.
        for (wchar_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>((c >> 8) & 0xFF)};
        std::string error;
        ASSERT_TRUE(load(bytes, &error)) << error;
        EXPECT_EQ(query(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T\\Settings", L"ActiveSetting")->data, wide(L"2"));
        EXPECT_EQ(query(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T\\Settings", L"Name")->data, wide(L"\u00C5ngstr\u00F6m \u20AC"));
        std::vector<BYTE> blob;
        // 00 to 16 hex are 23 bytes, 21 from the first line and 2 from its continuation, so a lost
        // or doubled byte at the join shows up.
        for (int i = 0; i <= 0x16; ++i) blob.push_back(static_cast<BYTE>(i));
        EXPECT_EQ(query(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T\\Settings", L"Blob")->data, blob);
    }
}

TEST_F(RegistryFileTest, DeletionsRemoveValuesAndWholeSubtrees) {
    // Lines take effect in file order: Keep is named again to delete only B, then Gone is removed
    // through a differently cased path together with its child. Deleting a key that was never
    // there is no error.
    ASSERT_TRUE(load(kHeader +
                     "[HKLM\\T\\Keep]\n\"A\"=dword:1\n\"B\"=dword:2\n"
                     "[HKLM\\T\\Gone\\Deeper]\n\"C\"=dword:3\n"
                     "[HKLM\\T\\Keep]\n\"B\"=-\n"
                     "[-HKLM\\t\\GONE]\n"
                     "[-HKLM\\T\\NeverThere\\Child]\n"));
    EXPECT_TRUE(query(HKEY_LOCAL_MACHINE, L"T\\Keep", L"A").has_value());
    EXPECT_FALSE(query(HKEY_LOCAL_MACHINE, L"T\\Keep", L"B").has_value());
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"T\\Gone", 0, KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"T\\Gone\\Deeper", 0, KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryFileTest, ALoadReplacesTheWholeHiveAndClearEmptiesIt) {
    ASSERT_TRUE(load(kHeader + "[HKLM\\First]\n\"A\"=dword:1\n"));
    ASSERT_TRUE(load(kHeader + "[HKLM\\Second]\n\"A\"=dword:2\n"));
    // A load that merged into the old hive would still find this value.
    EXPECT_FALSE(query(HKEY_LOCAL_MACHINE, L"First", L"A").has_value());
    EXPECT_TRUE(query(HKEY_LOCAL_MACHINE, L"Second", L"A").has_value());
    clearRegistry();
    EXPECT_FALSE(query(HKEY_LOCAL_MACHINE, L"Second", L"A").has_value());
}

// ---- refused files --------------------------------------------------------------

struct BadCase {
    // Used as the test name's suffix, under the same limits as in GoodCase.
    const char* label;
    std::string file;
    int line;  // the line the message must name
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.label; }

class RefusedFiles : public RegistryFileTest, public ::testing::WithParamInterface<BadCase> {};

// A refused load must be all or nothing: the earlier hive stays, and the valid value ahead of the
// bad line does not get in.
TEST_P(RefusedFiles, NameTheLineAndLeaveTheHiveAsItWas) {
    const BadCase& c = GetParam();
    ASSERT_TRUE(load(kHeader + "[HKLM\\Before]\n\"A\"=dword:7\n"));
    std::string error;
    const std::string path = write(c.file);
    EXPECT_FALSE(loadRegistryFile(path, &error));
    EXPECT_NE(error.find(path + ": line " + std::to_string(c.line) + ":"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    EXPECT_TRUE(query(HKEY_LOCAL_MACHINE, L"Before", L"A").has_value());
    EXPECT_FALSE(query(HKEY_LOCAL_MACHINE, L"T", L"Early").has_value());
}

// Each bad file starts with a valid value, which must not be loaded either.
const std::string kBad = kHeader + "[HKLM\\T]\n\"Early\"=dword:1\n";  // lines 1 to 4

INSTANTIATE_TEST_SUITE_P(
    RegistryFile, RefusedFiles,
    ::testing::Values(BadCase{"Empty", "", 1}, BadCase{"OnlyBlankLines", "\n\n", 3},
                      BadCase{"OlderHeader", "REGEDIT4\n\n[HKLM\\T]\n", 1},
                      BadCase{"HeaderAfterBlankLines", "\n\nWindows Registry Editor Version 4.00\n", 3},
                      BadCase{"ValueBeforeAnyKey", kHeader + "\"A\"=dword:1\n", 3},
                      BadCase{"UnknownRoot", kBad + "[HKEY_NOWHERE\\A]\n", 5},
                      BadCase{"KeyWithoutBracket", kBad + "[HKLM\\A\n", 5},
                      BadCase{"EmptyKeyName", kBad + "[HKLM\\A\\\\B]\n", 5},
                      BadCase{"RootDeletion", kBad + "[-HKLM]\n", 5},
                      BadCase{"DwordTooLong", kBad + "\"A\"=dword:123456789\n", 5},
                      BadCase{"DwordNotHex", kBad + "\"A\"=dword:xyz\n", 5},
                      BadCase{"BadHexByte", kBad + "\"A\"=hex:01,zz\n", 5},
                      BadCase{"HexByteTooLong", kBad + "\"A\"=hex:100\n", 5},
                      BadCase{"EmptyHexByte", kBad + "\"A\"=hex:01,,02\n", 5},
                      BadCase{"BadByteOnContinuation", kBad + "\"A\"=hex:01,\\\n  02,\\\n  0g\n", 7},
                      BadCase{"ContinuationAtEnd", kBad + "\"A\"=hex:01,\\", 5},
                      BadCase{"BadHexType", kBad + "\"A\"=hex(zz):01\n", 5},
                      BadCase{"OddLengthText", kBad + "\"A\"=hex(1):41,00,00\n", 5},
                      BadCase{"UnterminatedString", kBad + "\"A\"=\"abc\n", 5},
                      BadCase{"UnknownEscape", kBad + "\"A\"=\"a\\nb\"\n", 5},
                      BadCase{"MissingEquals", kBad + "\"A\" dword:1\n", 5},
                      BadCase{"UnquotedName", kBad + "A=dword:1\n", 5},
                      BadCase{"UnknownData", kBad + "\"A\"=qword:1\n", 5},
                      BadCase{"TextAfterValue", kBad + "\"A\"=dword:1 x\n", 5},
                      BadCase{"ValueAfterKeyDeletion", kBad + "[-HKLM\\T]\n\"A\"=dword:1\n", 6},
                      BadCase{"InvalidUtf8", kBad + "\"A\"=\"\xFF\"\n", 5},
                      BadCase{"TruncatedUtf8", kBad + "\"A\"=\"\xC3", 5},
                      BadCase{"OverlongUtf8", kBad + "\"A\"=\"\xC0\xAF\"\n", 5}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.label); });

TEST_F(RegistryFileTest, AFileThatCannotBeReadIsRefused) {
    std::string error;
    const std::string missing = (std::filesystem::temp_directory_path() / "tessaro-no-such-file.reg").string();
    EXPECT_FALSE(loadRegistryFile(missing, &error));
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    // On Linux a directory can be opened for reading and fails only when read, so this reaches a
    // different failure than the missing file.
    EXPECT_FALSE(loadRegistryFile(std::filesystem::temp_directory_path().string(), &error));  // a directory
    // The error string is optional; a failure without one must still just return false.
    EXPECT_FALSE(loadRegistryFile(missing, nullptr));
}

// ---- handles ----------------------------------------------------------------------

TEST_F(RegistryFileTest, HandlesAreCheckedAndKeepTheHiveTheyWereOpenedIn) {
    ASSERT_TRUE(load(kHeader + "[HKLM\\T]\n\"A\"=dword:1\n"));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"T", 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    // Replaces the hive while key is open. T does not exist in the new one, so the query below can
    // succeed only if the handle still holds the old hive.
    ASSERT_TRUE(load(kHeader + "[HKLM\\Other]\n"));
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, L"A", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // A closed or made-up handle is refused, never followed.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(key, L"A", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size),
              ERROR_INVALID_HANDLE);
    HKEY child = nullptr;
    // An empty subkey path does not get round the check of the parent handle.
    EXPECT_EQ(RegOpenKeyExW(key, L"", 0, KEY_QUERY_VALUE, &child), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(nullptr, L"T", 0, KEY_QUERY_VALUE, &child), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Other", 0, KEY_QUERY_VALUE, nullptr), ERROR_INVALID_PARAMETER);
    // A data buffer without a size pointer is refused, as its capacity is unknown.
    EXPECT_EQ(RegQueryValueExW(HKEY_LOCAL_MACHINE, L"A", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), nullptr),
              ERROR_INVALID_PARAMETER);
    // Predefined roots can be closed without error, although they were never opened.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

// Readers on several threads while the hive is replaced underneath them (run
// under the sanitizers to show the absence of races).
TEST_F(RegistryFileTest, ConcurrentReadersSeeOneHiveOrTheOther) {
    // Both files exist before any reader starts and differ only in A, so 1 and 2 are the only
    // values a reader may see.
    const std::string first = write(kHeader + "[HKLM\\T]\n\"A\"=dword:1\n");
    const std::string second = write(kHeader + "[HKLM\\T]\n\"A\"=dword:2\n");
    ASSERT_TRUE(loadRegistryFile(first, nullptr));
    std::atomic<bool> stop{false};
    std::atomic<int> oddReads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                HKEY key = nullptr;
                // T is in both files, so a failed open would mean a reader met a hive that was
                // empty or half built.
                if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"T", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
                    ++oddReads;
                    continue;
                }
                DWORD value = 0, size = sizeof value;
                // A reload may fall between the open and this query; the handle must still answer
                // from the hive it was opened in.
                if (RegQueryValueExW(key, L"A", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size) !=
                        ERROR_SUCCESS || (value != 1 && value != 2))
                    ++oddReads;
                RegCloseKey(key);
            }
        });
    }
    // Starts with second, since first is already loaded, and then alternates, so each of the 200
    // loads changes the value.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(loadRegistryFile(i % 2 ? first : second, nullptr));
    stop = true;
    for (auto& r : readers) r.join();
    // Read after the joins, when no reader can add to the count any more.
    EXPECT_EQ(oddReads.load(), 0);
}

}  // namespace
}  // namespace tessaro::portable
