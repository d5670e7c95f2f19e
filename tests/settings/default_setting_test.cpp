// The shipped default setting: a registry file that the parameter store
// reads, holding the construction defaults of every tuning entry the engine
// reads and the switches of a speech capture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "array/algorithms/noise_suppressor.h"
#include "array/pipeline/array_pipeline.h"
#include "control/parameter_store.h"
#include "engine/engine_state.h"
#include "engine/param_table.h"
#include "platform/portable/registry_file.h"

namespace tessaro {
namespace {

// Index -> value as stated for the default setting: the switches of a speech
// capture and the construction values of each tuning entry.
const std::map<int, float> kExpected = {
    {1180, 0.0f},  // equaliser off
    {1283, 1.0f}, {1284, 1024.0f}, {1285, 1.0f},
    // noise suppression tuning
    {1287, 0.95f}, {1288, 1.2f}, {1289, 1.1f}, {1290, 0.3162f}, {1291, 1.2f}, {1292, 1.1f}, {1293, 0.3162f},
    {1294, 1.0f}, {1295, 0.9487f}, {1296, 1.66f}, {1297, 1.67f}, {1298, 4.6f}, {1299, 3.0f}, {1300, 0.922f},
    {1301, 0.95f}, {1302, 0.3162f}, {1303, 200.0f},
    {1304, 1.0f},
    // echo canceller and residual suppressor tuning
    {1306, 0.7f}, {1307, 0.7f}, {1308, 30.0f}, {1309, 0.01f}, {1310, 0.7f}, {1311, 0.999f}, {1312, 0.0316f},
    {1313, 0.2f}, {1314, 0.00001f}, {1315, 10.0f}, {1316, 0.0001f},
    {1317, 16000.0f}, {1318, 1.0f}, {1319, 1.0f}, {1320, 0.0f}, {1321, 0.0f}, {1322, 10.0f}, {1323, 1.0f},
    {1324, 1.0f}, {1327, 1.0f},
    // gain control: +30 dB, -16 dB, 10 ms, 100 ms, 6 s, hold on, 60 s, +5 dB
    {1328, 31.622776f}, {1329, 0.15848932f}, {1330, 0.01f}, {1331, 0.1f}, {1332, 6.0f}, {1333, 1.0f},
    {1334, 60.0f}, {1335, 1.7782794f},
    // stage 2 on: 0 dB, -6 dB, 0.1 ms, 0.5 ms, 5 ms, hold off, 61.68 s, +5 dB; look-ahead on, 64 / 16000 s
    {1336, 1.0f}, {1337, 1.0f}, {1338, 0.50118721f}, {1339, 0.0001f}, {1340, 0.0005f}, {1341, 0.005f},
    {1342, 0.0f}, {1343, 61.68f}, {1344, 1.7783f}, {1345, 1.0f}, {1346, 0.004f},
};

// Reads in binary mode so that carriage returns reach the character checks unchanged. A file that
// cannot be opened gives an empty string, which the callers assert against first.
std::string fileText(const std::string& path = TESSARO_DEFAULT_SETTING) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Loads the setting once for the whole suite; the tests only read the static results. Each test
// asserts loaded_ first, because after a failed load the vectors still hold nothing but their fill
// value.
class DefaultSetting : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        loaded_ = portable::loadRegistryFile(TESSARO_DEFAULT_SETTING, &error);
        loadError_ = error;
        // No stated value is -1, so a slot that the load leaves untouched stands out from one that
        // it sets to 0.
        a_.assign(kParamSetSize, -1.0f);
        b_.assign(kParamSetSize, -1.0f);
        if (loaded_) result_ = loadActiveSetting(kParameterNodeType, ParamSetView(a_.data(), kParamSetSize),
                                                 ParamSetView(b_.data(), kParamSetSize));
        // The registry contents are shared by the whole process. The values are already in a_ and
        // b_, so clearing here keeps the setting from leaking into other tests.
        portable::clearRegistry();
    }
    static inline bool loaded_ = false;
    static inline std::string loadError_;
    static inline InitialLoadResult result_{};
    // The load fills two parameter sets, and both must end up with the same stated values.
    static inline std::vector<float> a_, b_;
};

