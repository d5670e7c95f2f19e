// ReferenceBuffer: mix formats read exactly or refused, packets of any length
// queued in order, the ring's refusals and delay moves, the reader held
// within its band of the writer by counted resynchronisations, and a 48 kHz
// reference in packets converted exactly as the microphones' converter
// converts the same stream, peaks above full scale included.
#include "array/stages/reference_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include "array/pipeline/rate_converter.h"

namespace tessaro {
namespace {

constexpr GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

WAVEFORMATEXTENSIBLE extensible(const GUID& subtype, WORD channels, DWORD rate, WORD bits, WORD valid, DWORD mask) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = 0xFFFE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = valid;
    f.dwChannelMask = mask;
    f.SubFormat = subtype;
    return f;
}

WAVEFORMATEX plain(WORD tag, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

// Frame identity through a pass-through rate: channel 0 carries id / 4096,
// channel 1 id % 4096, both exact in float.
std::vector<float> idFrames(std::int64_t first, int frames, int channels = 2) {
    std::vector<float> v(static_cast<std::size_t>(frames) * channels, 0.0f);
    for (int f = 0; f < frames; ++f) {
        v[static_cast<std::size_t>(f) * channels] = static_cast<float>((first + f) / 4096);
        if (channels > 1) v[static_cast<std::size_t>(f) * channels + 1] = static_cast<float>((first + f) % 4096);
    }
    return v;
}

std::int64_t idOf(const std::vector<std::vector<float>>& block, int i) {
    return static_cast<std::int64_t>(block[0][i]) * 4096 + static_cast<std::int64_t>(block[1][i]);
}

// A buffer configured for 16 kHz float stereo at a 16 kHz destination.
class PassThroughBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        format_ = extensible(kSubtypeFloat, 2, 16000, 32, 32, 0x3);
        ASSERT_TRUE(buffer_.configure(&format_.Format));
    }
    void writeIds(std::int64_t first, int frames) {
        const std::vector<float> v = idFrames(first, frames);
        buffer_.takePacket(reinterpret_cast<const BYTE*>(v.data()), static_cast<std::uint32_t>(frames), false);
    }
    bool readBlock(int count) {
        for (auto& c : block_) c.assign(static_cast<std::size_t>(count), -1.0f);
        float* pointers[2] = {block_[0].data(), block_[1].data()};
        return buffer_.read(pointers, count);
    }

    WAVEFORMATEXTENSIBLE format_{};
    ReferenceBuffer buffer_;
    std::vector<std::vector<float>> block_{2};
};

TEST_F(PassThroughBuffer, ReadOfOneBlockIsRefusedUntilTheBlockIsWritten) {
    EXPECT_EQ(buffer_.ring().capacity(), 16000);
    EXPECT_EQ(buffer_.latencyFrames(), 0.0);
    writeIds(0, 1023);
    EXPECT_FALSE(readBlock(1024));
    EXPECT_EQ(buffer_.unreadFrames(), 1023);
    writeIds(1023, 1);
    ASSERT_TRUE(readBlock(1024));
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(idOf(block_, i), i);
    EXPECT_EQ(buffer_.resynchronisations(), 0u);
}

TEST_F(PassThroughBuffer, LongPacketsAreTakenWholeInOrder) {
    writeIds(0, 12345);  // more than two conversion pieces
    EXPECT_EQ(buffer_.unreadFrames(), 12345);
    ASSERT_TRUE(readBlock(12345));
    for (int i = 0; i < 12345; ++i) ASSERT_EQ(idOf(block_, i), i);
}

TEST_F(PassThroughBuffer, SilentPacketQueuesZerosAndAdvances) {
    std::vector<float> marker(2 * 300, 0.5f);
    buffer_.takePacket(reinterpret_cast<const BYTE*>(marker.data()), 300, true);
    writeIds(5000, 100);
    ASSERT_TRUE(readBlock(400));
    for (int i = 0; i < 300; ++i) ASSERT_EQ(block_[0][i] + block_[1][i], 0.0f) << i;
    for (int i = 300; i < 400; ++i) ASSERT_EQ(idOf(block_, i), 5000 + i - 300);
}

TEST_F(PassThroughBuffer, NonFiniteSamplesBecomeZero) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 0.25f};
    buffer_.takePacket(reinterpret_cast<const BYTE*>(bad), 2, false);
    ASSERT_TRUE(readBlock(2));
    EXPECT_EQ(block_[0][0], 0.0f);
    EXPECT_EQ(block_[1][0], 0.0f);
    EXPECT_EQ(block_[0][1], 0.0f);
    EXPECT_EQ(block_[1][1], 0.25f);
}

