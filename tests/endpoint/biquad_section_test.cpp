#include "endpoint/biquad_section.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include "tests/endpoint/biquad_reference.h"

namespace tessaro {
namespace {

using test::Coeffs;
using test::Design;

constexpr Coeffs kIdentity = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};

BiquadSection designed(const Design& d) {
    BiquadSection s;
    s.type = d.type;
    s.frequency = d.frequency;
    s.gain = d.gain;
    s.Q = d.Q;
    s.sampleRate = d.sampleRate;
    s.design();
    return s;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

TEST(BiquadSection, ConstructsAsUnityPeakingAt1kHz) {
    const BiquadSection s;
    EXPECT_EQ(s.type, 1);
    EXPECT_EQ(s.frequency, 1000.0f);
    EXPECT_EQ(s.Q, 0.7f);
    EXPECT_EQ(s.gain, 1.0f);
    EXPECT_EQ(s.sampleRate, 44100.0f);
    EXPECT_EQ(s.w1, 0.0f);
    EXPECT_EQ(s.w2, 0.0f);
    EXPECT_TRUE(test::sameCoefficients(s, kIdentity));
}

// Every type, boost and cut, several rates: the coefficients are the double
// precision formulas rounded to float, bit for bit.
TEST(BiquadDesign, MatchesDoublePrecisionFormulasForEveryType) {
    const Design cases[] = {
        {0, 1000.0f, 0.5f, 0.7f, 48000.0f},   {0, 200.0f, 3.0f, 2.0f, 16000.0f},
        {1, 1000.0f, 2.0f, 1.0f, 48000.0f},   {1, 300.0f, 0.25f, 2.0f, 16000.0f},
        {1, 10000.0f, 1.5f, 0.5f, 44100.0f},  {1, 60.0f, 0.9f, 8.0f, 96000.0f},
        {1, 1000.0f, 1.0f, 0.7f, 48000.0f},   {2, 150.0f, 1.0f, 0.7f, 16000.0f},
        {2, 12000.0f, 2.0f, 3.0f, 44100.0f},  {3, 150.0f, 1.0f, 0.7f, 16000.0f},
        {3, 40.0f, 1.0f, 0.7f, 192000.0f},    {4, 100.0f, 2.0f, 0.7f, 44100.0f},
        {4, 100.0f, 0.5f, 0.7f, 44100.0f},    {4, 2500.0f, 6.0f, 1.3f, 22050.0f},
        {4, 2500.0f, 0.1f, 1.3f, 22050.0f},   {4, 500.0f, 1.0f, 0.7f, 48000.0f},
        {5, 8000.0f, 2.0f, 0.7f, 48000.0f},   {5, 8000.0f, 0.5f, 0.7f, 48000.0f},
        {5, 3000.0f, 0.3f, 2.2f, 16000.0f},   {5, 3000.0f, 1.0f, 2.2f, 16000.0f},
        {6, 1000.0f, 1.0f, 4.0f, 48000.0f},   {6, 50.0f, 1.0f, 10.0f, 88200.0f},
        {7, 2000.0f, 1.0f, 1.4f, 16000.0f},   {7, 440.0f, 2.0f, 0.3f, 24000.0f},
    };
    for (const Design& d : cases) {
        SCOPED_TRACE(testing::Message() << "type " << d.type << " f " << d.frequency << " G " << d.gain << " Q "
                                        << d.Q << " fs " << d.sampleRate);
        const BiquadSection s = designed(d);
        const Coeffs r = test::referenceDesign(d);
        EXPECT_TRUE(test::sameCoefficients(s, r));
        EXPECT_EQ(s.gain, r.gainAfter);
        EXPECT_EQ(s.type, d.type);
    }
}

TEST(BiquadDesign, UnityGainPeakingAndShelvesAreExactIdentity) {
    for (int type : {1, 4, 5}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(test::sameCoefficients(designed({type, 3000.0f, 1.0f, 0.9f, 48000.0f}), kIdentity));
    }
}

TEST(BiquadDesign, ShelfCutStoresTheInverseGain) {
    EXPECT_EQ(designed({4, 100.0f, 0.5f, 0.7f, 48000.0f}).gain, 2.0f);
    EXPECT_EQ(designed({5, 100.0f, 0.25f, 0.7f, 48000.0f}).gain, 4.0f);
    // Boosts, other types and unity keep the gain they were given.
    EXPECT_EQ(designed({4, 100.0f, 2.0f, 0.7f, 48000.0f}).gain, 2.0f);
    EXPECT_EQ(designed({1, 100.0f, 0.5f, 0.7f, 48000.0f}).gain, 0.5f);
    EXPECT_EQ(designed({5, 100.0f, 1.0f, 0.7f, 48000.0f}).gain, 1.0f);
}

TEST(BiquadDesign, ButterworthTypesIgnoreQ) {
    for (int type : {2, 3}) {
        SCOPED_TRACE(type);
        const BiquadSection a = designed({type, 150.0f, 1.0f, 0.7f, 16000.0f});
        const BiquadSection b = designed({type, 150.0f, 1.0f, 5.0f, 16000.0f});
        EXPECT_TRUE(test::sameCoefficients(b, {a.b0, a.b1, a.b2, a.a1, a.a2}));
    }
}

TEST(BiquadDesign, UnknownTypeLeavesCoefficientsAndStateAlone) {
    for (std::int32_t type : {8, -1, 1000, std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(type);
        const Coeffs before = {0.3f, -0.2f, 0.1f, 0.4f, -0.05f};
        BiquadSection s;
        s.b0 = before.b0, s.b1 = before.b1, s.b2 = before.b2, s.a1 = before.a1, s.a2 = before.a2;
        s.w1 = 0.125f, s.w2 = -0.5f;
        s.type = type;
        s.gain = 0.5f;
        s.design();
        EXPECT_TRUE(test::sameCoefficients(s, before));
        EXPECT_EQ(s.gain, 0.5f);
        EXPECT_EQ(s.w1, 0.125f);
        EXPECT_EQ(s.w2, -0.5f);
    }
}

TEST(BiquadDesign, RedesignKeepsFilterMemories) {
    BiquadSection s = designed({1, 1000.0f, 2.0f, 1.0f, 48000.0f});
    for (float x : noise(64, 3)) s.process(x);
    const float w1 = s.w1, w2 = s.w2;
    ASSERT_NE(w1, 0.0f);
    s.type = 5;
    s.gain = 0.5f;
    s.design();
    EXPECT_EQ(s.w1, w1);
    EXPECT_EQ(s.w2, w2);
}

// Magnitudes where the designs promise them: peaking 1 at DC and Nyquist and
// G at the centre, Butterworth -3 dB at the corner, shelf plateaus, a notch
// zero and a 0 dB band-pass peak.
TEST(BiquadResponse, MagnitudesAtTheDesignPoints) {
    struct Case {
        Design d;
        double probe;  // Hz
        double magnitude;
    };
    const double halfPower = std::sqrt(0.5);
    const Case cases[] = {
        {{1, 1000.0f, 2.0f, 1.0f, 48000.0f}, 0.0, 1.0},
        {{1, 1000.0f, 2.0f, 1.0f, 48000.0f}, 24000.0, 1.0},
        {{1, 1000.0f, 2.0f, 1.0f, 48000.0f}, 1000.0, 2.0},
        {{1, 1000.0f, 0.5f, 1.0f, 48000.0f}, 1000.0, 0.5},
        {{1, 250.0f, 0.5f, 3.0f, 16000.0f}, 8000.0, 1.0},
        {{2, 1000.0f, 1.0f, 0.7f, 48000.0f}, 0.0, 1.0},
        {{2, 1000.0f, 1.0f, 0.7f, 48000.0f}, 1000.0, halfPower},
        {{2, 1000.0f, 1.0f, 0.7f, 48000.0f}, 24000.0, 0.0},
        {{3, 150.0f, 1.0f, 0.7f, 16000.0f}, 0.0, 0.0},
        {{3, 150.0f, 1.0f, 0.7f, 16000.0f}, 150.0, halfPower},
        {{3, 150.0f, 1.0f, 0.7f, 16000.0f}, 8000.0, 1.0},
        {{4, 200.0f, 2.0f, 0.7f, 44100.0f}, 0.0, 2.0},
        {{4, 200.0f, 2.0f, 0.7f, 44100.0f}, 22050.0, 1.0},
        {{4, 200.0f, 0.5f, 0.7f, 44100.0f}, 0.0, 0.5},
        {{5, 6000.0f, 2.0f, 0.7f, 48000.0f}, 0.0, 1.0},
        {{5, 6000.0f, 2.0f, 0.7f, 48000.0f}, 24000.0, 2.0},
        {{5, 6000.0f, 0.25f, 0.7f, 48000.0f}, 24000.0, 0.25},
        {{6, 1000.0f, 1.0f, 2.0f, 48000.0f}, 1000.0, 0.0},
        {{6, 1000.0f, 1.0f, 2.0f, 48000.0f}, 0.0, 1.0},
        {{6, 1000.0f, 1.0f, 2.0f, 48000.0f}, 24000.0, 1.0},
        {{7, 1000.0f, 1.0f, 2.0f, 48000.0f}, 1000.0, 1.0},
        {{7, 1000.0f, 1.0f, 2.0f, 48000.0f}, 0.0, 0.0},
        {{0, 1000.0f, 0.5f, 2.0f, 48000.0f}, 3000.0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.d.type << " G " << c.d.gain << " at " << c.probe << " Hz");
        const BiquadSection s = designed(c.d);
        EXPECT_NEAR(std::abs(test::response(s, c.probe, c.d.sampleRate)), c.magnitude, 2e-5);
    }
}

TEST(BiquadResponse, ShelfCutIsTheExactInverseOfTheBoost) {
    for (int type : {4, 5}) {
        const BiquadSection boost = designed({type, 800.0f, 2.0f, 0.9f, 48000.0f});
        const BiquadSection cut = designed({type, 800.0f, 0.5f, 0.9f, 48000.0f});
        for (double f = 0.0; f <= 24000.0; f += 500.0) {
            SCOPED_TRACE(testing::Message() << "type " << type << " at " << f << " Hz");
            const std::complex<double> product = test::response(boost, f, 48000.0) * test::response(cut, f, 48000.0);
            EXPECT_NEAR(std::abs(product - 1.0), 0.0, 1e-5);
        }
    }
}

// The impulse response equals the recursion of H(z) (direct form I, double).
TEST(BiquadProcess, ImpulseResponseFollowsTheTransferFunction) {
    for (int type = 0; type <= 7; ++type) {
        SCOPED_TRACE(type);
        BiquadSection s = designed({type, 1200.0f, 0.4f, 1.5f, 16000.0f});
        for (float x : noise(16, 9)) s.process(x);  // leave some state behind
        s.clear();
        EXPECT_EQ(s.w1, 0.0f);
        EXPECT_EQ(s.w2, 0.0f);
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (int n = 0; n < 64; ++n) {
            const double x = n == 0 ? 1.0 : 0.0;
            const double y = s.b0 * x + s.b1 * x1 + s.b2 * x2 - s.a1 * y1 - s.a2 * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            float sample = static_cast<float>(x);
            s.process(sample);
            if (n == 0) {
                EXPECT_EQ(sample, s.b0);
            }
            EXPECT_NEAR(sample, y, 1e-6) << "sample " << n;
        }
    }
}

// The float operation order is fixed; every build must give these bits.
TEST(BiquadProcess, FloatResultsEqualThePlainEvaluationOrder) {
    const Design designs[] = {{1, 1000.0f, 2.0f, 1.0f, 48000.0f}, {3, 150.0f, 1.0f, 0.7f, 16000.0f},
                              {5, 3000.0f, 0.3f, 2.2f, 16000.0f}, {6, 50.0f, 1.0f, 10.0f, 44100.0f}};
    const std::vector<float> input = noise(4000, 21);
    for (const Design& d : designs) {
        SCOPED_TRACE(d.type);
        BiquadSection s = designed(d);
        test::ReferenceFilter ref{test::referenceDesign(d)};
        for (std::size_t n = 0; n < input.size(); ++n) {
            float sample = input[n];
            s.process(sample);
            ASSERT_EQ(sample, ref.run(input[n])) << "sample " << n;
        }
        EXPECT_EQ(s.w1, ref.s1);
        EXPECT_EQ(s.w2, ref.s2);
        EXPECT_EQ(s.w, ref.s1);
    }
}

// Stable means: the parameters the type uses are in range, the coefficients
// are finite and the poles (from the independent reference) are clear of the
// unit circle.
TEST(BiquadStability, JudgesTheParametersATypeUsesAndThePoles) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Design d;
        bool stable;
        bool nearCircle = false;  // passes every parameter rule, poles on or a hair inside the circle
    };
    const Case cases[] = {
        {"ordinary peaking", {1, 1000.0f, 2.0f, 1.0f, 48000.0f}, true},
        {"ordinary notch at 16 kHz", {6, 50.0f, 1.0f, 8.0f, 16000.0f}, true},
        {"low-pass ignores a zero Q", {2, 1000.0f, 1.0f, 0.0f, 48000.0f}, true},
        {"high-pass ignores a NaN Q", {3, 150.0f, 1.0f, nan, 16000.0f}, true},
        {"gain stage ignores frequency and Q", {0, 0.0f, 2.0f, 0.0f, 48000.0f}, true},
        {"gain stage with a NaN gain", {0, 1000.0f, nan, 0.7f, 48000.0f}, false},
        {"peaking at half the rate", {1, 8000.0f, 2.0f, 0.7f, 16000.0f}, false},
        {"low-pass above half the rate", {2, 10000.0f, 1.0f, 0.7f, 16000.0f}, false},
        {"band-pass with Q 0", {7, 1000.0f, 1.0f, 0.0f, 48000.0f}, false},
        {"shelf with a negative Q", {4, 1000.0f, 2.0f, -0.7f, 48000.0f}, false},
        {"notch at rate 0", {6, 1000.0f, 1.0f, 4.0f, 0.0f}, false},
        {"peaking with a negative gain", {1, 1000.0f, -2.0f, 0.7f, 48000.0f}, false},
        {"low-pass a hertz below half the rate", {2, 23999.0f, 1.0f, 0.7f, 48000.0f}, false, true},
        {"peaking with Q 1e-9", {1, 1000.0f, 2.0f, 1e-9f, 48000.0f}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(designed(c.d).isStable(), c.stable);
        if (c.nearCircle) {
            EXPECT_GE(test::poleRadius(test::referenceDesign(c.d)), 1.0 - 2e-7);
        }
    }

    // A code outside 0..7 is judged by its coefficients alone.
    BiquadSection s;
    s.type = 9;
    s.frequency = nan;
    s.a1 = -1.8f;
    s.a2 = 0.81f;  // double pole at 0.9
    EXPECT_TRUE(s.isStable());
    s.a2 = 1.0f;  // on the unit circle
    EXPECT_FALSE(s.isStable());
}

TEST(BiquadType, FromParameterTruncatesAndMapsOutOfRangeToGain) {
    struct Case {
        float value;
        BiquadType type;
    };
    const Case cases[] = {
        {0.0f, BiquadType::Gain},       {1.0f, BiquadType::Peaking},     {2.5f, BiquadType::LowPass},
        {3.999f, BiquadType::HighPass}, {4.0f, BiquadType::LowShelf},    {5.2f, BiquadType::HighShelf},
        {6.0f, BiquadType::Notch},      {7.9f, BiquadType::BandPass},    {8.0f, BiquadType::Gain},
        {-0.9f, BiquadType::Gain},      {-1.0f, BiquadType::Gain},       {3e9f, BiquadType::Gain},
        {-3e9f, BiquadType::Gain},      {std::nanf(""), BiquadType::Gain},
        {std::numeric_limits<float>::infinity(), BiquadType::Gain},
    };
    for (const Case& c : cases) EXPECT_EQ(biquadTypeFromParameter(c.value), c.type) << c.value;
}

TEST(BiquadPair, DesignsBothSidesAndRunsThemApart) {
    BiquadPair pair;
    pair.designPair(BiquadType::LowShelf, 300.0f, 0.5f, 0.8f, 16000.0f);
    const Coeffs r = test::referenceDesign({4, 300.0f, 0.5f, 0.8f, 16000.0f});
    for (const BiquadSection* s : {&pair.left, &pair.right}) {
        EXPECT_EQ(s->type, 4);
        EXPECT_EQ(s->frequency, 300.0f);
        EXPECT_EQ(s->Q, 0.8f);
        EXPECT_EQ(s->sampleRate, 16000.0f);
        EXPECT_EQ(s->gain, 2.0f);
        EXPECT_TRUE(test::sameCoefficients(*s, r));
    }
    // Each side keeps its own memory and equals a lone section on its input.
    test::ReferenceFilter left{r}, right{r};
    const std::vector<float> leftIn = noise(256, 5), rightIn = noise(256, 6);
    for (std::size_t n = 0; n < leftIn.size(); ++n) {
        float l = leftIn[n], rt = rightIn[n];
        pair.processPair(l, rt);
        ASSERT_EQ(l, left.run(leftIn[n])) << n;
        ASSERT_EQ(rt, right.run(rightIn[n])) << n;
    }
    pair.clear();
    EXPECT_EQ(pair.left.w1, 0.0f);
    EXPECT_EQ(pair.left.w2, 0.0f);
    EXPECT_EQ(pair.right.w1, 0.0f);
    EXPECT_EQ(pair.right.w2, 0.0f);
}

}  // namespace
}  // namespace tessaro
