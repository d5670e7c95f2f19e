// BiquadSection: one second-order IIR section in direct form II, the engine's
// only filter primitive. It keeps its design parameters next to its
// coefficients: callers set frequency, Q, gain, sample rate and type, call
// design(), then run process() one sample at a time.
//
// Transfer function: H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
//
// Threading: design() runs on control threads only; process() and clear() run
// on whichever thread owns the section's signal (the real-time thread for the
// live filters). A section that the real-time thread runs is never designed in
// place: its owner designs a copy and hands the coefficients over with
// assignDesign() at a point where the real-time thread is not running it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaro {

// Filter type codes stored in BiquadSection::type.
enum class BiquadType : std::int32_t {
    Gain = 0,
    Peaking = 1,
    LowPass = 2,
    HighPass = 3,
    LowShelf = 4,
    HighShelf = 5,
    Notch = 6,
    BandPass = 7,
};

// The type of a stored tuning value: truncated toward zero; anything outside
// 0..7 (NaN included) is a plain gain stage.
BiquadType biquadTypeFromParameter(float value) noexcept;

struct BiquadSection {
    // Field order is part of the section's layout (see the asserts below).
    float w1 = 0.0f;  // most recent direct form II state value
    float w2 = 0.0f;
    float a1 = 0.0f;  // feedback; a0 = 1 is not stored
    float a2 = 0.0f;
    float b0 = 1.0f;  // feed-forward
    float b1 = 0.0f;
    float b2 = 0.0f;
    float frequency = 1000.0f;  // centre or corner frequency, Hz
    float Q = 0.7f;
    float gain = 1.0f;  // linear factor, 1.0 = unity
    float sampleRate = 44100.0f;
    float w = 0.0f;  // last intermediate value of process()
    std::int32_t type = static_cast<std::int32_t>(BiquadType::Peaking);

    // Peaking, 1000 Hz, Q 0.7, unity gain at 44100 Hz, designed (identity).
    BiquadSection() noexcept { design(); }

    // Computes a1, a2, b0, b1, b2 from type, frequency, Q, gain and sample
    // rate in double precision; leaves w1, w2 alone. An unknown type code
    // leaves the coefficients as they are. Shelves with a gain below 1 store
    // its inverse back into `gain`. No validation: a frequency at or above
    // Nyquist, Q = 0 or a zero rate give infinite or NaN coefficients, which
    // isStable() tells apart.
    void design() noexcept;

    // Whether the designed section can run without ringing forever or growing
    // without bound: the design parameters its type uses are in range
    // (0 < frequency < sampleRate / 2, Q finite and positive), all five
    // coefficients are finite and both poles lie inside the unit circle with
    // a margin that the rounding of the float coefficients cannot cross.
    // Control threads only, after design().
    bool isStable() const noexcept;

    // Filters one sample in place: five multiplies, four adds, no branches.
    // The operation order is fixed so that every build gives the same bits.
    void process(float& sample) noexcept {
        const float x = sample;
        w = (x - a1 * w1) - a2 * w2;
        const float y = (b0 * w + b1 * w1) + b2 * w2;
        w2 = w1;
        w1 = w;
        sample = y;
    }

    void clear() noexcept {
        w1 = 0.0f;
        w2 = 0.0f;
    }

    // Takes over the coefficients and design parameters of `from`, keeping
    // this section's filter memories.
    void assignDesign(const BiquadSection& from) noexcept {
        a1 = from.a1;
        a2 = from.a2;
        b0 = from.b0;
        b1 = from.b1;
        b2 = from.b2;
        frequency = from.frequency;
        Q = from.Q;
        gain = from.gain;
        sampleRate = from.sampleRate;
        type = from.type;
    }
};

static_assert(sizeof(BiquadSection) == 13 * sizeof(float));
static_assert(offsetof(BiquadSection, w1) == 0 && offsetof(BiquadSection, b0) == 16);
static_assert(offsetof(BiquadSection, frequency) == 28 && offsetof(BiquadSection, sampleRate) == 40);
static_assert(offsetof(BiquadSection, type) == 48);

// Two consecutive sections, left then right, with one design for both.
struct BiquadPair {
    BiquadSection left;
    BiquadSection right;

    // Stores the five design values in both sections and designs both.
    void designPair(BiquadType type, float frequency, float gain, float Q, float sampleRate) noexcept;

    void processPair(float& leftSample, float& rightSample) noexcept {
        left.process(leftSample);
        right.process(rightSample);
    }

    void clear() noexcept {
        left.clear();
        right.clear();
    }
};

static_assert(offsetof(BiquadPair, right) == sizeof(BiquadSection));

}  // namespace tessaro
