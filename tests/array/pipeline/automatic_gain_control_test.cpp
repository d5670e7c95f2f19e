#include "array/pipeline/automatic_gain_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/param_set.h"
#include "tests/array/pipeline/speech_like_signal.h"

namespace tessaro {
namespace {

constexpr double kRate = 16000.0;
constexpr double kTwoOverPi = 0.6366197;

double coefficientOf(double seconds) { return std::exp(-1.0 / (kRate * seconds)); }
double fromDb(double db) { return std::pow(10.0, db / 20.0); }

// The two-stage gain control evaluated in double precision from the defining
// equations, as an independent model of the float implementation.
struct ModelStage {
    double envelopeC, attackC, releaseC, holdC, reference, target;
    bool hold;
    double holdRatio;
    double envelope = 0.0, smoothed = 1.0, holdValue = 0.0, gain = 0.0;

    double process(double x) {
        envelope += (1.0 - envelopeC) * (std::fabs(x) - envelope);
        const double e = std::max(envelope, 1e-10);
        double level = 1.0;
        if (e > reference * kTwoOverPi / target) level = target * e / (reference * kTwoOverPi);
        smoothed += (1.0 - (level > smoothed ? attackC : releaseC)) * (level - smoothed);
        double final = smoothed;
        if (hold) {
            if (smoothed >= level * holdRatio) {
                holdValue += (1.0 - holdC) * (smoothed - holdValue);
            } else {
                holdValue = std::max(holdValue, smoothed);
            }
            final = std::max(smoothed, holdValue);
        }
        gain = target / final;
        return gain * x;
    }
};

ModelStage levellingModel() {
    return {coefficientOf(0.010), coefficientOf(0.100), coefficientOf(6.0), coefficientOf(60.0), fromDb(-16.0),
            fromDb(30.0), true, fromDb(5.0)};
}
ModelStage limitingModel() {
    return {coefficientOf(0.0001), coefficientOf(0.0005), coefficientOf(0.005), 0.99999899, fromDb(-6.0), 1.0, false,
            fromDb(5.0)};
}

struct ModelGainControl {
    ModelStage s1 = levellingModel(), s2 = limitingModel();
    int length;
    std::vector<double> line;
    int index = 0;
    explicit ModelGainControl(int l) : length(l), line(static_cast<std::size_t>(l), 0.0) {}
    double process(double x) {
        const double a = s1.process(x);
        s2.process(a);
        if (index > length - 1) index = 0;
        const double y = line[static_cast<std::size_t>(index)] * s2.gain;
        line[static_cast<std::size_t>(index++)] = a;
        return y;
    }
};

AutomaticGainControlSettings onWith(void (*change)(AutomaticGainControlSettings&) = nullptr) {
    AutomaticGainControlSettings s = AutomaticGainControlSettings::defaults();
    s.on = 1;
    if (change) change(s);
    return s;
}

std::vector<float> run(AutomaticGainControl& agc, const std::vector<float>& x) {
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = agc.process(x[i]);
    return y;
}

TEST(AutomaticGainControl, ConstructionSettingsFollowTheirTimeConstantsAndLevels) {
    const AutomaticGainControlSettings s = AutomaticGainControlSettings::defaults();
    EXPECT_EQ(s.on, 0);
    EXPECT_EQ(s.stage2On, 1);
    EXPECT_EQ(s.lookAheadOn, 1);
    EXPECT_EQ(s.lookAheadLength, 64);

    const ModelStage models[2] = {levellingModel(), limitingModel()};
    const GainStageSettings stages[2] = {s.stage1, s.stage2};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "levelling stage" : "limiting stage");
        const ModelStage& m = models[i];
        const GainStageSettings& g = stages[i];
        EXPECT_NEAR(g.envelopeCoefficient, m.envelopeC, 1e-7);
        EXPECT_NEAR(g.attackCoefficient, m.attackC, 1e-7);
        EXPECT_NEAR(g.releaseCoefficient, m.releaseC, 1e-7);
        EXPECT_NEAR(g.holdCoefficient, m.holdC, 1e-7);
        EXPECT_NEAR(g.reference, m.reference, 1e-6 * m.reference);
        EXPECT_NEAR(g.target, m.target, 1e-6 * m.target);
        EXPECT_EQ(g.holdOn != 0, m.hold);
        EXPECT_NEAR(g.holdRatio, m.holdRatio, 1e-4);
    }
}

