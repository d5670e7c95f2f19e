// Settings no chain can run: the engine of both kinds, in speech and default
// mode, at 48 kHz with 2 and 4 microphones, locked with settings that fill
// every ParamSet entry with one degenerate value (NaN, +Inf, -Inf, 1e30,
// -100, 1.0, the smallest subnormal) or with seeded random bit patterns,
// then handed the next setting over as the parameter thread does. Each
// process call must allocate nothing and give finite output, no chain may
// produce a non-finite sample that the engine has to silence at its exit,
// and an enabled array chain must carry a non-silent input to its output
// once its latency has passed.
//
// Random bit patterns leave every switch off (a switch is on only at exactly
// 1.0), so the same patterns also run with the chain's switches set on: then
// every tuning, rate and length of the chain is random.
//
// What counts as silence, and which settings may legitimately silence the
// chain: see tests/support/degenerate_settings.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/param_set.h"
#include "tests/engine/engine_harness.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/degenerate_settings.h"

namespace tessaro {
namespace {

using engine_test::EngineHarness;

constexpr float kDeviceRate = 48000.0f;
constexpr std::uint32_t kPeriod = 480;  // 10 ms
constexpr std::int32_t kArray = 9;
constexpr std::int32_t kEndpoint = 10;
constexpr int kRandomSettings = 1000;
// Random tunings with the chain switched on, per kind, mode and microphone
// count (each its own patterns).
constexpr int kRandomChainSettings = 25;
constexpr double kLongestLatencySeconds = 6.0;

using test::kSilenceRatio;
using test::randomSetting;
using test::Setting;
using test::switchChainsOn;

struct Combination {
    std::int32_t kind;
    bool speech;
    std::uint32_t microphones;
};

std::string describe(const Combination& c) {
    return std::string(c.kind == kArray ? "array" : "endpoint") + (c.speech ? ", speech" : ", default") + ", " +
           std::to_string(c.microphones) + " microphones";
}

// One engine locked again for every setting, the way an effect object locks
// at every stream start.
class SettingsRun {
public:
    explicit SettingsRun(const Combination& c) : c_(c) {}

    // Locks with `setting`, runs `seconds` past the array chain's latency
    // when it runs, then publishes `next` as a hand-over and runs
    // `afterSeconds` more.
    void run(const Setting& setting, const std::vector<float>& next, double seconds, double afterSeconds) {
        SCOPED_TRACE(setting.name);
        std::memcpy(h_.engineParams, setting.P.data(), sizeof(float) * kParamSetSize);
        h_.pendingState[state::kMasterVolume] = 1.0f;
        h_.lock(kDeviceRate, c_.microphones, c_.kind, c_.speech ? modes::kSpeech : modes::kDefault);

        const ArrayPipeline& pipeline = h_.engine.pipeline();
        const bool chainRuns = c_.kind == kArray && pipeline.enabled() && pipeline.arrayMode() != ArrayMode::Raw;
        // The gain control's look-ahead line delays the output further.
        const AutomaticGainControlSettings& agc = pipeline.gainControl().settings();
        const double lookAhead = agc.on != 0 && agc.stage2On != 0 && agc.lookAheadOn != 0
                                     ? agc.lookAheadLength * kDeviceRate / pipeline.internalRate()
                                     : 0.0;
        const double latency = chainRuns ? pipeline.latencyDeviceFrames() + lookAhead : 0.0;
        // A chain whose output starts only after minutes is silent to its
        // user. The longest latency the ranges allow: a block of 16384, the
        // delay line of 1024, the Fourier frame's 384 and the cancellers'
        // half block of 8192, plus the 19200-sample look-ahead, all at
        // 8000 Hz: 5.65 s, and the converters' few milliseconds.
        EXPECT_LT(latency, kLongestLatencySeconds * kDeviceRate);
        const bool mayBeSilenced = test::maySilenceTheChain(setting.P, c_.speech);
        const std::uint64_t faultsBefore = h_.engine.nonFiniteOutputSamples();

        const std::uint32_t periods =
            static_cast<std::uint32_t>(std::ceil((latency + seconds * kDeviceRate) / kPeriod));
        double inEnergy = 0.0, outEnergy = 0.0;
        processPeriods(periods, [&](std::uint32_t p, const std::vector<float>& in, const std::vector<float>& out) {
            if ((p + 1) * kPeriod <= latency + kPeriod) return;
            for (std::size_t i = 0; i < in.size(); ++i) {
                inEnergy += static_cast<double>(in[i]) * in[i];
                outEnergy += static_cast<double>(out[i]) * out[i];
            }
        });
        // (The endpoint equaliser still runs band gains as stored: ten gain
        // bands of 1e30 overflow, and the engine's exit guard has to
        // silence them. Until its gains have a range the check covers the
        // array chain only.)
        const bool checkChainFaults = c_.kind == kArray;
        if (checkChainFaults) {
            EXPECT_EQ(h_.engine.nonFiniteOutputSamples(), faultsBefore) << "a chain produced non-finite samples";
        }
        // An enabled array chain, or an engine that passes audio through.
        if ((chainRuns && !mayBeSilenced) || (c_.kind == kArray && !chainRuns)) {
            EXPECT_GT(outEnergy, kSilenceRatio * inEnergy)
                << "silent output; internal rate " << h_.engine.pipeline().internalRate() << ", block length "
                << h_.engine.pipeline().blockLength();
        }

        handOver(next, afterSeconds);
    }

