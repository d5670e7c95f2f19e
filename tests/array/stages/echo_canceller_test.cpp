#include "array/stages/echo_canceller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <unsupported/Eigen/FFT>

namespace tessaro {
namespace {

constexpr int kN = EchoCanceller::kDefaultBlockLength;
constexpr int kBlocksPerSecond = 16000 / kN;  // about 15.6 blocks at 16 kHz

using Block = std::vector<float>;

Block noiseBlock(std::mt19937& rng, double rms, int n = kN) {
    std::normal_distribution<double> g(0.0, rms);
    Block b(static_cast<std::size_t>(n));
    for (float& v : b) v = static_cast<float>(g(rng));
    return b;
}

double energy(const float* x, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
    return s;
}

bool allFiniteBlock(const Block& b) {
    for (float v : b)
        if (!std::isfinite(v)) return false;
    return true;
}

// Symmetric Hann window of the suppressor, in double.
double hann(int n, int length) { return 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * n / (length - 1))); }

// A loudspeaker-room echo path: `delay` samples of silence, then `taps`
// Gaussian taps decaying with time constant `decay`.
std::vector<double> echoPath(std::mt19937& rng, int delay, int taps, double decay, double gain) {
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> h(static_cast<std::size_t>(delay + taps), 0.0);
    for (int i = 0; i < taps; ++i) h[static_cast<std::size_t>(delay + i)] = gain * std::exp(-i / decay) * g(rng);
    return h;
}

// Streams the echo of two references through their paths (direct-form
// convolution in double, with its own history).
class EchoRoom {
public:
    EchoRoom(std::vector<double> h0, std::vector<double> h1) : h0_(std::move(h0)), h1_(std::move(h1)) {
        history_ = std::max(h0_.size(), h1_.size());
        x0_.assign(history_, 0.0);
        x1_.assign(history_, 0.0);
    }
    void invertPaths() {
        for (double& v : h0_) v = -v;
        for (double& v : h1_) v = -v;
    }
    Block echo(const Block& r0, const Block& r1) {
        Block out(r0.size());
        for (std::size_t n = 0; n < r0.size(); ++n) {
            x0_.push_back(r0[n]);
            x1_.push_back(r1[n]);
            const std::size_t t = x0_.size() - 1;
            double e = 0.0;
            for (std::size_t i = 0; i < h0_.size(); ++i) e += h0_[i] * x0_[t - i];
            for (std::size_t i = 0; i < h1_.size(); ++i) e += h1_[i] * x1_[t - i];
            out[n] = static_cast<float>(e);
        }
        // Keep only the history the paths reach.
        x0_.erase(x0_.begin(), x0_.end() - static_cast<std::ptrdiff_t>(history_));
        x1_.erase(x1_.begin(), x1_.end() - static_cast<std::ptrdiff_t>(history_));
        return out;
    }
    const std::vector<double>& path0() const { return h0_; }

private:
    std::vector<double> h0_, h1_;
    std::size_t history_;
    std::vector<double> x0_, x1_;
};

// The two references of a scene: mono (channel 1 silent), or stereo with
// channel 1 a delayed, scaled copy of channel 0 plus a little of its own.
struct ReferencePair {
    Block r0, r1;
};

class ReferenceSource {
public:
    ReferenceSource(bool stereo, unsigned seed) : stereo_(stereo), rng_(seed), history_(16, 0.0f) {}
    ReferencePair next() {
        ReferencePair p{noiseBlock(rng_, 0.3), Block(kN, 0.0f)};
        if (stereo_) {
            const Block own = noiseBlock(rng_, 0.3 * 0.6);
            for (int n = 0; n < kN; ++n) {
                history_.push_back(p.r0[static_cast<std::size_t>(n)]);
                p.r1[static_cast<std::size_t>(n)] =
                    0.8f * history_[history_.size() - 1 - 7] + own[static_cast<std::size_t>(n)];
            }
            history_.erase(history_.begin(), history_.end() - 16);
        }
        return p;
    }

private:
    bool stereo_;
    std::mt19937 rng_;
    std::vector<float> history_;
};

// ---- construction and set-up -----------------------------------------------------------------

TEST(EchoCancellerTest, FreshCancellerHasTheInitialState) {
    EchoCanceller c;
    EXPECT_EQ(c.blockLength(), 1024);
    EXPECT_FALSE(c.converged());
    EXPECT_EQ(c.misalignment(), 2.0f);
    ASSERT_EQ(c.observationNoise().size(), 1025u);
    for (float phi : c.observationNoise()) EXPECT_EQ(phi, 10.0f);
    for (int ch = 0; ch < 2; ++ch) {
        ASSERT_EQ(c.filter(ch).weights().size(), 1025u);
        for (const auto& w : c.filter(ch).weights()) EXPECT_EQ(w, std::complex<float>(0.0f, 0.0f));
        for (const auto& p : c.filter(ch).covariance()) EXPECT_EQ(p, std::complex<float>(1.0f, 0.0f));
    }
    ASSERT_EQ(c.suppressor().coupling().size(), 513u);
    for (float coupling : c.suppressor().coupling()) EXPECT_EQ(coupling, 0.001f);
}

