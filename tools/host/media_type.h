// MediaType: the audio engine's IAudioMediaType for one uncompressed format,
// as the host (and the tests that drive the effect objects the same way)
// hands it to format negotiation and LockForProcess. It owns a copy of the
// format: a WAVEFORMATEX for plain tags, a WAVEFORMATEXTENSIBLE for
// WAVE_FORMAT_EXTENSIBLE. Reference counted; thread-safe counting.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/apo/audio_media_type.h"
#include "platform/system.h"

namespace tessaro::host {

inline constexpr GUID kSubtypeIeeeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Format records. Bits per sample: 32 for float, 16 for PCM.
WAVEFORMATEXTENSIBLE plainFormat(WORD tag, DWORD rate, WORD channels);
WAVEFORMATEXTENSIBLE extensibleFormat(const GUID& subtype, DWORD rate, WORD channels, DWORD channelMask);

class MediaType final : public IAudioMediaType {
public:
    // A new media type with one reference (the caller's).
    static MediaType* create(const WAVEFORMATEXTENSIBLE& format);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* compressed) override;
    HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* other, DWORD* flags) override;
    const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override;
    HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* format) override;

    ULONG references() const { return references_.load(); }

private:
    explicit MediaType(const WAVEFORMATEXTENSIBLE& format) : format_(format) {}
    ~MediaType() = default;

    std::atomic<ULONG> references_{1};
    WAVEFORMATEXTENSIBLE format_;
};

}  // namespace tessaro::host