TEST_F(PassThroughBuffer, DelayMovesTheReaderByExactlyTheChange) {
    writeIds(0, 3000);
    ASSERT_TRUE(readBlock(1024));  // target distance 1976
    EXPECT_EQ(buffer_.targetDistance(), 1976);
    const std::int32_t readIndex = buffer_.ring().readIndex();
    EXPECT_FALSE(buffer_.setDelay(-1));
    EXPECT_EQ(buffer_.delay(), 0);
    EXPECT_TRUE(buffer_.setDelay(0));
    EXPECT_EQ(buffer_.ring().readIndex(), readIndex) << "the same delay leaves the reader";

    ASSERT_TRUE(buffer_.setDelay(100));  // 100 older frames again
    EXPECT_EQ(buffer_.delay(), 100);
    ASSERT_TRUE(readBlock(10));
    EXPECT_EQ(idOf(block_, 0), 1024 - 100);
    ASSERT_TRUE(buffer_.setDelay(40));  // skips 60
    ASSERT_TRUE(readBlock(10));
    EXPECT_EQ(idOf(block_, 0), 1024 - 100 + 10 + 60);
    EXPECT_EQ(buffer_.resynchronisations(), 0u);
    EXPECT_EQ(buffer_.targetDistance(), 1976 + 40);
}

TEST_F(PassThroughBuffer, WritingPastTheFreeSpaceKeepsTheNewestFramesAndCounts) {
    writeIds(0, 20000);  // more than the one-second ring holds
    EXPECT_EQ(buffer_.resynchronisations(), 1u);
    EXPECT_EQ(buffer_.unreadFrames(), 15999);
    ASSERT_TRUE(readBlock(15999));
    for (int i = 0; i < 15999; ++i) ASSERT_EQ(idOf(block_, i), 20000 - 15999 + i);
}

TEST_F(PassThroughBuffer, OverrunAfterReadingStartedRestoresTheTargetDistance) {
    writeIds(0, 1500);
    ASSERT_TRUE(readBlock(1024));  // target distance 476
    writeIds(1500, 17000);         // the reader stopped while the writer went on
    EXPECT_EQ(buffer_.resynchronisations(), 1u);
    EXPECT_EQ(buffer_.unreadFrames(), 476 + 1024);
    ASSERT_TRUE(readBlock(1024));
    EXPECT_EQ(idOf(block_, 0), 18500 - 1500);
    for (int i = 1; i < 1024; ++i) ASSERT_EQ(idOf(block_, i), idOf(block_, 0) + i);
}

TEST_F(PassThroughBuffer, DriftOutsideTheBandIsCountedAndPutBackAtTheTarget) {
    writeIds(0, 1524);
    ASSERT_TRUE(readBlock(1024));  // target 500
    // Slow writer: 1000 instead of 1024 frames per block until a read runs dry.
    std::int64_t next = 1524, expected = 1024;
    int resyncBlock = -1;
    for (int b = 0; b < 40 && resyncBlock < 0; ++b) {
        writeIds(next, 1000);
        next += 1000;
        const std::uint64_t before = buffer_.resynchronisations();
        ASSERT_TRUE(readBlock(1024)) << "no block is refused once reading runs";
        if (buffer_.resynchronisations() != before) {
            resyncBlock = b;
            // Back at the target: the block ends 500 frames before the newest.
            EXPECT_EQ(idOf(block_, 1023), next - 1 - 500);
        } else {
            EXPECT_EQ(idOf(block_, 0), expected);
        }
        expected = idOf(block_, 1023) + 1;
    }
    // 500 frames of margin, 24 lost per block: the 21st read runs dry.
    EXPECT_EQ(resyncBlock, 20);

    // Fast writer: the excess beyond one block over the target is skipped.
    const std::uint64_t before = buffer_.resynchronisations();
    writeIds(next, 1024 + 1025);
    next += 2049;
    ASSERT_TRUE(readBlock(1024));
    EXPECT_EQ(buffer_.resynchronisations(), before + 1);
    EXPECT_EQ(idOf(block_, 1023), next - 1 - 500);
}

TEST(ReferenceBuffer, DelaySetBeforeConfigureStartsTheReaderThatFarBack) {
    ReferenceBuffer buffer;
    EXPECT_TRUE(buffer.setDelay(1024)) << "works on a buffer whose stream never started";
    EXPECT_EQ(buffer.delay(), 1024);
    const WAVEFORMATEXTENSIBLE f = extensible(kSubtypeFloat, 2, 16000, 32, 32, 0x3);
    ASSERT_TRUE(buffer.configure(&f.Format));
    EXPECT_EQ(buffer.unreadFrames(), 1024);
    EXPECT_EQ(buffer.ring().fillLevel(), 1024);
}

