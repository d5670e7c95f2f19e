#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "engine/param_table.h"

namespace tessaro {
namespace {

// The indices that no engine reader uses: 0-308, 310-1179, 1281, 1282, 1286,
// 1305, 1325, 1326 and 1347-1354. The table must hold exactly the others.
std::set<int> indicesNotRead() {
    std::set<int> s;
    for (int i = 0; i <= 308; ++i) s.insert(i);
    for (int i = 310; i <= 1179; ++i) s.insert(i);
    for (int i : {1281, 1282, 1286, 1305, 1325, 1326}) s.insert(i);
    for (int i = 1347; i <= 1354; ++i) s.insert(i);
    return s;
}

TEST(ParamTable, OneSortedRowPerReadIndex) {
    const std::set<int> notRead = indicesNotRead();
    int previous = -1;
    std::set<int> listed;
    for (const ParamEntry& e : kParamTable) {
        EXPECT_GT(e.index, previous) << "rows must be sorted and unique";
        previous = e.index;
        EXPECT_FALSE(e.name.empty()) << e.index;
        EXPECT_FALSE(e.meaning.empty()) << e.index;
        listed.insert(e.index);
    }
    for (int i = 0; i < kParamSetSize; ++i)
        EXPECT_NE(listed.count(i) == 1, notRead.count(i) == 1) << "index " << i;
    EXPECT_EQ(kParamTableSize + static_cast<int>(notRead.size()), kParamSetSize);
}

TEST(ParamTable, ConversionsOfKnownRows) {
    const struct {
        int index;
        ParamConversion conversion;
    } cases[] = {
        {param::kCrossfadeRequest, ParamConversion::Float},
        {param::kEqualizerMaster, ParamConversion::Switch},
        {1181, ParamConversion::Switch},   {1182, ParamConversion::Integer}, {1183, ParamConversion::Float},
        {1184, ParamConversion::Float},    {1185, ParamConversion::Float},   {1276, ParamConversion::Switch},
        {1277, ParamConversion::Integer},  {1280, ParamConversion::Float},
        {param::kEngineMaster, ParamConversion::Float},
        {param::kArrayBlockLength, ParamConversion::Integer},
        {1294, ParamConversion::Integer},  {1303, ParamConversion::Integer}, {1315, ParamConversion::Integer},
        {param::kInternalRate, ParamConversion::RateRange},
        {param::kPreGain, ParamConversion::GainRange},
        {param::kPostGain, ParamConversion::GainRange},
        {param::kFilterLoadTestRepetitions, ParamConversion::Integer},
        {param::kAutomaticGainControl, ParamConversion::Switch},
        {1333, ParamConversion::Switch},   {1336, ParamConversion::Switch},  {1342, ParamConversion::Switch},
        {1345, ParamConversion::Switch},   {1346, ParamConversion::Float},
    };
    for (const auto& c : cases) {
        const ParamEntry* e = findParam(c.index);
        ASSERT_NE(e, nullptr) << c.index;
        EXPECT_EQ(e->conversion, c.conversion) << c.index;
    }
    EXPECT_EQ(findParam(1286), nullptr);
    EXPECT_EQ(findParam(kParamSetSize), nullptr);
}

TEST(ParamReaders, SwitchGainAndRateRules) {
    EXPECT_TRUE(isSwitchOn(1.0f));
    for (float v : {0.0f, 0.5f, 2.0f, 0.999999f, std::numeric_limits<float>::quiet_NaN()})
        EXPECT_FALSE(isSwitchOn(v)) << v;

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float stored;
        float gain;
    } gains[] = {{0.1f, 0.1f}, {10.0f, 10.0f}, {0.099f, 1.0f}, {10.01f, 1.0f}, {2.5f, 2.5f},
                 {0.0f, 1.0f}, {-2.0f, 1.0f},  {nan, 1.0f}};
    for (const auto& g : gains) EXPECT_EQ(gainOrUnity(g.stored), g.gain) << g.stored;

    // The internal rate: 8000 to 48000 Hz, anything else 16000 (1 Hz would
    // leave the chain silent for its 50-minute latency).
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float stored;
        std::int32_t rate;
    } rates[] = {{0.0f, 16000},     {250000.0f, 16000}, {8000.0f, 8000},   {48000.0f, 48000}, {48000.9f, 48000},
                 {48001.0f, 16000}, {192000.0f, 16000}, {1.0f, 16000},     {7999.9f, 16000},  {8000.7f, 8000},
                 {-5.0f, 16000},    {nan, 16000},       {inf, 16000},      {-inf, 16000},     {1e30f, 16000},
                 {std::numeric_limits<float>::denorm_min(), 16000}};
    for (const auto& r : rates) EXPECT_EQ(internalRateOrDefault(r.stored), r.rate) << r.stored;
    // The stream rate as the pipeline reads it: 1 to 192000 Hz, else 48000.
    const struct {
        float stored;
        std::int32_t rate;
    } deviceRates[] = {{192000.0f, 192000}, {1.0f, 1}, {0.5f, 48000}, {192001.0f, 48000}, {nan, 48000}, {-inf, 48000}};
    for (const auto& r : deviceRates) EXPECT_EQ(deviceRateOrDefault(r.stored), r.rate) << r.stored;

    EXPECT_EQ(truncateToInt(-2.7f), -2);
    EXPECT_EQ(truncateToInt(nan), 0);
    EXPECT_EQ(truncateToInt(1e20f), std::numeric_limits<std::int32_t>::max());
}

// The gain control's levels and time constants: a value inside the range is
// used, any other (NaN and infinities included) gives the construction value.
TEST(ParamReaders, LevelAndTimeConstantRangesFallBackToTheConstructionValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float sample = 1.0f / 16000.0f;
    const struct {
        float stored, level, seconds;
    } cases[] = {
        {0.5f, 0.5f, 0.5f},      {0.001f, 0.001f, 0.001f}, {1000.0f, 1000.0f, 1000.0f}, {1000.5f, 7.0f, 7.0f},
        {0.0f, 7.0f, 7.0f},      {-100.0f, 7.0f, 7.0f},    {1e30f, 7.0f, 7.0f},          {inf, 7.0f, 7.0f},
        {-inf, 7.0f, 7.0f},      {tiny, 7.0f, 7.0f},       {nan, 7.0f, 7.0f},            {0.0009f, 7.0f, 0.0009f},
        {sample, 7.0f, sample},  {0.00006f, 7.0f, 7.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(levelOr(c.stored, 7.0f), c.level) << c.stored;
        EXPECT_EQ(timeConstantOr(c.stored, 7.0f), c.seconds) << c.stored;
    }
    // The rows that use them.
    for (int i : {1328, 1329, 1335, 1337, 1338, 1344})
        EXPECT_EQ(findParam(i)->conversion, ParamConversion::LevelRange) << i;
    for (int i : {1330, 1331, 1332, 1334, 1339, 1340, 1341, 1343})
        EXPECT_EQ(findParam(i)->conversion, ParamConversion::TimeConstantRange) << i;
}

}  // namespace
}  // namespace tessaro