TEST_F(DefaultSetting, IsAnAsciiRegistryFileThatTheParameterStoreReads) {
    const std::string text = fileText();
    ASSERT_FALSE(text.empty());
    // A search with rfind limited to position 0 is a test for a prefix: the header must be the
    // very first text, with no byte order mark before it.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00", 0), 0u);
    // Carriage return, line feed and printable ASCII are allowed; a tab or a byte of 0x80 and
    // above fails. The character is printed as a number, since it may not be printable.
    for (unsigned char c : text) ASSERT_TRUE(c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
    ASSERT_TRUE(loaded_) << loadError_;
    EXPECT_TRUE(result_.settingsKeyOpened);
    EXPECT_TRUE(result_.settingOpened);
    EXPECT_EQ(result_.presentCount, static_cast<int>(kExpected.size()));
    // 323 values would make the store force index 1077.
    EXPECT_NE(result_.presentCount, kCompletedSettingCount);
    // The slot that a full count would force must have stayed at 0.
    EXPECT_EQ(a_[kCompletedSettingIndex], 0.0f);
}

TEST_F(DefaultSetting, HoldsExactlyTheStatedValuesAndOnlyEntriesTheEngineReads) {
    ASSERT_TRUE(loaded_) << loadError_;
    // The values the file names, parsed independently of the store.
    const std::string text = fileText();
    // Matches only values written with all eight hexadecimal digits. An entry in another form
    // would be missed here and show up as a wrong count below.
    const std::regex line("\"Param([0-9]+)\"=dword:([0-9a-fA-F]{8})");
    std::map<int, float> inFile;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        // Names in the file count from 1 and indices from 0: Param1181 is index 1180.
        const int index = std::stoi((*it)[1]) - 1;
        // Unsigned parsing takes all 32 bits, including patterns with the top bit set, which are
        // negative floats.
        const std::uint32_t bits = static_cast<std::uint32_t>(std::stoul((*it)[2], nullptr, 16));
        float v;
        // The dword holds the bit pattern of the float, not its number: 3f800000 is 1.0f. Copying
        // the bytes keeps the pattern, where a cast would convert the integer.
        std::memcpy(&v, &bits, sizeof v);
        // The map refuses a second value for an index, so a duplicate line is reported instead of
        // silently dropped.
        EXPECT_TRUE(inFile.emplace(index, v).second) << "index " << index << " given twice";
        EXPECT_NE(findParam(index), nullptr) << "index " << index << " is not read by the engine";
    }
    // Equal counts, together with the presence of every expected index below, leave no room for an
    // extra entry in the file.
    EXPECT_EQ(inFile.size(), kExpected.size());
    for (const auto& [index, value] : kExpected) {
        SCOPED_TRACE(index);
        // Stops here when the index is absent, because at() on the next line would throw.
        ASSERT_EQ(inFile.count(index), 1u);
        EXPECT_EQ(inFile.at(index), value);
        EXPECT_EQ(a_[static_cast<std::size_t>(index)], value);
        EXPECT_EQ(b_[static_cast<std::size_t>(index)], value);
    }
    // Every entry of the array chain has its value in the file.
    for (const ParamEntry& e : kParamTable) {
        // Entries below kEngineMaster are outside the array chain, and the file need not state
        // them. A new table entry at or above it needs a value in both the file and kExpected.
        if (e.index >= param::kEngineMaster) {
            EXPECT_EQ(kExpected.count(e.index), 1u) << e.index << " " << e.name;
        }
    }
    // Everything else reads as 0.
    for (int i = 0; i < kParamSetSize; ++i) {
        // Absent entries must have been written as 0; the fill value of -1 would fail here.
        if (kExpected.count(i) == 0) {
            ASSERT_EQ(a_[static_cast<std::size_t>(i)], 0.0f) << i;
        }
    }
}

