// The parameter store against the registry: the initial read and the reload,
// on both targets through ScopedTestRegistry.
#include "control/parameter_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/control/test_registry.h"

namespace tessaro {
namespace {

using test::TestKey;
using test::TestValue;

constexpr wchar_t kParametersKey[] = L"SOFTWARE\\Kestrel\\Tessaro\\Parameters\\{DFF21CE1-F70F-11D0-B917-00A0C9223196}";
const std::wstring kSettings = std::wstring(kParametersKey) + L"\\Settings";

// The float stored in "Param<n>" by these tests: distinct per value and never
// 1.0, so a forced entry stands out.
float storedValue(int n) { return static_cast<float>(n) + 0.5f; }

TestKey settingKey(const std::wstring& setting, const std::vector<int>& numbers) {
    TestKey key{kSettings + L"\\" + setting, {}};
    for (int n : numbers) key.values.push_back(test::floatValue(L"Param" + std::to_wstring(n), storedValue(n)));
    return key;
}

std::vector<int> range(int first, int last) {
    std::vector<int> numbers;
    for (int n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class ParameterStoreTest : public ::testing::Test {
protected:
    std::vector<float> a_ = std::vector<float>(kParamSetSize, 0.0f);
    std::vector<float> b_ = std::vector<float>(kParamSetSize, 0.0f);
    std::vector<float> reload_ = std::vector<float>(kParamSetSize, 0.0f);
    test::ScopedTestRegistry registry_{kParametersKey};

    InitialLoadResult load() { return loadActiveSetting(kParameterNodeType, ParamSetView(a_.data(), kParamSetSize), ParamSetView(b_.data(), kParamSetSize)); }
    ReloadResult reload() { return reloadActiveSetting(kParameterNodeType, ParamSetView(reload_.data(), kParamSetSize)); }
};

TEST(SettingsKeyName, IsTheFixedPathWithTheNodeTypeInRegistryForm) {
    wchar_t name[kSettingsKeyNameCapacity];
    const GUID parsed = formatSettingsKeyName(kParameterNodeType, name);
    EXPECT_EQ(std::wstring(name), L"SOFTWARE\\Kestrel\\Tessaro\\Parameters\\{DFF21CE1-F70F-11D0-B917-00A0C9223196}\\Settings");
    EXPECT_TRUE(IsEqualGUID(parsed, kParameterNodeType));
}

TEST_F(ParameterStoreTest, EmptyRegistryGivesZerosAndNoHandOver) {
    registry_.install({});
    const InitialLoadResult initial = load();
    EXPECT_FALSE(initial.settingsKeyOpened);
    EXPECT_TRUE(IsEqualGUID(initial.nodeType, kParameterNodeType));
    EXPECT_EQ(initial.presentCount, 0);
    EXPECT_TRUE(std::all_of(a_.begin(), a_.end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(b_.begin(), b_.end(), [](float v) { return v == 0.0f; }));

    std::fill(reload_.begin(), reload_.end(), 7.0f);
    const ReloadResult again = reload();
    EXPECT_FALSE(again.settingsKeyOpened);
    EXPECT_TRUE(std::all_of(reload_.begin(), reload_.end(), [](float v) { return v == 7.0f; }));
}

// Which values a setting holds, and what each read must make of it.
struct SettingCase {
    const char* label;
    std::vector<int> present;  // "Param" numbers in the active setting
    int initialCount;
    bool initialForced;        // index 1077 forced to 1.0 at the initial read
    int reloadCount;
    bool reloadForced;
};

std::vector<SettingCase> settingCases() {
    auto withParam500 = range(1, 323);
    withParam500.push_back(500);
    return {{"nothing", {}, 0, false, 0, false},
            {"first ten", range(1, 10), 10, false, 10, false},
            {"exactly 323", range(1, 323), 323, true, 323, true},
            {"exactly 322", range(1, 322), 322, false, 322, false},
            {"exactly 324", range(1, 324), 324, false, 324, false},
            {"323 and Param500", withParam500, 324, false, 323, true},
            {"323 from Param2", range(2, 324), 323, true, 0, false},
            {"all", range(1, kParamSetSize), kParamSetSize, false, kParamSetSize, false}};
}

// Where `actual` first differs from `expected`, bit for bit.
::testing::AssertionResult sameFloats(const std::vector<float>& actual, const std::vector<float>& expected) {
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!sameBits(actual[i], expected[i]))
            return ::testing::AssertionFailure() << "index " << i << ": " << actual[i] << ", expected " << expected[i];
    return ::testing::AssertionSuccess();
}

// The cases run in one process: every process start costs seconds under Wine.
TEST_F(ParameterStoreTest, InitialReadAndReloadApplyTheirCountRules) {
    for (const SettingCase& c : settingCases()) {
        SCOPED_TRACE(c.label);
        // "ActiveSetting" is absent, so setting "2" is read; setting "3" is a decoy.
        registry_.install({{kSettings, {}}, settingKey(L"2", c.present), settingKey(L"3", range(1, kParamSetSize))});

        std::fill(a_.begin(), a_.end(), 0.0f);
        std::fill(b_.begin(), b_.end(), 7.0f);  // entries of B without a value are left as they are
        const InitialLoadResult initial = load();
        EXPECT_TRUE(initial.settingsKeyOpened);
        EXPECT_TRUE(initial.settingOpened);
        EXPECT_EQ(initial.presentCount, c.initialCount);

        std::fill(reload_.begin(), reload_.end(), 7.0f);  // missing values are written as 0 over this
        const ReloadResult again = reload();
        EXPECT_TRUE(again.settingsKeyOpened);
        EXPECT_TRUE(again.settingOpened);
        EXPECT_EQ(again.consecutiveCount, c.reloadCount);

        std::vector<float> read(kParamSetSize, 0.0f), expectedB(kParamSetSize, 7.0f);
        for (int n : c.present) read[n - 1] = expectedB[n - 1] = storedValue(n);
        std::vector<float> expectedA = read, expectedReload = read;
        if (c.initialForced) expectedA[kCompletedSettingIndex] = expectedB[kCompletedSettingIndex] = 1.0f;
        if (c.reloadForced) expectedReload[kCompletedSettingIndex] = 1.0f;
        EXPECT_TRUE(sameFloats(a_, expectedA)) << "ParamSet A";
        EXPECT_TRUE(sameFloats(b_, expectedB)) << "ParamSet B";
        EXPECT_TRUE(sameFloats(reload_, expectedReload)) << "reload buffer";
    }
}

// The registry type of a ParamN value is not examined; its size decides.
TEST_F(ParameterStoreTest, ValuesOfAnyTypeAndSizeAreReadAsFloatBitPatterns) {
    std::vector<std::uint8_t> long8 = {0x00, 0x00, 0x50, 0x40, 0xDE, 0xAD, 0xBE, 0xEF};  // 3.25f then junk
    std::vector<std::uint8_t> huge(3000, 0xAB);
    huge[0] = 0x00, huge[1] = 0x00, huge[2] = 0xC0, huge[3] = 0x3F;  // 1.5f
    registry_.install({{kSettings, {}},
                       {kSettings + L"\\2",
                        {test::rawValue(L"Param1", REG_BINARY, {0x00, 0x00, 0x20, 0x40}),  // 2.5f
                         test::dwordValue(L"Param2", 0x3F800000u),                            // 1.0f
                         test::rawValue(L"Param3", REG_BINARY, long8),
                         test::rawValue(L"Param4", REG_BINARY, {0x01, 0x80}),  // low bytes only
                         test::rawValue(L"Param5", REG_BINARY, {}),
                         test::rawValue(L"Param6", REG_QWORD, huge),
                         test::dwordValue(L"Param7", 0x7FC00001u)}}});  // a NaN with payload

    std::uint32_t short4 = 0x00008001u, nan = 0x7FC00001u;
    float expected[7] = {2.5f, 1.0f, 3.25f, 0.0f, 0.0f, 1.5f, 0.0f};
    std::memcpy(&expected[3], &short4, 4);
    std::memcpy(&expected[6], &nan, 4);

    const InitialLoadResult initial = load();
    const ReloadResult again = reload();
    EXPECT_EQ(initial.presentCount, 7);
    EXPECT_EQ(again.consecutiveCount, 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(sameBits(a_[i], expected[i])) << "index " << i;
        EXPECT_TRUE(sameBits(b_[i], expected[i])) << "index " << i;
        EXPECT_TRUE(sameBits(reload_[i], expected[i])) << "index " << i;
    }
}

// Only a name that a query for "Param%d" would find counts: the registry
// compares names without regard to case, but "Param09" is not "Param9".
TEST_F(ParameterStoreTest, OnlyValuesNamedParamNumberAreRead) {
    struct NameCase {
        const wchar_t* name;
        int number;  // 0: not a parameter
    };
    const NameCase names[] = {
        {L"PARAM7", 7},   {L"param8", 8},         {L"Param1355", 1355}, {L"Param09", 0},  {L"Param0", 0},
        {L"Param1356", 0}, {L"Param12345", 0},    {L"ParamX", 0},       {L"Param", 0},    {L"Param 5", 0},
        {L"XParam5", 0},  {L"Param5 ", 0},        {L"", 0},
        {L"Param1_with_a_name_longer_than_any_parameter", 0},
    };
    TestKey setting{kSettings + L"\\2", {}};
    std::vector<float> expected(kParamSetSize, 0.0f);
    int present = 0;
    for (const NameCase& c : names) {
        const float value = c.number != 0 ? storedValue(c.number) : -1.0f;
        setting.values.push_back(test::floatValue(c.name, value));
        if (c.number != 0) expected[c.number - 1] = value, ++present;
    }
    // A long name with long data: neither fits the buffers of the read.
    setting.values.push_back(test::rawValue(L"Param2_also_with_a_long_name_and_long_data", REG_BINARY,
                                            std::vector<std::uint8_t>(300, 0x3F)));
    registry_.install({{kSettings, {}}, setting});

    std::fill(b_.begin(), b_.end(), 7.0f);
    const InitialLoadResult initial = load();
    std::fill(reload_.begin(), reload_.end(), 7.0f);
    const ReloadResult again = reload();
    EXPECT_EQ(initial.presentCount, present);
    EXPECT_EQ(again.consecutiveCount, 0);
    EXPECT_TRUE(sameFloats(a_, expected)) << "ParamSet A";
    EXPECT_TRUE(sameFloats(reload_, expected)) << "reload buffer";
    for (int i = 0; i < kParamSetSize; ++i) {
        if (expected[i] == 0.0f) {
            ASSERT_EQ(b_[i], 7.0f) << "index " << i << " of B has no value";
        }
    }
}

// A full setting whose every value is a distinct NaN pattern (which a float
// copy could quieten), then the same setting thinned to five values: the
// reload takes each bit pattern as stored and zeros every value that has
// gone. The log line gives the time of one reload of each.
TEST_F(ParameterStoreTest, ReloadOfAFullAndOfASparseSettingKeepsTheBitPatterns) {
    auto pattern = [](int n) {
        const std::uint32_t bits = 0x7F800000u | static_cast<std::uint32_t>(n);  // signalling NaN with payload n
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    };
    auto install = [&](const std::vector<int>& numbers) {
        TestKey key{kSettings + L"\\2", {}};
        for (int n : numbers) key.values.push_back(test::floatValue(L"Param" + std::to_wstring(n), pattern(n)));
        registry_.install({{kSettings, {}}, key});
    };
    // Milliseconds per reload, over a few reloads.
    auto timedReload = [&](int repeats) {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) reload();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / repeats;
    };
    const std::vector<int> sparse = {1, 2, 700, 1283, 1355};

    install(range(1, kParamSetSize));
    const double fullMs = timedReload(5);
    EXPECT_EQ(reload().consecutiveCount, kParamSetSize);
    std::vector<float> expected(kParamSetSize);
    for (int n = 1; n <= kParamSetSize; ++n) expected[n - 1] = pattern(n);
    EXPECT_TRUE(sameFloats(reload_, expected)) << "full setting";

    install(sparse);
    const double sparseMs = timedReload(5);
    EXPECT_EQ(reload().consecutiveCount, 2);
    std::fill(expected.begin(), expected.end(), 0.0f);
    for (int n : sparse) expected[n - 1] = pattern(n);
    EXPECT_TRUE(sameFloats(reload_, expected)) << "sparse setting";
    std::printf("[ reload   ] %d values: %.2f ms, %zu values: %.2f ms\n", kParamSetSize, fullMs, sparse.size(),
                sparseMs);
}

// What "ActiveSetting" holds, and which setting each read then takes.
struct ActiveCase {
    const char* label;
    std::vector<TestValue> settingsValues;
    const wchar_t* initialSetting;  // null: no setting opens
    const wchar_t* reloadSetting;
};

const std::wstring kLongName19 = L"1234567890123456789";

std::vector<ActiveCase> activeCases() {
    using test::rawValue;
    using test::stringValue;
    using test::utf16Bytes;
    const wchar_t* const long19 = kLongName19.c_str();
    return {
        {"missing", {}, L"2", L"2"},
        {"five", {stringValue(L"ActiveSetting", L"5")}, L"5", L"5"},
        {"19 characters", {stringValue(L"ActiveSetting", kLongName19)}, long19, long19},
        {"20 characters", {stringValue(L"ActiveSetting", kLongName19 + L"0")}, L"2", L"2"},
        {"200 characters", {stringValue(L"ActiveSetting", std::wstring(200, L'5'))}, L"2", L"2"},
        {"no terminator", {rawValue(L"ActiveSetting", REG_SZ, utf16Bytes(L"5"))}, L"5", L"5"},
        {"20 without terminator", {rawValue(L"ActiveSetting", REG_SZ, utf16Bytes(kLongName19 + L"0"))}, L"2", L"2"},
        // The type counts only at the reload.
        {"expandable string", {stringValue(L"ActiveSetting", L"5", REG_EXPAND_SZ)}, L"5", L"2"},
        // Read as text at first: the character U+0005, which names no setting.
        {"dword", {test::dwordValue(L"ActiveSetting", 5)}, nullptr, L"2"},
        {"empty", {stringValue(L"ActiveSetting", L"")}, nullptr, nullptr},
    };
}

TEST_F(ParameterStoreTest, ActiveSettingSelectsTheSettingOrFallsBackToSetting2) {
    // Each setting holds only Param1, whose value names the setting.
    auto marked = [](const std::wstring& name, float mark) {
        return TestKey{kSettings + L"\\" + name, {test::floatValue(L"Param1", mark)}};
    };
    auto markOf = [](const wchar_t* setting) {
        if (setting == nullptr) return 0.0f;
        const std::wstring s(setting);
        return s == L"2" ? 2.0f : s == L"5" ? 5.0f : 19.0f;
    };
    for (const ActiveCase& c : activeCases()) {
        SCOPED_TRACE(c.label);
        std::vector<TestValue> settingsValues = c.settingsValues;
        settingsValues.push_back(test::floatValue(L"Param1", -1.0f));  // in the settings key itself: never read
        registry_.install(
            {{kSettings, settingsValues}, marked(L"2", 2.0f), marked(L"5", 5.0f), marked(kLongName19, 19.0f)});

        std::fill(a_.begin(), a_.end(), 0.0f);
        const InitialLoadResult initial = load();
        EXPECT_EQ(initial.settingOpened, c.initialSetting != nullptr);
        EXPECT_EQ(a_[0], markOf(c.initialSetting));
        std::fill(reload_.begin(), reload_.end(), 0.0f);
        const ReloadResult again = reload();
        EXPECT_EQ(again.settingOpened, c.reloadSetting != nullptr);
        EXPECT_EQ(reload_[0], markOf(c.reloadSetting));
    }
}

TEST_F(ParameterStoreTest, ReloadKeepsTheBufferWhenTheSettingIsMissing) {
    registry_.install({{kSettings, {test::stringValue(L"ActiveSetting", L"9")}}, settingKey(L"2", range(1, 5))});
    for (int i = 0; i < kParamSetSize; ++i) reload_[i] = static_cast<float>(i);
    const ReloadResult again = reload();
    EXPECT_TRUE(again.settingsKeyOpened);  // handed over as it is
    EXPECT_FALSE(again.settingOpened);
    EXPECT_EQ(again.consecutiveCount, 0);
    for (int i = 0; i < kParamSetSize; ++i) ASSERT_EQ(reload_[i], static_cast<float>(i));

    const InitialLoadResult initial = load();
    EXPECT_TRUE(initial.settingsKeyOpened);
    EXPECT_FALSE(initial.settingOpened);
    EXPECT_TRUE(std::all_of(a_.begin(), a_.end(), [](float v) { return v == 0.0f; }));
}

TEST_F(ParameterStoreTest, ReloadFollowsARegistryChange) {
    registry_.install({{kSettings, {test::stringValue(L"ActiveSetting", L"2")}}, settingKey(L"2", range(1, 323))});
    reload();
    EXPECT_EQ(reload_[kCompletedSettingIndex], 1.0f);
    registry_.install({{kSettings, {test::stringValue(L"ActiveSetting", L"4")}}, settingKey(L"4", range(1, 20))});
    const ReloadResult again = reload();
    EXPECT_EQ(again.consecutiveCount, 20);
    EXPECT_EQ(reload_[19], storedValue(20));
    EXPECT_EQ(reload_[kCompletedSettingIndex], 0.0f);
}

}  // namespace
}  // namespace tessaro