// The ParamSet layout of the tuning, entry by entry, with distinct values.
TEST(AutomaticGainControl, ParametersMapOntoTheirFields) {
    std::vector<float> P(kParamSetSize, 0.0f);
    const float stage1[8] = {2.0f, 0.25f, 0.02f, 0.2f, 3.0f, 1.0f, 30.0f, 1.5f};
    const float stage2[8] = {0.9f, 0.4f, 0.0002f, 0.001f, 0.01f, 0.0f, 7.0f, 1.25f};
    P[1327] = 1.0f;
    std::copy(stage1, stage1 + 8, P.begin() + 1328);
    P[1336] = 1.0f;
    std::copy(stage2, stage2 + 8, P.begin() + 1337);
    P[1345] = 0.0f;
    P[1346] = 0.01f;

    const AutomaticGainControlSettings s = AutomaticGainControlSettings::fromParameters(P.data());
    EXPECT_EQ(s.on, 1);
    EXPECT_EQ(s.stage2On, 1);
    EXPECT_EQ(s.lookAheadOn, 0);
    EXPECT_EQ(s.lookAheadLength, 160);
    const float* raw[2] = {stage1, stage2};
    const GainStageSettings got[2] = {s.stage1, s.stage2};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(got[i].target, raw[i][0]);
        EXPECT_FLOAT_EQ(got[i].reference, raw[i][1]);
        EXPECT_NEAR(got[i].envelopeCoefficient, coefficientOf(raw[i][2]), 1e-6);
        EXPECT_NEAR(got[i].attackCoefficient, coefficientOf(raw[i][3]), 1e-6);
        EXPECT_NEAR(got[i].releaseCoefficient, coefficientOf(raw[i][4]), 1e-6);
        EXPECT_EQ(got[i].holdOn, raw[i][5] == 1.0f ? 1 : 0);
        EXPECT_NEAR(got[i].holdCoefficient, coefficientOf(raw[i][6]), 1e-6);
        EXPECT_FLOAT_EQ(got[i].holdRatio, raw[i][7]);
    }
}

TEST(AutomaticGainControl, LookAheadLengthIsTruncatedSecondsAtSixteenKilohertzCappedAt19200) {
    const struct {
        float seconds;
        int samples;
    } cases[] = {{0.004f, 64},
                 {0.002f, 32},
                 {1.0f, 16000},
                 {1.2f, 19200},
                 {2.0f, 19200},
                 {0.0f, 0},
                 {-1.0f, 0},
                 {std::numeric_limits<float>::quiet_NaN(), 0},
                 {std::numeric_limits<float>::infinity(), 19200}};
    std::vector<float> P(kParamSetSize, 0.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        P[1346] = c.seconds;
        EXPECT_EQ(AutomaticGainControlSettings::fromParameters(P.data()).lookAheadLength, c.samples);
    }
}

TEST(AutomaticGainControl, OffPassesEverySampleUnchanged) {
    AutomaticGainControl agc;
    const std::vector<float> x = {0.0f, 1e-30f, -0.5f, 1.0f, -7.25f, 1e30f, -1e-3f, 3.0e-8f};
    for (float v : x) EXPECT_EQ(agc.process(v), v);
    // Switching on and off again keeps the exact identity.
    agc.apply(onWith());
    agc.apply(AutomaticGainControlSettings::defaults());
    for (float v : x) EXPECT_EQ(agc.process(v), v);
}

