// configure and reset of the ProcessingEngine: the derived EngineState, the
// flags, the ActiveEffectMask and the consumed crossfade request.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/param_set.h"
#include "engine/processing_engine.h"
#include "engine/processing_modes.h"
#include "tests/engine/engine_harness.h"

using tessaro::engine_test::setEngineOn;

namespace tessaro {
namespace {

constexpr std::int32_t kArray = 9;
constexpr std::int32_t kEndpoint = 10;

class ConfigureTest : public ::testing::Test {
protected:
    ConfigureTest() : P(kParamSetSize, 0.0f), E(kEngineStateSize, 0.0f), F(kEngineStateSize, 0) {
        E[8] = 48000.0f;
        E[19] = 2.0f;
        E[20] = 2.0f;
        E[22] = 1.0f;
    }

    void configure(std::int32_t kind, const GUID& mode = modes::kDefault) {
        engine.configure(P.data(), E.data(), F.data(), &mask, mode, kind);
    }

    void expectFlagsMatchState() const {
        for (int i = 0; i < kEngineStateSize; ++i)
            ASSERT_EQ(F[i], (!std::isnan(E[i]) && E[i] != 0.0f) ? 1 : 0) << "entry " << i;
    }

    ProcessingEngine engine;
    std::vector<float> P;
    std::vector<float> E;
    std::vector<std::uint8_t> F;
    std::uint32_t mask = 0xFFFFFFFF;
};

TEST_F(ConfigureTest, EngineEnableFollowsMasterAndRate) {
    const struct {
        float master;
        float rate;
        float enable;
    } cases[] = {
        {1.0f, 48000.0f, 1.0f},  {1.0f, 16000.0f, 1.0f}, {1.0f, 44100.0f, 1.0f}, {0.5f, 48000.0f, 0.5f},
        {2.0f, 192000.0f, 2.0f}, {0.0f, 48000.0f, 0.0f}, {1.0f, 32000.0f, 0.0f}, {1.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        P[param::kEngineMaster] = c.master;
        E[8] = c.rate;
        configure(kEndpoint);
        EXPECT_EQ(E[0], c.enable) << c.master << " at " << c.rate;
        EXPECT_EQ(F[0], c.enable != 0.0f ? 1 : 0);
    }
}

TEST_F(ConfigureTest, ModeKindAndCrossfadeEntries) {
    const struct {
        GUID mode;
        float code;
        float rate;
        float length;
    } cases[] = {
        {modes::kRaw, 1.0f, 48000.0f, 10000.0f},   {modes::kSpeech, 2.0f, 44100.0f, 9188.0f},
        {modes::kMedia, 3.0f, 16000.0f, 3333.0f},  {modes::kCommunications, 4.0f, 96000.0f, 20000.0f},
        {modes::kMovie, 5.0f, 22050.0f, 4594.0f},  {modes::kDefault, 0.0f, 32000.0f, 6667.0f},
        {modes::kNotification, 0.0f, 48000.0f, 10000.0f},
    };
    for (const auto& c : cases) {
        E[8] = c.rate;
        E[673] = 5.0f;
        configure(11, c.mode);
        EXPECT_EQ(E[5], c.code);
        EXPECT_EQ(E[7], 11.0f);
        EXPECT_EQ(E[671], c.length) << c.rate;
        EXPECT_EQ(E[673], 0.0f);
    }
    configure(kArray);
    EXPECT_EQ(E[7], 9.0f);
}

TEST_F(ConfigureTest, CrossfadeRequestIsConsumed) {
    P[param::kCrossfadeRequest] = 1.0f;
    configure(kEndpoint);
    EXPECT_EQ(E[672], 1.0f);
    EXPECT_EQ(F[672], 1);
    EXPECT_EQ(P[param::kCrossfadeRequest], 0.0f);
    configure(kEndpoint);
    EXPECT_EQ(E[672], 0.0f);
    EXPECT_EQ(F[672], 0);

    // Copied as stored: any non-zero value requests a crossfade.
    P[param::kCrossfadeRequest] = 0.5f;
    configure(kArray);
    EXPECT_EQ(E[672], 0.5f);
    EXPECT_EQ(F[672], 1);
    EXPECT_EQ(P[param::kCrossfadeRequest], 0.0f);
}

TEST_F(ConfigureTest, ArrayGainsAcceptedOnlyInRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float stored;
        float gain;
    } cases[] = {{0.1f, 0.1f}, {10.0f, 10.0f}, {0.099f, 1.0f}, {10.01f, 1.0f},
                 {3.0f, 3.0f}, {0.0f, 1.0f},   {-1.0f, 1.0f},  {nan, 1.0f}};
    for (const auto& c : cases) {
        P[param::kPreGain] = c.stored;
        P[param::kPostGain] = c.stored;
        configure(kArray);
        EXPECT_EQ(E[2138], c.gain) << c.stored;
        EXPECT_EQ(E[2139], c.gain) << c.stored;
    }
    // Other kinds leave the array gains alone.
    E[2138] = E[2139] = 7.0f;
    configure(kEndpoint);
    EXPECT_EQ(E[2138], 7.0f);
    EXPECT_EQ(E[2139], 7.0f);
}

TEST_F(ConfigureTest, EndpointMaskCarriesPipelineConstructionSwitches) {
    // The endpoint engine never configures its pipeline, whose construction
    // switches are echo cancellation, beamforming and noise suppression on,
    // gain control off.
    struct Case {
        const char* what;
        float master;
        float bandOn;
        float bandGain;
        std::uint32_t mask;
        float effective;
    };
    const Case cases[] = {
        {"equaliser off", 0.0f, 1.0f, 2.0f, 0xE00, 0.0f},
        {"one band of gain 2", 1.0f, 1.0f, 2.0f, 0xE08, 1.0f},
        {"every band off", 1.0f, 0.0f, 2.0f, 0xE00, 0.0f},
        {"band on at unity", 1.0f, 1.0f, 1.0f, 0xE00, 0.0f},
        {"master 2.0 is reported", 2.0f, 1.0f, 2.0f, 0xE08, 2.0f},
        {"any non-zero band switch counts", 1.0f, 2.0f, 2.0f, 0xE08, 1.0f},
    };
    for (const Case& c : cases) {
        std::fill(P.begin(), P.end(), 0.0f);
        setEngineOn(P.data());
        P[param::kEqualizerMaster] = c.master;
        P[param::kLeftBandFirst + 5 * 3 + 0] = c.bandOn;  // left band 3
        P[param::kLeftBandFirst + 5 * 3 + 1] = 1.0f;      // peaking
        P[param::kLeftBandFirst + 5 * 3 + 2] = 1000.0f;
        P[param::kLeftBandFirst + 5 * 3 + 3] = c.bandGain;
        P[param::kLeftBandFirst + 5 * 3 + 4] = 1.0f;
        E[634] = 1.0f;
        E[2143] = 1.0f;
        configure(kEndpoint);
        EXPECT_EQ(mask, c.mask) << c.what;
        EXPECT_EQ(E[211], c.effective) << c.what;
        EXPECT_EQ(E[634], (c.mask & 0x8) ? 1.0f : 0.0f) << c.what;
        EXPECT_EQ(E[2140], 1.0f);
        EXPECT_EQ(E[2141], 1.0f);
        EXPECT_EQ(E[2142], 1.0f);
        EXPECT_EQ(E[2143], 0.0f);
        expectFlagsMatchState();
    }
}

TEST_F(ConfigureTest, ArrayMaskFollowsModeRules) {
    // Speech forces echo cancellation and noise suppression on; raw turns
    // every array effect off whatever the ParamSet holds.
    const struct {
        GUID mode;
        float echo, noise, beam, agc;
        std::uint32_t mask;
    } cases[] = {
        {modes::kSpeech, 0.0f, 0.0f, 0.0f, 0.0f, 0x200 | 0x800},
        {modes::kSpeech, 0.0f, 0.0f, 1.0f, 1.0f, 0x200 | 0x800 | 0x400 | 0x1000},
        {modes::kRaw, 1.0f, 1.0f, 1.0f, 1.0f, 0},
    };
    for (const auto& c : cases) {
        setEngineOn(P.data());
        P[param::kEchoCancellation] = c.echo;
        P[param::kNoiseSuppression] = c.noise;
        P[param::kBeamforming] = c.beam;
        P[param::kAutomaticGainControl] = c.agc;
        configure(kArray, c.mode);
        EXPECT_EQ(mask, c.mask) << std::hex << c.mode.Data1;
        EXPECT_EQ(E[2140], (c.mask & 0x200) ? 1.0f : 0.0f);
        EXPECT_EQ(E[2141], (c.mask & 0x400) ? 1.0f : 0.0f);
        EXPECT_EQ(E[2142], (c.mask & 0x800) ? 1.0f : 0.0f);
        EXPECT_EQ(E[2143], (c.mask & 0x1000) ? 1.0f : 0.0f);
        expectFlagsMatchState();
    }
}

// Every mode in which the chain can run sets it up for the stream's channel
// count at the reset (the default-like modes run it when it is kept on); only
// raw mode, where it never runs, keeps the pipeline as it was.
TEST_F(ConfigureTest, ArrayResetSetsThePipelineUpInEveryModeButRaw) {
    setEngineOn(P.data());
    P[param::kArrayBlockLength] = 2048.0f;
    P[param::kKeepArrayOn] = 1.0f;
    const struct {
        GUID mode;
        bool setUp;
    } cases[] = {{modes::kRaw, false},          {modes::kMedia, true}, {modes::kCommunications, true},
                 {modes::kMovie, true},         {modes::kNotification, true}, {modes::kSpeech, true},
                 {modes::kDefault, true}};
    int channels = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode.Data1);
        configure(kArray, c.mode);
        engine.commitChainSettings();
        ASSERT_EQ(engine.pipeline().blockLength(), 2048);
        const int before = engine.pipeline().channelCount();
        channels = channels == 4 ? 3 : 4;
        E[19] = static_cast<float>(channels);
        engine.reset(nullptr, E.data(), F.data());
        if (c.setUp) {
            EXPECT_EQ(engine.pipeline().channelCount(), channels);
            EXPECT_EQ(engine.pipeline().blockLength(), 1024);  // until the configure that follows
        } else {
            EXPECT_EQ(engine.pipeline().channelCount(), before);
            EXPECT_EQ(engine.pipeline().blockLength(), 2048);
        }
    }
}

