// The extension INF of packaging/ against the module: every registry entry it
// writes under HKEY_CLASSES_ROOT is what DllRegisterServer of the built DLL
// writes (and the APO keys hold nothing else), the endpoint's effect
// properties name the two classes, and the processing modes it lists for each
// are the ones the format table supports for that class, leaving out raw for
// the mode effect (raw capture must carry no adaptive processing).
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apo/format_support_table.h"
#include "control/com_ref.h"
#include "platform/apo/effect_types.h"
#include "tests/server/module_under_test.h"
#include "tests/server/registry_probe.h"
#include "tools/host/media_type.h"

namespace {

using namespace servertest;

// One AddReg entry, its fields with the INF's strings substituted and the
// quotes taken off.
struct RegEntry {
    std::string section, root, subkey, name, flags;
    std::vector<std::string> values;
};

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string unquote(const std::string& s) {
    return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
}

// Splits at commas outside quotes and drops a comment outside quotes.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        if (!quoted && c == ';') break;
        if (!quoted && c == ',') {
            out.emplace_back();
            continue;
        }
        out.back() += c;
    }
    for (auto& f : out) f = trim(f);
    return out;
}

class InfFile {
public:
    explicit InfFile(const std::string& path) {
        std::ifstream in(path);
        std::string line, section;
        while (std::getline(in, line)) {
            line = trim(line);
            if (line.empty() || line[0] == ';') continue;
            if (line[0] == '[') {
                section = lower(line.substr(1, line.find(']') - 1));
                continue;
            }
            sections_[section].push_back(line);
        }
        for (const std::string& l : sections_["strings"]) {
            const auto eq = l.find('=');
            if (eq != std::string::npos) strings_[lower(trim(l.substr(0, eq)))] = unquote(fields(trim(l.substr(eq + 1)))[0]);
        }
    }
    bool loaded() const { return !sections_.empty(); }

    // %name% replaced from [Strings]; numeric directory ids stay as written.
    std::string expand(const std::string& field) const {
        std::string out;
        for (std::size_t i = 0; i < field.size(); ++i) {
            const auto end = field[i] == '%' ? field.find('%', i + 1) : std::string::npos;
            if (end == std::string::npos) {
                out += field[i];
                continue;
            }
            const std::string key = lower(field.substr(i + 1, end - i - 1));
            const auto found = strings_.find(key);
            out += found != strings_.end() ? found->second : field.substr(i, end - i + 1);
            i = end;
        }
        return out;
    }

    // The entries of every section named in an AddReg directive.
    std::vector<RegEntry> entries() const {
        std::set<std::string> named;
        for (const auto& [section, lines] : sections_)
            for (const std::string& l : lines)
                if (lower(trim(l.substr(0, l.find('=')))) == "addreg")
                    for (const std::string& s : fields(l.substr(l.find('=') + 1))) named.insert(lower(s));
        std::vector<RegEntry> out;
        for (const std::string& s : named) {
            const auto it = sections_.find(s);
            if (it == sections_.end()) continue;
            for (const std::string& l : it->second) {
                std::vector<std::string> f = fields(l);
                for (auto& x : f) x = unquote(expand(x));
                f.resize(std::max<std::size_t>(f.size(), 4));
                RegEntry e{s, f[0], f[1], f[2], f[3], {f.begin() + 4, f.end()}};
                out.push_back(e);
            }
        }
        return out;
    }
    std::size_t sectionCount(const std::string& name) const { return sections_.count(lower(name)); }

private:
    std::map<std::string, std::vector<std::string>> sections_;
    std::map<std::string, std::string> strings_;
};

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring upper(std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    return s;
}

// Names of the values of a key, upper-cased ("" for the default value).
std::set<std::wstring> valueNames(HKEY root, const std::wstring& path) {
    std::set<std::wstring> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = 256;
        if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.insert(upper(name));
    }
    RegCloseKey(key);
    return names;
}

constexpr const char* kRegDword = "0x00010001";
constexpr const char* kRegExpandSz = "0x00020000";
constexpr const char* kRegMultiSz = "0x00010000";

class DriverPackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(inf_.loaded()) << TESSARO_PACKAGE_INF;
        ASSERT_TRUE(m_.complete()) << "TessaroAPO64c.dll did not load";
        m_.unregisterServer();
        ASSERT_EQ(m_.registerServer(), S_OK);
    }
    void TearDown() override {
        if (m_.complete()) m_.unregisterServer();
    }
    std::vector<RegEntry> rootEntries(const char* root) const {
        std::vector<RegEntry> out;
        for (const RegEntry& e : entries_)
            if (e.root == root) out.push_back(e);
        return out;
    }
    const RegEntry* fxEntry(const std::string& pkeyString) const {
        const std::string wanted = lower(inf_.expand(pkeyString));
        for (const RegEntry& e : entries_)
            if (e.root == "HKR" && lower(e.name) == wanted) return &e;
        return nullptr;
    }

    InfFile inf_{TESSARO_PACKAGE_INF};
    const std::vector<RegEntry> entries_ = inf_.entries();
    ModuleUnderTest& m_ = ModuleUnderTest::get();
};

