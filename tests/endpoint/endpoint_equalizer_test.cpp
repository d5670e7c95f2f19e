#include "endpoint/endpoint_equalizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <random>
#include <set>
#include <vector>

#include "tests/endpoint/biquad_reference.h"

// Counts heap allocations so the real-time entry points can be checked for
// none. (The replacement pair is malloc/free, which GCC cannot see match.)
namespace {
std::atomic<long> allocations{0};
}
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tessaro {
namespace {

constexpr int kLeft = 0, kRight = 1;

struct Band {
    float on, type, frequency, gain, Q;
};

// A ParamSet built by the test: first band index of each side per the
// stored layout (left 1181 + 5k, right 1231 + 5k).
struct Params {
    std::vector<float> P = std::vector<float>(1355, 0.0f);

    Params& master(float v) {
        P[1180] = v;
        return *this;
    }
    Params& band(int side, int k, Band b) {
        const int i = (side == kLeft ? 1181 : 1231) + 5 * k;
        P[i] = b.on, P[i + 1] = b.type, P[i + 2] = b.frequency, P[i + 3] = b.gain, P[i + 4] = b.Q;
        return *this;
    }
    const float* data() const { return P.data(); }
};

// A mix of types on both sides, with bands switched off, a non-1.0 switch,
// a unity peaking band and a truncated type code in between.
Params mixedSetting() {
    Params p;
    p.master(1.0f)
        .band(kLeft, 0, {1.0f, 3.0f, 80.0f, 1.0f, 0.7f})
        .band(kLeft, 2, {1.0f, 1.0f, 1000.0f, 2.0f, 1.0f})
        .band(kLeft, 3, {0.0f, 1.0f, 2000.0f, 3.0f, 1.0f})
        .band(kLeft, 5, {1.0f, 5.6f, 6000.0f, 0.5f, 0.7f})
        .band(kLeft, 9, {1.0f, 6.0f, 50.0f, 1.0f, 8.0f})
        .band(kRight, 0, {1.0f, 4.0f, 200.0f, 2.5f, 0.8f})
        .band(kRight, 1, {1.0f, 1.0f, 500.0f, 1.0f, 1.0f})
        .band(kRight, 4, {0.5f, 2.0f, 3000.0f, 1.0f, 0.7f})
        .band(kRight, 7, {1.0f, 7.0f, 1500.0f, 1.0f, 2.0f})
        .band(kRight, 8, {1.0f, 12.0f, 100.0f, 0.7f, 1.0f});
    return p;
}

// The enabled bands of one side, in ascending order, as reference filters
// designed independently of the product.
std::vector<test::ReferenceFilter> referenceChain(const Params& p, int side, float fs) {
    std::vector<test::ReferenceFilter> chain;
    for (int k = 0; k < 10; ++k) {
        const int i = (side == kLeft ? 1181 : 1231) + 5 * k;
        const float t = p.P[i + 1];
        const int type = (t >= 0.0f && t < 8.0f) ? static_cast<int>(t) : 0;
        const bool on = p.P[i] == 1.0f && !(type == 1 && p.P[i + 3] == 1.0f);
        if (on) chain.push_back({test::referenceDesign({type, p.P[i + 2], p.P[i + 3], p.P[i + 4], fs})});
    }
    return chain;
}

struct ReferenceEqualizer {
    std::vector<std::vector<test::ReferenceFilter>> slots;  // one chain per filtered slot

    ReferenceEqualizer(const Params& p, int banks, float fs) {
        for (int j = 0; j < banks; ++j) {
            slots.push_back(referenceChain(p, kLeft, fs));
            slots.push_back(referenceChain(p, kRight, fs));
        }
    }
    void run(SlotFrame& s) {
        for (std::size_t c = 0; c < slots.size(); ++c)
            for (test::ReferenceFilter& f : slots[c]) s.slot[c] = f.run(s.slot[c]);
    }
};

// Frames with noise in the first `channels` slots and 0.0 in the others.
std::vector<SlotFrame> noiseFrames(int channels, int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<SlotFrame> frames(static_cast<std::size_t>(count));
    for (SlotFrame& f : frames)
        for (int c = 0; c < channels; ++c) f.slot[c] = u(rng);
    return frames;
}

void prepare(EndpointEqualizer& eq, const Params& p, int channels, float fs) {
    eq.resize(channels);
    eq.configure(p.data(), fs);
    eq.commit();
}

// Frames through an equaliser that must leave the signal alone.
void expectPassesUnchanged(EndpointEqualizer& eq, int channels) {
    for (SlotFrame& frame : noiseFrames(channels, 8, 2)) {
        const SlotFrame before = frame;
        eq.processFrame(frame);
        for (int c = 0; c < kSlotCount; ++c) ASSERT_EQ(frame.slot[c], before.slot[c]) << "slot " << c;
    }
}

bool isIdentityBank(const StereoBandBank& b) {
    for (int k = 0; k < kEqualizerBands; ++k) {
        for (const BiquadSection* s : {&b.left[k], &b.right[k]}) {
            if (s->type != 1 || s->frequency != 1000.0f || s->gain != 1.0f || s->Q != 0.7f ||
                s->sampleRate != 44100.0f || s->b0 != 1.0f || s->b1 != 0.0f || s->b2 != 0.0f || s->a1 != 0.0f ||
                s->a2 != 0.0f)
                return false;
        }
        if (b.leftEnable[k] || b.rightEnable[k]) return false;
    }
    return true;
}

TEST(EndpointEqualizer, ParameterTableCoversTheStoredBandLayout) {
    const EndpointEqualizer eq;
    std::set<int> seen;
    for (int side = 0; side < 2; ++side)
        for (int k = 0; k < 10; ++k)
            for (int field = 0; field < 5; ++field) seen.insert(eq.parameterIndex(side, k, field));
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(*seen.begin(), 1181);
    EXPECT_EQ(*seen.rbegin(), 1280);
    EXPECT_EQ(eq.parameterIndex(kLeft, 0, 0), 1181);
    EXPECT_EQ(eq.parameterIndex(kLeft, 9, 4), 1230);
    EXPECT_EQ(eq.parameterIndex(kRight, 0, 0), 1231);
    EXPECT_EQ(eq.parameterIndex(kRight, 3, 2), 1248);
}

TEST(EndpointEqualizer, ConstructsWithOneIdentityBankInactive) {
    const EndpointEqualizer eq;
    EXPECT_EQ(eq.bankCount(), 1);
    EXPECT_FALSE(eq.active());
    EXPECT_TRUE(isIdentityBank(eq.bank(0)));
}

// Bank j filters slot 2j with the left bands and 2j + 1 with the right bands;
// slots beyond the banks are untouched. With 3 channels the second bank's
// right side runs on slot 3, which holds 0.0.
TEST(EndpointEqualizer, OutputMatchesReferenceChainsForEachChannelCount) {
    const Params p = mixedSetting();
    for (int channels : {2, 3, 4, 8}) {
        SCOPED_TRACE(channels);
        for (float fs : {16000.0f, 48000.0f}) {
            EndpointEqualizer eq;
            prepare(eq, p, channels, fs);
            const int banks = (channels + 1) / 2;
            ASSERT_EQ(eq.bankCount(), banks);
            ReferenceEqualizer ref(p, banks, fs);
            for (SlotFrame& frame : noiseFrames(channels, 600, 11u + static_cast<unsigned>(channels))) {
                SlotFrame expected = frame;
                ref.run(expected);
                eq.processFrame(frame);
                for (int c = 0; c < kSlotCount; ++c) ASSERT_EQ(frame.slot[c], expected.slot[c]) << "slot " << c;
            }
        }
    }
}

TEST(EndpointEqualizer, BandEnableRules) {
    struct Case {
        float on, type, gain;
        std::uint8_t enabled;
        std::int32_t storedType;
    };
    const Case cases[] = {
        {1.0f, 1.0f, 2.0f, 1, 1},   // peaking boost
        {1.0f, 1.0f, 1.0f, 0, 1},   // unity peaking: would not change the signal
        {1.0f, 1.9f, 1.0f, 0, 1},   // truncated to peaking, unity
        {1.0f, 3.0f, 1.0f, 1, 3},   // high-pass at gain 1 still filters
        {1.0f, 0.0f, 1.0f, 1, 0},   // gain stage at 1
        {2.0f, 1.0f, 2.0f, 0, 1},   // a switch is on only at 1.0
        {0.5f, 3.0f, 1.0f, 0, 3},
        {0.0f, 6.0f, 1.0f, 0, 6},
        {1.0f, 9.0f, 1.0f, 1, 0},   // out of range: gain stage
        {1.0f, -2.0f, 2.0f, 1, 0},
    };
    for (int side : {kLeft, kRight}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "side " << side << " on " << c.on << " type " << c.type << " gain "
                                            << c.gain);
            Params p;
            p.master(1.0f).band(side, 4, {c.on, c.type, 700.0f, c.gain, 0.9f});
            EndpointEqualizer eq;
            prepare(eq, p, 2, 48000.0f);
            const StereoBandBank& b = eq.bank(0);
            EXPECT_EQ(side == kLeft ? b.leftEnable[4] : b.rightEnable[4], c.enabled);
            EXPECT_EQ(side == kLeft ? b.rightEnable[4] : b.leftEnable[4], 0);
            EXPECT_EQ((side == kLeft ? b.left[4] : b.right[4]).type, c.storedType);
        }
    }
}