TEST(AutomaticGainControl, LevellingStageSettlesAtFullGainBelowAndAtReferenceLevelAbove) {
    const struct {
        float input;
        double expectedOutput;
        double tolerance;
    } cases[] = {
        // Far below -16 dB: the stage applies its whole +30 dB.
        {1.0e-4f, 1.0e-4 * fromDb(30.0), 1e-6},
        // Loud: the output magnitude tends to R * 2/pi.
        {0.5f, fromDb(-16.0) * kTwoOverPi, 5e-3},
        {-0.05f, -fromDb(-16.0) * kTwoOverPi, 5e-3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        AutomaticGainControl agc;
        agc.apply(onWith([](AutomaticGainControlSettings& s) { s.stage2On = 0; }));
        float y = 0.0f;
        for (int n = 0; n < 10 * 16000; ++n) y = agc.process(c.input);
        EXPECT_NEAR(y, c.expectedOutput, std::fabs(c.expectedOutput) * c.tolerance);
    }
}

TEST(AutomaticGainControl, LookAheadDelaysAStepAndAppliesTheLimitingGainComputedOnIt) {
    const int stepAt = 200;
    std::vector<float> x(1200, 0.0f);
    std::fill(x.begin() + stepAt, x.end(), 0.5f);

    AutomaticGainControl agc;
    agc.apply(onWith());
    const std::vector<float> y = run(agc, x);

    ModelGainControl model(64);
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double expected = model.process(x[n]);
        ASSERT_NEAR(y[n], expected, 1e-4 * std::max(std::fabs(expected), 1e-3)) << "sample " << n;
    }
    for (int n = 0; n < stepAt + 64; ++n) ASSERT_EQ(y[static_cast<std::size_t>(n)], 0.0f) << n;
    EXPECT_GT(y[stepAt + 64], 0.0f);

    // The limiter has already seen the step when the step appears, so the
    // peak stays far below that of the same control without look-ahead,
    // whose first step samples pass before the limiter has reacted.
    AutomaticGainControl direct;
    direct.apply(onWith([](AutomaticGainControlSettings& s) { s.lookAheadOn = 0; }));
    const std::vector<float> yd = run(direct, x);
    EXPECT_LT(3.0f * *std::max_element(y.begin(), y.end()), *std::max_element(yd.begin(), yd.end()));
}

TEST(AutomaticGainControl, ShortenedLookAheadRestartsAtTheBeginningOfTheLine) {
    // Quiet input: the levelling gain is exactly its cap and the limiter's 1,
    // so the output is the input scaled by A and delayed by the line.
    AutomaticGainControl agc;
    agc.apply(onWith());
    const float a = AutomaticGainControlSettings::defaults().stage1.target;
    std::vector<float> x(120);
    for (std::size_t n = 0; n < x.size(); ++n) x[n] = 1.0e-5f * static_cast<float>(n + 1);

    for (int n = 0; n < 50; ++n) EXPECT_EQ(agc.process(x[static_cast<std::size_t>(n)]), 0.0f);
    agc.apply(onWith([](AutomaticGainControlSettings& s) { s.lookAheadLength = 32; }));
    for (int k = 0; k < 32; ++k) {
        EXPECT_FLOAT_EQ(agc.process(x[static_cast<std::size_t>(50 + k)]), a * x[static_cast<std::size_t>(k)]) << k;
    }
    // The line now wraps every 32 samples: sample 82 returns what 50 wrote.
    EXPECT_FLOAT_EQ(agc.process(x[82]), a * x[50]);
}

TEST(AutomaticGainControl, HoldKeepsTheGainOfALoudPassageThroughAQuieterOne) {
    // 2 s at 0.5, then 3 s at 0.01 (still above the threshold). With hold the
    // gain stays within a few percent; without it the release lifts it by
    // more than half.
    const struct {
        bool hold;
        double minRatio, maxRatio;
    } cases[] = {{true, 0.98, 1.05}, {false, 1.4, 1.8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hold);
        AutomaticGainControl agc;
        AutomaticGainControlSettings s = onWith();
        s.stage1.holdOn = c.hold ? 1 : 0;
        s.stage2On = 0;
        agc.apply(s);
        float y = 0.0f;
        for (int n = 0; n < 2 * 16000; ++n) y = agc.process(0.5f);
        const double loudGain = y / 0.5;
        for (int n = 0; n < 3 * 16000; ++n) y = agc.process(0.01f);
        const double quietGain = y / 0.01;
        EXPECT_GE(quietGain / loudGain, c.minRatio);
        EXPECT_LE(quietGain / loudGain, c.maxRatio);
    }
}

TEST(AutomaticGainControl, MatchesTheModelAndNeverExceedsItsGainCapOnSpeech) {
    const std::vector<float> x = testing::speechLikeSignal(4 * 16000, kRate, -30.0, 7);
    AutomaticGainControl agc;
    agc.apply(onWith());
    const std::vector<float> y = run(agc, x);
    ModelGainControl model(64);
    const double cap = fromDb(30.0) * (1.0 + 1e-6);
    double worst = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        worst = std::max(worst, std::fabs(y[n] - model.process(x[n])));
        const double delayed = n >= 64 ? std::fabs(x[n - 64]) : 0.0;
        ASSERT_LE(std::fabs(y[n]), cap * delayed + 1e-12) << n;
    }
    EXPECT_LT(worst, 1e-4);
}

