// A deterministic speech-like test signal: seeded white noise shaped by a
// syllable-rate envelope (4 syllables per second, raised-sine bursts) and
// grouped into phrases of 1.5 s followed by 0.5 s pauses, scaled to a given
// RMS level over its whole length.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace tessaro::testing {

inline std::vector<float> speechLikeSignal(int samples, double rate, double rmsDbfs, std::uint32_t seed) {
    std::vector<double> v(static_cast<std::size_t>(samples));
    std::uint64_t state = seed * 6364136223846793005ull + 1442695040888963407ull;
    const double pi = 3.141592653589793;
    double energy = 0.0;
    for (int n = 0; n < samples; ++n) {
        // Uniform in [-1, 1) from a 64-bit linear congruential generator.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double u = static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0;
        const double t = n / rate;
        const double phrase = std::fmod(t, 2.0) < 1.5 ? 1.0 : 0.0;
        const double syllable = std::pow(std::sin(pi * 4.0 * t), 2.0);
        v[static_cast<std::size_t>(n)] = u * phrase * syllable;
        energy += v[static_cast<std::size_t>(n)] * v[static_cast<std::size_t>(n)];
    }
    const double scale = std::pow(10.0, rmsDbfs / 20.0) / std::sqrt(energy / samples);
    std::vector<float> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] * scale);
    return out;
}

inline double rmsDb(const float* x, std::size_t n) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return 10.0 * std::log10(e / static_cast<double>(n) + 1e-300);
}

}  // namespace tessaro::testing
