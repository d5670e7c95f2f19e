#include "array/stages/residual_echo_suppressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace tessaro {
namespace {

constexpr int kN = 1024;
constexpr int kBins = kN / 2 + 1;

std::vector<float> noise(std::mt19937& rng, double rms) {
    std::normal_distribution<double> g(0.0, rms);
    std::vector<float> v(kN);
    for (float& x : v) x = static_cast<float>(g(rng));
    return v;
}

double hann(int n) { return 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * n / (kN - 1))); }

// |DFT| of the Hann-weighted frame at bin k, in double.
double windowedMagnitude(const std::vector<float>& frame, int k) {
    std::complex<double> sum = 0.0;
    for (int n = 0; n < kN; ++n)
        sum += hann(n) * frame[static_cast<std::size_t>(n)] * std::polar(1.0, -2.0 * std::numbers::pi * k * n / kN);
    return std::abs(sum);
}

class ResidualEchoSuppressorTest : public ::testing::Test {
protected:
    void SetUp() override { suppressor.prepare(StageSpec{.blockLength = kN}); }
    void frame(const std::vector<float>& error, const std::vector<float>& reference, float microphoneEnergy) {
        suppressor.suppressFrame(error.data(), reference.data(), microphoneEnergy, 10.0f, frameOutput.data());
    }
    ResidualEchoSuppressor suppressor;
    std::vector<float> frameOutput = std::vector<float>(kN);
    std::mt19937 rng{71};
};

TEST_F(ResidualEchoSuppressorTest, WindowIsTheSymmetricHann) {
    ASSERT_EQ(suppressor.window().size(), static_cast<std::size_t>(kN));
    for (int n = 0; n < kN; ++n) EXPECT_NEAR(suppressor.window()[static_cast<std::size_t>(n)], hann(n), 1e-7);
    EXPECT_EQ(suppressor.window()[0], 0.0f);
    EXPECT_NEAR(suppressor.window()[kN - 1], 0.0f, 1e-7);
    EXPECT_EQ(suppressor.hop(), kN / 2);
}

// The first frame sees only the reference magnitude it has just smoothed in,
// A = 0.3 |X'|, with the initial coupling 0.001 and a microphone power of
// 0.001 of the block's: its gain is 1 less a negligible amount.
TEST_F(ResidualEchoSuppressorTest, FirstFrameHasAlmostUnitGainAndLearnsTheReferenceMagnitude) {
    const std::vector<float> error = noise(rng, 0.3), reference = noise(rng, 1.0);
    const double microphoneEnergy = 100.0;
    frame(error, reference, static_cast<float>(microphoneEnergy));
    const double beta = 30.0 * 0.001 * microphoneEnergy / kN;
    for (float g : suppressor.gain()) EXPECT_GT(g, 0.999f);
    for (int k : {0, 1, 100, 256, 511, 512}) {
        SCOPED_TRACE(k);
        const double a = 0.3 * windowedMagnitude(reference, k);
        EXPECT_NEAR(suppressor.referenceMagnitude()[static_cast<std::size_t>(k)], a, 1e-4 * a + 1e-6);
        const double e = windowedMagnitude(error, k);
        const double r = a * 0.001;
        const double g = std::clamp(1.0 - beta * r * r / std::max(e * e, 1e-10), 0.0316, 1.0);
        EXPECT_NEAR(suppressor.gain()[static_cast<std::size_t>(k)], g, 1e-6);
    }
    // A gain this close to 1 returns the windowed frame.
    for (int n = 0; n < kN; n += 31)
        EXPECT_NEAR(frameOutput[static_cast<std::size_t>(n)], hann(n) * error[static_cast<std::size_t>(n)], 1e-5);
}

// However large the residual estimate, no bin goes below the floor or above 1.
TEST_F(ResidualEchoSuppressorTest, GainStaysBetweenTheFloorAndOne) {
    for (float floor : {0.0316f, 0.1f, 0.5f}) {
        SCOPED_TRACE(floor);
        suppressor.prepare(StageSpec{.blockLength = kN});
        ResidualEchoSuppressorSettings s;
        s.gainFloor = floor;
        s.overSubtraction = 1e9f;
        suppressor.setSettings(s);
        for (int i = 0; i < 6; ++i) {
            frame(noise(rng, 0.3), noise(rng, 1.0), static_cast<float>(kN));
            float lowest = 1.0f;
            for (float g : suppressor.gain()) {
                EXPECT_GE(g, floor);
                EXPECT_LE(g, 1.0f);
                lowest = std::min(lowest, g);
            }
            if (i > 0) {
                EXPECT_EQ(lowest, floor);
            }
        }
    }
}

// A louder microphone raises the smoothed microphone power and with it the
// over-subtraction: the same residual estimate suppresses more.
TEST_F(ResidualEchoSuppressorTest, LouderMicrophoneSuppressesMore) {
    ResidualEchoSuppressor loud;
    loud.prepare(StageSpec{.blockLength = kN});
    std::vector<float> loudOutput(kN);
    for (int i = 0; i < 20; ++i) {
        const std::vector<float> error = noise(rng, 0.05), reference = noise(rng, 1.0);
        frame(error, reference, 1.0f);
        loud.suppressFrame(error.data(), reference.data(), 1000.0f, 10.0f, loudOutput.data());
    }
    EXPECT_GT(loud.microphonePower(), suppressor.microphonePower());
    int lower = 0;
    for (int k = 0; k < kBins; ++k) {
        EXPECT_LE(loud.gain()[static_cast<std::size_t>(k)], suppressor.gain()[static_cast<std::size_t>(k)]);
        if (loud.gain()[static_cast<std::size_t>(k)] < suppressor.gain()[static_cast<std::size_t>(k)]) ++lower;
    }
    EXPECT_GT(lower, kBins / 2);
}

// Reset and prepare clear the learned statistics but keep the smoothed
// microphone power.
TEST_F(ResidualEchoSuppressorTest, ResetAndPrepareKeepTheMicrophonePower) {
    for (int i = 0; i < 4; ++i) frame(noise(rng, 0.3), noise(rng, 1.0), 500.0f);
    const float power = suppressor.microphonePower();
    ASSERT_GT(power, 0.0f);
    suppressor.reset();
    EXPECT_EQ(suppressor.microphonePower(), power);
    for (float a : suppressor.referenceMagnitude()) EXPECT_EQ(a, 0.0f);
    for (float c : suppressor.coupling()) EXPECT_EQ(c, ResidualEchoSuppressor::kInitialCoupling);
    suppressor.prepare(StageSpec{.blockLength = kN});
    EXPECT_EQ(suppressor.microphonePower(), power);
}

}  // namespace
}  // namespace tessaro