TEST(AutomaticGainControl, LevelsAQuietAndALoudTalkerToWithinThreeDecibels) {
    const int seconds = 24;
    double level[2];
    const double inputDb[2] = {-40.0, -10.0};
    for (int i = 0; i < 2; ++i) {
        const std::vector<float> x = testing::speechLikeSignal(seconds * 16000, kRate, inputDb[i], 11);
        AutomaticGainControl agc;
        agc.apply(onWith());
        const std::vector<float> y = run(agc, x);
        // Level after the first 8 s, once the levelling stage has settled.
        level[i] = testing::rmsDb(y.data() + 8 * 16000, y.size() - 8 * 16000);
    }
    EXPECT_LT(std::fabs(level[0] - level[1]), 3.0) << level[0] << " dB vs " << level[1] << " dB";
}

// A level, ratio or time constant outside its range (levels 0.001 to 1000,
// time constants one 16 kHz sample to 1000 s; NaN and infinities included)
// takes the stage's construction value, so no stored value can turn the
// stage into a gain of 1e-10 or freeze it; values at the bounds are used.
TEST(AutomaticGainControl, TuningsOutsideTheirRangesTakeTheConstructionValues) {
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 0.0f, -100.0f, 1e30f, 5000.0f,
                            std::numeric_limits<float>::denorm_min()};
    const ModelStage models[2] = {levellingModel(), limitingModel()};
    for (float v : values) {
        SCOPED_TRACE(v);
        std::vector<float> P(kParamSetSize, v);
        const AutomaticGainControlSettings s = AutomaticGainControlSettings::fromParameters(P.data());
        const GainStageSettings got[2] = {s.stage1, s.stage2};
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "levelling stage" : "limiting stage");
            const ModelStage& m = models[i];
            EXPECT_NEAR(got[i].envelopeCoefficient, m.envelopeC, 1e-7);
            EXPECT_NEAR(got[i].attackCoefficient, m.attackC, 1e-7);
            EXPECT_NEAR(got[i].releaseCoefficient, m.releaseC, 1e-7);
            EXPECT_NEAR(got[i].holdCoefficient, m.holdC, 1e-7);
            EXPECT_NEAR(got[i].reference, m.reference, 1e-6 * m.reference);
            EXPECT_NEAR(got[i].target, m.target, 1e-6 * m.target);
            EXPECT_NEAR(got[i].holdRatio, m.holdRatio, 1e-4);
        }
    }
    const struct {
        float stored;
        double level, coefficient;
    } bounds[] = {{0.001f, 0.001, coefficientOf(0.001)},
                  {1000.0f, 1000.0, coefficientOf(1000.0)},
                  {1.0f / 16000.0f, 1.0 / 16000.0, std::exp(-1.0)}};
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.stored);
        std::vector<float> P(kParamSetSize, b.stored);
        const AutomaticGainControlSettings s = AutomaticGainControlSettings::fromParameters(P.data());
        if (b.stored >= 0.001f) {
            EXPECT_FLOAT_EQ(s.stage1.target, static_cast<float>(b.level));
            EXPECT_FLOAT_EQ(s.stage2.reference, static_cast<float>(b.level));
            EXPECT_FLOAT_EQ(s.stage1.holdRatio, static_cast<float>(b.level));
        }
        EXPECT_NEAR(s.stage1.envelopeCoefficient, b.coefficient, 1e-6);
        EXPECT_NEAR(s.stage2.holdCoefficient, b.coefficient, 1e-6);
    }
}

TEST(AutomaticGainControl, DegenerateTuningsKeepTheOutputFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        float value;  // written into every tuning entry 1328..1346 except the switches
    } cases[] = {{"all zero", 0.0f}, {"negative", -0.5f}, {"NaN", nan}, {"huge", 1e30f}};
    const std::vector<float> x = testing::speechLikeSignal(16000, kRate, -20.0, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> P(kParamSetSize, 0.0f);
        for (int i = 1328; i <= 1346; ++i) P[static_cast<std::size_t>(i)] = c.value;
        P[1327] = P[1333] = P[1336] = P[1345] = 1.0f;
        AutomaticGainControl agc;
        agc.apply(AutomaticGainControlSettings::fromParameters(P.data()));
        for (float v : x) ASSERT_TRUE(std::isfinite(agc.process(v)));
        ASSERT_TRUE(std::isfinite(agc.process(1.0f)));
    }
}

}  // namespace
}  // namespace tessaro
