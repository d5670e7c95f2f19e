// Reference biquad for the endpoint tests, written apart from the product code:
// the designer formulas evaluated in double precision and rounded to float,
// a direct form II filter whose every float operation is forced to round on
// its own (so a fused multiply-add in the product would show), and the
// frequency response of a coefficient set.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

namespace tessaro::test {

// Keeps the compiler from folding the designer's libm calls at compile time,
// so that reference and product use the same run-time math library.
inline double opaque(double v) {
    volatile double r = v;
    return r;
}

struct Design {
    int type = 1;
    float frequency = 1000.0f;
    float gain = 1.0f;
    float Q = 0.7f;
    float sampleRate = 44100.0f;
};

struct Coeffs {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float gainAfter = 1;  // value the designer leaves in the gain field
};

inline Coeffs referenceDesign(const Design& d) {
    const double f = opaque(d.frequency), fs = opaque(d.sampleRate), G = opaque(d.gain), Q = opaque(d.Q);
    const double w = 6.283185307179586 * f / fs;
    const double K = std::tan(3.141592653589793 * f / fs);
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float gainAfter = d.gain;
    switch (d.type) {
        case 0:
            b0 = G;
            break;
        case 1:
            if (G != 1.0) {
                double t;
                if (G < 1.0)
                    t = w / (2.0 * G * Q);
                else
                    t = (0.5 / Q) * w;
                const double beta = -0.5 * (1.0 - t) / (1.0 + t);
                const double c = (0.5 - beta) * std::cos(w);
                const double gamma = (0.25 + 0.5 * beta) * (G - 1.0) + 0.5;
                b0 = 2.0 * gamma;
                b1 = -2.0 * c;
                b2 = 2.0 * (0.5 - gamma - beta);
                a1 = -2.0 * c;
                a2 = -2.0 * beta;
            }
            break;
        case 2:
        case 3: {
            const double alpha = std::sin(w) * 0.707106781186547;
            const double n = 1.0 / (1.0 + alpha);
            const double cw = std::cos(w);
            if (d.type == 2) {
                b0 = 0.5 * (1.0 - cw) * n;
                b1 = (1.0 - cw) * n;
            } else {
                b0 = 0.5 * (1.0 + cw) * n;
                b1 = -(1.0 + cw) * n;
            }
            b2 = b0;
            a1 = -2.0 * cw * n;
            a2 = (1.0 - alpha) * n;
            break;
        }
        case 4:
        case 5: {
            const double KK = K * K;
            if (G > 1.0) {
                const double n = 1.0 / (1.0 + K / Q + KK);
                const double r = std::sqrt(G);
                if (d.type == 4) {
                    b0 = (1.0 + r * K / Q + G * KK) * n;
                    b1 = 2.0 * (G * KK - 1.0) * n;
                    b2 = (1.0 - r * K / Q + G * KK) * n;
                } else {
                    b0 = (G + r * K / Q + KK) * n;
                    b1 = 2.0 * (KK - G) * n;
                    b2 = (G - r * K / Q + KK) * n;
                }
                a1 = 2.0 * (KK - 1.0) * n;
                a2 = (1.0 - K / Q + KK) * n;
            } else if (G < 1.0) {
                const double V = 1.0 / G;
                const double r = std::sqrt(V);
                gainAfter = static_cast<float>(V);
                if (d.type == 4) {
                    const double n = 1.0 / (1.0 + r * K / Q + V * KK);
                    b0 = (1.0 + K / Q + KK) * n;
                    b1 = 2.0 * (KK - 1.0) * n;
                    b2 = (1.0 - K / Q + KK) * n;
                    a1 = 2.0 * (V * KK - 1.0) * n;
                    a2 = (1.0 - r * K / Q + V * KK) * n;
                } else {
                    const double m = 1.0 / (V + r * K / Q + KK);
                    b0 = (1.0 + K / Q + KK) * m;
                    b1 = 2.0 * (KK - 1.0) * m;
                    b2 = (1.0 - K / Q + KK) * m;
                    const double u = K / (Q * r);
                    const double v = KK / V;
                    const double n = 1.0 / (1.0 + u + v);
                    a1 = 2.0 * (v - 1.0) * n;
                    a2 = (1.0 - u + v) * n;
                }
            }
            break;
        }
        case 6: {
            const double t = std::tan((0.5 / Q) * w);
            const double n = 1.0 / (1.0 + t);
            b0 = n;
            b2 = n;
            b1 = -2.0 * n * std::cos(w);
            a1 = b1;
            a2 = 2.0 * n - 1.0;
            break;
        }
        case 7: {
            const double alpha = std::sin(w) * (0.5 / Q);
            const double n = 1.0 / (1.0 + alpha);
            b0 = alpha * n;
            b2 = -alpha * n;
            a1 = -2.0 * std::cos(w) * n;
            a2 = (1.0 - alpha) * n;
            break;
        }
        default:
            break;
    }
    return {static_cast<float>(b0), static_cast<float>(b1), static_cast<float>(b2),
            static_cast<float>(a1), static_cast<float>(a2), gainAfter};
}

// The five coefficients of section `s` equal `c` bit for bit.
template <typename Section>
testing::AssertionResult sameCoefficients(const Section& s, const Coeffs& c) {
    if (s.b0 == c.b0 && s.b1 == c.b1 && s.b2 == c.b2 && s.a1 == c.a1 && s.a2 == c.a2)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "b0 b1 b2 a1 a2 = " << s.b0 << ' ' << s.b1 << ' ' << s.b2 << ' ' << s.a1
                                       << ' ' << s.a2 << ", expected " << c.b0 << ' ' << c.b1 << ' ' << c.b2 << ' '
                                       << c.a1 << ' ' << c.a2;
}

// Every operation rounds to float on its own.
inline float rnd(float v) {
    volatile float r = v;
    return r;
}

struct ReferenceFilter {
    Coeffs c;
    float s1 = 0, s2 = 0;