TEST(EchoCancellerTest, BlockLengthIsAMultipleOf128WithinTheSupportedRange) {
    struct Case {
        int requested, expected;
    };
    const Case cases[] = {{2048, 2048}, {1024, 1024}, {1000, 896}, {128, 128}, {100, 128},
                          {20000, 16384}, {std::numeric_limits<int>::max(), 16384}, {0, 512}, {-5, 512}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.requested);
        EchoCanceller c;
        c.prepare(StageSpec{.blockLength = 512});
        c.prepare(StageSpec{.blockLength = k.requested});
        EXPECT_EQ(c.blockLength(), k.expected);
    }
}

TEST(EchoCancellerTest, PrepareSizesForTheNewBlockLengthAndAdaptsThere) {
    EchoCanceller c;
    c.prepare(StageSpec{.blockLength = 256});
    EXPECT_EQ(c.observationNoise().size(), 257u);
    EXPECT_EQ(c.filter(0).weights().size(), 257u);
    EXPECT_EQ(c.suppressor().gain().size(), 129u);
    std::mt19937 rng(3);
    Block out(256);
    for (int b = 0; b < 20; ++b) {
        const Block r0 = noiseBlock(rng, 0.3, 256), r1(256, 0.0f);
        Block d(256);
        for (int n = 0; n < 256; ++n) d[static_cast<std::size_t>(n)] = 0.5f * r0[static_cast<std::size_t>(n)];
        c.process(r0.data(), r1.data(), d.data(), out.data());
    }
    // A pure gain path is identified within 20 blocks.
    EXPECT_LT(energy(c.errorBlock().data(), 256), 1e-3 * 0.25 * 0.09 * 256);
}

// ---- edge cases of the adaptive part --------------------------------------------------------

// Silent references: nothing adapts, the health check never declares
// convergence and the output is the microphone delayed by half a block
// through the suppressor's overlap-add, with the ripple of the symmetric
// Hann window.
TEST(EchoCancellerTest, SilentReferencesPassTheMicrophoneDelayedByHalfABlock) {
    EchoCanceller c;
    std::mt19937 rng(11);
    const Block silence(kN, 0.0f);
    Block previous(kN, 0.0f), out(kN);
    const int H = kN / 2;
    for (int b = 0; b < 30; ++b) {
        const Block d = noiseBlock(rng, 0.2);
        c.process(silence.data(), silence.data(), d.data(), out.data());
        double worst = 0.0;
        for (int n = 0; n < kN; ++n) {
            const int m = n % H;
            const double ripple = hann(m, kN) + hann(m + H, kN);
            const double source = n < H ? previous[static_cast<std::size_t>(H + n)] : d[static_cast<std::size_t>(n - H)];
            worst = std::max(worst, std::fabs(out[static_cast<std::size_t>(n)] - ripple * source));
        }
        EXPECT_LT(worst, 1e-5) << "block " << b;
        previous = d;
    }
    EXPECT_FALSE(c.converged());
    EXPECT_EQ(c.misalignment(), 2.0f);
    for (int ch = 0; ch < 2; ++ch)
        for (const auto& w : c.filter(ch).weights()) EXPECT_EQ(w, std::complex<float>(0.0f, 0.0f));
}

// Phi keeps its initial 10 for warm-up + 1 blocks, then moves.
TEST(EchoCancellerTest, ObservationNoiseWaitsForTheWarmUp) {
    for (int warmUp : {10, 0, 3}) {
        SCOPED_TRACE(warmUp);
        EchoCanceller c;
        EchoCancellerTuning t;
        t.warmUpBlocks = warmUp;
        c.setTuning(t);
        std::mt19937 rng(17);
        Block out(kN);
        for (int b = 1; b <= warmUp + 2; ++b) {
            const Block r0 = noiseBlock(rng, 0.3), r1 = noiseBlock(rng, 0.3), d = noiseBlock(rng, 0.3);
            c.process(r0.data(), r1.data(), d.data(), out.data());
            bool unchanged = true;
            for (float phi : c.observationNoise()) unchanged = unchanged && phi == 10.0f;
            EXPECT_EQ(unchanged, b <= warmUp + 1) << "block " << b;
        }
    }
}

// The reference statistics, coherence, effective power and decorrelated
// references, recomputed in double from DFTs of the reference history.
TEST(EchoCancellerTest, DecorrelationFollowsTheSmoothedCoherence) {
    using C = std::complex<double>;
    struct Case {
        const char* name;
        bool identical;
    };
    for (const Case k : {Case{"independent references", false}, Case{"identical references", true}}) {
        SCOPED_TRACE(k.name);
        EchoCanceller c;
        std::mt19937 rng(23);
        const int bins[] = {0, 1, 37, 512, 1000, 1024};
        std::vector<C> S01(6, 0.0);
        std::vector<double> S00(6, 0.0), S11(6, 0.0);
        std::vector<C> X0(6), X1(6);
        Block p0(kN, 0.0f), p1(kN, 0.0f), out(kN);
        for (int b = 0; b < 5; ++b) {
            const Block r0 = noiseBlock(rng, 0.3);
            const Block r1 = k.identical ? r0 : noiseBlock(rng, 0.3);
            const Block d = noiseBlock(rng, 0.1);
            c.process(r0.data(), r1.data(), d.data(), out.data());
            for (int i = 0; i < 6; ++i) {
                X0[i] = X1[i] = 0.0;
                for (int n = 0; n < 2 * kN; ++n) {
                    const C e = std::polar(1.0, -2.0 * std::numbers::pi * bins[i] * n / (2.0 * kN));
                    const std::size_t j = static_cast<std::size_t>(n % kN);
                    X0[i] += static_cast<double>(n < kN ? p0[j] : r0[j]) * e;
                    X1[i] += static_cast<double>(n < kN ? p1[j] : r1[j]) * e;
                }
                S00[i] = 0.7 * S00[i] + 0.3 * std::norm(X0[i]);
                S11[i] = 0.7 * S11[i] + 0.3 * std::norm(X1[i]);
                S01[i] = 0.7 * S01[i] + 0.3 * X0[i] * std::conj(X1[i]);
            }
            p0 = r0;
            p1 = r1;
        }
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(bins[i]);
            const std::size_t k2 = static_cast<std::size_t>(bins[i]);
            const C gamma = S01[i] / (std::sqrt(S00[i] * S11[i]) + 1e-10);
            const double factor = 1.0 - 0.04 * std::norm(gamma);
            // conj(X0) ~ conj(S01) / S11 conj(X1) and conj(X1) ~ S01 / S00 conj(X0).
            const C a0 = std::conj(X0[i]) - 0.2 * std::conj(S01[i]) / (S11[i] + 1e-10) * std::conj(X1[i]);
            const C a1 = std::conj(X1[i]) - 0.2 * S01[i] / (S00[i] + 1e-10) * std::conj(X0[i]);
            const double tolerance = 2e-4;
            EXPECT_NEAR(c.analyser(0).power()[k2] / S00[i], 1.0, tolerance);
            EXPECT_NEAR(std::real(C(c.analyser(0).effectivePower()[k2])) / S00[i], factor, tolerance);
            EXPECT_NEAR(std::real(C(c.analyser(1).effectivePower()[k2])) / S11[i], factor, tolerance);
            EXPECT_LT(std::abs(C(c.analyser(0).decorrelatedReference()[k2]) - a0), tolerance * std::abs(X0[i]));
            EXPECT_LT(std::abs(C(c.analyser(1).decorrelatedReference()[k2]) - a1), tolerance * std::abs(X1[i]));
            if (k.identical) {
                // |coherence| = 1: c = 1 - 0.2^2, each reference 0.8 conj(X).
                EXPECT_NEAR(factor, 0.96, 1e-6);
                EXPECT_LT(std::abs(a0 - 0.8 * std::conj(X0[i])), 1e-6 * std::abs(X0[i]));
            }
        }
    }
}

// A channel that is a delayed copy of the other is fully coherent, with a
// cross spectrum whose phase turns with frequency: removing a = 0.2 of the
// projection onto the other channel leaves 0.8 of each conjugate reference
// in every bin (up to the edge of the delay inside the 2N frame). Taking the
// cross spectrum with the wrong conjugation for channel 0 would rotate the
// removed part instead.
TEST(EchoCancellerTest, DecorrelationRemovesTheProjectionOfADelayedCopy) {
    EchoCanceller c;
    std::mt19937 rng(31);
    constexpr int kDelay = 5;
    Block history(kDelay, 0.0f), out(kN);
    const Block d(kN, 0.0f);
    for (int b = 0; b < 12; ++b) {
        const Block r0 = noiseBlock(rng, 0.3);
        Block r1(kN);
        for (int n = 0; n < kN; ++n) {
            history.push_back(r0[static_cast<std::size_t>(n)]);
            r1[static_cast<std::size_t>(n)] = history[history.size() - 1 - kDelay];
        }
        history.erase(history.begin(), history.end() - kDelay);
        c.process(r0.data(), r1.data(), d.data(), out.data());
    }
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        double error = 0.0, power = 0.0;
        for (std::size_t k = 0; k <= static_cast<std::size_t>(kN); ++k) {
            const std::complex<double> x = c.analyser(ch).spectrum()[k];
            const std::complex<double> a = c.analyser(ch).decorrelatedReference()[k];
            error += std::norm(a - 0.8 * std::conj(x));
            power += std::norm(x);
        }
        EXPECT_LT(error / power, 1e-3);
    }
}

// 1306 sets the smoothing of the reference statistics, 1307 the process
// noise of both filters.
TEST(EchoCancellerTest, TuningReachesTheSmoothers) {
    std::mt19937 rng(29);
    const Block r0 = noiseBlock(rng, 0.3), r1 = noiseBlock(rng, 0.3), d = noiseBlock(rng, 0.3);
    EchoCanceller plain, tuned;
    EchoCancellerTuning t;
    t.observationSmoothing = 0.0f;
    tuned.setTuning(t);
    EXPECT_EQ(tuned.tuning().observationSmoothing, 0.0f);
    Block out(kN);
    plain.process(r0.data(), r1.data(), d.data(), out.data());
    tuned.process(r0.data(), r1.data(), d.data(), out.data());
    // One block from zero: S = (1 - lambda) |X|^2.
    for (std::size_t k = 0; k <= static_cast<std::size_t>(kN); k += 97) {
        const double x2 = std::norm(std::complex<double>(tuned.analyser(1).spectrum()[k]));
        EXPECT_NEAR(tuned.analyser(1).power()[k], x2, 1e-5 * x2 + 1e-12);
        EXPECT_NEAR(plain.analyser(1).power()[k], 0.3 * x2, 1e-5 * x2 + 1e-12);
    }
    // Psi starts at zero, so one block leaves (1 - lambda) |G|^2; with the
    // reference statistics smoothed alike both make the same first update G.
    EchoCanceller slow;
    EchoCancellerTuning ts;
    ts.processSmoothing = 0.4f;
    slow.setTuning(ts);
    slow.process(r0.data(), r1.data(), d.data(), out.data());
    for (int ch = 0; ch < 2; ++ch)
        for (std::size_t k = 0; k <= static_cast<std::size_t>(kN); k += 97) {
            const double reference = plain.filter(ch).updatePower()[k];
            EXPECT_NEAR(slow.filter(ch).updatePower()[k], reference * 0.6 / 0.3, 1e-4 * reference + 1e-20);
        }
}

TEST(EchoCancellerTest, NonFiniteOrOutOfRangeTuningIsBroughtIntoRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EchoCancellerTuning t;
    t.observationSmoothing = nan;
    t.processSmoothing = 5.0f;
    t.referenceSmoothing = -1.0f;
    t.microphoneSmoothing = inf;
    t.gainFloor = 3.0f;
    t.overSubtraction = -inf;
    t.decorrelation = nan;
    t.settledThreshold = nan;
    EchoCanceller c;
    c.setTuning(t);
    const EchoCancellerTuning& u = c.tuning();
    EXPECT_EQ(u.observationSmoothing, 0.7f);
    EXPECT_EQ(u.processSmoothing, 1.0f);
    EXPECT_EQ(u.referenceSmoothing, 0.0f);
    EXPECT_EQ(u.microphoneSmoothing, 0.999f);
    EXPECT_EQ(u.gainFloor, 1.0f);
    EXPECT_EQ(u.overSubtraction, 30.0f);
    EXPECT_EQ(u.decorrelation, 0.2f);
    EXPECT_EQ(u.settledThreshold, 0.0001f);
}

// ---- adaptation -----------------------------------------------------------------------------

struct Scene {
    const char* name;
    bool stereo;
    double nearEndRms;  // white near-end talker, 0 for none
};

struct SceneResult {
    double echoEnergy = 0.0;     // echo at the microphone over the last second
    double residualEnergy = 0.0; // (linear error - near end) over the last second
    double nearEndGain = 0.0;    // projection of the error onto the near end
};

// Eight seconds of 16 kHz blocks through a 300-tap path delayed 100 samples
// (per reference channel); the figures cover the last second.
SceneResult runScene(EchoCanceller& c, const Scene& s) {
    std::mt19937 rng(41);
    std::vector<double> h0 = echoPath(rng, 100, 300, 60.0, 0.5);
    std::vector<double> h1 = echoPath(rng, 100, 300, 50.0, 0.5);
    EchoRoom room(std::move(h0), std::move(h1));
    ReferenceSource source(s.stereo, 43);
    SceneResult r;
    double nearCross = 0.0, nearEnergy = 0.0;
    const int blocks = 8 * kBlocksPerSecond;
    Block out(kN);
    for (int b = 0; b < blocks; ++b) {
        const ReferencePair p = source.next();
        const Block echo = room.echo(p.r0, p.r1);
        const Block nearEnd = s.nearEndRms > 0.0 ? noiseBlock(rng, s.nearEndRms) : Block(kN, 0.0f);
        Block d(kN);
        for (int n = 0; n < kN; ++n) d[static_cast<std::size_t>(n)] = echo[static_cast<std::size_t>(n)] + nearEnd[static_cast<std::size_t>(n)];
        c.process(p.r0.data(), p.r1.data(), d.data(), out.data());
        EXPECT_TRUE(allFiniteBlock(out));
        if (b < blocks - kBlocksPerSecond) continue;
        const auto e = c.errorBlock();
        for (int n = 0; n < kN; ++n) {
            const double v = e[static_cast<std::size_t>(n)], ne = nearEnd[static_cast<std::size_t>(n)];
            r.echoEnergy += static_cast<double>(echo[static_cast<std::size_t>(n)]) * echo[static_cast<std::size_t>(n)];
            r.residualEnergy += (v - ne) * (v - ne);
            nearCross += v * ne;
            nearEnergy += ne * ne;
        }
    }
    r.nearEndGain = nearEnergy > 0.0 ? nearCross / nearEnergy : 1.0;
    return r;
}

// A converged N-tap filter over a path that lies inside its N taps, without
// noise, leaves only the rounding of float arithmetic (far below -60 dB) and
// the misadjustment of the Kalman step; correlated stereo references slow
// the identification (non-uniqueness) and a near-end talker at -20 dB raises
// the misadjustment. 20 dB of echo reduction after eight seconds is a
// conservative floor for all three.
TEST(EchoCancellerTest, LinearEchoIsReducedAndTheNearEndSurvives) {
    const Scene scenes[] = {{"mono reference", false, 0.0},
                            {"correlated stereo references", true, 0.0},
                            {"correlated stereo references with a near-end talker", true, 0.1}};
    for (const Scene& s : scenes) {
        SCOPED_TRACE(s.name);
        EchoCanceller c;
        const SceneResult r = runScene(c, s);
        const double reductionDb = 10.0 * std::log10(r.echoEnergy / r.residualEnergy);
        EXPECT_GT(reductionDb, 20.0);
        // The filters model the echo, not the talker: the near end leaves the
        // linear stage at its own level.
        EXPECT_NEAR(r.nearEndGain, 1.0, 0.05);
        EXPECT_EQ(c.divergenceRestarts(), 0);
        EXPECT_EQ(c.nonFiniteRestarts(), 0);
    }
}

// With one reference channel the path is unique: the weights, taken back to
// the time domain, are the path itself, and the gradient constraint keeps
// the second half of the 2N-point response empty.
TEST(EchoCancellerTest, MonoReferenceIdentifiesThePath) {
    EchoCanceller c;
    runScene(c, Scene{"mono", false, 0.0});
    std::mt19937 rng(41);
    const std::vector<double> h = echoPath(rng, 100, 300, 60.0, 0.5);
    Eigen::FFT<float> fft;
    fft.SetFlag(Eigen::FFT<float>::HalfSpectrum);
    std::vector<std::complex<float>> W(c.filter(0).weights().begin(), c.filter(0).weights().end());
    std::vector<float> w(2 * kN);
    fft.inv(w.data(), W.data(), 2 * kN);
    double error = 0.0, path = 0.0, tail = 0.0;
    for (int n = 0; n < kN; ++n) {
        const double hn = n < static_cast<int>(h.size()) ? h[static_cast<std::size_t>(n)] : 0.0;
        error += (w[static_cast<std::size_t>(n)] - hn) * (w[static_cast<std::size_t>(n)] - hn);
        path += hn * hn;
        tail += static_cast<double>(w[static_cast<std::size_t>(kN + n)]) * w[static_cast<std::size_t>(kN + n)];
    }
    EXPECT_LT(10.0 * std::log10(error / path), -20.0);
    EXPECT_LT(tail, 1e-6 * path);
}

// ---- bounded output on any reference ----------------------------------------------------------

// What the far end plays in the boundedness cases.
enum class FarSignal { Tones, White, SpeechLike, Silent };

struct BoundedCase {
    const char* name;
    FarSignal signal;
    int tones;            // for Tones
    double channel1;      // channel 1 = channel1 x channel 0 (0: mono endpoint)
    double amplitude;     // peak of each channel-0 tone set, or the noise RMS
};

// A stream of the far end: a sum of steady tones at fixed frequencies (the
// tonal reference of music), white noise, noise under a 4 Hz syllable
// envelope through a one-pole low-pass (speech-like), or silence.
class FarEnd {
public:
    FarEnd(const BoundedCase& c, unsigned seed) : c_(c), rng_(seed) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (int i = 0; i < c.tones; ++i) {
            frequency_.push_back(c.tones == 1 ? 1000.0 : c.tones == 2 ? 440.0 + 220.0 * i : 100.0 + 7000.0 * u(rng_));
            phase_.push_back(2.0 * std::numbers::pi * u(rng_));
        }
    }
    Block next() {
        Block b(kN, 0.0f);
        std::normal_distribution<double> g(0.0, 1.0);
        for (int n = 0; n < kN; ++n, ++t_) {
            double v = 0.0;
            switch (c_.signal) {
            case FarSignal::Tones:
                for (std::size_t i = 0; i < frequency_.size(); ++i)
                    v += std::sin(2.0 * std::numbers::pi * frequency_[i] * t_ / 16000.0 + phase_[i]);
                v *= c_.amplitude / static_cast<double>(frequency_.size());
                break;
            case FarSignal::White: v = c_.amplitude * g(rng_); break;
            case FarSignal::SpeechLike: {
                lowPass_ = 0.9 * lowPass_ + 0.1 * g(rng_);
                const double envelope = std::max(0.0, std::sin(2.0 * std::numbers::pi * 4.0 * t_ / 16000.0));
                v = 3.0 * c_.amplitude * envelope * lowPass_;
                break;
            }
            case FarSignal::Silent: break;
            }
            b[static_cast<std::size_t>(n)] = static_cast<float>(v);
        }
        return b;
    }

private:
    BoundedCase c_;
    std::mt19937 rng_;
    std::vector<double> frequency_, phase_;
    long t_ = 0;
    double lowPass_ = 0.0;
};

// Whatever the far end plays, the canceller only takes echo away: no output
// block carries more energy than the microphone blocks it comes from (the
// suppressor's output straddles the previous and the current block) beyond a
// small factor. Steady tones at a high level are the hard case: a weak bin
// beside a tone gets the tone's error through the zero-padded error spectrum,
// and a gain normalised by that bin's own tiny power turned it into an
// update the gradient constraint carried back into the tone, until the
// output ran far above full scale; the suppressor's coupling of a loud bin
// overshot below 0 and ran to -inf. At full scale (tones adding up to a peak
// of 1.0) the bins between the tones, 30 to 40 dB below them, did the same
// once the observation noise had decayed to its floor.
TEST(EchoCancellerTest, OutputNeverExceedsWhatTheMicrophoneExplains) {
    const BoundedCase cases[] = {
        {"24 tones, correlated stereo", FarSignal::Tones, 24, 0.8, 0.3},
        {"24 tones, identical channels", FarSignal::Tones, 24, 1.0, 0.3},
        {"24 tones on channel 0 only", FarSignal::Tones, 24, 0.0, 0.3},
        {"single tone on channel 0", FarSignal::Tones, 1, 0.0, 1.0},
        {"tone pair on channel 0", FarSignal::Tones, 2, 0.0, 1.0},
        {"full-scale 24 tones, correlated stereo", FarSignal::Tones, 24, 0.8, 1.0},
        {"full-scale 24 tones, identical channels", FarSignal::Tones, 24, 1.0, 1.0},
        {"full-scale 24 tones on channel 0 only", FarSignal::Tones, 24, 0.0, 1.0},
        {"full-scale 6 tones, correlated stereo", FarSignal::Tones, 6, 0.8, 1.0},
        {"white noise, correlated stereo", FarSignal::White, 0, 0.8, 0.3},
        {"speech-like, correlated stereo", FarSignal::SpeechLike, 0, 0.8, 0.3},
        {"silent references", FarSignal::Silent, 0, 0.8, 0.0},
    };
    constexpr double kFactor = 2.0;
    for (const BoundedCase& bc : cases) {
        SCOPED_TRACE(bc.name);
        std::mt19937 rng(71);
        std::vector<double> h0 = echoPath(rng, 100, 300, 60.0, 0.5);
        std::vector<double> h1 = echoPath(rng, 100, 300, 50.0, 0.5);
        EchoRoom room(std::move(h0), std::move(h1));
        FarEnd far(bc, 73);
        EchoCanceller c;
        Block out(kN);
        double previousEnergy = 0.0, worstRatio = 0.0;
        for (int b = 0; b < 25 * kBlocksPerSecond; ++b) {
            const Block r0 = far.next();
            Block r1(kN);
            for (int n = 0; n < kN; ++n) r1[static_cast<std::size_t>(n)] = static_cast<float>(bc.channel1 * r0[static_cast<std::size_t>(n)]);
            const Block echo = room.echo(r0, r1);
            const Block noise = noiseBlock(rng, 1e-3);
            Block d(kN);
            for (std::size_t n = 0; n < d.size(); ++n) d[n] = echo[n] + noise[n];
            c.process(r0.data(), r1.data(), d.data(), out.data());
            const double energy = ::tessaro::energy(d.data(), kN);
            const double bound = std::max(energy, previousEnergy);
            worstRatio = std::max(worstRatio, ::tessaro::energy(out.data(), kN) / bound);
            previousEnergy = energy;
        }
        EXPECT_LT(worstRatio, kFactor);
        EXPECT_EQ(c.nonFiniteRestarts(), 0);
    }
}

// ---- misalignment ---------------------------------------------------------------------------

double meanSquaredCovariance(const EchoCanceller& c, int channel) {
    double sum = 0.0;
    for (const std::complex<float>& p : c.filter(channel).covariance()) sum += std::norm(std::complex<double>(p));
    return sum / static_cast<double>(c.filter(channel).covariance().size());
}

// |P[k]|^2 of one filter averaged with the weights of its channel's smoothed
// reference power, in double.
double powerWeightedCovariance(const EchoCanceller& c, int channel) {
    const auto P = c.filter(channel).covariance();
    const auto S = c.analyser(channel).power();
    double sum = 0.0, total = 0.0;
    for (std::size_t k = 0; k < P.size(); ++k) {
        sum += static_cast<double>(S[k]) * std::norm(std::complex<double>(P[k]));
        total += S[k];
    }
    return sum / total;
}

// A mono endpoint leaves reference channel 1 silent: its filter's covariance
// stays at 1, and counting it would hold the measure above 1 for ever (the
// alignment would unlock on every block once converged). Only the channel
// that carries signal counts; with stereo both do.
TEST(EchoCancellerTest, MisalignmentCountsTheChannelsThatCarrySignal) {
    {
        SCOPED_TRACE("mono reference");
        EchoCanceller c;
        runScene(c, Scene{"mono", false, 0.0});
        EXPECT_TRUE(c.converged());
        const double expected = powerWeightedCovariance(c, 0);
        EXPECT_NEAR(c.misalignment(), expected, 1e-6 + 1e-4 * expected);
        EXPECT_LT(c.misalignment(), 0.03f);
    }
    {
        SCOPED_TRACE("stereo reference");
        EchoCanceller c;
        runScene(c, Scene{"stereo", true, 0.0});
        const double both = powerWeightedCovariance(c, 0) + powerWeightedCovariance(c, 1);
        EXPECT_NEAR(c.misalignment(), both, 1e-6 + 1e-4 * both);
    }
}

// Steady tones excite a few bins; the covariance of every other bin stays
// near 1 however well the excited bins are modelled, so a plain mean over
// the bins would stay far above the alignment's unlock limit of 0.03 on
// music. Weighted by the reference power, the measure sees the settled
// model of what the reference excites, as it does for noise.
TEST(EchoCancellerTest, MisalignmentWeighsEachBinByItsReferencePower) {
    const struct Case {
        BoundedCase far;
        bool tonal;
    } cases[] = {{{"24 tones, correlated stereo", FarSignal::Tones, 24, 0.8, 0.3}, true},
                 {{"24 tones on channel 0 only", FarSignal::Tones, 24, 0.0, 0.3}, true},
                 {{"6 tones on channel 0 only", FarSignal::Tones, 6, 0.0, 0.3}, true},
                 {{"white noise on channel 0 only", FarSignal::White, 0, 0.0, 0.3}, false}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.far.name);
        std::mt19937 rng(83);
        std::vector<double> h0 = echoPath(rng, 100, 300, 60.0, 0.5);
        std::vector<double> h1 = echoPath(rng, 100, 300, 50.0, 0.5);
        EchoRoom room(std::move(h0), std::move(h1));
        FarEnd far(tc.far, 89);
        EchoCanceller c;
        Block out(kN);
        for (int b = 0; b < 10 * kBlocksPerSecond; ++b) {
            const Block r0 = far.next();
            Block r1(kN);
            for (int n = 0; n < kN; ++n) r1[static_cast<std::size_t>(n)] = static_cast<float>(tc.far.channel1 * r0[static_cast<std::size_t>(n)]);
            const Block echo = room.echo(r0, r1);
            const Block noise = noiseBlock(rng, 1e-4);
            Block d(kN);
            for (std::size_t n = 0; n < d.size(); ++n) d[n] = echo[n] + noise[n];
            c.process(r0.data(), r1.data(), d.data(), out.data());
        }
        ASSERT_TRUE(c.converged());
        const bool stereo = tc.far.channel1 != 0.0;
        const double expected = powerWeightedCovariance(c, 0) + (stereo ? powerWeightedCovariance(c, 1) : 0.0);
        EXPECT_NEAR(c.misalignment(), expected, 1e-6 + 1e-4 * expected);
        EXPECT_LT(c.misalignment(), 0.03f);
        if (tc.tonal) {
            EXPECT_GT(meanSquaredCovariance(c, 0), 0.03) << "the unexcited bins hold the plain mean up";
        }
    }
}

// ---- health check ---------------------------------------------------------------------------

// After convergence a path that suddenly turns over doubles the error; the
// filters restart at once (W = 0, P = 1, Phi = 10), the converged flag stays
// and the block's error is the microphone block (the restarted filters'
// estimate is zero), so the near end is not lost.
TEST(EchoCancellerTest, DivergenceAfterConvergenceRestartsTheFilters) {
    EchoCanceller c;
    std::mt19937 rng(47);
    std::vector<double> h0 = echoPath(rng, 100, 300, 60.0, 0.5);
    std::vector<double> h1 = echoPath(rng, 100, 300, 50.0, 0.5);
    EchoRoom room(std::move(h0), std::move(h1));
    ReferenceSource source(false, 53);
    Block out(kN);
    int block = 0;
    for (; block < 10 * kBlocksPerSecond && !c.converged(); ++block) {
        const ReferencePair p = source.next();
        const Block d = room.echo(p.r0, p.r1);
        c.process(p.r0.data(), p.r1.data(), d.data(), out.data());
    }
    ASSERT_TRUE(c.converged()) << "no convergence in " << block << " blocks";
    EXPECT_EQ(c.divergenceRestarts(), 0);
    // Two more blocks on the same path keep the filters.
    for (int i = 0; i < 2; ++i) {
        const ReferencePair p = source.next();
        const Block d = room.echo(p.r0, p.r1);
        c.process(p.r0.data(), p.r1.data(), d.data(), out.data());
    }
    EXPECT_EQ(c.divergenceRestarts(), 0);

    room.invertPaths();
    const ReferencePair p = source.next();
    const Block d = room.echo(p.r0, p.r1);
    c.process(p.r0.data(), p.r1.data(), d.data(), out.data());
    EXPECT_EQ(c.divergenceRestarts(), 1);
    EXPECT_TRUE(c.converged());
    for (int ch = 0; ch < 2; ++ch) {
        for (const auto& w : c.filter(ch).weights()) EXPECT_EQ(w, std::complex<float>(0.0f, 0.0f));
        for (const auto& q : c.filter(ch).covariance()) EXPECT_EQ(q, std::complex<float>(1.0f, 0.0f));
    }
    for (float phi : c.observationNoise()) EXPECT_EQ(phi, 10.0f);
    EXPECT_EQ(std::vector<float>(c.errorBlock().begin(), c.errorBlock().end()), d);
    // The second half of the output is this block's first half, through a
    // gain of 1 (the suppressor restarted too; its second frame's residual
    // estimate, 0.001 of the reference magnitude, is negligible).
    double worst = 0.0;
    for (int n = 0; n < kN / 2; ++n) {
        const double expected = (hann(n, kN) + hann(n + kN / 2, kN)) * d[static_cast<std::size_t>(n)];
        worst = std::max(worst, std::fabs(out[static_cast<std::size_t>(kN / 2 + n)] - expected));
    }
    EXPECT_LT(worst, 1e-4);
}

// restart: a canceller whose echo path moved starts over like a fresh one
// (same tuning): from then on its linear error blocks are those of a new
// canceller given the same blocks, and its flags and counters are back at
// the start.
TEST(EchoCancellerTest, RestartStartsOverLikeAFreshCanceller) {
    std::mt19937 rng(59);
    std::vector<double> h0 = echoPath(rng, 100, 300, 60.0, 0.5);
    std::vector<double> h1 = echoPath(rng, 100, 300, 50.0, 0.5);
    EchoRoom room(std::move(h0), std::move(h1));
    ReferenceSource source(true, 61);
    EchoCancellerTuning t;
    t.decorrelation = 0.3f;
    EchoCanceller used, fresh;
    used.setTuning(t);
    fresh.setTuning(t);
    Block out(kN);
    int block = 0;
    for (; block < 10 * kBlocksPerSecond && !used.converged(); ++block) {
        const ReferencePair p = source.next();
        const Block d = room.echo(p.r0, p.r1);
        used.process(p.r0.data(), p.r1.data(), d.data(), out.data());
    }
    ASSERT_TRUE(used.converged());
    used.reset();
    EXPECT_FALSE(used.converged());
    EXPECT_EQ(used.blockCounter(), 0);
    EXPECT_EQ(used.misalignment(), 2.0f);
    EXPECT_EQ(used.tuning().decorrelation, 0.3f);
    for (int ch = 0; ch < 2; ++ch) {
        for (const auto& w : used.filter(ch).weights()) EXPECT_EQ(w, std::complex<float>(0.0f, 0.0f));
        for (const auto& q : used.filter(ch).covariance()) EXPECT_EQ(q, std::complex<float>(1.0f, 0.0f));
    }
    for (int b = 0; b < 14; ++b) {
        const ReferencePair p = source.next();
        const Block d = room.echo(p.r0, p.r1);
        Block outFresh(kN);
        used.process(p.r0.data(), p.r1.data(), d.data(), out.data());
        fresh.process(p.r0.data(), p.r1.data(), d.data(), outFresh.data());
        ASSERT_EQ(std::vector<float>(used.errorBlock().begin(), used.errorBlock().end()),
                  std::vector<float>(fresh.errorBlock().begin(), fresh.errorBlock().end()))
            << "block " << b;
        EXPECT_EQ(used.blockCounter(), fresh.blockCounter());
    }
}