TEST_F(ConfigureTest, FlagsMatchStateAfterConfigure) {
    setEngineOn(P.data());
    E[100] = std::numeric_limits<float>::quiet_NaN();  // unused entry, as allocated
    E[101] = -3.0f;
    E[23] = 0.0f;
    F.assign(F.size(), 1);
    configure(kArray);
    expectFlagsMatchState();
    EXPECT_EQ(F[100], 0);
    EXPECT_EQ(F[101], 1);
}

TEST_F(ConfigureTest, NullBuffersChangeNothing) {
    engine.configure(nullptr, E.data(), F.data(), &mask, modes::kDefault, kArray);
    engine.configure(P.data(), nullptr, F.data(), &mask, modes::kDefault, kArray);
    engine.configure(P.data(), E.data(), nullptr, &mask, modes::kDefault, kArray);
    EXPECT_EQ(mask, 0xFFFFFFFFu);
    EXPECT_EQ(E[7], 0.0f);
    engine.configure(P.data(), E.data(), F.data(), nullptr, modes::kDefault, kArray);
    EXPECT_EQ(E[7], 9.0f);
}

TEST_F(ConfigureTest, ResetClearsRuntimeEntriesAndSizesBothEqualisers) {
    const struct {
        float channels;
        int banks;
    } cases[] = {{2.0f, 1}, {3.0f, 2}, {4.0f, 2}, {1.0f, 1}, {0.0f, 0}, {8.0f, 4}};
    for (const auto& c : cases) {
        E[7] = 10.0f;
        E[19] = c.channels;
        E[634] = 1.0f;
        E[2138] = 4.0f;
        E[2139] = 0.5f;
        E[50] = 2.0f;
        F.assign(F.size(), 0);
        engine.reset(nullptr, E.data(), F.data());
        EXPECT_EQ(E[634], 0.0f);
        EXPECT_EQ(E[2138], 1.0f);
        EXPECT_EQ(E[2139], 1.0f);
        EXPECT_EQ(E[50], 2.0f);
        EXPECT_EQ(engine.equalizer().bankCount(), c.banks) << c.channels;
        EXPECT_EQ(engine.standbyEqualizer().bankCount(), c.banks) << c.channels;
        expectFlagsMatchState();
    }
    // Only the endpoint kind sizes the equalisers (raw mode: the array
    // pipeline is not set up either).
    E[5] = 1.0f;
    E[7] = 9.0f;
    E[19] = 6.0f;
    engine.reset(nullptr, E.data(), F.data());
    EXPECT_EQ(engine.equalizer().bankCount(), 4);
}

}  // namespace
}  // namespace tessaro
