// EchoCanceller: removes the echo of the two loopback reference channels
// from one microphone's block, once per block of the array chain.
//
// The linear part is a two-channel frequency-domain Kalman filter in
// overlap-save form (block length N, 2N-point transforms, N + 1 bins, one
// N-tap partition per reference channel): the reference analysers give each
// filter its spectrum, effective power and decorrelated reference, both
// filters share the error spectrum and the observation-noise spectrum Phi,
// and a health check declares convergence and restarts diverged filters.
// The error block then passes the residual echo suppressor, whose output
// (N/2 samples later) is the canceller's output.
//
// State that has become non-finite (from an overflow or a numerical
// accident; input samples that are not finite enter as 0) restarts the
// canceller at once, and that block's output is the microphone block.
//
// Life cycle (engine/stage_spec.h): construction and prepare run on a
// control thread while no frame loop runs (lock time) and may allocate;
// setTuning, process, reset and the queries run on the real-time thread
// (setTuning also at lock time) and allocate nothing.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "array/algorithms/real_fft.h"
#include "array/stages/echo_reference.h"
#include "array/stages/kalman_echo_filter.h"
#include "array/stages/reference_analyser.h"
#include "array/stages/residual_echo_suppressor.h"
#include "array/stages/spectrum_smoother.h"
#include "engine/stage_spec.h"

namespace tessaro {

// The canceller's tuning, copied from ParamSet entries 1306 to 1316 into every
// microphone's canceller; the defaults are the construction values. The index
// and bounds of each field are in kEchoCancellerTuningFields
// (echo_canceller_tuning_fields.h).
struct EchoCancellerTuning {
    float observationSmoothing = 0.7f;
    float processSmoothing = 0.7f;
    float overSubtraction = 30.0f;
    float couplingStep = 0.01f;
    float referenceSmoothing = 0.7f;
    float microphoneSmoothing = 0.999f;
    float gainFloor = 0.0316f;
    float decorrelation = 0.2f;
    float silenceThreshold = 0.00001f;
    std::int32_t warmUpBlocks = 10;  // truncated
    float settledThreshold = 0.0001f;

    static EchoCancellerTuning fromParameters(const float* P) noexcept;
};

class EchoCanceller {
public:
    using Complex = std::complex<float>;

    static constexpr int kDefaultBlockLength = 1024;
    // Block lengths are multiples of the array chain's hop, up to the longest
    // block the chain supports.
    static constexpr int kBlockGranule = 128;
    static constexpr int kMaxBlockLength = 16384;
    static constexpr float kInitialObservationNoise = 10.0f;

    EchoCanceller();

    // n (at least 1) rounded down to a multiple of kBlockGranule within
    // [kBlockGranule, kMaxBlockLength].
    static int roundedBlockLength(int n) noexcept;
    // Block length N = spec.blockLength rounded down to a multiple of
    // kBlockGranule within [kBlockGranule, kMaxBlockLength] (a length below 1
    // keeps the current one), then initialise: every buffer sized for N and
    // adaptation restarted (W = 0, P = 1, Phi = 10, statistics and the
    // suppressor's state cleared). The tuning, the smoothed microphone
    // power, the block counter, the misalignment measure and the converged
    // flag stay.
    void prepare(const StageSpec& spec);
    int blockLength() const noexcept { return blockLength_; }

    // Takes a copy of the tuning; a non-finite value takes its default, the
    // smoothing factors are held within [0, 1] and the gain floor within
    // [0, 1]. Real-time safe.
    void setTuning(const EchoCancellerTuning& tuning) noexcept;
    const EchoCancellerTuning& tuning() const noexcept { return tuning_; }

    // One block: reference0, reference1 and microphone hold blockLength()
    // samples; the processed block goes to output (which may be any of them).
    // A canceller whose buffers are not sized for its block length (a
    // prepare that ran out of memory) passes the microphone through.
    void process(const float* reference0, const float* reference1, const float* microphone,
                 float* output) noexcept;
    // The same block with the reference already analysed for every canceller
    // (reference has just analysed this block's two reference channels): the
    // result is bit for bit that of process with those channels.
    void process(const EchoReference& reference, const float* microphone, float* output) noexcept;

