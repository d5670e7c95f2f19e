// allFinite: whether a run of samples or bins holds only finite values.
//
// The echo stages check their adaptive state with it once per block, so that
// a numerical accident (an overflow, a NaN from inf - inf) is caught and the
// state restarted instead of poisoning every later block. Real-time safe.
#pragma once

#include <cmath>
#include <complex>
#include <span>

namespace tessaro {

inline bool allFinite(std::span<const float> values) noexcept {
    for (float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

inline bool allFinite(std::span<const std::complex<float>> values) noexcept {
    for (const std::complex<float>& v : values)
        if (!std::isfinite(v.real()) || !std::isfinite(v.imag())) return false;
    return true;
}

}  // namespace tessaro
