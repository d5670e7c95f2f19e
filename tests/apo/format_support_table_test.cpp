// FormatSupportTable against the rule it encodes, over a table of format
// pairs, modes and both capture types.
#include <gtest/gtest.h>

#include "apo/format_support_table.h"
#include "control/com_ref.h"
#include "platform/apo/effect_types.h"
#include "tools/host/media_type.h"

namespace {

using tessaro::ComRef;
using tessaro::FormatSupportTable;
using tessaro::host::extensibleFormat;
using tessaro::host::kSubtypeIeeeFloat;
using tessaro::host::kSubtypePcm;
using tessaro::host::MediaType;
using tessaro::host::plainFormat;

WAVEFORMATEXTENSIBLE flt(DWORD rate, WORD channels) { return plainFormat(WAVE_FORMAT_IEEE_FLOAT, rate, channels); }
WAVEFORMATEXTENSIBLE ext(DWORD rate, WORD channels, DWORD mask) {
    return extensibleFormat(kSubtypeIeeeFloat, rate, channels, mask);
}
// The same format with another sample container: wBitsPerSample and the
// frame size nBlockAlign (bytes per frame, by which the audio engine sizes
// the connection buffers).
WAVEFORMATEXTENSIBLE withFrame(WAVEFORMATEXTENSIBLE f, WORD bits, WORD blockAlign) {
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = blockAlign;
    f.Format.nAvgBytesPerSec = f.Format.nSamplesPerSec * blockAlign;
    return f;
}

struct Pair {
    const char* what;
    WAVEFORMATEXTENSIBLE in, out;
    bool supported;  // in the default, raw and speech modes
};

class FormatSupportTableTest : public testing::Test {
protected:
    bool check(tessaro::ApoType type, const GUID& mode, const WAVEFORMATEXTENSIBLE& in,
               const WAVEFORMATEXTENSIBLE& out) {
        ComRef<MediaType> i(MediaType::create(in)), o(MediaType::create(out));
        return table_->check(type, mode, i.get(), o.get());
    }
    std::unique_ptr<FormatSupportTable> table_ = std::make_unique<FormatSupportTable>();
};

TEST_F(FormatSupportTableTest, PairsAcrossModesAndTypes) {
    WAVEFORMATEXTENSIBLE truncated = ext(48000, 2, 0x3);
    truncated.Format.cbSize = 0;  // claims extensible without the extension
    const Pair pairs[] = {
        {"4ch mask 0 to stereo 0x3", ext(48000, 4, 0), ext(48000, 2, 0x3), true},
        {"same at 96000", ext(96000, 4, 0), ext(96000, 2, 0x3), false},
        {"same at 22050", ext(22050, 4, 0), ext(22050, 2, 0x3), false},
        {"output at 16000", ext(48000, 4, 0), ext(16000, 2, 0x3), false},
        {"plain float stereo 44100", flt(44100, 2), flt(44100, 2), true},
        {"plain float mono to 8ch 16000", flt(16000, 1), flt(16000, 8), true},
        {"plain float in, extensible out", flt(48000, 2), ext(48000, 2, 0x3), false},
        {"extensible in, plain float out", ext(48000, 2, 0x3), flt(48000, 2), false},
        {"mask 0x5 not listed", ext(48000, 2, 0x5), ext(48000, 2, 0x3), false},
        {"6ch 0x3F", ext(48000, 6, 0x3F), ext(48000, 6, 0x3F), true},
        {"quad 0x4000B to 0x63F", ext(16000, 4, 0x4000B), ext(16000, 8, 0x63F), true},
        {"bit depth is not examined", [] { auto f = flt(48000, 2); f.Format.wBitsPerSample = 8; return f; }(),
         flt(48000, 2), true},
        {"16-bit PCM", plainFormat(WAVE_FORMAT_PCM, 48000, 2), plainFormat(WAVE_FORMAT_PCM, 48000, 2), false},
        {"extensible PCM", extensibleFormat(kSubtypePcm, 48000, 2, 3), extensibleFormat(kSubtypePcm, 48000, 2, 3),
         false},
        {"rate off the list", flt(47999, 2), flt(47999, 2), false},
        {"truncated extensible record", truncated, truncated, false},
        // The samples are processed as packed 32-bit floats: a frame of any
        // other size would be read and written past the engine's buffers.
        {"frames of 16-bit float containers", withFrame(flt(48000, 2), 16, 4), withFrame(flt(48000, 2), 16, 4),
         false},
        {"frames of 64-bit float containers", withFrame(flt(48000, 2), 64, 16), withFrame(flt(48000, 2), 64, 16),
         false},
        {"extensible output with a short frame", ext(48000, 2, 0x3), withFrame(ext(48000, 2, 0x3), 32, 6), false},
        {"plain input with a padded frame", withFrame(flt(16000, 1), 32, 8), flt(16000, 1), false},
        {"a frame of 16384 floats does not fit the frame-size field", withFrame(flt(48000, 16384), 32, 0),
         flt(48000, 2), false},
    };
    struct Mode {
        const GUID* guid;
        bool allowed;
    };
    const Mode modes[] = {{&AUDIO_SIGNALPROCESSINGMODE_DEFAULT, true},        {&AUDIO_SIGNALPROCESSINGMODE_RAW, true},
                          {&AUDIO_SIGNALPROCESSINGMODE_SPEECH, true},         {&AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, false},
                          {&AUDIO_SIGNALPROCESSINGMODE_MEDIA, false},         {&AUDIO_SIGNALPROCESSINGMODE_MOVIE, false},
                          {&AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION, false},  {&GUID_NULL, false}};
    for (tessaro::ApoType type : {tessaro::eAPO_TYPE_CaptureMFX, tessaro::eAPO_TYPE_CaptureEFX}) {
        for (const Mode& m : modes) {
            for (const Pair& p : pairs) {
                SCOPED_TRACE(testing::Message() << p.what << ", type " << type << ", mode index "
                                                << FormatSupportTable::modeIndex(*m.guid).value_or(-1));
                EXPECT_EQ(check(type, *m.guid, p.in, p.out), p.supported && m.allowed);
            }
        }
    }
}

TEST_F(FormatSupportTableTest, OtherTypesAndMissingFormatsSupportNothing) {
    const GUID& mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    EXPECT_FALSE(check(tessaro::eAPO_TYPE_RenderMFX, mode, flt(48000, 2), flt(48000, 2)));
    EXPECT_FALSE(check(tessaro::eAPO_TYPE_Invalid, mode, flt(48000, 2), flt(48000, 2)));
    EXPECT_EQ(table_->markedEntries(), 0u);
    ComRef<MediaType> f(MediaType::create(flt(48000, 2)));
    EXPECT_FALSE(table_->check(tessaro::eAPO_TYPE_CaptureEFX, mode, nullptr, f.get()));
    EXPECT_FALSE(table_->check(tessaro::eAPO_TYPE_CaptureEFX, mode, f.get(), nullptr));
}

TEST_F(FormatSupportTableTest, TableIsRebuiltForTheFormatsUnderTest) {
    static_assert(FormatSupportTable::kEntries == 8u * 8 * 8 * 2 * 2 * 15 * 15);
    // Per supported mode and rate, the self pairs of one kind each mark the
    // entry keyed by the masks under test: 3 modes x 3 rates x 2 kinds.
    ASSERT_TRUE(check(tessaro::eAPO_TYPE_CaptureMFX, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, flt(48000, 2), flt(48000, 1)));
    EXPECT_EQ(table_->markedEntries(), 3u * 3 * 2);
    const WAVEFORMATEXTENSIBLE monoFormat = flt(48000, 1), stereoFormat = flt(48000, 2);
    const int mono = *FormatSupportTable::maskIndex(&monoFormat.Format);
    const int stereo = *FormatSupportTable::maskIndex(&stereoFormat.Format);
    EXPECT_TRUE(table_->entry(4, 0, 0, 1, 1, stereo, mono));  // speech, 16000, extensible
    EXPECT_FALSE(table_->entry(4, 0, 0, 0, 1, stereo, mono));
    // A mask off the list clears everything.
    EXPECT_FALSE(check(tessaro::eAPO_TYPE_CaptureEFX, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, ext(48000, 2, 0x5),
                       ext(48000, 2, 0x3)));
    EXPECT_EQ(table_->markedEntries(), 0u);
}

TEST(FormatSupportIndexTest, MaskIndexUsesTheDefaultMaskOfTheChannelCount) {
    struct Case {
        WAVEFORMATEXTENSIBLE format;
        int index;
    };
    const Case cases[] = {
        {flt(48000, 1), 1},       {flt(48000, 2), 2},           {flt(48000, 6), 0},
        {ext(48000, 2, 0), 2},    {ext(48000, 4, 0x4000B), 4},  {ext(48000, 8, 0x63F), 14},
        {ext(48000, 1, 0), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatSupportTable::maskIndex(&c.format.Format), c.index);
    const WAVEFORMATEXTENSIBLE unlisted = ext(48000, 2, 0x5);
    EXPECT_FALSE(FormatSupportTable::maskIndex(&unlisted.Format).has_value());
}

}  // namespace
