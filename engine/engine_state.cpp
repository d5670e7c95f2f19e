#include "engine/engine_state.h"

#include <cmath>

#include "engine/processing_modes.h"

namespace tessaro {

void recomputeFlags(const float* E, std::uint8_t* F) noexcept {
    // A NaN compares unequal to 0.0 as well, so test for "not equal and not
    // NaN" in the form that a NaN fails: (v < 0 || v > 0).
    for (int i = 0; i < kEngineStateSize; ++i) F[i] = (E[i] < 0.0f || E[i] > 0.0f) ? 1 : 0;
}

SignalMode signalModeFromGuid(const GUID& mode) noexcept {
    struct Entry {
        const GUID* guid;
        SignalMode code;
    };
    static constexpr Entry kTable[] = {
        {&modes::kRaw, SignalMode::Raw},
        {&modes::kSpeech, SignalMode::Speech},
        {&modes::kMedia, SignalMode::Media},
        {&modes::kCommunications, SignalMode::Communications},
        {&modes::kMovie, SignalMode::Movie},
    };
    for (const Entry& e : kTable)
        if (IsEqualGUID(mode, *e.guid)) return e.code;
    return SignalMode::Default;
}

ArrayMode arrayModeFromSignalMode(SignalMode mode) noexcept {
    switch (mode) {
        case SignalMode::Speech: return ArrayMode::Speech;
        case SignalMode::Raw: return ArrayMode::Raw;
        default: return ArrayMode::DefaultLike;
    }
}

bool isSupportedRate(float rate) noexcept {
    static constexpr float kRates[] = {16000.0f, 22050.0f, 24000.0f, 44100.0f,
                                       48000.0f, 88200.0f, 96000.0f, 192000.0f};
    for (float r : kRates)
        if (rate == r) return true;
    return false;
}

float crossfadeLengthForRate(float rate) noexcept {
    if (rate == 48000.0f) return 10000.0f;
    // 0.2083333283662796 is the float nearest 10000/48000; the product is
    // formed in single precision on purpose.
    const float product = rate * 0.2083333283662796f;
    return std::roundf(product);
}

}  // namespace tessaro