    // Starts over as a freshly prepared canceller, for an echo path that
    // has moved (the alignment changed a delay): weights, covariances,
    // statistics, the signal history, the block counter and the converged
    // flag restart; the tuning and the smoothed microphone power stay.
    // Real-time safe.
    void reset() noexcept;

    bool converged() const noexcept { return converged_ != 0; }
    // How far the filters are from a settled model of what the reference
    // excites: per filter the mean of |P|^2 over the bins weighted by the
    // bin's smoothed reference power, summed over the filters whose
    // reference channel carries signal. A silent channel (a mono endpoint)
    // leaves its filter's covariance at 1 and is left out; with both
    // channels silent both count, unweighted (2.0 after initialise).
    float misalignment() const noexcept { return misalignment_; }

    // Restarts since construction: filters that diverged after convergence,
    // and state that was no longer finite.
    std::int64_t divergenceRestarts() const noexcept { return divergenceRestarts_; }
    std::int64_t nonFiniteRestarts() const noexcept { return nonFiniteRestarts_; }

    // Read-only views of the state, for diagnostics and tests.
    const KalmanEchoFilter& filter(int channel) const noexcept { return channel == 0 ? filter0_ : filter1_; }
    const ReferenceAnalyser& analyser(int channel) const noexcept { return channel == 0 ? analyser0_ : analyser1_; }
    const ResidualEchoSuppressor& suppressor() const noexcept { return suppressor_; }
    std::span<const float> observationNoise() const noexcept { return observationNoise_; }
    // The linear error d - y of the latest block (before the suppressor).
    std::span<const float> errorBlock() const noexcept { return error_; }
    std::int32_t blockCounter() const noexcept { return blockCounter_; }

private:
    // Sizes every buffer for the current block length and restarts
    // adaptation (see prepare).
    void initialise();
    // process with the reference analysed here (shared null) or by shared.
    void processBlock(const EchoReference* shared, const float* reference0, const float* reference1,
                      const float* microphone, float* output) noexcept;
    // Weights, covariances, statistics, Phi and the suppressor's state
    // restart; the signal history stays.
    void restartAdaptation() noexcept;
    // restartAdaptation and the signal history (reference, error blocks).
    void restartAll() noexcept;
    void estimateObservationNoise() noexcept;
    void decorrelateReferences() noexcept;
    // Power-weighted mean |P|^2 summed over the filters whose reference
    // channel carries signal (both when both or neither do).
    float measureMisalignment() const noexcept;
    // Misalignment, convergence, divergence; true when the filters diverged
    // and were restarted.
    bool healthCheck() noexcept;
    bool stateFinite() const noexcept;

    EchoCancellerTuning tuning_;
    std::int32_t blockLength_ = kDefaultBlockLength;
    // The length the buffers were sized for at the latest complete initialise.
    std::int32_t sizedLength_ = 0;
    float microphoneEnergy_ = 0.0f;
    std::int32_t blockCounter_ = 0;
    float misalignment_ = 2.0f;
    std::uint8_t converged_ = 0;
    std::int64_t divergenceRestarts_ = 0;
    std::int64_t nonFiniteRestarts_ = 0;

    KalmanEchoFilter filter0_;
    KalmanEchoFilter filter1_;
    std::vector<float> summedUpdatePower_;
    ReferenceAnalyser analyser0_;
    ReferenceAnalyser analyser1_;
    SpectrumSmoother cross_;
    std::vector<float> observationNoise_;
    std::vector<float> previousError_;
    std::vector<float> error_;
    std::vector<float> echo_;
    std::vector<float> paddedEcho_;
    std::vector<float> paddedMicrophone_;
    std::vector<Complex> echoSpectrum_;
    std::vector<Complex> echoSum_;  // X0 W0 + X1 W1
    std::vector<float> echoTime_;   // its inverse transform
    std::vector<Complex> microphoneSpectrum_;
    std::vector<float> trackedNoise_;
    std::vector<Complex> errorSpectrum_;
    std::vector<Complex> coherence_;
    std::vector<Complex> decorrelationFactor_;
    std::vector<float> output_;
    RealFft fft_;  // 2N points
    ResidualEchoSuppressor suppressor_;
};

static_assert(PreparedStage<EchoCanceller>);

}  // namespace tessaro