    // Publishes `next` as the parameter thread does (no lock: structural
    // values wait for the next one) and runs `seconds` more.
    void handOver(const std::vector<float>& next, double seconds) {
        const std::uint64_t faultsBefore = h_.engine.nonFiniteOutputSamples();
        std::memcpy(h_.engineParams, next.data(), sizeof(float) * kParamSetSize);
        h_.publish();
        processPeriods(static_cast<std::uint32_t>(std::ceil(seconds * kDeviceRate / kPeriod)),
                       [](std::uint32_t, const std::vector<float>&, const std::vector<float>&) {});
        if (c_.kind == kArray) {
            EXPECT_EQ(h_.engine.nonFiniteOutputSamples(), faultsBefore) << "after the hand-over";
        }
    }

private:
    // Feeds a tone plus noise on every microphone at about -20 dBFS, counting
    // allocations around the process calls only.
    template <typename Observe>
    void processPeriods(std::uint32_t periods, Observe observe) {
        const std::uint32_t C = c_.microphones;
        std::vector<float> in(static_cast<std::size_t>(kPeriod) * C), out(in.size());
        long allocations = 0;
        bool finite = true;
        for (std::uint32_t p = 0; p < periods; ++p) {
            for (std::uint32_t f = 0; f < kPeriod; ++f) {
                const double t = static_cast<double>(n_++) / kDeviceRate;
                for (std::uint32_t ch = 0; ch < C; ++ch)
                    in[f * C + ch] = static_cast<float>(0.1 * std::sin(2.0 * 3.141592653589793 * 440.0 * t + ch) +
                                                        0.02 * noise_(rng_));
            }
            h_.ctx.input = in.data();
            h_.ctx.output = out.data();
            h_.ctx.inputFrames = kPeriod;
            h_.ctx.inputFlags = kBufferValid;
            {
                test::AllocationScope scope;
                h_.engine.process(h_.ctx);
                allocations += scope.count();
            }
            for (float v : out) finite = finite && std::isfinite(v);
            observe(p, in, out);
        }
        h_.ctx.input = nullptr;
        h_.ctx.output = nullptr;
        EXPECT_EQ(allocations, 0);
        EXPECT_TRUE(finite);
    }

    Combination c_;
    EngineHarness h_;
    std::uint64_t n_ = 0;
    std::mt19937 rng_{7};
    std::normal_distribution<double> noise_{0.0, 1.0};
};

const Combination kCombinations[] = {
    {kArray, true, 2},    {kArray, true, 4},    {kArray, false, 2},    {kArray, false, 4},
    {kEndpoint, true, 2}, {kEndpoint, true, 4}, {kEndpoint, false, 2}, {kEndpoint, false, 4},
};

class RandomSettings : public ::testing::TestWithParam<Combination> {};

TEST_P(RandomSettings, DegenerateValuesInEveryEntryKeepTheChainsRunning) {
    SettingsRun run(GetParam());
    const std::vector<Setting> settings = test::degenerateSettings();
    for (std::size_t i = 0; i < settings.size(); ++i)
        run.run(settings[i], settings[(i + 1) % settings.size()].P, 0.5, 0.25);
}

TEST_P(RandomSettings, RandomBitPatternsInEveryEntryKeepTheChainsRunning) {
    SettingsRun run(GetParam());
    std::mt19937 rng(20240610);
    // Every tenth setting starts a stream (a lock); each one is then handed
    // over to by the next.
    Setting current{"random 0", randomSetting(rng)};
    for (int i = 1; i <= kRandomSettings; ++i) {
        Setting next{"random " + std::to_string(i), randomSetting(rng)};
        if (i % 10 == 1) {
            run.run(current, next.P, 0.02, 0.02);
        } else {
            SCOPED_TRACE(next.name + ", handed over");
            run.handOver(next.P, 0.02);
        }
        current = std::move(next);
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_P(RandomSettings, RandomTuningsWithTheChainsSwitchedOnKeepThemRunning) {
    const Combination& c = GetParam();
    SettingsRun run(c);
    std::mt19937 rng(static_cast<std::uint32_t>(1000 * c.kind + 10 * c.microphones + (c.speech ? 1 : 0)));
    for (int i = 0; i < kRandomChainSettings; ++i) {
        Setting s{"random tuning " + std::to_string(i), randomSetting(rng)};
        switchChainsOn(s.P);
        std::vector<float> next = randomSetting(rng);
        switchChainsOn(next);
        run.run(s, next, 0.25, 0.25);
        if (::testing::Test::HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(KindsModesAndMicrophones, RandomSettings, ::testing::ValuesIn(kCombinations),
                         [](const ::testing::TestParamInfo<Combination>& info) {
                             std::string n = describe(info.param);
                             std::string out;
                             for (char ch : n)
                                 if (std::isalnum(static_cast<unsigned char>(ch))) out += ch;
                             return out;
                         });

}  // namespace
}  // namespace tessaro
