#include "apo/format_support_table.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/apo/effect_types.h"

namespace tessaro {

namespace {

constexpr WORD kTagFloat = 3;          // WAVE_FORMAT_IEEE_FLOAT
constexpr WORD kTagExtensible = 0xFFFE;  // WAVE_FORMAT_EXTENSIBLE
constexpr GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Extra bytes an extensible record carries after its WAVEFORMATEX head.
constexpr WORD kExtensibleExtra = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

constexpr std::uint32_t kTemplateRateList[] = {16000, 44100, 48000, 96000, 192000};
constexpr WORD kTemplateChannels[] = {1, 2, 4, 8};
// Modes and rates the capture types support (the first three template rates).
constexpr const GUID* kSupportedModes[] = {&AUDIO_SIGNALPROCESSINGMODE_DEFAULT, &AUDIO_SIGNALPROCESSINGMODE_RAW,
                                           &AUDIO_SIGNALPROCESSINGMODE_SPEECH};
constexpr int kSupportedTemplateRates = 3;

// The extensible view, when the record is long enough to hold one.
const WAVEFORMATEXTENSIBLE* extensibleView(const WAVEFORMATEX* format) noexcept {
    if (format->wFormatTag != kTagExtensible || format->cbSize < kExtensibleExtra) return nullptr;
    return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
}

// The samples are processed as packed 32-bit floats, one per channel, and the
// audio engine sizes each connection buffer by the format's frame size: a
// format with any other frame size would be read and written past its
// buffers. (wBitsPerSample itself is not examined.)
bool holdsPackedFloatFrames(const WAVEFORMATEX* format) noexcept {
    return std::uint32_t{format->nBlockAlign} == std::uint32_t{format->nChannels} * sizeof(float);
}

template <class T>
void replaceReference(T*& held, T* next) noexcept {
    if (next != nullptr) next->AddRef();
    if (held != nullptr) held->Release();
    held = next;
}

}  // namespace

FormatSupportTable::FormatSupportTable() noexcept {
    // Per rate: extensible float with 1, 2, 4, 8 channels (masks 0x4, 0x3, 0,
    // 0), then plain float with the same counts.
    std::size_t t = 0;
    for (std::uint32_t rate : kTemplateRateList) {
        for (int kind : {1, 0})
            for (WORD channels : kTemplateChannels) templates_[t++] = Template{rate, kind, channels};
    }
}

FormatSupportTable::~FormatSupportTable() {
    replaceReference<IAudioMediaType>(inputType_, nullptr);
    replaceReference<IAudioMediaType>(outputType_, nullptr);
}

std::optional<int> FormatSupportTable::modeIndex(const GUID& mode) noexcept {
    const GUID* order[kModes] = {&GUID_NULL,
                                 &AUDIO_SIGNALPROCESSINGMODE_DEFAULT,
                                 &AUDIO_SIGNALPROCESSINGMODE_RAW,
                                 &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS,
                                 &AUDIO_SIGNALPROCESSINGMODE_SPEECH,
                                 &AUDIO_SIGNALPROCESSINGMODE_MOVIE,
                                 &AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION,
                                 &AUDIO_SIGNALPROCESSINGMODE_MEDIA};
    for (int i = 0; i < kModes; ++i)
        if (IsEqualGUID(mode, *order[i])) return i;
    return std::nullopt;
}

std::optional<int> FormatSupportTable::rateIndex(std::uint32_t rate) noexcept {
    for (int i = 0; i < kRates; ++i)
        if (kRateList[i] == rate) return i;
    return std::nullopt;
}

std::optional<int> FormatSupportTable::sampleKind(const WAVEFORMATEX* format) noexcept {
    if (format == nullptr) return std::nullopt;
    if (format->wFormatTag == kTagFloat) return 0;
    const WAVEFORMATEXTENSIBLE* ext = extensibleView(format);
    if (ext != nullptr && IsEqualGUID(ext->SubFormat, kSubtypeFloat)) return 1;
    return std::nullopt;
}

std::optional<int> FormatSupportTable::maskIndex(const WAVEFORMATEX* format) noexcept {
    if (format == nullptr) return std::nullopt;
    std::uint32_t mask = 0;
    const WAVEFORMATEXTENSIBLE* ext = extensibleView(format);
    if (format->wFormatTag == kTagExtensible && ext == nullptr) return std::nullopt;  // truncated record
    if (ext != nullptr && ext->dwChannelMask != 0) {
        mask = ext->dwChannelMask;
    } else if (format->nChannels == 1) {
        mask = 0x4;
    } else if (format->nChannels == 2) {
        mask = 0x3;
    }
    for (int i = 0; i < kMasks; ++i)
        if (kMaskList[i] == mask) return i;
    return std::nullopt;
}

std::size_t FormatSupportTable::offset(int mode, int inRate, int outRate, int inKind, int outKind, int inMask,
                                       int outMask) noexcept {
    std::size_t o = static_cast<std::size_t>(mode);
    o = o * kRates + static_cast<std::size_t>(inRate);
    o = o * kRates + static_cast<std::size_t>(outRate);
    o = o * kKinds + static_cast<std::size_t>(inKind);
    o = o * kKinds + static_cast<std::size_t>(outKind);
    o = o * kMasks + static_cast<std::size_t>(inMask);
    o = o * kMasks + static_cast<std::size_t>(outMask);
    return o;
}

std::size_t FormatSupportTable::markedEntries() const noexcept {
    return static_cast<std::size_t>(std::count(table_.begin(), table_.end(), std::uint8_t{1}));
}

void FormatSupportTable::mark(int mode, const Template& in, const Template& out, int inMask, int outMask) noexcept {
    table_[offset(mode, *rateIndex(in.rate), *rateIndex(out.rate), in.kind, out.kind, inMask, outMask)] = 1;
}

void FormatSupportTable::fill(ApoType type, const WAVEFORMATEX* input, const WAVEFORMATEX* output) noexcept {
    if (type != eAPO_TYPE_CaptureMFX && type != eAPO_TYPE_CaptureEFX) return;
    // The entries are keyed by the masks of the formats under test.
    const std::optional<int> inMask = maskIndex(input);
    const std::optional<int> outMask = maskIndex(output);
    if (!inMask || !outMask) return;
    for (const GUID* modeGuid : kSupportedModes) {
        const int mode = *modeIndex(*modeGuid);
        for (int r = 0; r < kSupportedTemplateRates; ++r) {
            const Template* group = &templates_[static_cast<std::size_t>(r) * kTemplatesPerRate];
            for (int t = 0; t < kTemplatesPerRate; ++t) mark(mode, group[t], group[t], *inMask, *outMask);
            if (type == eAPO_TYPE_CaptureEFX) {
                // Mono to stereo of the same kind: group[4] is plain mono,
                // group[5] plain stereo, group[0] and group[1] the extensible ones.
                mark(mode, group[4], group[5], *inMask, *outMask);
                mark(mode, group[0], group[1], *inMask, *outMask);
            }
        }
    }
}

bool FormatSupportTable::check(ApoType type, const GUID& mode, IAudioMediaType* input,
                               IAudioMediaType* output) noexcept {
    type_ = type;
    mode_ = mode;
    replaceReference(inputType_, input);
    replaceReference(outputType_, output);
    inputFormat_ = inputType_ != nullptr ? inputType_->GetAudioFormat() : nullptr;
    outputFormat_ = outputType_ != nullptr ? outputType_->GetAudioFormat() : nullptr;

    std::fill(table_.begin(), table_.end(), std::uint8_t{0});
    if (inputFormat_ == nullptr || outputFormat_ == nullptr) return false;
    fill(type, inputFormat_, outputFormat_);

    const std::optional<int> m = modeIndex(mode_);
    const std::optional<int> inRate = rateIndex(inputFormat_->nSamplesPerSec);
    const std::optional<int> outRate = rateIndex(outputFormat_->nSamplesPerSec);
    const std::optional<int> inKind = sampleKind(inputFormat_);
    const std::optional<int> outKind = sampleKind(outputFormat_);
    const std::optional<int> inMask = maskIndex(inputFormat_);
    const std::optional<int> outMask = maskIndex(outputFormat_);
    if (!m || !inRate || !outRate || !inKind || !outKind || !inMask || !outMask) return false;
    if (!holdsPackedFloatFrames(inputFormat_) || !holdsPackedFloatFrames(outputFormat_)) return false;
    return entry(*m, *inRate, *outRate, *inKind, *outKind, *inMask, *outMask);
}

bool FormatSupportTable::checkAlone(ApoType type, const GUID& mode, IAudioMediaType* format) noexcept {
    return check(type, mode, format, format);
}

}  // namespace tessaro