// One mix format: how a sample value is stored and the value read back.
struct FormatCase {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    bool extensibleRecord;
    int bytes;
    int channels;
};

void store(BYTE* p, const FormatCase& c, double value) {
    const WORD valid = c.extensibleRecord ? c.format.Samples.wValidBitsPerSample : c.format.Format.wBitsPerSample;
    const bool isFloat = c.extensibleRecord ? IsEqualGUID(c.format.SubFormat, kSubtypeFloat)
                                            : c.format.Format.wFormatTag == 3;
    if (isFloat) {
        const float v = static_cast<float>(value);
        std::memcpy(p, &v, 4);
        return;
    }
    // Integer PCM, left-justified in its container.
    const int bits = c.bytes * 8;
    const std::int64_t steps = std::int64_t{1} << (valid - 1);
    const std::int64_t code = static_cast<std::int64_t>(std::llround(value * static_cast<double>(steps)))
                              << (bits - valid);
    for (int b = 0; b < c.bytes; ++b) p[b] = static_cast<BYTE>((static_cast<std::uint64_t>(code) >> (8 * b)) & 0xFF);
}

TEST(ReferenceBufferFormats, EachReadableFormatGivesTheFrontPairExactly) {
    auto plainCase = [](const char* name, WORD tag, WORD channels, WORD bits) {
        FormatCase c{name, {}, false, bits / 8, channels};
        c.format.Format = plain(tag, channels, 16000, bits);
        return c;
    };
    auto extCase = [](const char* name, const GUID& sub, WORD channels, WORD bits, WORD valid, DWORD mask) {
        return FormatCase{name, extensible(sub, channels, 16000, bits, valid, mask), true, bits / 8, channels};
    };
    const FormatCase cases[] = {
        plainCase("float stereo", 3, 2, 32),
        plainCase("pcm16 stereo", 1, 2, 16),
        plainCase("pcm24 packed", 1, 2, 24),
        plainCase("pcm32", 1, 2, 32),
        extCase("ext float 5.1", kSubtypeFloat, 6, 32, 32, 0x3F),
        extCase("ext pcm16 quad", kSubtypePcm, 4, 16, 16, 0x33),
        extCase("ext pcm24 in 32", kSubtypePcm, 2, 32, 24, 0x3),
        extCase("ext pcm24 packed", kSubtypePcm, 2, 24, 24, 0x3),
        extCase("ext float mono", kSubtypeFloat, 1, 32, 32, 0x4),
        extCase("ext float 3ch without mask", kSubtypeFloat, 3, 32, 32, 0),
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReferenceBuffer buffer;
        ASSERT_TRUE(buffer.configure(&c.format.Format));
        const int refChannels = std::min(c.channels, 2);
        EXPECT_EQ(buffer.channels(), refChannels);
        constexpr int kFrames = 64;
        std::vector<BYTE> packet(static_cast<std::size_t>(kFrames) * c.channels * c.bytes, 0);
        // Channel k of frame f holds (k + 1) * 0.01 * (f - 32) / 32; integer
        // formats read back the stored code scaled by 2^-(valid bits - 1).
        auto value = [](int k, int f) { return (k + 1) * 0.01 * (f - 32) / 32.0; };
        for (int f = 0; f < kFrames; ++f)
            for (int k = 0; k < c.channels; ++k)
                store(packet.data() + (static_cast<std::size_t>(f) * c.channels + k) * c.bytes, c, value(k, f));
        buffer.takePacket(packet.data(), kFrames, false);

        std::vector<float> out0(kFrames, -9.0f), out1(kFrames, -9.0f);
        float* pointers[2] = {out0.data(), out1.data()};
        ASSERT_TRUE(buffer.read(pointers, kFrames));
        const WORD valid = c.extensibleRecord ? c.format.Samples.wValidBitsPerSample : c.format.Format.wBitsPerSample;
        const bool isFloat = c.extensibleRecord ? IsEqualGUID(c.format.SubFormat, kSubtypeFloat)
                                                : c.format.Format.wFormatTag == 3;
        const double step = isFloat ? 0.0 : std::ldexp(1.0, -(valid - 1));
        for (int f = 0; f < kFrames; ++f) {
            const double want0 = isFloat ? static_cast<float>(value(0, f)) : std::round(value(0, f) / step) * step;
            ASSERT_NEAR(out0[f], want0, 1e-7) << f;
            if (refChannels > 1) {
                const double want1 =
                    isFloat ? static_cast<float>(value(1, f)) : std::round(value(1, f) / step) * step;
                ASSERT_NEAR(out1[f], want1, 1e-7) << f;
            } else {
                ASSERT_EQ(out1[f], -9.0f) << "a mono endpoint leaves the second channel alone";
            }
        }
    }
}

