// EchoDelayEstimator: measures the lag between the loopback reference and the
// microphones and aligns the echo path (through the loopback delay or the
// microphone delay line) so that the echo trails its reference by a small,
// known amount, about a tenth of the echo canceller's block.
//
// The lag is the peak of the linear cross-correlation of the last L samples
// of the reference (left + right) and of the microphones (sum over all
// channels), computed with zero-padded 2L-point real FFTs and weighted by
// the phase transform (GCC-PHAT), so that tonal far ends do not decide it by
// their strongest bins; the ends of the histories are faded so that held
// tones do not turn the hard ends into peaks of their own. A block's raw lag
// counts only when the reference could show a lag at all: the same
// correlation must find the reference's own shift against its history a few
// blocks earlier, which steady tones (a held chord) never give, as they fit
// many lags. A raw lag becomes the accepted lag only after three
// consecutive such measurements agree with the one before them within 5 %;
// the alignment then moves one delay once and locks.
//
// Life cycle (engine/stage_spec.h): construction and prepare size buffers
// and transform plans and run on a control thread while no frame loop runs
// (lock time). reset, estimate, acceptLag, alignEchoPath and the queries
// allocate nothing and run on the real-time thread inside the block
// processing.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "array/algorithms/real_fft.h"
#include "engine/stage_spec.h"

namespace tessaro {

class LoopbackCapture;
class SampleRing;

class EchoDelayEstimator {
public:
    // Bounds that keep a wrong length from ever reaching an allocation: the
    // block length is clamped to 1..kMaxBlockLength (the array pipeline's
    // largest block), the history to kMinHistoryLength..kMaxHistoryLength
    // (four of the largest blocks).
    static constexpr std::int32_t kMaxBlockLength = 16384;
    static constexpr std::int32_t kMinHistoryLength = 8;
    static constexpr std::int32_t kMaxHistoryLength = 4 * kMaxBlockLength;
    static constexpr float kToleranceFraction = 0.05f;
    static constexpr std::int32_t kRequiredAgreements = 3;
    // A block counts as a measurement only when the reference shows its own
    // shift against its history this many blocks earlier (fewer when the
    // history is shorter than that many blocks and one more, or fewer blocks
    // have entered since the histories were cleared).
    static constexpr std::int32_t kObservedShiftBlocks = 3;
    // The history prepare(spec) keeps: this many blocks.
    static constexpr std::int32_t kHistoryBlocks = 4;

    // Block length 1024, history 4096, buffers and plans prepared.
    EchoDelayEstimator();

    // Block length B = spec.blockLength and a history of kHistoryBlocks
    // blocks, or of historyLength samples: every buffer sized for them and
    // zeroed, both transforms prepared by running each once. Zero, negative
    // and oversized lengths are clamped to the bounds above. The accepted
    // lag, last raw lag and agreement counter keep their values. Allocates.
    // The transform is fastest for a power-of-two history (the pipeline's
    // default four blocks of 1024), fast for the other lengths the pipeline
    // sets (four blocks of a multiple of 128 samples); a history with a
    // large prime factor makes it slow.
    void prepare(const StageSpec& spec);
    void prepare(const StageSpec& spec, int historyLength);
    int blockLength() const noexcept { return blockLength_; }
    int historyLength() const noexcept { return historyLength_; }
    // Zeroes the histories and the work buffers; the lengths, the accepted
    // lag, last raw lag and agreement counter stay.
    void reset() noexcept;

    // Appends one block to the histories (reference: the sum of its first two
    // columns; microphones: the sum of all columns; a non-finite sum enters
    // as 0), finds the raw lag of the correlation peak and passes it through
    // acceptLag, unless the reference could not show a lag at all: when the
    // same correlation of the reference with its own history
    // kObservedShiftBlocks earlier misses that known shift (steady tones),
    // the block gives no measurement and the confirmation state stays as it
    // was. A block with fewer than blockLength() rows, no reference column or
    // no microphone column is not taken: false, nothing changed.
    bool estimate(const Eigen::MatrixXf& reference, const Eigen::MatrixXf& microphones) noexcept;

