// Tone measurements for sample-rate converters, in double precision: a sine
// source, the folding of a frequency into the first Nyquist band, and the
// amplitude of one spectral component by a Kaiser-windowed (beta 28, side
// lobes near -220 dB) discrete-time Fourier transform. Used by the resampler
// tests and the resampler benchmark.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tessaro::measurement {

inline std::vector<float> sine(double frequency, double rate, double amplitude, std::size_t count) {
    std::vector<float> x(count);
    for (std::size_t k = 0; k < count; ++k)
        x[k] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * k / rate));
    return x;
}

// The frequency at which a component at `frequency` appears after sampling
// at `rate`: folded into [0, rate / 2].
inline double folded(double frequency, double rate) {
    double f = std::fmod(frequency, rate);
    if (f < 0) f += rate;
    return f > 0.5 * rate ? rate - f : f;
}

inline double besselI0(double x) {
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 500 && term > 1e-20 * sum; ++k) {
        term *= (0.25 * x * x) / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}

// Amplitude of the sinusoidal component at `frequency` (Hz) in
// signal[begin, begin + length), sampled at `rate`.
inline double toneAmplitude(const std::vector<float>& signal, std::size_t begin, std::size_t length,
                            double frequency, double rate) {
    constexpr double kBeta = 28.0;
    const double norm = 1.0 / besselI0(kBeta);
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    std::complex<double> sum = 0.0;
    double windowSum = 0.0;
    for (std::size_t n = 0; n < length; ++n) {
        const double x = 2.0 * (n + 0.5) / length - 1.0;
        const double window = besselI0(kBeta * std::sqrt(1.0 - x * x)) * norm;
        windowSum += window;
        sum += window * static_cast<double>(signal[begin + n]) * std::polar(1.0, -w * static_cast<double>(n));
    }
    return 2.0 * std::abs(sum) / windowSum;
}

inline double decibels(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace tessaro::measurement