TEST(ReferenceBufferFormats, FormatsItCannotReadAreRefused) {
    WAVEFORMATEXTENSIBLE shortRecord = extensible(kSubtypeFloat, 2, 48000, 32, 32, 0x3);
    shortRecord.Format.cbSize = 10;
    WAVEFORMATEXTENSIBLE unknownSubtype = extensible(kSubtypeFloat, 2, 48000, 32, 32, 0x3);
    unknownSubtype.SubFormat.Data4[7] ^= 1;
    WAVEFORMATEXTENSIBLE validAboveContainer = extensible(kSubtypePcm, 2, 48000, 16, 24, 0x3);
    WAVEFORMATEX badAlign = plain(3, 2, 48000, 32);
    badAlign.nBlockAlign = 6;
    const WAVEFORMATEX pcm8 = plain(1, 2, 48000, 8), float64 = plain(3, 2, 48000, 64),
                       float16 = plain(3, 2, 48000, 16), unknownTag = plain(0x55, 2, 48000, 16),
                       noChannels = plain(3, 0, 48000, 32), rate0 = plain(3, 2, 0, 32),
                       rateHigh = plain(3, 2, 384000, 32);
    const struct {
        const char* name;
        const WAVEFORMATEX* format;
    } cases[] = {
        {"null", nullptr},
        {"8-bit pcm", &pcm8},
        {"64-bit float", &float64},
        {"16-bit float", &float16},
        {"unknown tag", &unknownTag},
        {"no channels", &noChannels},
        {"rate 0", &rate0},
        {"rate above 192 kHz", &rateHigh},
        {"short extensible record", &shortRecord.Format},
        {"unknown subtype", &unknownSubtype.Format},
        {"valid bits above container", &validAboveContainer.Format},
        {"block align", &badAlign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReferenceBuffer buffer;
        EXPECT_FALSE(buffer.configure(c.format));
        EXPECT_FALSE(buffer.configured());
        float a[4] = {}, b[4] = {};
        float* pointers[2] = {a, b};
        EXPECT_FALSE(buffer.read(pointers, 4));
    }
}

TEST(ReferenceBufferConversion, FortyEightKilohertzArrivesAtSixteenWithTheStatedLatency) {
    ReferenceBuffer buffer;
    const WAVEFORMATEXTENSIBLE f = extensible(kSubtypeFloat, 2, 48000, 32, 32, 0x3);
    ASSERT_TRUE(buffer.configure(&f.Format));
    EXPECT_EQ(buffer.latencyFrames(), 96.0);
    constexpr int kInput = 4800;
    constexpr double kTone = 1000.0;
    const double pi = std::acos(-1.0);
    std::vector<float> packet(2 * kInput);
    for (int n = 0; n < kInput; ++n) {
        packet[2 * n] = static_cast<float>(0.5 * std::sin(2 * pi * kTone * n / 48000.0));
        packet[2 * n + 1] = static_cast<float>(0.25 * std::cos(2 * pi * kTone * n / 48000.0));
    }
    // Three packets of 1600 frames, as a device would deliver them.
    for (int p = 0; p < 3; ++p)
        buffer.takePacket(reinterpret_cast<const BYTE*>(packet.data() + 2 * 1600 * p), 1600, false);
    // Output n is aligned with input 3n and comes out with input 3n + 288.
    const int produced = (kInput - 1 - 288) / 3 + 1;
    ASSERT_EQ(buffer.unreadFrames(), produced);
    std::vector<float> left(produced), right(produced);
    float* pointers[2] = {left.data(), right.data()};
    ASSERT_TRUE(buffer.read(pointers, produced));
    double worst = 0.0;
    for (int n = 200; n < produced; ++n) {  // past the start-up of the filter
        worst = std::max(worst, std::abs(left[n] - 0.5 * std::sin(2 * pi * kTone * n / 16000.0)));
        worst = std::max(worst, std::abs(right[n] - 0.25 * std::cos(2 * pi * kTone * n / 16000.0)));
    }
    EXPECT_LT(worst, 1e-3);
}

// The echo canceller needs the reference converted exactly as the
// microphones are: same phase, same filter, no frame lost or repeated where
// packets are split or joined (a piece holds at most 5000 input frames), and
// no clipping, since the echo in the room was made from the mix as it was,
// peaks above full scale included. The microphones' path is one RateConverter
// fed one frame at a time from sample 0 of its stream.
struct PacketSchedule {
    const char* name;
    int packetFrames;
};

void PrintTo(const PacketSchedule& schedule, std::ostream* os) { *os << schedule.packetFrames << "-frame packets"; }

class ReferenceBufferPackets : public ::testing::TestWithParam<PacketSchedule> {};

TEST_P(ReferenceBufferPackets, EqualTheMicrophoneConverterOnTheSameStreamAboveFullScale) {
    constexpr int kFrames = 48000;  // one second at 48 kHz
    constexpr double kPeak = 2.2;   // a float mix above full scale, as loud scenes play
    const double pi = std::acos(-1.0);
    // Two channels of tones across the band, up into the transition band.
    std::vector<float> interleaved(2 * kFrames);
    for (int n = 0; n < kFrames; ++n) {
        const double t = n / 48000.0;
        const double left = std::sin(2 * pi * 311.0 * t) + 0.6 * std::sin(2 * pi * 2750.0 * t) +
                            0.6 * std::sin(2 * pi * 7450.0 * t);
        const double right = std::cos(2 * pi * 523.0 * t) + 0.9 * std::sin(2 * pi * 5100.0 * t);
        interleaved[2 * n] = static_cast<float>(kPeak / 2.2 * left);
        interleaved[2 * n + 1] = static_cast<float>(kPeak / 1.9 * right);
    }

    RateConverter microphones;
    ASSERT_TRUE(microphones.prepare(StageSpec::conversion(48000.0, 16000.0, 2)));
    std::vector<std::vector<float>> expected(2);
    float frame[2];
    float* framePointers[2] = {&frame[0], &frame[1]};
    for (int n = 0; n < kFrames; ++n) {
        if (!microphones.push(interleaved.data() + 2 * n)) continue;
        while (microphones.pull(framePointers, 1))
            for (int c = 0; c < 2; ++c) expected[c].push_back(frame[c]);
    }

    ReferenceBuffer buffer;
    const WAVEFORMATEXTENSIBLE f = extensible(kSubtypeFloat, 2, 48000, 32, 32, 0x3);
    ASSERT_TRUE(buffer.configure(&f.Format));
    const int packet = GetParam().packetFrames;
    std::vector<std::vector<float>> got(2);
    constexpr int kBlock = 1024;
    std::vector<std::vector<float>> block(2, std::vector<float>(kBlock));
    float* blockPointers[2] = {block[0].data(), block[1].data()};
    for (int first = 0; first < kFrames; first += packet) {
        const int frames = std::min(packet, kFrames - first);
        buffer.takePacket(reinterpret_cast<const BYTE*>(interleaved.data() + 2 * first),
                          static_cast<std::uint32_t>(frames), false);
        // Blocks read as the chain reads them, a block of headroom left.
        while (buffer.unreadFrames() >= 2 * kBlock) {
            ASSERT_TRUE(buffer.read(blockPointers, kBlock));
            for (int c = 0; c < 2; ++c) got[c].insert(got[c].end(), block[c].begin(), block[c].end());
        }
    }
    EXPECT_EQ(buffer.resynchronisations(), 0u);
    ASSERT_GT(got[0].size(), 10000u);
    ASSERT_LE(got[0].size(), expected[0].size());

    double loudest = 0.0;
    for (int c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < got[c].size(); ++i) {
            ASSERT_EQ(got[c][i], expected[c][i]) << "channel " << c << ", frame " << i;
            loudest = std::max(loudest, std::fabs(static_cast<double>(got[c][i])));
        }
    }
    EXPECT_GT(loudest, 1.5);
}

INSTANTIATE_TEST_SUITE_P(ReferenceBuffer, ReferenceBufferPackets,
                         ::testing::Values(PacketSchedule{"TenMilliseconds", 480}, PacketSchedule{"Odd441", 441},
                                           PacketSchedule{"OneFrame", 1}, PacketSchedule{"BelowAPiece", 4999},
                                           PacketSchedule{"OnePiece", 5000}, PacketSchedule{"PieceAndOne", 5001}),
                         [](const ::testing::TestParamInfo<PacketSchedule>& info) { return info.param.name; });

}  // namespace
}  // namespace tessaro
