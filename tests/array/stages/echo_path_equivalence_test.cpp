// The echo path's cancellers and delay estimator against their
// straightforward forms (tests/array/stages/straightforward): every
// microphone's canceller analysing its own reference, one inverse transform
// per filter, each magnitude taken where it is used. The product's
// cancellers take the reference analysis once per block for all microphones
// and reuse magnitudes, which is the same arithmetic: outputs, states and
// decisions agree bit for bit, block by block, including the restarts that
// leave a canceller's history different from the shared one. Summing the
// two filters' echo spectra before one inverse transform, the system's own
// FFT in place of kissfft and the delay estimator's magnitudes in double
// precision change the rounding only, and are held to stated tolerances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "array/algorithms/real_fft.h"
#include "array/stages/echo_canceller.h"
#include "array/stages/echo_delay_estimator.h"
#include "array/stages/echo_reference.h"
#include "array/stages/kalman_echo_filter.h"
#include "tests/array/pipeline/speech_like_signal.h"
#include "tests/array/stages/straightforward/echo_canceller.h"
#include "tests/array/stages/straightforward/echo_delay_estimator.h"

namespace tessaro {
namespace {

constexpr double kRate = 16000.0;

bool sameBits(const float* a, const float* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

// A stereo far end of speech-like talk (the right channel partly the left
// one, as mixed music and calls are), microphones that hear it through
// short paths of their own, a near-end talker and a little noise.
struct EchoScene {
    int blocks;
    int blockLength;
    int microphones;
    bool monoReference;    // the right channel silent (a mono endpoint)
    bool nearEnd;          // a near-end talker in the second half
    int pathFlipBlock;     // from this block the echo path turns over (divergence); -1: never
    int restartAllBlock;   // every canceller restarts before this block (a moved path); -1: never
    int restartOneBlock;   // canceller 1 alone restarts before this block; -1: never
    int overflowBlock;     // microphone 0 overflows the statistics in this block; -1: never
    EchoCancellerTuning tuning;
    float farEndGain = 1.0f;  // loud enough for the divergence margin when raised
};

struct SceneSignals {
    std::vector<float> left, right;
    std::vector<std::vector<float>> microphones;
};

SceneSignals makeSignals(const EchoScene& scene) {
    const int total = scene.blocks * scene.blockLength;
    SceneSignals s;
    const double level = 20.0 * std::log10(static_cast<double>(scene.farEndGain));
    s.left = testing::speechLikeSignal(total, kRate, -20.0 + level, 11);
    const std::vector<float> other = testing::speechLikeSignal(total, kRate, -24.0 + level, 12);
    s.right.assign(static_cast<std::size_t>(total), 0.0f);
    if (!scene.monoReference) {
        for (int n = 0; n < total; ++n) s.right[n] = 0.5f * (n >= 7 ? s.left[n - 7] : 0.0f) + other[n];
    }
    const std::vector<float> talker = testing::speechLikeSignal(total, kRate, -26.0, 13);
    std::mt19937 rng(14);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    for (int c = 0; c < scene.microphones; ++c) {
        std::vector<float> d(static_cast<std::size_t>(total));
        // Each microphone: a direct tap and a reflection per channel.
        const int lag = 60 + 9 * c, reflection = 170 + 23 * c;
        const float gain = 0.6f - 0.05f * static_cast<float>(c);
        for (int n = 0; n < total; ++n) {
            const float sign = (scene.pathFlipBlock >= 0 && n >= scene.pathFlipBlock * scene.blockLength) ? -1.0f : 1.0f;
            auto at = [&](const std::vector<float>& x, int k) { return n >= k ? x[static_cast<std::size_t>(n - k)] : 0.0f; };
            float v = sign * (gain * at(s.left, lag) - 0.2f * at(s.left, reflection) + 0.4f * at(s.right, lag + 3) +
                              0.1f * at(s.right, reflection + 5));
            if (scene.nearEnd && n >= total / 2) v += talker[n];
            d[n] = v + noise(rng);
        }
        if (scene.overflowBlock >= 0) {
            if (c == 0) d[static_cast<std::size_t>(scene.overflowBlock * scene.blockLength + 5)] = 1e30f;
        }
        s.microphones.push_back(std::move(d));
    }
    return s;
}

EchoCancellerTuning quickToSettle() {
    EchoCancellerTuning t;
    // Every adapting bin counts as settled: convergence at once, so the
    // divergence check runs from the first blocks.
    t.settledThreshold = 1e30f;
    return t;
}

straightforward::EchoCancellerTuning straightforwardTuning(const EchoCancellerTuning& t) {
    straightforward::EchoCancellerTuning s;
    s.observationSmoothing = t.observationSmoothing;
    s.processSmoothing = t.processSmoothing;
    s.overSubtraction = t.overSubtraction;
    s.couplingStep = t.couplingStep;
    s.referenceSmoothing = t.referenceSmoothing;
    s.microphoneSmoothing = t.microphoneSmoothing;
    s.gainFloor = t.gainFloor;
    s.decorrelation = t.decorrelation;
    s.silenceThreshold = t.silenceThreshold;
    s.warmUpBlocks = t.warmUpBlocks;
    s.settledThreshold = t.settledThreshold;
    return s;
}

class EchoPathEquivalence : public ::testing::TestWithParam<EchoScene> {};

// Per block: the cancellers given the shared reference analysis (as the
// array pipeline runs them) give the output bits, states and health
// decisions of cancellers that analyse the reference themselves; and those
// stay within float rounding of the straightforward cancellers, which take
// one inverse transform per filter where the product sums the two echo
// spectra first.
//
// The tolerance: the summed inverse differs from the two inverses, and the
// system's own FFT from kissfft, by the rounding of a 2048-point float FFT,
// a few times 2^-24 log2(2048), about 1e-6 of the echo estimate's level.
// The adaptation feeds that back through the error; the Kalman step is a
// contraction (|1 - K Aeff| < 1), so the difference accumulates over the
// blocks but does not run away: on these scenes it stays below 1e-4 of the
// microphone block's peak (most in the divergence scene, whose filters take
// full steps). 1e-3 (-60 dB) holds that with a margin, and a fault (a lost
// channel, a wrong block of the history, a missing bin) is at the echo's
// level, 0 dB to -30 dB.
TEST_P(EchoPathEquivalence, SharedAnalysisIsBitExactAndTheSummedInverseStaysWithinRounding) {
    const EchoScene& scene = GetParam();
    const SceneSignals s = makeSignals(scene);
    const std::size_t N = static_cast<std::size_t>(scene.blockLength);
    const std::size_t C = static_cast<std::size_t>(scene.microphones);

    EchoReference reference;
    reference.prepare(StageSpec{.blockLength = scene.blockLength});
    std::vector<EchoCanceller> shared(C), own(C);
    std::vector<straightforward::EchoCanceller> plain(C);
    for (std::size_t c = 0; c < C; ++c) {
        for (EchoCanceller* canceller : {&shared[c], &own[c]}) {
            canceller->prepare(StageSpec{.blockLength = scene.blockLength});
            canceller->setTuning(scene.tuning);
        }
        plain[c].setBlockLength(scene.blockLength);
        plain[c].initialise();
        plain[c].setTuning(straightforwardTuning(scene.tuning));
    }

    std::vector<float> out(N), ownOut(N), expected(N);
    std::int64_t divergences = 0, nonFinite = 0;
    double worst = 0.0;
    for (int b = 0; b < scene.blocks; ++b) {
        if (b == scene.restartAllBlock) {
            for (std::size_t c = 0; c < C; ++c) {
                shared[c].reset();
                own[c].reset();
                plain[c].restart();
            }
        }
        if (b == scene.restartOneBlock) {
            shared[1].reset();
            own[1].reset();
            plain[1].restart();
        }
        const std::size_t at = static_cast<std::size_t>(b) * N;
        const float* left = s.left.data() + at;
        const float* right = s.right.data() + at;
        reference.process(left, right);
        for (std::size_t c = 0; c < C; ++c) {
            SCOPED_TRACE(::testing::Message() << "block " << b << ", microphone " << c);
            const float* d = s.microphones[c].data() + at;
            shared[c].process(reference, d, out.data());
            own[c].process(left, right, d, ownOut.data());
            plain[c].process(left, right, d, expected.data());
            ASSERT_TRUE(sameBits(out.data(), ownOut.data(), N));
            ASSERT_TRUE(sameBits(shared[c].errorBlock().data(), own[c].errorBlock().data(), N));
            ASSERT_EQ(shared[c].converged(), own[c].converged());
            const float m = shared[c].misalignment(), ownM = own[c].misalignment();
            ASSERT_TRUE(sameBits(&m, &ownM, 1));
            ASSERT_EQ(shared[c].divergenceRestarts(), own[c].divergenceRestarts());
            ASSERT_EQ(shared[c].nonFiniteRestarts(), own[c].nonFiniteRestarts());

            ASSERT_EQ(own[c].converged(), plain[c].converged());
            ASSERT_EQ(own[c].divergenceRestarts(), plain[c].divergenceRestarts());
            ASSERT_EQ(own[c].nonFiniteRestarts(), plain[c].nonFiniteRestarts());
            double level = 0.0, difference = 0.0;
            for (std::size_t n = 0; n < N; ++n) {
                const double x = std::isfinite(d[n]) ? d[n] : 0.0;
                level = std::max(level, std::fabs(x));
                difference = std::max(difference, std::fabs(static_cast<double>(ownOut[n]) - expected[n]));
            }
            if (level < 1e20) {
                ASSERT_LE(difference, 1e-3 * level);
                if (level > 0.0) worst = std::max(worst, difference / level);
            }
        }
    }
    for (std::size_t c = 0; c < C; ++c) {
        divergences += shared[c].divergenceRestarts();
        nonFinite += shared[c].nonFiniteRestarts();
        for (int ch = 0; ch < 2; ++ch) {
            const auto w = shared[c].filter(ch).weights();
            const auto v = own[c].filter(ch).weights();
            ASSERT_EQ(w.size(), v.size());
            EXPECT_EQ(std::memcmp(w.data(), v.data(), w.size() * sizeof(w[0])), 0);
        }
    }
    RecordProperty("worst_relative_difference", std::to_string(worst));
    // The scenes reach the paths they are there for.
    if (scene.pathFlipBlock >= 0) {
        EXPECT_GE(divergences, 1);
    }
    if (scene.overflowBlock >= 0) {
        EXPECT_GE(nonFinite, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, EchoPathEquivalence,
    ::testing::Values(
        // Stereo talk with a near end, the chain's block length, 4 microphones.
        EchoScene{40, 1024, 4, false, true, -1, -1, -1, -1, EchoCancellerTuning{}},
        // A mono endpoint.
        EchoScene{24, 1024, 2, true, false, -1, -1, -1, -1, EchoCancellerTuning{}},
        // A moved path restarts every canceller; later one canceller alone.
        EchoScene{36, 1024, 3, false, true, -1, 12, 24, -1, EchoCancellerTuning{}},
        // Divergence restarts and a non-finite restart of one canceller.
        EchoScene{36, 1024, 3, false, false, 14, -1, -1, 26, quickToSettle(), 8.0f},
        // Another block length.
        EchoScene{16, 512, 2, false, true, -1, 6, -1, -1, EchoCancellerTuning{}}));

// The Kalman update against its straightforward form, fed the same inputs
// block by block (a canceller's own effective power, decorrelated reference
// and observation noise over a scene of stereo talk, and the spectrum of its
// error block). The gradient constraint's two transforms are the system's
// own FFT where the straightforward form has kissfft, and the gain's
// division and |Aeff| are taken in double precision where it has the float
// complex division and hypotf, so each block's update differs by rounding
// (2e-7 of its largest bin, see the real FFT test); through the process
// noise it reaches the next block's gain and covariance, and the weights sum
// 24 updates. Measured: below 5e-7 of the largest value of W, P, K and Psi
// on stereo talk, below 3e-6 on the synthetic inputs below (whose complex
// powers let the gain's denominator come closer to cancelling); 1e-5 holds
// both, and a fault (a wrong bin, a lost constraint, a conjugate dropped
// from the division) is of the update's own size.
// The same with synthetic inputs whose effective power, covariance and
// gain are far from real (phases up to 1 rad, magnitudes over four decades),
// so that the complex division and the magnitudes count in every bin.
class KalmanEchoFilterEquivalence : public ::testing::TestWithParam<bool> {};

TEST_P(KalmanEchoFilterEquivalence, UpdateMatchesTheStraightforwardForm) {
    const bool synthetic = GetParam();
    const EchoScene scene{24, 1024, 1, false, true, -1, -1, -1, -1, EchoCancellerTuning{}};
    const SceneSignals s = makeSignals(scene);
    const std::size_t N = 1024;
    EchoCanceller source;
    KalmanEchoFilter filter;
    straightforward::KalmanEchoFilter plain;
    filter.prepare(StageSpec{.blockLength = 1024});
    plain.initialise(1024);
    RealFft fft(2 * static_cast<int>(N));
    std::vector<float> padded(2 * N, 0.0f), out(N), noise(N + 1);
    std::vector<std::complex<float>> E(N + 1), power(N + 1), reference(N + 1);
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> phase(-3.14159f, 3.14159f), decade(-2.0f, 2.0f), level(0.1f, 10.0f);
    // The effective power's phase within +-1 rad: a power near -Phi / (3 P)
    // would make the gain's denominator cancel, and any rounding of P would
    // then decide K, in the straightforward form as much as here.
    std::uniform_real_distribution<float> tilt(-1.0f, 1.0f);
    auto randomBin = [&] { return std::polar(std::pow(10.0f, decade(rng)), phase(rng)); };
    // The largest difference relative to the largest value.
    auto relative = [](auto a, auto b) {
        double largest = 0.0, difference = 0.0;
        if (a.size() != b.size()) return 1.0;
        for (std::size_t k = 0; k < b.size(); ++k) {
            largest = std::max(largest, static_cast<double>(std::abs(b[k])));
            difference = std::max(difference, static_cast<double>(std::abs(a[k] - b[k])));
        }
        return largest > 0.0 ? difference / largest : difference;
    };
    double worst = 0.0;
    for (int b = 0; b < scene.blocks; ++b) {
        SCOPED_TRACE(::testing::Message() << "block " << b);
        if (synthetic) {
            for (std::size_t k = 0; k <= N; ++k) {
                power[k] = std::polar(std::pow(10.0f, decade(rng)), tilt(rng));
                reference[k] = randomBin();
                E[k] = randomBin();
                noise[k] = level(rng);
            }
        } else {
            const std::size_t at = static_cast<std::size_t>(b) * N;
            source.process(s.left.data() + at, s.right.data() + at, s.microphones[0].data() + at, out.data());
            std::copy(source.errorBlock().begin(), source.errorBlock().end(), padded.begin() + N);
            fft.forward(padded.data(), E.data());
            const ReferenceAnalyser& a = source.analyser(b % 2);
            std::copy(a.effectivePower().begin(), a.effectivePower().end(), power.begin());
            std::copy(a.decorrelatedReference().begin(), a.decorrelatedReference().end(), reference.begin());
            std::copy(source.observationNoise().begin(), source.observationNoise().end(), noise.begin());
        }
        filter.update(power.data(), reference.data(), E.data(), noise.data());
        plain.update(power.data(), reference.data(), E.data(), noise.data());
        ASSERT_LE(relative(filter.covariance(), plain.covariance()), 1e-5);
        ASSERT_LE(relative(filter.gain(), plain.gain()), 1e-5);
        ASSERT_LE(relative(filter.weights(), plain.weights()), 1e-5);
        ASSERT_LE(relative(filter.updatePower(), plain.updatePower()), 1e-5);
        worst = std::max({worst, relative(filter.covariance(), plain.covariance()), relative(filter.gain(), plain.gain()),
                          relative(filter.weights(), plain.weights()), relative(filter.updatePower(), plain.updatePower())});
    }
    RecordProperty("worst_relative_difference", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Inputs, KalmanEchoFilterEquivalence, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "SyntheticComplex" : "StereoTalk"); });

// A canceller given an analysis of another length (set up wrongly) keeps
// working on a silent reference instead of reading beyond its buffers.
TEST(EchoReferenceTest, AnalysisOfAnotherLengthIsNotTaken) {
    EchoReference reference;
    reference.prepare(StageSpec{.blockLength = 512});
    EchoCanceller canceller;  // 1024
    std::vector<float> r(512, 0.5f), d(1024, 0.25f), out(1024), expected(1024);
    reference.process(r.data(), r.data());
    canceller.process(reference, d.data(), out.data());
    EchoCanceller silent;
    const std::vector<float> zeros(1024, 0.0f);
    silent.process(zeros.data(), zeros.data(), d.data(), expected.data());
    EXPECT_TRUE(sameBits(out.data(), expected.data(), out.size()));
}

// The delay estimator's decisions and peak values against the
// straightforward form, block by block, over echoes of noise, of talk and of
// held chords (which must give no measurement). The decisions (raw lag,
// accepted lag, agreements, whether the reference could show a lag) are
// the same; the peak's bins are weighted by magnitudes taken in double
// precision instead of by hypotf, which agree to float rounding (half an
// ulp each, 3e-8), and pass the system's own FFT instead of kissfft (2e-7
// of the largest bin, see the real FFT test), so the peak, a sum of
// weighted bins through an inverse transform, agrees within 1e-5 of its
// value.
struct EstimatorScene {
    const char* name;
    int lag;
    int kind;  // 0 noise, 1 speech-like, 2 held chord
    int microphones;
};

class EstimatorEquivalence : public ::testing::TestWithParam<EstimatorScene> {};

TEST_P(EstimatorEquivalence, EstimatesMatchTheStraightforwardForm) {
    const EstimatorScene& scene = GetParam();
    constexpr int kBlock = 1024, kBlocks = 14;
    const int total = kBlocks * kBlock + scene.lag;
    std::vector<float> left(static_cast<std::size_t>(total)), right(left.size());
    if (scene.kind == 0) {
        std::mt19937 rng(21);
        std::uniform_real_distribution<float> u(-0.3f, 0.3f);
        for (std::size_t i = 0; i < left.size(); ++i) {
            left[i] = u(rng);
            right[i] = u(rng);
        }
    } else if (scene.kind == 1) {
        left = testing::speechLikeSignal(total, kRate, -20.0, 22);
        right = testing::speechLikeSignal(total, kRate, -22.0, 23);
    } else {
        for (int n = 0; n < total; ++n) {
            const double t = n / kRate;
            left[n] = static_cast<float>(0.2 * std::sin(2 * 3.141592653589793 * 261.63 * t) +
                                         0.2 * std::sin(2 * 3.141592653589793 * 329.63 * t));
            right[n] = static_cast<float>(0.2 * std::sin(2 * 3.141592653589793 * 392.0 * t));
        }
    }
    EchoDelayEstimator estimator;
    straightforward::EchoDelayEstimator plain;
    estimator.prepare(StageSpec{.blockLength = kBlock});
    plain.setBlockLength(kBlock);
    plain.setHistoryLength(4 * kBlock);
    plain.reset();
    Eigen::MatrixXf reference(kBlock, 2), microphones(kBlock, scene.microphones);
    for (int b = 0; b < kBlocks; ++b) {
        SCOPED_TRACE(::testing::Message() << "block " << b);
        for (int i = 0; i < kBlock; ++i) {
            const std::size_t t = static_cast<std::size_t>(b * kBlock + i + scene.lag);
            reference(i, 0) = left[t];
            reference(i, 1) = right[t];
            for (int c = 0; c < scene.microphones; ++c)
                microphones(i, c) = 0.5f * (left[t - scene.lag] + right[t - scene.lag]) * (1.0f - 0.1f * c);
        }
        ASSERT_EQ(estimator.estimate(reference, microphones), plain.estimate(reference, microphones));
        ASSERT_EQ(estimator.lastRawLag(), plain.lastRawLag());
        ASSERT_EQ(estimator.acceptedLag(), plain.acceptedLag());
        ASSERT_EQ(estimator.agreementCount(), plain.agreementCount());
        ASSERT_EQ(estimator.lastReferenceObservable(), plain.lastReferenceObservable());
        ASSERT_NEAR(estimator.lastPeak(), plain.lastPeak(), 1e-5 * plain.lastPeak());
    }
    // Noise and talk measure the lag; a held chord gives no measurement.
    if (scene.kind != 2) {
        EXPECT_EQ(estimator.acceptedLag(), scene.lag);
    } else {
        EXPECT_EQ(estimator.acceptedLag(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, EstimatorEquivalence,
                         ::testing::Values(EstimatorScene{"noise", 500, 0, 4}, EstimatorScene{"talk", 300, 1, 2},
                                           EstimatorScene{"chord", 400, 2, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaro
