#include "array/stages/echo_delay_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "array/stages/loopback_capture.h"
#include "array/stages/sample_ring.h"
#include "tests/support/allocation_counter.h"

namespace tessaro {
namespace {

constexpr int kBlock = 1024;
constexpr int kCancellerBlock = 1024;

// A stereo white-noise reference and its echo in the microphones: microphone
// c at time t carries gain(c) x (left + right) at time t - lag, plus a little
// noise of its own. Blocks are cut from one long signal, so consecutive
// blocks continue each other and the echo of a block's first samples comes
// from the block before. Uncorrelated scenes give every microphone a noise
// of its own instead of the echo.
class EchoScene {
public:
    EchoScene(int lag, int blockLength, int microphones, unsigned seed, bool correlated = true)
        : lag_(lag), block_(blockLength), microphones_(microphones), seed_(seed), correlated_(correlated) {}

    void next(Eigen::MatrixXf& reference, Eigen::MatrixXf& mics) {
        reference.resize(block_, 2);
        mics.resize(block_, microphones_);
        for (int i = 0; i < block_; ++i) {
            const std::int64_t t = start_ + i;
            reference(i, 0) = sample(t, 1);
            reference(i, 1) = sample(t, 2);
            for (int c = 0; c < microphones_; ++c) {
                const float echo = correlated_ ? gain(c) * (sample(t - lag_, 1) + sample(t - lag_, 2))
                                               : sample(t, 10 + static_cast<std::uint64_t>(c));
                mics(i, c) = echo + 0.01f * sample(t, 100 + static_cast<std::uint64_t>(c));
            }
        }
        start_ += block_;
    }

private:
    static float gain(int c) { return 0.8f - 0.2f * static_cast<float>(c); }
    // White noise in [-0.5, 0.5) defined for every time, earlier or later
    // than the block: a splitmix64 hash of (seed, stream, time).
    float sample(std::int64_t t, std::uint64_t stream) const {
        std::uint64_t z = static_cast<std::uint64_t>(t) * 0x9E3779B97F4A7C15ull + (stream << 40) +
                          (static_cast<std::uint64_t>(seed_) << 20);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 - 0.5);
    }

    int lag_;
    int block_;
    int microphones_;
    unsigned seed_;
    bool correlated_;
    std::int64_t start_ = 0;
};

// Tolerance of the confirmation rule, in integers: |last| x 5 / 100 rounded
// to nearest with halves up.
long tolerance(long last) { return (5 * std::labs(last) + 50) / 100; }

TEST(EchoDelayEstimatorTest, CorrelationIndexMapsToLag) {
    struct Case {
        std::int32_t index, history, lag;
    };
    const Case cases[] = {{0, 4096, 0},     {1, 4096, 1},      {4095, 4096, 4095}, {4096, 4096, 4096},
                          {4097, 4096, -4095}, {8191, 4096, -1}, {2049, 2048, -2047}, {2048, 2048, 2048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " history " << c.history);
        EXPECT_EQ(EchoDelayEstimator::lagFromIndex(c.index, c.history), c.lag);
    }
}

// Lengths that are none or absurd are clamped before they size anything.
TEST(EchoDelayEstimatorTest, LengthsAreClampedAndSizeTheTransform) {
    struct Case {
        int block, history, expectedBlock, expectedHistory;
    };
    const Case cases[] = {{1024, 4096, 1024, 4096},
                          {0, 0, 1, EchoDelayEstimator::kMinHistoryLength},
                          {-5, -4096, 1, EchoDelayEstimator::kMinHistoryLength},
                          {1 << 30, std::numeric_limits<int>::max(), EchoDelayEstimator::kMaxBlockLength,
                           EchoDelayEstimator::kMaxHistoryLength},
                          {256, 1000, 256, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << " history " << c.history);
        EchoDelayEstimator estimator;
        estimator.prepare(StageSpec{.blockLength = c.block}, c.history);
        EXPECT_EQ(estimator.blockLength(), c.expectedBlock);
        EXPECT_EQ(estimator.historyLength(), c.expectedHistory);
        EXPECT_EQ(estimator.transformSize(), 2 * c.expectedHistory);
        // A block of the clamped length is taken without a fault.
        const Eigen::MatrixXf reference = Eigen::MatrixXf::Ones(c.expectedBlock, 2);
        const Eigen::MatrixXf mics = Eigen::MatrixXf::Ones(c.expectedBlock, 2);
        EXPECT_TRUE(estimator.estimate(reference, mics));
        EXPECT_TRUE(std::isfinite(estimator.lastPeak()));
    }
}

TEST(EchoDelayEstimatorTest, ConstructionHoldsTheDefaultLengths) {
    EchoDelayEstimator estimator;
    EXPECT_EQ(estimator.blockLength(), 1024);
    EXPECT_EQ(estimator.historyLength(), 4096);
    EXPECT_EQ(estimator.transformSize(), 8192);
    EXPECT_EQ(estimator.acceptedLag(), 0);
    EXPECT_EQ(estimator.lastRawLag(), 0);
    EXPECT_EQ(estimator.agreementCount(), 0);
}

// The raw lag of every block with a full history is the echo's lag, trailing
// (positive) or leading (negative), and a steady lag is accepted.
TEST(EchoDelayEstimatorTest, RawLagOfAnEchoIsRecoveredExactly) {
    struct Case {
        int lag, block, microphones;
    };
    const Case cases[] = {{30, 1024, 2},  {150, 1024, 2},  {500, 1024, 4},  {800, 1024, 2},
                          {2000, 1024, 3}, {-300, 1024, 2}, {-1000, 1024, 1}, {300, 512, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lag " << c.lag << " block " << c.block);
        EchoDelayEstimator estimator;
        estimator.prepare(StageSpec{.blockLength = c.block});
        EchoScene scene(c.lag, c.block, c.microphones, 7u + static_cast<unsigned>(c.lag + 5000));
        Eigen::MatrixXf reference, mics;
        for (int k = 1; k <= 8; ++k) {
            scene.next(reference, mics);
            ASSERT_TRUE(estimator.estimate(reference, mics));
            if (k >= 4) {
                EXPECT_EQ(estimator.lastRawLag(), c.lag) << "block " << k;
                EXPECT_GT(estimator.lastPeak(), 0.0f);
            }
        }
        EXPECT_EQ(estimator.acceptedLag(), c.lag);
    }
}

// The first block of a new lag only restarts the count; the fourth accepts.
TEST(EchoDelayEstimatorTest, SteadyLagIsAcceptedInItsFourthBlock) {
    EchoDelayEstimator estimator;
    EchoScene scene(500, kBlock, 2, 11u);
    Eigen::MatrixXf reference, mics;
    const std::int32_t agreements[] = {0, 1, 2, 3};
    const std::int32_t accepted[] = {0, 0, 0, 500};
    for (int k = 0; k < 4; ++k) {
        scene.next(reference, mics);
        ASSERT_TRUE(estimator.estimate(reference, mics));
        EXPECT_EQ(estimator.lastRawLag(), 500) << "block " << k + 1;
        EXPECT_EQ(estimator.agreementCount(), agreements[k]) << "block " << k + 1;
        EXPECT_EQ(estimator.acceptedLag(), accepted[k]) << "block " << k + 1;
    }
}

TEST(EchoDelayEstimatorTest, AgreementNeedsTheTolerableJumpFromTheLastMeasurement) {
    struct Case {
        std::int32_t last, next;
    };
    // 50 and -50: 2.5 rounds away from zero to 3; 10: 0.5 -> 1; 9: 0.45 -> 0;
    // 4090: 204.5 -> 205.
    const Case cases[] = {{50, 53},   {50, 54},    {-50, -53},   {-50, -54},   {-50, -47}, {10, 11},
                          {10, 12},   {9, 10},     {9, 8},       {500, 525},   {500, 526}, {4090, 3885},
                          {4090, 3884}, {-4090, -4295}, {600, 500}, {100, -100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "last " << c.last << " next " << c.next);
        EchoDelayEstimator estimator;
        estimator.acceptLag(c.last);  // too far from the initial 0: restarts the count
        ASSERT_EQ(estimator.agreementCount(), 0);
        estimator.acceptLag(c.next);
        const bool agrees = std::labs(static_cast<long>(c.next) - c.last) <= tolerance(c.last);
        EXPECT_EQ(estimator.agreementCount(), agrees ? 1 : 0);
        EXPECT_EQ(estimator.lastRawLag(), c.next);
        EXPECT_EQ(estimator.acceptedLag(), 0);
    }
}

TEST(EchoDelayEstimatorTest, ConfirmationSequences) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> raws;
        std::int32_t accepted;
    };
    const Case cases[] = {
        {"steady", {500, 500, 500, 500}, 500},
        {"three are not enough", {500, 500, 500}, 0},
        {"drift within 5 % each block", {500, 510, 520, 530}, 530},
        {"alternating more than 5 % apart", {500, 600, 500, 600, 500, 600, 500, 600, 500, 600, 500, 600}, 0},
        {"a jump restarts the count", {500, 500, 500, 900, 500, 500, 500, 500}, 500},
        {"after a jump the new lag needs four blocks", {500, 500, 900, 900, 900}, 0},
        {"silence is never a lag of its own", {0, 0, 0, 0, 0, 0}, 0},
        {"a new lag after acceptance", {500, 500, 500, 500, 800, 800, 800, 800}, 800},
        {"the accepted lag keeps the count", {500, 500, 500, 500, 500, 505}, 505},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoDelayEstimator estimator;
        for (std::int32_t raw : c.raws) estimator.acceptLag(raw);
        EXPECT_EQ(estimator.acceptedLag(), c.accepted);
        EXPECT_EQ(estimator.lastRawLag(), c.raws.back());
    }
}

// Alignment of an echo path: the accepted lag moves the loopback delay (or,
// when it cannot move, the microphone delay line) so that the echo trails by
// 102 samples; a lag within [71, 133] moves nothing. Either way it locks.
TEST(EchoDelayEstimatorTest, AlignmentMovesOneDelayAndLocks) {
    struct Case {
        const char* name;
        int lag;
        bool withLoopback;
        std::int64_t loopbackStart, microphoneStart;
        std::int64_t loopbackEnd, microphoneEnd;
    };
    const Case cases[] = {
        {"trailing 500 delays the reference", 500, true, 0, 1024, 398, 1024},
        {"leading 300 cannot lower a zero loopback delay", -300, true, 0, 1024, 0, 1426},
        {"leading 300 lowers a loopback delay that allows it", -300, true, 1000, 1024, 598, 1024},
        {"lag 100 is within the window", 100, true, 0, 1024, 0, 1024},
        {"lag 71 is within the window", 71, true, 0, 1024, 0, 1024},
        {"lag 134 is outside the window", 134, true, 0, 1024, 32, 1024},
        {"lag 60 is outside the window", 60, true, 50, 1024, 8, 1024},
        {"no loopback: the microphones move", 500, false, 0, 1024, 0, 626},
        {"no loopback, leading 300", -300, false, 0, 1024, 0, 1426},
        {"no loopback and a microphone delay that cannot go negative", 2000, false, 0, 1024, 0, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoDelayEstimator estimator;
        LoopbackCapture loopback;
        ASSERT_TRUE(loopback.setDelay(c.loopbackStart));
        SampleRing microphoneDelay;
        ASSERT_TRUE(microphoneDelay.setCapacity(16000));
        ASSERT_TRUE(microphoneDelay.setDelay(c.microphoneStart));
        EchoScene scene(c.lag, kBlock, 2, 21u);
        Eigen::MatrixXf reference, mics;
        std::int32_t copied = -1;
        int lockedAt = 0;
        for (int k = 1; k <= 12 && lockedAt == 0; ++k) {
            scene.next(reference, mics);
            if (estimator.alignEchoPath(reference, mics, kCancellerBlock, c.withLoopback ? &loopback : nullptr,
                                        microphoneDelay, copied)) {
                lockedAt = k;
            } else {
                EXPECT_EQ(copied, 0) << "block " << k;
                EXPECT_EQ(loopback.delay(), c.loopbackStart) << "block " << k;
                EXPECT_EQ(static_cast<std::int64_t>(microphoneDelay.delay()), c.microphoneStart) << "block " << k;
            }
        }
        ASSERT_NE(lockedAt, 0) << "never locked";
        if (std::abs(c.lag) <= 500) {
            EXPECT_EQ(lockedAt, 4);
        }
        EXPECT_EQ(copied, c.lag);
        EXPECT_EQ(loopback.delay(), c.loopbackEnd);
        EXPECT_EQ(static_cast<std::int64_t>(microphoneDelay.delay()), c.microphoneEnd);
        // The estimator starts afresh for the next unlock.
        EXPECT_EQ(estimator.acceptedLag(), 0);
        EXPECT_EQ(estimator.lastRawLag(), 0);
        EXPECT_EQ(estimator.agreementCount(), 0);
    }
}

// The target is a tenth of the canceller's block: 51 samples for 512, with a
// window of 15.
TEST(EchoDelayEstimatorTest, AlignmentTargetFollowsTheCancellerBlock) {
    EchoDelayEstimator estimator;
    LoopbackCapture loopback;
    SampleRing microphoneDelay;
    ASSERT_TRUE(microphoneDelay.setCapacity(16000));
    ASSERT_TRUE(microphoneDelay.setDelay(1024));
    EchoScene scene(100, kBlock, 2, 5u);
    Eigen::MatrixXf reference, mics;
    std::int32_t copied = 0;
    bool locked = false;
    for (int k = 0; k < 8 && !locked; ++k) {
        scene.next(reference, mics);
        locked = estimator.alignEchoPath(reference, mics, 512, &loopback, microphoneDelay, copied);
    }
    ASSERT_TRUE(locked);
    EXPECT_EQ(loopback.delay(), 100 - 51);
}

// After the lock the histories are clear: a new lag starts from nothing and
// needs four blocks again.
TEST(EchoDelayEstimatorTest, LockClearsTheHistories) {
    EchoDelayEstimator estimator;
    LoopbackCapture loopback;
    SampleRing microphoneDelay;
    ASSERT_TRUE(microphoneDelay.setCapacity(16000));
    Eigen::MatrixXf reference, mics;
    std::int32_t copied = 0;
    EchoScene first(500, kBlock, 2, 3u);
    for (int k = 0; k < 4; ++k) {
        first.next(reference, mics);
        estimator.alignEchoPath(reference, mics, kCancellerBlock, &loopback, microphoneDelay, copied);
    }
    ASSERT_EQ(loopback.delay(), 398);
    const Eigen::MatrixXf zeros = Eigen::MatrixXf::Zero(kBlock, 2);
    ASSERT_TRUE(estimator.estimate(zeros, zeros));
    EXPECT_EQ(estimator.lastPeak(), 0.0f);
    EXPECT_EQ(estimator.lastRawLag(), 0);
}

TEST(EchoDelayEstimatorTest, ResetClearsBuffersButKeepsTheConfirmationState) {
    EchoDelayEstimator estimator;
    EchoScene scene(150, kBlock, 2, 9u);
    Eigen::MatrixXf reference, mics;
    for (int k = 0; k < 5; ++k) {
        scene.next(reference, mics);
        estimator.estimate(reference, mics);
    }
    ASSERT_EQ(estimator.acceptedLag(), 150);
    const std::int32_t agreements = estimator.agreementCount();
    estimator.reset();
    EXPECT_EQ(estimator.acceptedLag(), 150);
    EXPECT_EQ(estimator.lastRawLag(), 150);
    EXPECT_EQ(estimator.agreementCount(), agreements);
    const Eigen::MatrixXf zeros = Eigen::MatrixXf::Zero(kBlock, 2);
    ASSERT_TRUE(estimator.estimate(zeros, zeros));
    EXPECT_EQ(estimator.lastPeak(), 0.0f);
}

// ---- far ends that are not white ------------------------------------------------------------

enum class FarEnd { White, SpeechLike, ToneAndNoise };

// A far end of one kind, its echo through a short room (a direct path of
// 0.6 at the lag and a decaying tail) and a little microphone noise, cut
// into blocks from one long signal computed in double.
class FarEndScene {
public:
    FarEndScene(FarEnd kind, int lag) : lag_(lag) {
        constexpr int kLength = 48 * kBlock + 2 * kPad;
        std::mt19937 rng(5);
        std::normal_distribution<double> g(0.0, 1.0);
        x_.resize(kLength);
        double lowPass = 0.0;
        for (int i = 0; i < kLength; ++i) {
            const double t = i / 16000.0;
            switch (kind) {
            case FarEnd::White: x_[i] = 0.2 * g(rng); break;
            case FarEnd::SpeechLike:
                lowPass = 0.9 * lowPass + 0.1 * g(rng);
                x_[i] = 0.6 * std::max(0.0, std::sin(2.0 * std::numbers::pi * 4.0 * t)) * lowPass;
                break;
            // A loud steady tone over noise 28 dB below it.
            case FarEnd::ToneAndNoise: x_[i] = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * t) + 0.02 * g(rng); break;
            }
        }
        room_.resize(400);
        for (int k = 0; k < 400; ++k) room_[k] = k == 0 ? 0.6 : 0.05 * std::exp(-k / 80.0) * g(rng);
    }
    void next(Eigen::MatrixXf& reference, Eigen::MatrixXf& mics) {
        reference.resize(kBlock, 2);
        mics.resize(kBlock, 2);
        std::normal_distribution<double> g(0.0, 1e-3);
        for (int i = 0; i < kBlock; ++i) {
            const long t = kPad + start_ + i;
            reference(i, 0) = static_cast<float>(0.7 * x_[t]);
            reference(i, 1) = static_cast<float>(0.5 * x_[t]);
            double echo = 0.0;
            for (std::size_t k = 0; k < room_.size(); ++k) echo += room_[k] * x_[t - lag_ - static_cast<long>(k)];
            mics(i, 0) = static_cast<float>(echo + g(noise_));
            mics(i, 1) = static_cast<float>(0.8 * echo + g(noise_));
        }
        start_ += kBlock;
    }

private:
    static constexpr int kPad = 8000;
    int lag_;
    std::vector<double> x_, room_;
    std::mt19937 noise_{9};
    long start_ = 0;
};

// The accepted lag is the echo's lag on coloured and tonal far ends too. A
// loud tone dominates the plain correlation, which then repeats with the
// tone's period and peaks where the histories overlap most (near lag 0);
// weighted by the phase transform, the noise under the tone decides.
TEST(EchoDelayEstimatorTest, LagOfNonWhiteFarEndsIsRecovered) {
    struct Case {
        const char* name;
        FarEnd kind;
        int lag;
    };
    const Case cases[] = {{"white noise, trailing 500", FarEnd::White, 500},
                          {"white noise, leading 300", FarEnd::White, -300},
                          {"speech-like, trailing 500", FarEnd::SpeechLike, 500},
                          {"speech-like, leading 300", FarEnd::SpeechLike, -300},
                          {"tone and noise, trailing 500", FarEnd::ToneAndNoise, 500},
                          {"tone and noise, leading 300", FarEnd::ToneAndNoise, -300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoDelayEstimator estimator;
        FarEndScene scene(c.kind, c.lag);
        Eigen::MatrixXf reference, mics;
        int firstAccepted = 0;
        for (int k = 1; k <= 40; ++k) {
            scene.next(reference, mics);
            ASSERT_TRUE(estimator.estimate(reference, mics));
            if (estimator.acceptedLag() != 0) {
                if (firstAccepted == 0) firstAccepted = k;
                EXPECT_EQ(estimator.acceptedLag(), c.lag) << "block " << k;
            }
        }
        EXPECT_NE(firstAccepted, 0);
        EXPECT_LE(firstAccepted, 8);
    }
}


// ---- held chords ----------------------------------------------------------------------------

// Music of held chords: three notes of eight harmonics each (24 tones at a
// time, amplitude 1/h), each chord with a 20 ms attack and a slow decay,
// cut off by the next. Its echo comes through a short room (0.6 at the lag
// and a decaying tail) with a little microphone noise. Between chord
// changes the far end is a steady set of tones, which fits many lags.
class ChordScene {
public:
    ChordScene(double chordSeconds, int lag) : lag_(lag) {
        constexpr int kRoots[] = {0, 5, 7, 3, 10, 2, 8, 0};
        const int chordLength = static_cast<int>(chordSeconds * 16000.0);
        const int length = kPad + 16000 * 20;
        x_.assign(static_cast<std::size_t>(length), 0.0);
        for (int i = kPad; i < length; ++i) {
            const int chord = (i - kPad) / chordLength;
            const double t = (i - kPad - chord * chordLength) / 16000.0;
            const double envelope = std::min(t / 0.02, 1.0) * std::exp(-t / (2.0 * chordSeconds));
            double v = 0.0;
            for (int step : {0, 4, 7}) {
                const double f0 = 220.0 * std::pow(2.0, (kRoots[chord % 8] + step) / 12.0);
                for (int h = 1; h <= 8; ++h) {
                    if (h * f0 < 0.45 * 16000.0) v += std::sin(2.0 * std::numbers::pi * h * f0 * t + 0.7 * h + step) / h;
                }
            }
            x_[static_cast<std::size_t>(i)] = 0.05 * envelope * v;
        }
        std::mt19937 rng(21);
        std::normal_distribution<double> g(0.0, 1.0);
        room_.resize(200);
        for (int k = 0; k < 200; ++k) room_[static_cast<std::size_t>(k)] = k == 0 ? 0.6 : 0.05 * std::exp(-k / 40.0) * g(rng);
    }
    void next(Eigen::MatrixXf& reference, Eigen::MatrixXf& mics) {
        reference.resize(kBlock, 2);
        mics.resize(kBlock, 2);
        std::normal_distribution<double> g(0.0, 1e-3);
        for (int i = 0; i < kBlock; ++i) {
            const long t = kPad + start_ + i;
            reference(i, 0) = reference(i, 1) = static_cast<float>(0.5 * x_[static_cast<std::size_t>(t)]);
            double echo = 0.0;
            for (std::size_t k = 0; k < room_.size(); ++k) echo += room_[k] * x_[static_cast<std::size_t>(t - lag_ - static_cast<long>(k))];
            mics(i, 0) = static_cast<float>(echo + g(noise_));
            mics(i, 1) = static_cast<float>(0.8 * echo + g(noise_));
        }
        start_ += kBlock;
    }

private:
    static constexpr int kPad = 8000;
    int lag_;
    std::vector<double> x_, room_;
    std::mt19937 noise_{23};
    long start_ = 0;
};

// Held chords never lead to a wrong accepted lag: a chord held throughout
// gives no lag at all (once its attack has left the history, no block counts
// as a measurement), and chords that change every two seconds give the
// echo's lag at their changes and nothing else. A trailing echo is measured
// at every change (the check passes when the change lies in the oldest block
// of the history, whose echo the microphone history then holds); a leading
// one only at the changes whose early echo has not left the microphone
// history yet, so it need not be confirmed in this time, but it is never
// wrong. Without the fade of the history ends the held tones peaked at lag 0
// and at the history length; without the check of the reference's own shift
// they peaked a few samples from 0 whatever the lag.
TEST(EchoDelayEstimatorTest, HeldChordsNeverGiveAWrongLag) {
    enum class Outcome { None, Echo, NoneOrEcho };
    const struct Case {
        const char* name;
        double chordSeconds;
        int lag;
        Outcome outcome;
    } cases[] = {{"one chord held, trailing 500", 30.0, 500, Outcome::None},
                 {"one chord held, trailing 2600", 30.0, 2600, Outcome::None},
                 {"chords changing every 2 s, trailing 500", 2.0, 500, Outcome::Echo},
                 {"chords changing every 2 s, trailing 2600", 2.0, 2600, Outcome::Echo},
                 {"chords changing every 2 s, leading 300", 2.0, -300, Outcome::NoneOrEcho}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoDelayEstimator estimator;
        ChordScene scene(c.chordSeconds, c.lag);
        Eigen::MatrixXf reference, mics;
        const int blocks = 16 * 16000 / kBlock;
        for (int k = 1; k <= blocks; ++k) {
            scene.next(reference, mics);
            ASSERT_TRUE(estimator.estimate(reference, mics));
            if (estimator.acceptedLag() != 0) {
                ASSERT_EQ(estimator.acceptedLag(), c.lag) << "block " << k;
            }
            if (c.outcome == Outcome::None && k > 8) {
                EXPECT_FALSE(estimator.lastReferenceObservable()) << "block " << k;
            }
        }
        if (c.outcome == Outcome::None) EXPECT_EQ(estimator.acceptedLag(), 0);
        if (c.outcome == Outcome::Echo) EXPECT_EQ(estimator.acceptedLag(), c.lag);
    }
}

TEST(EchoDelayEstimatorTest, SilenceGivesNoLagAndMovesNothing) {
    struct Case {
        const char* name;
        bool silentReference, silentMicrophones;
    };
    const Case cases[] = {{"both silent", true, true}, {"silent reference", true, false},
                          {"silent microphones", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoDelayEstimator estimator;
        LoopbackCapture loopback;
        SampleRing microphoneDelay;
        ASSERT_TRUE(microphoneDelay.setCapacity(16000));
        ASSERT_TRUE(microphoneDelay.setDelay(1024));
        EchoScene scene(200, kBlock, 2, 17u);
        Eigen::MatrixXf reference, mics;
        std::int32_t copied = -1;
        for (int k = 0; k < 20; ++k) {
            scene.next(reference, mics);
            if (c.silentReference) reference.setZero();
            if (c.silentMicrophones) mics.setZero();
            EXPECT_FALSE(estimator.alignEchoPath(reference, mics, kCancellerBlock, &loopback, microphoneDelay, copied));
            EXPECT_EQ(copied, 0);
            EXPECT_EQ(estimator.lastRawLag(), 0);
            EXPECT_EQ(estimator.lastPeak(), 0.0f);
        }
        EXPECT_EQ(loopback.delay(), 0);
        EXPECT_EQ(microphoneDelay.delay(), 1024u);
    }
}

// Independent reference and microphones: raw lags wander, and nothing
// locks the alignment.
TEST(EchoDelayEstimatorTest, UncorrelatedSignalsGiveNoSteadyLag) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        EchoDelayEstimator estimator;
        LoopbackCapture loopback;
        SampleRing microphoneDelay;
        ASSERT_TRUE(microphoneDelay.setCapacity(16000));
        ASSERT_TRUE(microphoneDelay.setDelay(1024));
        EchoScene scene(0, kBlock, 2, seed, false);
        Eigen::MatrixXf reference, mics;
        std::int32_t copied = 0;
        int locks = 0;
        for (int k = 0; k < 64; ++k) {
            scene.next(reference, mics);
            if (estimator.alignEchoPath(reference, mics, kCancellerBlock, &loopback, microphoneDelay, copied)) ++locks;
        }
        EXPECT_EQ(locks, 0);
        EXPECT_EQ(loopback.delay(), 0);
        EXPECT_EQ(microphoneDelay.delay(), 1024u);
    }
}

// Blocks that do not have the expected shape are never read out of bounds:
// they give no estimate and change nothing.
TEST(EchoDelayEstimatorTest, MisshapenBlocksGiveNoEstimate) {
    struct Case {
        const char* name;
        Eigen::Index referenceRows, referenceColumns, microphoneRows, microphoneColumns;
    };
    const Case cases[] = {{"short reference", kBlock - 1, 2, kBlock, 2},
                          {"short microphones", kBlock, 2, kBlock - 1, 2},
                          {"no microphone column", kBlock, 2, kBlock, 0},
                          {"no reference column", kBlock, 0, kBlock, 2},
                          {"empty", 0, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoDelayEstimator estimator;
        estimator.acceptLag(500);
        estimator.acceptLag(500);
        LoopbackCapture loopback;
        SampleRing microphoneDelay;
        ASSERT_TRUE(microphoneDelay.setCapacity(16000));
        ASSERT_TRUE(microphoneDelay.setDelay(1024));
        const Eigen::MatrixXf reference = Eigen::MatrixXf::Ones(c.referenceRows, c.referenceColumns);
        const Eigen::MatrixXf mics = Eigen::MatrixXf::Ones(c.microphoneRows, c.microphoneColumns);
        EXPECT_FALSE(estimator.estimate(reference, mics));
        std::int32_t copied = -1;
        EXPECT_FALSE(estimator.alignEchoPath(reference, mics, kCancellerBlock, &loopback, microphoneDelay, copied));
        EXPECT_EQ(copied, 0);
        EXPECT_EQ(estimator.lastRawLag(), 500);
        EXPECT_EQ(estimator.agreementCount(), 1);
        EXPECT_EQ(loopback.delay(), 0);
        EXPECT_EQ(microphoneDelay.delay(), 1024u);
    }
}

// A mono reference (one column) and a block longer than the history are
// taken as they are.
TEST(EchoDelayEstimatorTest, OneReferenceColumnAndShortHistoryStillFindTheLag) {
    struct Case {
        const char* name;
        int history;
        bool mono;
        int lag;
    };
    const Case cases[] = {{"mono reference", 4096, true, 300}, {"history shorter than a block", 512, false, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoDelayEstimator estimator;
        estimator.prepare(StageSpec{.blockLength = estimator.blockLength()}, c.history);
        EchoScene scene(c.lag, kBlock, 2, 31u);
        Eigen::MatrixXf reference, mics;
        for (int k = 0; k < 5; ++k) {
            scene.next(reference, mics);
            if (c.mono) {
                // The echo is of left + right: the mono column carries both.
                const Eigen::VectorXf sum = reference.col(0) + reference.col(1);
                reference.resize(kBlock, 1);
                reference.col(0) = sum;
            }
            ASSERT_TRUE(estimator.estimate(reference, mics));
        }
        EXPECT_EQ(estimator.lastRawLag(), c.lag);
        EXPECT_EQ(estimator.acceptedLag(), c.lag);
    }
}

// Samples that are not finite enter the histories as silence: the lag is
// still found and the correlation stays finite.
TEST(EchoDelayEstimatorTest, NonFiniteSamplesDoNotPoisonTheEstimate) {
    EchoDelayEstimator estimator;
    EchoScene scene(250, kBlock, 2, 41u);
    Eigen::MatrixXf reference, mics;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (int k = 0; k < 6; ++k) {
        scene.next(reference, mics);
        reference(10 + k, 0) = inf;
        reference(11 + k, 1) = -inf;
        mics(20 + k, 1) = nan;
        mics(700, 0) = std::numeric_limits<float>::max();
        mics(700, 1) = std::numeric_limits<float>::max();  // the sum overflows
        ASSERT_TRUE(estimator.estimate(reference, mics));
        EXPECT_TRUE(std::isfinite(estimator.lastPeak()));
    }
    EXPECT_EQ(estimator.lastRawLag(), 250);
    EXPECT_EQ(estimator.acceptedLag(), 250);
}

TEST(EchoDelayEstimatorTest, BlockPathAllocatesNothing) {
    test::AllocationScope probeScope;
    auto* probe = new std::vector<float>(16);
    ASSERT_GE(probeScope.stop(), 1) << "the counter does not see allocations";
    delete probe;

    struct Case {
        int block, lag;
    };
    const Case cases[] = {{1024, 500}, {1024, -300}, {512, 200}, {1000, 150}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << " lag " << c.lag);
        EchoDelayEstimator estimator;
        estimator.prepare(StageSpec{.blockLength = c.block});
        LoopbackCapture loopback;
        SampleRing microphoneDelay;
        ASSERT_TRUE(microphoneDelay.setCapacity(16000));
        ASSERT_TRUE(microphoneDelay.setDelay(1024));
        EchoScene scene(c.lag, c.block, 2, 51u);
        std::vector<Eigen::MatrixXf> references(24), microphones(24);
        for (std::size_t k = 0; k < references.size(); ++k) scene.next(references[k], microphones[k]);
        std::int32_t copied = 0;
        int locks = 0;
        test::AllocationScope scope;
        // The first call already allocates nothing; locking clears the
        // estimator and it starts over.
        for (std::size_t k = 0; k < references.size(); ++k) {
            if (estimator.alignEchoPath(references[k], microphones[k], kCancellerBlock, &loopback, microphoneDelay,
                                        copied)) {
                ++locks;
            }
        }
        EXPECT_EQ(scope.stop(), 0);
        EXPECT_GE(locks, 1);
    }
}

}  // namespace
}  // namespace tessaro