TEST(EndpointEqualizer, HighPassAtUnityGainIsRunButUnityPeakingIsNot) {
    Params p;
    p.master(1.0f).band(kLeft, 0, {1.0f, 1.0f, 1000.0f, 1.0f, 1.0f}).band(kLeft, 1, {1.0f, 3.0f, 150.0f, 1.0f, 0.7f});
    EndpointEqualizer eq;
    prepare(eq, p, 2, 16000.0f);
    test::ReferenceFilter hp{test::referenceDesign({3, 150.0f, 1.0f, 0.7f, 16000.0f})};
    for (SlotFrame& frame : noiseFrames(2, 200, 4)) {
        const float right = frame.slot[1];
        const float expected = hp.run(frame.slot[0]);
        eq.processFrame(frame);
        ASSERT_EQ(frame.slot[0], expected);
        ASSERT_EQ(frame.slot[1], right);
    }
}

TEST(EndpointEqualizer, RunsOnlyWithTheMasterSwitchAtExactlyOne) {
    for (float master : {0.0f, 0.5f, 2.0f, -1.0f}) {
        SCOPED_TRACE(master);
        Params p = mixedSetting();
        p.master(master);
        EndpointEqualizer eq;
        prepare(eq, p, 2, 48000.0f);
        EXPECT_FALSE(eq.active());
        expectPassesUnchanged(eq, 2);
    }
}

