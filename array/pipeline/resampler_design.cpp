#include "array/pipeline/resampler_design.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace tessaro {

namespace {

// Zeroth-order modified Bessel function of the first kind, by its power
// series (converges quickly for the arguments a Kaiser window needs).
double besselI0(double x) {
    const double q = 0.25 * x * x;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 200; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

double kaiserBeta(double attenuationDb) {
    if (attenuationDb > 50.0) return 0.1102 * (attenuationDb - 8.7);
    if (attenuationDb >= 21.0)
        return 0.5842 * std::pow(attenuationDb - 21.0, 0.4) + 0.07886 * (attenuationDb - 21.0);
    return 0.0;
}

struct Shape {
    int taps = 0;           // per output, multiple of kTapAlign
    double passEdge = 0;    // Hz
    double stopEdge = 0;    // Hz
    double cutoff = 0;      // Hz, centre of the transition band
};

// Taps per output from Kaiser's length formula, N = (A - 8) / (2.285 dw),
// with dw the transition width in radians per input sample. The window spans
// N input samples; taps per output is N rounded up to an even multiple of
// kTapAlign, capped at kMaxTapsPerOutput (where the pass band narrows).
Shape shapeFor(int source, int destination) {
    using K = ResamplerKernel;
    const double lower = std::min(source, destination);
    Shape s;
    s.stopEdge = 0.5 * lower;
    const double transitionHz = K::kTransitionFraction * s.stopEdge;
    const double dw = 2.0 * std::numbers::pi * transitionHz / source;
    const double order = (K::kStopBandDb - 8.0) / (2.285 * dw);
    const double halfTaps = std::max(1.0, std::ceil(0.5 * order));
    if (2.0 * halfTaps > K::kMaxTapsPerOutput) {
        s.taps = K::kMaxTapsPerOutput;
        const double widest = (K::kStopBandDb - 8.0) / (2.285 * s.taps) * source / (2.0 * std::numbers::pi);
        s.passEdge = std::max(0.0, s.stopEdge - widest);
    } else {
        const int align = K::kTapAlign;
        s.taps = (static_cast<int>(2.0 * halfTaps) + align - 1) / align * align;
        s.passEdge = s.stopEdge - transitionHz;
    }
    s.cutoff = s.passEdge > 0 ? 0.5 * (s.passEdge + s.stopEdge) : 0.5 * s.stopEdge;
    return s;
}

bool validRate(int rate) { return rate >= ResamplerKernel::kMinRate && rate <= ResamplerKernel::kMaxRate; }

}  // namespace

std::shared_ptr<const ResamplerKernel> ResamplerKernel::design(int sourceRate, int destinationRate) {
    if (!validRate(sourceRate) || !validRate(destinationRate)) return nullptr;
    std::shared_ptr<ResamplerKernel> k(new ResamplerKernel());
    k->source_ = sourceRate;
    k->destination_ = destinationRate;
    const int g = std::gcd(sourceRate, destinationRate);
    k->L_ = destinationRate / g;
    k->M_ = sourceRate / g;
    k->maxOut_ = static_cast<int>((k->L_ + k->M_ - 1) / k->M_);
    k->identity_ = (k->L_ == k->M_);
    if (k->identity_) {
        k->passEdge_ = k->stopEdge_ = 0.5 * sourceRate;
        return k;
    }

    const Shape s = shapeFor(sourceRate, destinationRate);
    k->taps_ = s.taps;
    k->passEdge_ = s.passEdge;
    k->stopEdge_ = s.stopEdge;
    k->beta_ = kaiserBeta(kStopBandDb);

    const std::int64_t exactSize = k->L_ * s.taps;
    k->exact_ = exactSize <= kCoefficientBudget;
    k->phases_ = k->exact_ ? static_cast<int>(k->L_) : static_cast<int>(kCoefficientBudget / s.taps) - 1;
    const int rows = k->exact_ ? k->phases_ : k->phases_ + 1;
    k->table_.assign(static_cast<std::size_t>(rows) * s.taps, 0.0f);

    // Kernel in input-sample time t: (2 fc / fs) sinc(2 fc t / fs) w(t / T),
    // unit gain at DC, T = half the taps. Row p holds phase phi = p / phases
    // and tap j multiplies input (newest - taps + 1 + j), at t = phi + T - 1 - j.
    const double half = 0.5 * s.taps;
    const double bandwidth = 2.0 * s.cutoff / sourceRate;
    const double windowNorm = 1.0 / besselI0(k->beta_);
    // An exact table is stored in the order the outputs visit it: row p holds
    // phase (p M mod L) / L, so consecutive outputs read consecutive memory.
    for (int p = 0; p < rows; ++p) {
        const std::int64_t numerator = k->exact_ ? (p * k->M_) % k->L_ : p;
        const double phi = static_cast<double>(numerator) / k->phases_;
        float* row = k->table_.data() + static_cast<std::size_t>(p) * s.taps;
        for (int j = 0; j < s.taps; ++j) {
            const double t = phi + half - 1.0 - j;
            const double x = t / half;
            if (std::fabs(x) >= 1.0) continue;
            const double arg = std::numbers::pi * bandwidth * t;
            const double sinc = t == 0.0 ? 1.0 : std::sin(arg) / arg;
            const double window = besselI0(k->beta_ * std::sqrt(1.0 - x * x)) * windowNorm;
            row[j] = static_cast<float>(bandwidth * sinc * window);
        }
    }
    return k;
}

ResamplerLatency ResamplerKernel::latency() const noexcept {
    ResamplerLatency l;
    l.inputFrames = taps_ / 2;
    l.destinationFrames = static_cast<double>(l.inputFrames) * destination_ / source_;
    return l;
}

ResamplerLatency resamplerLatency(int sourceRate, int destinationRate) {
    ResamplerLatency l;
    if (!validRate(sourceRate) || !validRate(destinationRate) || sourceRate == destinationRate) return l;
    l.inputFrames = shapeFor(sourceRate, destinationRate).taps / 2;
    l.destinationFrames = static_cast<double>(l.inputFrames) * destinationRate / sourceRate;
    return l;
}

}  // namespace tessaro