    float run(float x) {
        const float v = rnd(rnd(x - rnd(c.a1 * s1)) - rnd(c.a2 * s2));
        const float y = rnd(rnd(rnd(c.b0 * v) + rnd(c.b1 * s1)) + rnd(c.b2 * s2));
        s2 = s1;
        s1 = v;
        return y;
    }
};

// H(e^{j 2 pi f / fs}) of a coefficient set, in double precision.
template <typename C>
std::complex<double> response(const C& c, double f, double fs) {
    const std::complex<double> z1 = std::polar(1.0, -6.283185307179586 * f / fs);
    const std::complex<double> z2 = z1 * z1;
    return (double(c.b0) + double(c.b1) * z1 + double(c.b2) * z2) / (1.0 + double(c.a1) * z1 + double(c.a2) * z2);
}

// All five coefficients are finite numbers.
inline bool finiteCoefficients(const Coeffs& c) {
    return std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.b2) && std::isfinite(c.a1) &&
           std::isfinite(c.a2);
}

// Largest magnitude of the roots of z^2 + a1 z + a2 (the poles of a finite
// coefficient set), in double precision from the float coefficients.
inline double poleRadius(const Coeffs& c) {
    const double a1 = c.a1, a2 = c.a2;
    const double disc = a1 * a1 - 4.0 * a2;
    if (disc < 0.0) return std::sqrt(a2);  // complex pair: |z|^2 = a2
    return 0.5 * (std::fabs(a1) + std::sqrt(disc));
}

// Largest |y| the float direct form II filter of `c` can give for inputs of
// magnitude at most X, from a rounding analysis of its eight operations
// (unit roundoff u = 2^-24, g the impulse response of 1 / A, h that of B / A):
//   state:  w~[n] = x[n] - a1 w~[n-1] - a2 w~[n-2] + d[n],
//           |d| <= g3 (X + A W),  A = |a1| + |a2|,  W = max |w~|,
//           so W <= |g|_1 X (1 + g3) / (1 - |g|_1 g3 A);
//   output: y~ = (h * (x + d))[n] + e[n],  |e| <= g3 (|b0| + |b1| + |b2|) W,
//           so |y~| <= |h|_1 (X + g3 (X + A W)) + g3 (|b0| + |b1| + |b2|) W,
// with g3 = 3u / (1 - 3u). The norms are summed in double precision until the
// responses have decayed below double resolution. Infinity when the set is
// not finite, not stable, or so close to the unit circle that rounding can
// dominate the recursion (then no such bound exists).
inline double outputBound(const Coeffs& c, double X) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (!finiteCoefficients(c) || !(poleRadius(c) < 1.0)) return inf;
    const double a1 = c.a1, a2 = c.a2, b0 = c.b0, b1 = c.b1, b2 = c.b2;
    double g1 = 0.0, h1 = 0.0, gPrev1 = 0.0, gPrev2 = 0.0;
    constexpr long kMaxLength = 1L << 24;
    long n = 0;
    for (; n < kMaxLength; ++n) {
        const double g = (n == 0 ? 1.0 : 0.0) - a1 * gPrev1 - a2 * gPrev2;
        const double h = b0 * g + b1 * gPrev1 + b2 * gPrev2;
        g1 += std::fabs(g);
        h1 += std::fabs(h);
        gPrev2 = gPrev1;
        gPrev1 = g;
        if (n > 2 && std::fabs(gPrev1) + std::fabs(gPrev2) < 1e-17 * g1) break;
    }
    if (n == kMaxLength) return inf;
    const double u = std::ldexp(1.0, -24);
    const double g3 = 3.0 * u / (1.0 - 3.0 * u);
    const double A = std::fabs(a1) + std::fabs(a2);
    const double B = std::fabs(b0) + std::fabs(b1) + std::fabs(b2);
    const double loop = g1 * g3 * A;
    if (loop >= 1.0) return inf;
    const double W = g1 * X * (1.0 + g3) / (1.0 - loop);
    return h1 * (X + g3 * (X + A * W)) + g3 * B * W;
}

}  // namespace tessaro::test