TEST_F(DefaultSetting, ReproducesTheConstructionTuningOfTheGainControl) {
    ASSERT_TRUE(loaded_) << loadError_;
    const AutomaticGainControlSettings got = AutomaticGainControlSettings::fromParameters(a_.data());
    const AutomaticGainControlSettings want = AutomaticGainControlSettings::defaults();
    // The switch is compared with 1 and not with the built-in default, since the setting has to
    // turn the gain control on.
    EXPECT_EQ(got.on, 1);
    EXPECT_EQ(got.stage2On, want.stage2On);
    EXPECT_EQ(got.lookAheadOn, want.lookAheadOn);
    EXPECT_EQ(got.lookAheadLength, want.lookAheadLength);
    // Pairs the stages so that one loop checks both; the trace shows 0 for stage1 and 1 for
    // stage2.
    const GainStageSettings g[2] = {got.stage1, got.stage2};
    const GainStageSettings w[2] = {want.stage1, want.stage2};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // One float step either way: the file holds time constants, the
        // construction holds the coefficients rounded once.
        EXPECT_NEAR(g[i].envelopeCoefficient, w[i].envelopeCoefficient, 6e-8);
        // Floats from 0.5 up to 1 lie 2^-24, about 5.96e-8, apart, so 6e-8 admits one step there
        // but not two.
        EXPECT_NEAR(g[i].attackCoefficient, w[i].attackCoefficient, 6e-8);
        EXPECT_NEAR(g[i].releaseCoefficient, w[i].releaseCoefficient, 6e-8);
        EXPECT_NEAR(g[i].holdCoefficient, w[i].holdCoefficient, 6e-8);
        // From here on there is no tolerance: the levels and hold entries must match exactly.
        EXPECT_EQ(g[i].reference, w[i].reference);
        EXPECT_EQ(g[i].target, w[i].target);
        EXPECT_EQ(g[i].holdOn, w[i].holdOn);
        EXPECT_EQ(g[i].holdRatio, w[i].holdRatio);
    }
}

TEST_F(DefaultSetting, ReproducesTheConstructionTuningOfEchoCancellerAndNoiseSuppressor) {
    ASSERT_TRUE(loaded_) << loadError_;
    // The first object is read from the setting; the second, ew, is default-constructed and
    // carries the built-in tuning.
    const EchoCancellerTuning e = EchoCancellerTuning::fromParameters(a_.data()), ew;
    // Each pair is the value from the setting, then the built-in one. A new tuning field is
    // checked only once it has a pair here.
    const float echo[][2] = {{e.observationSmoothing, ew.observationSmoothing}, {e.processSmoothing, ew.processSmoothing},
                             {e.overSubtraction, ew.overSubtraction},           {e.couplingStep, ew.couplingStep},
                             {e.referenceSmoothing, ew.referenceSmoothing},     {e.microphoneSmoothing, ew.microphoneSmoothing},
                             {e.gainFloor, ew.gainFloor},                       {e.decorrelation, ew.decorrelation},
                             {e.silenceThreshold, ew.silenceThreshold},         {e.settledThreshold, ew.settledThreshold}};
    // A failure shows the two numbers but not the field, which has to be found by its value in the
    // table above.
    for (const auto& v : echo) EXPECT_EQ(v[0], v[1]);
    EXPECT_EQ(e.warmUpBlocks, ew.warmUpBlocks);

    const NoiseSuppressionTuning n = NoiseSuppressionTuning::fromParameters(a_.data()), nw;
    const float noise[][2] = {{n.gainDecisionWeight, nw.gainDecisionWeight}, {n.gain1SnrOffset, nw.gain1SnrOffset},
                              {n.gain1Exponent, nw.gain1Exponent},           {n.gain1Floor, nw.gain1Floor},
                              {n.gain2SnrOffset, nw.gain2SnrOffset},         {n.gain2Exponent, nw.gain2Exponent},
                              {n.gain2Floor, nw.gain2Floor},                 {n.firstTimeSmoothing, nw.firstTimeSmoothing},
                              {n.minimumBias, nw.minimumBias},               {n.zeta0, nw.zeta0},
                              {n.gamma0, nw.gamma0},                         {n.gamma1, nw.gamma1},
                              {n.noiseSmoothing, nw.noiseSmoothing},         {n.estimatorDecisionWeight, nw.estimatorDecisionWeight},
                              {n.presenceSnrFloor, nw.presenceSnrFloor}};
    for (const auto& v : noise) EXPECT_EQ(v[0], v[1]);
    // These two stand outside the float table and are compared directly.
    EXPECT_EQ(n.smoothingHalfWidth, nw.smoothingHalfWidth);
    EXPECT_EQ(n.minimumWindow, nw.minimumWindow);
}

