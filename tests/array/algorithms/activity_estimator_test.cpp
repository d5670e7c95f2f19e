#include "array/algorithms/activity_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace tessaro {
namespace {

// xi = 15 dB a priori SNR of the Gerkmann-Hendriks detector.
const double kXi = std::pow(10.0, 1.5);
const double kSlope = kXi / (1.0 + kXi);
const double kOffset = -std::log(1.0 + kXi);

double presenceFor(double ratio) {
    const double e = std::exp(std::min(kSlope * ratio + kOffset, 25.0));
    return e / (e + 1.0);
}

// One estimator with its power and presence buffers; feed() runs one frame.
struct Estimator {
    explicit Estimator(int bins = 257, float rate = 125.0f)
        : estimator(bins, rate), power(Eigen::ArrayXf::Zero(bins)), presence(Eigen::ArrayXf::Zero(bins)) {}

    const Eigen::ArrayXf& feed() {
        const ActivityEstimator::InputView in(power.data(), power.size(), 1, Eigen::OuterStride<>(power.size()));
        ActivityEstimator::OutputView out(presence.data(), presence.size());
        estimator.process(in, out);
        return presence;
    }

    ActivityEstimator estimator;
    Eigen::ArrayXf power;
    Eigen::ArrayXf presence;
};

TEST(ActivityEstimatorTest, DerivedSmoothingFromTheTimeConstants) {
    const ActivityEstimator e;
    EXPECT_NEAR(e.presenceSmoothing.value, 1.0 - std::exp(-1.0 / (125.0 * 0.152)), 1e-6);
    EXPECT_NEAR(e.noiseSmoothing.value, 1.0 - std::exp(-1.0 / (125.0 * 0.072)), 1e-6);
    EXPECT_NEAR(e.presenceSmoothing.value, 0.0512705, 1e-6);
    EXPECT_NEAR(e.noiseSmoothing.value, 0.1051607, 1e-6);
    EXPECT_NEAR(e.offset.value, kOffset, 1e-6);
    EXPECT_NEAR(e.slope.value, kSlope, 1e-6);
    EXPECT_EQ(e.noiseFloor().size(), 257);
    EXPECT_EQ(e.smoothedPresence().size(), 257);
    EXPECT_TRUE((e.noiseFloor() == 1e-5f).all());
    EXPECT_TRUE((e.smoothedPresence() == 0.5f).all());
}

TEST(ActivityEstimatorTest, InputAtTheInitialFloorGivesTheFloorPresence) {
    Estimator t;
    t.power.setConstant(1e-5f);
    const Eigen::ArrayXf& p = t.feed();
    const double expected = std::exp(kSlope + kOffset) / (std::exp(kSlope + kOffset) + 1.0);
    EXPECT_NEAR(expected, 0.0748, 1e-4);
    for (int k = 0; k < 257; ++k) {
        ASSERT_NEAR(p(k), expected, 1e-6) << k;
        ASSERT_NEAR(t.estimator.noiseFloor()(k), 1e-5f, 1e-12) << k;
    }
}

// A bin at 10^12 times the floor: p is 1.0 in float and the noise stays put
// until the smoothed presence passes 0.99, which the closed form
// 1 - 0.5 (1 - beta1)^n puts at frame 75; from then on p is capped at 0.99.
TEST(ActivityEstimatorTest, LoudBinStagnatesUntilTheSmoothedPresenceCapsIt) {
    Estimator t(4);
    t.power << 1e-5f, 1e7f, 1e-5f, 1e-5f;
    const double beta1 = 1.0 - std::exp(-1.0 / (125.0 * 0.152));
    const double beta2 = 1.0 - std::exp(-1.0 / (125.0 * 0.072));
    int crossing = 0;
    for (int n = 1; crossing == 0; ++n) {
        if (1.0 - 0.5 * std::pow(1.0 - beta1, n) > 0.99) crossing = n;
    }
    ASSERT_EQ(crossing, 75);
    for (int n = 1; n < crossing; ++n) {
        const Eigen::ArrayXf& p = t.feed();
        ASSERT_EQ(p(1), 1.0f) << n;
        ASSERT_EQ(t.estimator.noiseFloor()(1), 1e-5f) << n;
        ASSERT_LE(t.estimator.smoothedPresence()(1), 0.99f) << n;
    }
    const Eigen::ArrayXf& p = t.feed();
    EXPECT_GT(t.estimator.smoothedPresence()(1), 0.99f);
    EXPECT_EQ(p(1), 0.99f);
    const double rise = beta2 * (1.0 - 0.99f) * (1e7 - 1e-5);
    EXPECT_NEAR(t.estimator.noiseFloor()(1), 1e-5 + rise, rise * 1e-4);
    // The quiet bins are untouched by the loud one.
    EXPECT_NEAR(t.estimator.noiseFloor()(0), 1e-5f, 1e-12);
}

// Noise of known power: the floor settles near it and the presence stays low.
TEST(ActivityEstimatorTest, TracksStationaryNoise) {
    Estimator t(64);
    std::mt19937 rng(7);
    std::exponential_distribution<float> noise(1.0f / 0.01f);  // mean power 0.01
    double presence = 0.0;
    int frames = 0;
    for (int n = 0; n < 2000; ++n) {
        for (int k = 0; k < 64; ++k) t.power(k) = noise(rng);
        const Eigen::ArrayXf& p = t.feed();
        if (n >= 1000) {
            presence += p.mean();
            ++frames;
        }
    }
    EXPECT_NEAR(t.estimator.noiseFloor().mean(), 0.01, 0.004);
    // Exponential power against an exact floor would give the formula
    // averaged over the distribution (about 0.10); the fluctuating estimate
    // adds some, but the detector must stay far from calling noise speech.
    double expected = 0.0;
    for (int i = 0; i < 20000; ++i) expected += presenceFor(-std::log((i + 0.5) / 20000.0));
    expected /= 20000.0;
    EXPECT_GT(presence / frames, 0.8 * expected);
    EXPECT_LT(presence / frames, 0.2);
}

// An hour of digital silence (450000 frames) holds the floor at its minimum
// instead of letting it decay to zero (0 / 0 afterwards); normal input then
// brings the estimator back within a few hundred frames.
TEST(ActivityEstimatorTest, HourOfDigitalSilenceThenNoiseStaysFinite) {
    Estimator t(16);
    for (int n = 0; n < 450000; ++n) {
        const Eigen::ArrayXf& p = t.feed();
        if (n % 1000 == 0 || n == 449999) {
            ASSERT_TRUE(p.isFinite().all()) << n;
            ASSERT_TRUE((t.estimator.noiseFloor() >= ActivityEstimator::kNoiseFloorMinimum).all()) << n;
        }
    }
    EXPECT_TRUE((t.estimator.noiseFloor() == ActivityEstimator::kNoiseFloorMinimum).all());
    EXPECT_NEAR(t.feed()(0), presenceFor(0.0), 1e-6);

    std::mt19937 rng(3);
    std::exponential_distribution<float> noise(1.0f);  // mean power 1
    double presence = 0.0;
    for (int n = 0; n < 1500; ++n) {
        for (int k = 0; k < 16; ++k) t.power(k) = noise(rng);
        const Eigen::ArrayXf& p = t.feed();
        ASSERT_TRUE(p.isFinite().all()) << n;
        ASSERT_TRUE(((p >= 0.0f) && (p <= 1.0f)).all()) << n;
        if (n >= 1000) presence += p.mean();
    }
    EXPECT_NEAR(t.estimator.noiseFloor().mean(), 1.0, 0.4);
    EXPECT_LT(presence / 500.0, 0.2);
}

// A power that is not a finite non-negative number carries no observation:
// that bin's state stays and its presence is 0; the other bins go on.
TEST(ActivityEstimatorTest, BadPowerLeavesItsBinAlone) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1.0f}) {
        Estimator t(3);
        t.power << 1e-5f, bad, 1e-3f;
        const Eigen::ArrayXf& p = t.feed();
        EXPECT_EQ(p(1), 0.0f) << bad;
        EXPECT_EQ(t.estimator.noiseFloor()(1), 1e-5f) << bad;
        EXPECT_EQ(t.estimator.smoothedPresence()(1), 0.5f) << bad;
        EXPECT_NEAR(p(0), presenceFor(1.0), 1e-6) << bad;
        EXPECT_NEAR(p(2), presenceFor(100.0), 1e-6) << bad;
    }
}