TEST(EndpointEqualizer, AllBandsOffIsActiveButPassesTheSignal) {
    EndpointEqualizer eq;
    prepare(eq, Params().master(1.0f), 2, 48000.0f);
    EXPECT_TRUE(eq.active());
    expectPassesUnchanged(eq, 2);
}

// E[211] starts as the master value, drops to 0.0 when the master is 1.0 and
// no band (any non-zero switch, any type) has a gain other than 1.0; E[634]
// becomes 1.0 when E[211] is non-zero and is left alone otherwise.
TEST(EndpointEqualizerReport, EffectiveAndActiveEntries) {
    struct Case {
        const char* name;
        float master;
        std::vector<std::pair<int, Band>> bands;  // (side * 10 + k, band)
        float effective;
        float active;
    };
    const Case cases[] = {
        {"boost on", 1.0f, {{2, {1.0f, 1.0f, 1000.0f, 2.0f, 1.0f}}}, 1.0f, 1.0f},
        {"master 2.0 with a boost", 2.0f, {{2, {1.0f, 1.0f, 1000.0f, 2.0f, 1.0f}}}, 2.0f, 1.0f},
        {"master 2.0, nothing on", 2.0f, {}, 2.0f, 1.0f},
        {"all bands off", 1.0f, {{2, {0.0f, 1.0f, 1000.0f, 2.0f, 1.0f}}}, 0.0f, 0.0f},
        {"half switch counts as on", 1.0f, {{3, {0.5f, 1.0f, 1000.0f, 2.0f, 1.0f}}}, 1.0f, 1.0f},
        {"type ignored: high-pass at gain 1", 1.0f, {{4, {1.0f, 3.0f, 150.0f, 1.0f, 0.7f}}}, 0.0f, 0.0f},
        {"type ignored: gain 0.5 on a notch", 1.0f, {{4, {1.0f, 6.0f, 150.0f, 0.5f, 0.7f}}}, 1.0f, 1.0f},
        {"last right band", 1.0f, {{19, {1.0f, 1.0f, 9000.0f, 0.5f, 1.0f}}}, 1.0f, 1.0f},
        {"master off", 0.0f, {{0, {1.0f, 1.0f, 1000.0f, 2.0f, 1.0f}}}, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Params p;
        p.master(c.master);
        for (const auto& [at, band] : c.bands) p.band(at / 10, at % 10, band);
        std::vector<float> E(2144, 0.0f);
        EndpointEqualizer::report(p.data(), E.data());
        EXPECT_EQ(E[211], c.effective);
        EXPECT_EQ(E[634], c.active);
    }
}

TEST(EndpointEqualizer, ConfigureTakesEffectOnlyAtCommit) {
    EndpointEqualizer eq;
    eq.configure(mixedSetting().data(), 48000.0f);
    EXPECT_FALSE(eq.active());
    EXPECT_TRUE(isIdentityBank(eq.bank(0)));
    eq.commit();
    EXPECT_TRUE(eq.active());
    EXPECT_TRUE(test::sameCoefficients(eq.bank(0).left[2], test::referenceDesign({1, 1000.0f, 2.0f, 1.0f, 48000.0f})));
    EXPECT_TRUE(test::sameCoefficients(eq.bank(0).right[0], test::referenceDesign({4, 200.0f, 2.5f, 0.8f, 48000.0f})));
}

// Switching the master off only stops processing: the designs stay, also a
// design that was staged but not yet committed when the master went off.
TEST(EndpointEqualizer, MasterOffKeepsPreviousDesigns) {
    const Params a = mixedSetting();
    Params b;
    b.master(0.0f).band(kLeft, 2, {1.0f, 7.0f, 300.0f, 1.0f, 1.0f});
    const test::Coeffs left2 = test::referenceDesign({1, 1000.0f, 2.0f, 1.0f, 48000.0f});

    EndpointEqualizer eq;
    prepare(eq, a, 2, 48000.0f);
    eq.configure(b.data(), 48000.0f);
    eq.commit();
    EXPECT_FALSE(eq.active());
    EXPECT_TRUE(test::sameCoefficients(eq.bank(0).left[2], left2));
    EXPECT_EQ(eq.bank(0).leftEnable[2], 1);

    EndpointEqualizer staged;
    staged.configure(a.data(), 48000.0f);
    staged.configure(b.data(), 48000.0f);
    staged.commit();
    EXPECT_FALSE(staged.active());
    EXPECT_TRUE(test::sameCoefficients(staged.bank(0).left[2], left2));
    EXPECT_EQ(staged.bank(0).leftEnable[2], 1);

    // Master on again with the same bands: filters as before.
    Params again = b;
    again.master(1.0f);
    eq.configure(again.data(), 48000.0f);
    eq.commit();
    EXPECT_TRUE(eq.active());
    EXPECT_TRUE(test::sameCoefficients(eq.bank(0).left[2], test::referenceDesign({7, 300.0f, 1.0f, 1.0f, 48000.0f})));
}

// A new design replaces the coefficients; the filters carry on from their
// memories instead of starting again from zero.
TEST(EndpointEqualizer, CommitKeepsFilterMemories) {
    const Params a = mixedSetting();
    Params b = mixedSetting();
    b.band(kLeft, 2, {1.0f, 1.0f, 1000.0f, 0.5f, 1.0f}).band(kRight, 0, {1.0f, 4.0f, 200.0f, 0.4f, 0.8f});
    EndpointEqualizer eq;
    prepare(eq, a, 4, 48000.0f);
    ReferenceEqualizer ref(a, 2, 48000.0f);
    const ReferenceEqualizer refB(b, 2, 48000.0f);
    std::vector<SlotFrame> frames = noiseFrames(4, 400, 8);
    for (std::size_t n = 0; n < frames.size(); ++n) {
        if (n == 200) {
            eq.configure(b.data(), 48000.0f);
            eq.commit();
            for (std::size_t c = 0; c < ref.slots.size(); ++c)
                for (std::size_t i = 0; i < ref.slots[c].size(); ++i) ref.slots[c][i].c = refB.slots[c][i].c;
        }
        SlotFrame expected = frames[n];
        ref.run(expected);
        eq.processFrame(frames[n]);
        for (int c = 0; c < 4; ++c) ASSERT_EQ(frames[n].slot[c], expected.slot[c]) << "frame " << n << " slot " << c;
    }
}

TEST(EndpointEqualizer, ResizeGivesOneBankPerChannelPair) {
    const std::pair<int, int> cases[] = {{0, 0}, {-3, 0}, {1, 1}, {2, 1}, {3, 2}, {5, 3}, {16, 8}, {17, 8}, {64, 8}};
    for (const auto& [channels, banks] : cases) {
        SCOPED_TRACE(channels);
        EndpointEqualizer eq;
        prepare(eq, mixedSetting(), channels, 48000.0f);
        EXPECT_EQ(eq.bankCount(), banks);
        // A full frame is the most any bank count may touch.
        SlotFrame frame;
        for (float& s : frame.slot) s = 0.25f;
        eq.processFrame(frame);
    }
}

TEST(EndpointEqualizer, ResizeKeepsExistingBanksAndNextConfigureDesignsNewOnes) {
    const Params p = mixedSetting();
    EndpointEqualizer eq;
    prepare(eq, p, 2, 48000.0f);
    for (SlotFrame& frame : noiseFrames(2, 50, 3)) eq.processFrame(frame);
    const StereoBandBank before = eq.bank(0);

    eq.resize(4);
    eq.commit();  // nothing staged since the last commit
    ASSERT_EQ(eq.bankCount(), 2);
    EXPECT_TRUE(isIdentityBank(eq.bank(1)));
    for (int k = 0; k < kEqualizerBands; ++k) {
        EXPECT_EQ(eq.bank(0).left[k].w1, before.left[k].w1);
        EXPECT_EQ(eq.bank(0).right[k].w2, before.right[k].w2);
        EXPECT_EQ(eq.bank(0).left[k].b0, before.left[k].b0);
        EXPECT_EQ(eq.bank(0).leftEnable[k], before.leftEnable[k]);
    }
    SlotFrame silent;
    silent.slot[2] = 0.5f;
    eq.processFrame(silent);
    EXPECT_EQ(silent.slot[2], 0.5f);  // new bank: all bands off

    eq.configure(p.data(), 48000.0f);
    eq.commit();
    for (int k = 0; k < kEqualizerBands; ++k) {
        EXPECT_EQ(eq.bank(1).leftEnable[k], eq.bank(0).leftEnable[k]);
        EXPECT_EQ(eq.bank(1).rightEnable[k], eq.bank(0).rightEnable[k]);
        EXPECT_EQ(eq.bank(1).left[k].b0, eq.bank(0).left[k].b0);
        EXPECT_EQ(eq.bank(1).right[k].a2, eq.bank(0).right[k].a2);
    }
    EXPECT_TRUE(test::sameCoefficients(eq.bank(1).right[0], test::referenceDesign({4, 200.0f, 2.5f, 0.8f, 48000.0f})));
}

TEST(EndpointEqualizer, ClearMemoriesZeroesEveryStateAndKeepsDesigns) {
    EndpointEqualizer eq;
    prepare(eq, mixedSetting(), 4, 48000.0f);
    for (SlotFrame& frame : noiseFrames(4, 50, 6)) eq.processFrame(frame);
    const float b0 = eq.bank(1).left[2].b0;
    ASSERT_NE(eq.bank(1).left[2].w1, 0.0f);
    eq.clearMemories();
    for (int j = 0; j < eq.bankCount(); ++j)
        for (int k = 0; k < kEqualizerBands; ++k)
            for (const BiquadSection* s : {&eq.bank(j).left[k], &eq.bank(j).right[k]}) {
                EXPECT_EQ(s->w1, 0.0f);
                EXPECT_EQ(s->w2, 0.0f);
            }
    EXPECT_EQ(eq.bank(1).left[2].b0, b0);
    EXPECT_TRUE(eq.active());
}

TEST(EndpointEqualizer, CopyDesignFromTakesDesignsAndActiveButKeepsMemories) {
    EndpointEqualizer source;
    prepare(source, mixedSetting(), 4, 48000.0f);

    Params other;
    other.master(1.0f).band(kLeft, 2, {1.0f, 2.0f, 400.0f, 1.0f, 0.7f}).band(kRight, 6, {1.0f, 0.0f, 1.0f, 0.5f, 1.0f});
    EndpointEqualizer target;
    prepare(target, other, 4, 16000.0f);
    for (SlotFrame& frame : noiseFrames(4, 50, 7)) target.processFrame(frame);
    const StereoBandBank memories = target.bank(1);

    target.copyDesignFrom(source);
    EXPECT_TRUE(target.active());
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < kEqualizerBands; ++k) {
            EXPECT_EQ(target.bank(j).leftEnable[k], source.bank(j).leftEnable[k]);
            EXPECT_EQ(target.bank(j).rightEnable[k], source.bank(j).rightEnable[k]);
            EXPECT_EQ(target.bank(j).left[k].b1, source.bank(j).left[k].b1);
            EXPECT_EQ(target.bank(j).right[k].a1, source.bank(j).right[k].a1);
            EXPECT_EQ(target.bank(j).right[k].sampleRate, 48000.0f);
        }
    EXPECT_EQ(target.bank(1).left[2].w1, memories.left[2].w1);
    EXPECT_EQ(target.bank(1).right[6].w2, memories.right[6].w2);

    // An inactive source switches the target off; differing bank counts copy
    // the banks both have.
    EndpointEqualizer off;
    prepare(off, Params().master(0.0f), 2, 48000.0f);
    target.copyDesignFrom(off);
    EXPECT_FALSE(target.active());
    EXPECT_TRUE(isIdentityBank(target.bank(0)));
    EXPECT_EQ(target.bank(1).leftEnable[0], source.bank(1).leftEnable[0]);
}

TEST(EndpointEqualizer, RealTimeEntryPointsDoNotAllocate) {
    EndpointEqualizer a, b;
    prepare(a, mixedSetting(), 8, 48000.0f);
    prepare(b, mixedSetting(), 8, 48000.0f);
    b.configure(mixedSetting().master(1.0f).data(), 44100.0f);
    std::vector<SlotFrame> frames = noiseFrames(8, 64, 12);
    const long before = allocations.load();
    b.commit();
    for (SlotFrame& f : frames) a.processFrame(f);
    a.clearMemories();
    a.copyDesignFrom(b);
    EXPECT_EQ(allocations.load(), before);
}

}  // namespace
}  // namespace tessaro
