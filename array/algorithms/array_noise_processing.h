// ArrayNoiseProcessing: the frequency-domain frame of the microphone-array
// chain. Once per hop it takes one hop of time samples from every microphone,
// combines them (beamforming), removes noise from the combined signal and
// writes one hop of enhanced samples.
//
// This is the stage's interface with the behaviour of noise processing that
// has no effect: every hop passes input column 0 through to the output,
// undelayed. It owns the beamforming and noise suppression switches (both on
// at construction), which the pipeline reads for its output rule. The full
// short-time Fourier frame with beamformer and suppressor replaces it behind
// the same interface.
//
// Threading: construction runs on a control thread while no frame loop runs
// (lock time); the switch and tuning setters run on the real-time thread at
// the hand-over or at lock time; process runs on the real-time thread.
#pragma once

#include <cstdint>

#include <Eigen/Core>

namespace tessaro {

// Noise suppression tuning from ParamSet entries 1287 to 1303; the defaults
// are the construction values of the suppressor.
struct NoiseSuppressionTuning {
    float gainDecisionWeight = 0.95f;       // 1287
    float gain1SnrOffset = 1.2f;            // 1288
    float gain1Exponent = 1.1f;             // 1289
    float gain1Floor = 0.3162f;             // 1290
    float gain2SnrOffset = 1.2f;            // 1291
    float gain2Exponent = 1.1f;             // 1292
    float gain2Floor = 0.3162f;             // 1293
    std::int32_t smoothingHalfWidth = 1;    // 1294, truncated
    float firstTimeSmoothing = 0.9487f;     // 1295
    float minimumBias = 1.66f;              // 1296
    float zeta0 = 1.67f;                    // 1297
    float gamma0 = 4.6f;                    // 1298
    float gamma1 = 3.0f;                    // 1299
    float noiseSmoothing = 0.922f;          // 1300
    float estimatorDecisionWeight = 0.95f;  // 1301
    float presenceSnrFloor = 0.3162f;       // 1302
    std::int32_t minimumWindow = 200;       // 1303, truncated

    static NoiseSuppressionTuning fromParameters(const float* P) noexcept;
};

class ArrayNoiseProcessing {
public:
    // One hop of time samples: hop rows x channel columns, with the column
    // stride of the caller's block buffer.
    using InputView = Eigen::Map<const Eigen::ArrayXXf, 0, Eigen::OuterStride<>>;
    // One hop of output samples; it may lie over column 0 of the input.
    using OutputView = Eigen::Map<Eigen::ArrayXf>;

    // Channels C and the requested STFT frame length (64 .. 4096, a power of
    // two; any other request gives 512). The hop is a quarter frame.
    explicit ArrayNoiseProcessing(int channels = 2, int frameLength = 512);

    void process(const InputView& input, OutputView& output) noexcept;

    void setBeamforming(bool on) noexcept { beamforming_ = on; }
    bool beamformingOn() const noexcept { return beamforming_; }
    void setNoiseSuppression(bool on) noexcept { noiseSuppression_ = on; }
    bool noiseSuppressionOn() const noexcept { return noiseSuppression_; }

    void setTuning(const NoiseSuppressionTuning& tuning) noexcept { tuning_ = tuning; }
    const NoiseSuppressionTuning& tuning() const noexcept { return tuning_; }

    int channels() const noexcept { return channels_; }
    int frameLength() const noexcept { return frameLength_; }
    int hop() const noexcept { return frameLength_ / 4; }

private:
    bool beamforming_ = true;
    bool noiseSuppression_ = true;
    std::int32_t frameLength_ = 512;
    std::int32_t channels_ = 2;
    NoiseSuppressionTuning tuning_;
};

}  // namespace tessaro