// The largest finite power overflows the ratio to +inf, which the exponent
// limit turns into certain presence; nothing becomes NaN.
TEST(ActivityEstimatorTest, HugePowerStaysFinite) {
    Estimator t(2);
    t.power << std::numeric_limits<float>::max(), 0.0f;
    for (int n = 0; n < 200; ++n) {
        const Eigen::ArrayXf& p = t.feed();
        ASSERT_TRUE(p.isFinite().all()) << n;
        ASSERT_TRUE(t.estimator.noiseFloor().isFinite().all()) << n;
    }
}

TEST(ActivityEstimatorTest, DisabledLeavesOutputAndStateUntouched) {
    Estimator t(8);
    t.estimator.enabled.set(false);
    t.power.setConstant(1.0f);
    t.presence.setConstant(-7.0f);
    t.feed();
    EXPECT_TRUE((t.presence == -7.0f).all());
    EXPECT_TRUE((t.estimator.noiseFloor() == 1e-5f).all());
    EXPECT_TRUE((t.estimator.smoothedPresence() == 0.5f).all());
}

// The power may come from a column of a wider buffer (outer stride), and a
// short output receives only its own bins.
TEST(ActivityEstimatorTest, StridedInputAndShortOutput) {
    ActivityEstimator e(6);
    Eigen::ArrayXXf buffer = Eigen::ArrayXXf::Constant(8, 2, 1e-3f);
    const ActivityEstimator::InputView in(buffer.data(), 6, 1, Eigen::OuterStride<>(8));
    Eigen::ArrayXf out = Eigen::ArrayXf::Constant(6, -1.0f);
    ActivityEstimator::OutputView shortOut(out.data(), 4);
    e.process(in, shortOut);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(out(k), presenceFor(100.0), 1e-6);
    EXPECT_EQ(out(4), -1.0f);
    EXPECT_EQ(out(5), -1.0f);
    EXPECT_EQ(e.noiseFloor()(4), 1e-5f);
}

TEST(ActivityEstimatorTest, FullResetRestoresTheInitialState) {
    Estimator t(5);
    t.power.setConstant(3.0f);
    for (int n = 0; n < 100; ++n) t.feed();
    EXPECT_TRUE(t.estimator.reset(true));
    EXPECT_TRUE((t.estimator.noiseFloor() == 1e-5f).all());
    EXPECT_TRUE((t.estimator.smoothedPresence() == 0.5f).all());
}

}  // namespace
}  // namespace tessaro