    // Confirmation rule: a raw lag other than the accepted one counts as an
    // agreement when it lies within the tolerance of the previous raw lag
    // (|raw - last| <= |round(last x 0.05)|, halves away from zero) and
    // restarts the count otherwise; the third agreement in a row makes it
    // the accepted lag.
    void acceptLag(std::int32_t raw) noexcept;

    // One alignment step on a block: reference is blockLength() x 2,
    // microphones blockLength() x microphone count (column-major).
    // cancellerBlockLength sets the lag the alignment aims at. Writes the
    // accepted lag (0 = none yet) and returns true when the alignment is done
    // and locks; the estimator is then cleared. A null loopback counts as a
    // loopback whose delay cannot move: the microphone delay line moves
    // instead.
    bool alignEchoPath(const Eigen::MatrixXf& reference, const Eigen::MatrixXf& microphones,
                       int cancellerBlockLength, LoopbackCapture* loopback, SampleRing& microphoneDelay,
                       std::int32_t& acceptedLag) noexcept;

    // Correlation index to lag: indices above the history length stand for
    // negative lags (the microphones lead the reference).
    static constexpr std::int32_t lagFromIndex(std::int32_t index, std::int32_t historyLength) noexcept {
        return index > historyLength ? index - 2 * historyLength : index;
    }

    std::int32_t acceptedLag() const noexcept { return acceptedLag_; }
    std::int32_t lastRawLag() const noexcept { return lastRawLag_; }
    std::int32_t agreementCount() const noexcept { return agreements_; }
    // |r| at the peak of the last estimate (0 for silence), and whether its
    // reference could show a lag (its raw lag went to acceptLag).
    float lastPeak() const noexcept { return lastPeak_; }
    bool lastReferenceObservable() const noexcept { return lastObservable_; }
    int transformSize() const noexcept { return transformSize_; }

private:
    // Phase-weighted correlation of two spectra of the histories into
    // correlation_ (r[n] pairs first[m] with second[m + n]); returns the
    // index of the first strict maximum of |r| and its value in `peak`.
    std::int32_t correlate(const std::complex<float>* first, const std::complex<float>* second,
                           float& peak) noexcept;

    std::int32_t blockLength_ = 1024;
    std::int32_t historyLength_ = 4096;
    std::vector<float> referenceHistory_;   // L, newest at the end
    std::vector<float> microphoneHistory_;  // L
    // 2L each; the upper L samples stay zero, so the correlation is linear.
    std::vector<float> referenceTime_;
    std::vector<float> microphoneTime_;
    std::vector<std::complex<float>> referenceSpectrum_;   // L + 1
    std::vector<std::complex<float>> microphoneSpectrum_;  // L + 1
    // The reference spectra of the last kObservedShiftBlocks blocks
    // (L + 1 bins each, oldest overwritten next at pastSlot_).
    std::vector<std::complex<float>> pastReferenceSpectra_;
    std::int32_t pastSlot_ = 0;
    std::int32_t pastBlocks_ = 0;  // blocks in the ring since the last clear
    std::vector<std::complex<float>> crossSpectrum_;       // L + 1
    std::vector<float> crossMagnitude_;                    // L + 1, |cross| of correlate
    std::vector<float> correlation_;                       // 2L
    std::vector<float> taper_;                             // L / 16 fade weights
    // The 2L-point transform, both directions (the inverse scales by
    // 1/(2L)); reset prepares it, so the block path allocates nothing.
    RealFft fft_;
    std::int32_t acceptedLag_ = 0;
    std::int32_t lastRawLag_ = 0;
    std::int32_t agreements_ = 0;
    std::int32_t transformSize_ = 0;
    float lastPeak_ = 0.0f;
    bool lastObservable_ = true;
};

static_assert(PreparedStage<EchoDelayEstimator>);

}  // namespace tessaro
