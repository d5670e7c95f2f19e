// ResamplerKernel: the filter bank of a linear-phase polyphase resampler,
// designed in double precision and stored in float.
//
// The prototype is a Kaiser-windowed sinc. Its band is set by the lower of the
// two rates, F = min(source, destination): pass band up to 0.45 F, stop band
// from 0.5 F (the lower Nyquist frequency), so the transition band is the top
// 10 % of the lower Nyquist band and everything that would alias (down) or
// image (up) is rejected. Kaiser beta for 145 dB, length from Kaiser's formula
// rounded up to a multiple of 16 taps per output (the extra length widens the
// window, which only adds attenuation).
//
// The rate ratio is the exact rational L / M = destination / source reduced
// by their gcd. Output frame n sits at input time n * M / L. With L phases
// the table is exact; when L phases of the taps would exceed the coefficient
// budget (kCoefficientBudget floats) the bank holds P < L uniformly spaced
// phases plus one and the resampler interpolates linearly between the two
// neighbouring phases. The interpolation error of a band-limited kernel falls
// with (cutoff / P)^2 (cutoff in cycles per input sample), and P shrinks only
// as the taps grow, that is as the cutoff falls, so the error stays near
// -160 dB, below the window's own stop band, for every pair of rates in
// 1..192000 Hz (the benchmark measures 146 to 151 dB rejection on such pairs).
//
// Design cost: up to kCoefficientBudget windowed-sinc evaluations in double
// (about 0.1 s for the largest tables); done when a converter is configured,
// never per sample.
//
// Very large down-sampling ratios would need more than kMaxTapsPerOutput taps;
// there the taps are capped and the pass band edge is lowered to keep the stop
// band (full figures up to about 85:1); beyond about 850:1 the window cannot
// reach 140 dB even with the whole band as transition, and the attenuation
// falls accordingly.
//
// Latency (input frames = half the taps per output; output frame n comes out
// during the push of input frame floor(n * M / L) + latency):
//
//   source -> destination   taps/output   latency input frames   destination frames
//   48000 -> 16000              576              288                  96
//   16000 -> 48000              192               96                 288
//   44100 -> 16000              528              264                  95.78
//   16000 -> 44100              192               96                 264.6
//   16000 -> 16000 (identity: pass-through)        0                   0
//
// resamplerLatency() returns these figures for any pair.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

struct ResamplerLatency {
    int inputFrames = 0;           // source frames
    double destinationFrames = 0;  // inputFrames * destination / source
};

class ResamplerKernel {
public:
    static constexpr int kMinRate = 1;
    static constexpr int kMaxRate = 192000;
    static constexpr double kStopBandDb = 145.0;           // Kaiser design target
    static constexpr double kTransitionFraction = 0.10;    // of the lower Nyquist band
    static constexpr int kTapAlign = 16;
    static constexpr int kMaxTapsPerOutput = 16384;
    static constexpr std::int64_t kCoefficientBudget = std::int64_t{1} << 21;

    // Designs the bank for integer rates in kMinRate..kMaxRate; nullptr for
    // rates outside. Allocates: control thread only.
    static std::shared_ptr<const ResamplerKernel> design(int sourceRate, int destinationRate);

    int sourceRate() const noexcept { return source_; }
    int destinationRate() const noexcept { return destination_; }
    bool identity() const noexcept { return identity_; }
    std::int64_t interpolation() const noexcept { return L_; }  // L
    std::int64_t decimation() const noexcept { return M_; }     // M
    int taps() const noexcept { return taps_; }                  // per output, multiple of kTapAlign
    int halfTaps() const noexcept { return taps_ / 2; }
    // Phases stored (exact: L; interpolated: P, with one more row at phase 1).
    int phases() const noexcept { return phases_; }
    bool exactPhases() const noexcept { return exact_; }
    int maxOutputPerInput() const noexcept { return maxOut_; }
    double passEdgeHz() const noexcept { return passEdge_; }
    double stopEdgeHz() const noexcept { return stopEdge_; }
    double beta() const noexcept { return beta_; }
    // Coefficients of stored row p (taps() floats), applied to the last
    // taps() input frames, oldest first. Exact tables hold in row p the phase
    // of output p mod L, that is (p M mod L) / L; interpolated tables hold
    // phase p / phases() in row p.
    const float* row(int p) const noexcept { return table_.data() + static_cast<std::size_t>(p) * taps_; }
    ResamplerLatency latency() const noexcept;

private:
    ResamplerKernel() = default;

    int source_ = 1;
    int destination_ = 1;
    bool identity_ = true;
    std::int64_t L_ = 1;
    std::int64_t M_ = 1;
    int taps_ = 0;
    int phases_ = 0;
    bool exact_ = true;
    int maxOut_ = 1;
    double passEdge_ = 0;
    double stopEdge_ = 0;
    double beta_ = 0;
    std::vector<float> table_;
};

// Latency of the resampler for a pair of integer rates without building the
// bank; zero for equal rates and for rates outside kMinRate..kMaxRate.
ResamplerLatency resamplerLatency(int sourceRate, int destinationRate);

}  // namespace tessaro