// A speech capture started from the setting runs the whole chain.
TEST_F(DefaultSetting, ConfiguresASpeechCaptureWithEveryArrayEffectOn) {
    ASSERT_TRUE(loaded_) << loadError_;
    // Engine state starts at zero, and only the signal mode, sample rate and master volume are
    // filled in for the pipeline to read.
    std::vector<float> E(kEngineStateSize, 0.0f);
    E[state::kSignalMode] = 2.0f;
    E[state::kSampleRate] = 48000.0f;
    E[state::kMasterVolume] = 1.0f;
    ArrayPipeline p;
    p.setUp(1024);
    p.configureChannels(2);
    p.configure(a_.data(), E.data());
    // The switches are queried only after the commit, so the checks see the configuration once it
    // has been put in force.
    p.commitAll();
    EXPECT_TRUE(p.enabled());
    EXPECT_TRUE(p.echoCancellationOn());
    EXPECT_TRUE(p.beamformingOn());
    EXPECT_TRUE(p.noiseSuppressionOn());
    EXPECT_TRUE(p.gainControlOn());
    EXPECT_EQ(p.blockLength(), 1024);
    // The array chain runs at 16000 although the engine state says 48000.
    EXPECT_EQ(p.internalRate(), 16000);
    EXPECT_FALSE(p.filterLoadTestOn());
    EXPECT_FALSE(p.referenceMonitorOn());
    // The setting must not change the level: both gains have to come out as 1.
    EXPECT_EQ(gainOrUnity(a_[param::kPreGain]), 1.0f);
    EXPECT_EQ(gainOrUnity(a_[param::kPostGain]), 1.0f);
}

// The shipped tuned setting beside the default one: the default setting with
// both suppression gain floors at 0.1 (-20 dB), everything else unchanged.
std::string tunedPath() {
    std::string path = TESSARO_DEFAULT_SETTING;
    // Swaps only the file name and keeps the directory. Searching from the end avoids an earlier
    // match in a directory name; a path without default.reg would make replace throw
    // std::out_of_range.
    return path.replace(path.rfind("default.reg"), std::string("default.reg").size(), "noise_tuned.reg");
}

TEST(NoiseTunedSetting, IsTheDefaultSettingWithLowerSuppressionGainFloors) {
    // Starting from the default values ties the two files together: a change to kExpected must be
    // made in the tuned file too. Both floors move from 0.3162, about -10 dB, to 0.1.
    std::map<int, float> expected = kExpected;
    expected[param::kNoiseTuningFirst + 3] = 0.1f;  // 1290, first gain floor
    expected[param::kNoiseTuningFirst + 6] = 0.1f;  // 1293, second gain floor

    const std::string text = fileText(tunedPath());
    ASSERT_FALSE(text.empty()) << tunedPath();
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00", 0), 0u);
    for (unsigned char c : text) ASSERT_TRUE(c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
    const std::regex line("\"Param([0-9]+)\"=dword:([0-9a-fA-F]{8})");
    std::map<int, float> inFile;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        const std::uint32_t bits = static_cast<std::uint32_t>(std::stoul((*it)[2], nullptr, 16));
        float v;
        std::memcpy(&v, &bits, sizeof v);
        EXPECT_TRUE(inFile.emplace(std::stoi((*it)[1]) - 1, v).second);
    }
    // Comparing whole maps covers the indices, the values and the count at once. It is exact, so
    // the file must hold the float nearest to 0.1.
    EXPECT_EQ(inFile, expected);

    std::string error;
    ASSERT_TRUE(portable::loadRegistryFile(tunedPath(), &error)) << error;
    std::vector<float> a(kParamSetSize, -1.0f), b(kParamSetSize, -1.0f);
    const InitialLoadResult result = loadActiveSetting(kParameterNodeType, ParamSetView(a.data(), kParamSetSize),
                                                       ParamSetView(b.data(), kParamSetSize));
    // Cleared before the checks, so that a fatal assertion further down cannot leave the tuned
    // values behind for another test.
    portable::clearRegistry();
    EXPECT_TRUE(result.settingOpened);
    EXPECT_EQ(result.presentCount, static_cast<int>(expected.size()));
    for (int i = 0; i < kParamSetSize; ++i) {
        const auto it = expected.find(i);
        // One comparison covers both cases: a stated entry has its value, any other has been set
        // from -1 to 0.
        ASSERT_EQ(a[static_cast<std::size_t>(i)], it == expected.end() ? 0.0f : it->second) << i;
    }

    // The suppressor takes the floors as they are (they lie inside 0 .. 1).
    NoiseSuppressor suppressor;
    suppressor.applyTuning(NoiseSuppressionTuning::fromParameters(a.data()));
    EXPECT_EQ(suppressor.tuning().gain1Floor, 0.1f);
    EXPECT_EQ(suppressor.tuning().gain2Floor, 0.1f);
    // The window was not retuned and still has the 200 of the default setting.
    EXPECT_EQ(suppressor.tuning().minimumWindow, 200);
}

}  // namespace
}  // namespace tessaro
