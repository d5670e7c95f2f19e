// AutomaticGainControl: the last stage of the microphone-array chain before
// the output rate converter. Two GainStages in series at the 16 kHz internal
// rate: a slow levelling stage that pulls speech towards a target level with
// up to +30 dB of gain, and a fast limiting stage whose gain is applied to a
// look-ahead delayed copy of the levelled signal, so that the limiter acts
// on a transient before the transient reaches the output.
//
// Threading: settings are built on a control thread (fromParameters) and
// handed over with apply(), which copies a few words and is real-time safe;
// process() runs on the real-time thread. The stage states (envelopes,
// levels, hold values, look-ahead line) are never cleared after construction.
#pragma once

#include <cstdint>

namespace tessaro {

// Settings of one GainStage. Coefficients are exp(-1 / (16000 * T)) for a time
// constant T in seconds, computed and stored in single precision.
struct GainStageSettings {
    float envelopeCoefficient;
    float attackCoefficient;
    float releaseCoefficient;
    float holdCoefficient;
    float reference;  // R, linear: the stage aims its output at R * 2/pi
    float target;     // A, linear: the largest gain the stage may use
    std::uint8_t holdOn;
    float holdRatio;  // H, linear

    // The levelling stage (stage 1) and the limiting stage (stage 2) as
    // constructed.
    static GainStageSettings levellingDefaults() noexcept;
    static GainStageSettings limitingDefaults() noexcept;

    // From eight consecutive ParamSet values: target A, reference R, envelope
    // T, attack T, release T, hold switch, hold T, hold ratio H. A level or
    // the ratio outside kLevelRange, or a time constant outside
    // kTimeConstantRange (param_table.h; NaN and infinities included), takes
    // the field of `construction`, the stage's construction settings.
    static GainStageSettings fromParameters(const float* p, const GainStageSettings& construction) noexcept;
};

// Coefficient exp(-1 / (rate * T)) in single precision. A time constant that
// is not positive (0, negative, NaN) gives 0: no smoothing. A negative T would
// otherwise give a coefficient above 1 and a filter that runs away. (Stored
// time constants are brought into their range before they get here.)
float smoothingCoefficient(float timeConstantSeconds, float rate) noexcept;

// One envelope-follower gain stage (below the threshold R * 2/pi / A it applies
// its full gain A; above it the output magnitude tends to R * 2/pi).
class GainStage {
public:
    explicit GainStage(const GainStageSettings& settings) noexcept;

    // New settings; the signal state is kept.
    void apply(const GainStageSettings& settings) noexcept;

    float process(float x) noexcept;

    // The gain applied to the latest sample.
    float gain() const noexcept { return gain_; }
    const GainStageSettings& settings() const noexcept { return settings_; }

private:
    void derive() noexcept;

    GainStageSettings settings_;
    // Derived from the settings by apply().
    float referenceScaled_ = 0.0f;  // R * 2/pi
    float threshold_ = 0.0f;        // R * 2/pi / A

    // Signal state. The stage starts in the state that silence leaves it in
    // (level ratio 1, full gain), so the cap A holds from the first sample.
    float envelope_ = 0.0f;
    float flooredEnvelope_ = 1.0e-10f;
    float level_ = 1.0f;
    float smoothedLevel_ = 1.0f;
    float finalLevel_ = 1.0f;
    float gain_ = 0.0f;
    float holdValue_ = 0.0f;
};

// Everything the pipeline's configure gives the gain control.
struct AutomaticGainControlSettings {
    static constexpr int kLookAheadCapacity = 19200;

    std::uint8_t on;
    std::uint8_t stage2On;
    std::uint8_t lookAheadOn;
    std::int32_t lookAheadLength;  // L, 0 .. kLookAheadCapacity samples
    GainStageSettings stage1;
    GainStageSettings stage2;

    // Off, stage 2 and look-ahead on, L = 64, the stages' defaults.
    static AutomaticGainControlSettings defaults() noexcept;
    // From ParamSet entries 1327 (on) to 1346.
    static AutomaticGainControlSettings fromParameters(const float* P) noexcept;
};

// Look-ahead length in samples of a ParamSet value in seconds at 16 kHz:
// truncate(seconds * 16000), capped at 19200. Negative values and NaN give 0.
std::int32_t lookAheadLengthFromSeconds(float seconds) noexcept;

class AutomaticGainControl {
public:
    AutomaticGainControl() noexcept;

    void apply(const AutomaticGainControlSettings& settings) noexcept;
    const AutomaticGainControlSettings& settings() const noexcept { return settings_; }
    bool on() const noexcept { return settings_.on != 0; }

    float process(float x) noexcept;

private:
    AutomaticGainControlSettings settings_;
    float sampleRate_ = 16000.0f;
    float stage1Output_ = 0.0f;
    float stage2Output_ = 0.0f;
    std::int32_t lookAheadIndex_ = 0;
    GainStage stage1_;
    GainStage stage2_;
    float lookAhead_[AutomaticGainControlSettings::kLookAheadCapacity] = {};
};

}  // namespace tessaro
