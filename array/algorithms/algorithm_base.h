// AlgorithmBase: the common life cycle of the array algorithms (the
// short-time Fourier frame, the adaptive beamformer, the activity estimator):
// built with everything sized, reset to initial state, processed once per
// hop on the real-time thread.
//
// In is a column-major two-dimensional Eigen array type, Out a
// one-dimensional one. process reads a view of the caller's memory (data,
// rows, columns and outer stride) and writes a view of the caller's memory;
// the output may lie over the first input column, so an implementation reads
// every input column it needs before it writes.
//
// Also here: the two rules by which the algorithms derive values from their
// tuning records.
#pragma once

#include <cmath>

#include <Eigen/Core>

#include "array/algorithms/bounded_parameter.h"

namespace tessaro {

template <typename In, typename Out>
class AlgorithmBase {
public:
    using InputView = Eigen::Map<const In, 0, Eigen::OuterStride<>>;
    using OutputView = Eigen::Map<Out>;

    AlgorithmBase() { enabled.set(true); }
    virtual ~AlgorithmBase() = default;

    // Owners bind callbacks to themselves: no copies, no moves.
    AlgorithmBase(const AlgorithmBase&) = delete;
    AlgorithmBase& operator=(const AlgorithmBase&) = delete;

    // Resizes every buffer from the current size parameters and returns the
    // state to its initial values; with full set, also the owned algorithms.
    // May allocate: never called from the real-time path.
    virtual bool reset(bool full) = 0;

    // One hop. Real-time safe: no allocation, no lock.
    virtual void process(const InputView& input, OutputView& output) noexcept = 0;

    // When false, process returns at once and leaves the output untouched.
    BoundedParameter<bool> enabled;
};

// Exponential smoothing weight for a time constant of tau seconds at
// frameRate frames per second, used as x += weight * (new - x); designed in
// double precision.
inline float smoothingFromTimeConstant(float tau, float frameRate) noexcept {
    return static_cast<float>(1.0 - std::exp(-1.0 / (static_cast<double>(frameRate) * static_cast<double>(tau))));
}

// How many of n items a rate of `rate` per second covers in one frame at
// frameRate frames per second: n * rate / frameRate in float, truncated toward
// zero and held within 0 .. n (a larger count would only repeat the same work
// within one frame; a NaN gives 0).
inline int countPerFrame(int n, float rate, float frameRate) noexcept {
    const float count = static_cast<float>(n) * rate / frameRate;
    if (!(count > 0.0f)) return 0;
    if (count >= static_cast<float>(n)) return n;
    return static_cast<int>(count);
}

}  // namespace tessaro