TEST_F(DriverPackageTest, ClassAndApoEntriesAreWhatRegistrationWrites) {
    const std::vector<RegEntry> entries = rootEntries("HKCR");
    ASSERT_FALSE(entries.empty());
    std::map<std::wstring, std::set<std::wstring>> infNames;  // key -> value names
    for (const RegEntry& e : entries) {
        const std::wstring key = kClasses + wide(e.subkey);
        const std::wstring name = wide(e.name);
        infNames[upper(key)].insert(upper(name));
        SCOPED_TRACE(e.subkey + " " + e.name);
        ASSERT_EQ(e.values.size(), 1u);
        if (e.flags == kRegDword) {
            EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, key, name), std::stoul(e.values[0], nullptr, 0));
        } else if (e.flags == kRegExpandSz) {
            // The module's path: the package's is in the driver store, the
            // test's is the build folder; the file name must agree.
            const auto written = readString(HKEY_LOCAL_MACHINE, key, name);
            ASSERT_TRUE(written);
            const std::wstring file = upper(written->substr(written->find_last_of(L"\\/") + 1));
            const std::string infFile = e.values[0].substr(e.values[0].find_last_of('\\') + 1);
            EXPECT_EQ(file, upper(wide(infFile)));
        } else {
            EXPECT_EQ(e.flags, "");
            EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, key, name), wide(e.values[0]));
        }
    }
    // Each class key and APO record holds exactly the values of the package.
    for (const std::wstring& clsid : {kMfxClsid, kEfxClsid}) {
        for (const std::wstring& key : {kApoKey + clsid, kClasses + L"CLSID\\" + clsid,
                                        kClasses + L"CLSID\\" + clsid + L"\\InprocServer32"}) {
            SCOPED_TRACE(testing::Message() << std::string(key.begin(), key.end()));
            const std::set<std::wstring> written = valueNames(HKEY_LOCAL_MACHINE, key);
            EXPECT_FALSE(written.empty());
            EXPECT_EQ(infNames[upper(key)], written);
        }
    }
}

TEST_F(DriverPackageTest, EndpointPropertiesNameBothClasses) {
    const struct {
        const char* pkey;
        std::wstring value;
    } rows[] = {
        {"%PKEY_FX_ModeEffectClsid%", kMfxClsid},
        {"%PKEY_FX_EndpointEffectClsid%", kEfxClsid},
        {"%PKEY_FX_Association%", L"{00000000-0000-0000-0000-000000000000}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pkey);
        const RegEntry* e = fxEntry(row.pkey);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->subkey, "FX\\0");
        EXPECT_EQ(e->flags, "");
        ASSERT_EQ(e->values.size(), 1u);
        EXPECT_EQ(upper(wide(e->values[0])), row.value);
    }
    // The property keys themselves, from the platform documentation.
    EXPECT_EQ(inf_.expand("%PKEY_FX_ModeEffectClsid%"), "{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},6");
    EXPECT_EQ(inf_.expand("%PKEY_FX_EndpointEffectClsid%"), "{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},7");
    EXPECT_EQ(inf_.expand("%PKEY_MFX_ProcessingModes_Supported_For_Streaming%"),
              "{D3993A3F-99C2-4402-B5EC-A92A0367664B},6");
    EXPECT_EQ(inf_.expand("%PKEY_EFX_ProcessingModes_Supported_For_Streaming%"),
              "{D3993A3F-99C2-4402-B5EC-A92A0367664B},7");
    EXPECT_EQ(inf_.sectionCount("TessaroApo.Capture.Interface"), 1u);
}

TEST_F(DriverPackageTest, ModesAreTheFormatTablesLessRawForTheModeEffect) {
    const GUID* allModes[] = {&AUDIO_SIGNALPROCESSINGMODE_DEFAULT,       &AUDIO_SIGNALPROCESSINGMODE_RAW,
                              &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, &AUDIO_SIGNALPROCESSINGMODE_SPEECH,
                              &AUDIO_SIGNALPROCESSINGMODE_MEDIA,          &AUDIO_SIGNALPROCESSINGMODE_MOVIE,
                              &AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION};
    const struct {
        const char* pkey;
        tessaro::ApoType type;
        bool raw;  // raw listed when the table supports it
    } rows[] = {
        {"%PKEY_MFX_ProcessingModes_Supported_For_Streaming%", tessaro::eAPO_TYPE_CaptureMFX, false},
        {"%PKEY_EFX_ProcessingModes_Supported_For_Streaming%", tessaro::eAPO_TYPE_CaptureEFX, true},
    };
    auto table = std::make_unique<tessaro::FormatSupportTable>();
    const auto stereo = tessaro::host::plainFormat(WAVE_FORMAT_IEEE_FLOAT, 48000, 2);
    tessaro::ComRef<tessaro::host::MediaType> in(tessaro::host::MediaType::create(stereo));
    tessaro::ComRef<tessaro::host::MediaType> out(tessaro::host::MediaType::create(stereo));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pkey);
        const RegEntry* e = fxEntry(row.pkey);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->subkey, "FX\\0");
        EXPECT_EQ(e->flags, kRegMultiSz);
        std::set<int> listed;
        for (const std::string& value : e->values) {
            GUID mode{};
            ASSERT_EQ(CLSIDFromString(wide(value).c_str(), &mode), NOERROR) << value;
            const auto at = std::find_if(std::begin(allModes), std::end(allModes),
                                         [&](const GUID* m) { return IsEqualGUID(*m, mode); });
            ASSERT_NE(at, std::end(allModes)) << value << " is no processing mode";
            EXPECT_TRUE(listed.insert(static_cast<int>(at - std::begin(allModes))).second) << value << " twice";
        }
        std::set<int> expected;
        for (int i = 0; i < static_cast<int>(std::size(allModes)); ++i) {
            const bool raw = allModes[i] == &AUDIO_SIGNALPROCESSINGMODE_RAW;
            if (table->check(row.type, *allModes[i], in.get(), out.get()) && (row.raw || !raw)) expected.insert(i);
        }
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(listed, expected);
    }
}

}  // namespace