// ---- non-finite values ----------------------------------------------------------------------

// Non-finite input samples enter as 0 and do not disturb the adaptation;
// values so large that the state overflows restart the canceller at once,
// and that block passes the microphone.
TEST(EchoCancellerTest, NonFiniteValuesNeverReachTheStateOrTheOutput) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float referenceValue, microphoneValue;
        bool restarts;
    };
    const Case cases[] = {{"NaN in the microphone", 0.0f, nan, false},
                          {"infinity in a reference", inf, 0.0f, false},
                          {"-infinity in both", -inf, -inf, false},
                          {"overflowing reference", 1e30f, 0.0f, true},
                          {"overflowing microphone", 0.0f, 1e30f, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EchoCanceller c;
        std::mt19937 rng(59);
        Block out(kN);
        auto cleanBlock = [&] {
            const Block r0 = noiseBlock(rng, 0.3), r1 = noiseBlock(rng, 0.3);
            Block d(kN);
            for (int n = 0; n < kN; ++n) d[static_cast<std::size_t>(n)] = 0.4f * r0[static_cast<std::size_t>(n)] - 0.2f * r1[static_cast<std::size_t>(n)];
            c.process(r0.data(), r1.data(), d.data(), out.data());
        };
        for (int b = 0; b < 20; ++b) cleanBlock();

        Block r0 = noiseBlock(rng, 0.3), r1 = noiseBlock(rng, 0.3), d = noiseBlock(rng, 0.3);
        for (int n = 100; n < 110; ++n) {
            if (k.referenceValue != 0.0f) r0[static_cast<std::size_t>(n)] = k.referenceValue;
            if (k.microphoneValue != 0.0f) d[static_cast<std::size_t>(n)] = k.microphoneValue;
        }
        c.process(r0.data(), r1.data(), d.data(), out.data());
        EXPECT_TRUE(allFiniteBlock(out));
        EXPECT_EQ(c.nonFiniteRestarts(), k.restarts ? 1 : 0);
        if (k.restarts) {
            Block expected = d;
            for (float& v : expected)
                if (!std::isfinite(v)) v = 0.0f;
            EXPECT_EQ(out, expected);
            EXPECT_EQ(c.misalignment(), 2.0f);
        }
        for (int b = 0; b < 5; ++b) {
            cleanBlock();
            EXPECT_TRUE(allFiniteBlock(out));
        }
        EXPECT_TRUE(std::isfinite(c.misalignment()));
        for (float phi : c.observationNoise()) ASSERT_TRUE(std::isfinite(phi));
        for (const auto& w : c.filter(0).weights()) ASSERT_TRUE(std::isfinite(std::abs(w)));
    }
}

// ---- copies ---------------------------------------------------------------------------------

// The pipeline keeps its cancellers in a vector: a copy carries the whole
// state and owns its buffers.
TEST(EchoCancellerTest, CopyContinuesExactlyLikeTheOriginal) {
    EchoCanceller a;
    std::mt19937 rng(61);
    Block out(kN), outCopy(kN);
    for (int b = 0; b < 15; ++b) {
        const Block r0 = noiseBlock(rng, 0.3), r1 = noiseBlock(rng, 0.3), d = noiseBlock(rng, 0.3);
        a.process(r0.data(), r1.data(), d.data(), out.data());
    }
    EchoCanceller b = a;
    std::vector<EchoCanceller> moved;
    moved.push_back(std::move(b));
    for (int i = 0; i < 5; ++i) {
        const Block r0 = noiseBlock(rng, 0.3), r1 = noiseBlock(rng, 0.3), d = noiseBlock(rng, 0.3);
        a.process(r0.data(), r1.data(), d.data(), out.data());
        moved[0].process(r0.data(), r1.data(), d.data(), outCopy.data());
        EXPECT_EQ(out, outCopy);
    }
}

// The output may be written over the microphone block.
TEST(EchoCancellerTest, OutputMayAliasTheMicrophone) {
    EchoCanceller a, b;
    std::mt19937 rng(67);
    for (int i = 0; i < 4; ++i) {
        const Block r0 = noiseBlock(rng, 0.3), r1 = noiseBlock(rng, 0.3);
        Block d = noiseBlock(rng, 0.3), out(kN);
        a.process(r0.data(), r1.data(), d.data(), out.data());
        b.process(r0.data(), r1.data(), d.data(), d.data());
        EXPECT_EQ(d, out);
    }
}

}  // namespace
}  // namespace tessaro
