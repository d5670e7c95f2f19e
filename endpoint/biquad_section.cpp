#include "endpoint/biquad_section.h"

#include <cmath>

#include "engine/param_set.h"

namespace tessaro {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kButterworthFactor = 0.707106781186547;  // 1 / sqrt(2)

struct Coefficients {
    double b0, b1, b2, a1, a2;
};

constexpr Coefficients kIdentity = {1.0, 0.0, 0.0, 0.0, 0.0};

// Peaking: unity plus (G - 1) times a constant-peak band-pass whose poles come
// from a first-order allpass warp with t proportional to w (no prewarping).
// The response is 1 at 0 Hz and Nyquist and exactly G at the centre.
Coefficients peaking(double G, double Q, double w) {
    if (G == 1.0) return kIdentity;
    const double t = G < 1.0 ? w / (2.0 * G * Q) : (0.5 / Q) * w;
    const double beta = -0.5 * (1.0 - t) / (1.0 + t);
    const double c = (0.5 - beta) * std::cos(w);
    const double gamma = (0.25 + 0.5 * beta) * (G - 1.0) + 0.5;
    return {2.0 * gamma, -2.0 * c, 2.0 * (0.5 - gamma - beta), -2.0 * c, -2.0 * beta};
}

// Second-order Butterworth low-pass and high-pass (bilinear transform).
Coefficients lowPass(double w) {
    const double alpha = std::sin(w) * kButterworthFactor;
    const double n = 1.0 / (1.0 + alpha);
    const double cw = std::cos(w);
    return {0.5 * (1.0 - cw) * n, (1.0 - cw) * n, 0.5 * (1.0 - cw) * n, -2.0 * cw * n, (1.0 - alpha) * n};
}

Coefficients highPass(double w) {
    const double alpha = std::sin(w) * kButterworthFactor;
    const double n = 1.0 / (1.0 + alpha);
    const double cw = std::cos(w);
    return {0.5 * (1.0 + cw) * n, -(1.0 + cw) * n, 0.5 * (1.0 + cw) * n, -2.0 * cw * n, (1.0 - alpha) * n};
}

// Shelves from the bilinear transform with K = tan(pi f / fs); a cut is the
// exact inverse of the boost by V = 1 / G, which is stored back in the gain.
Coefficients lowShelf(double G, double Q, double K, float& gainField) {
    const double K2 = K * K;
    if (G > 1.0) {
        const double n = 1.0 / (1.0 + K / Q + K2);
        const double sg = std::sqrt(G);
        return {(1.0 + sg * K / Q + G * K2) * n, 2.0 * (G * K2 - 1.0) * n, (1.0 - sg * K / Q + G * K2) * n,
                2.0 * (K2 - 1.0) * n, (1.0 - K / Q + K2) * n};
    }
    if (G < 1.0) {
        const double V = 1.0 / G;
        gainField = static_cast<float>(V);
        const double sv = std::sqrt(V);
        const double n = 1.0 / (1.0 + sv * K / Q + V * K2);
        return {(1.0 + K / Q + K2) * n, 2.0 * (K2 - 1.0) * n, (1.0 - K / Q + K2) * n,
                2.0 * (V * K2 - 1.0) * n, (1.0 - sv * K / Q + V * K2) * n};
    }
    return kIdentity;
}

Coefficients highShelf(double G, double Q, double K, float& gainField) {
    const double K2 = K * K;
    if (G > 1.0) {
        const double n = 1.0 / (1.0 + K / Q + K2);
        const double sg = std::sqrt(G);
        return {(G + sg * K / Q + K2) * n, 2.0 * (K2 - G) * n, (G - sg * K / Q + K2) * n,
                2.0 * (K2 - 1.0) * n, (1.0 - K / Q + K2) * n};
    }
    if (G < 1.0) {
        const double V = 1.0 / G;
        gainField = static_cast<float>(V);
        const double sv = std::sqrt(V);
        const double m = 1.0 / (V + sv * K / Q + K2);
        const double u = K / (Q * sv);
        const double v = K2 / V;
        const double n = 1.0 / (1.0 + u + v);
        return {(1.0 + K / Q + K2) * m, 2.0 * (K2 - 1.0) * m, (1.0 - K / Q + K2) * m, 2.0 * (v - 1.0) * n,
                (1.0 - u + v) * n};
    }
    return kIdentity;
}

Coefficients notch(double Q, double w) {
    const double t = std::tan((0.5 / Q) * w);
    const double n = 1.0 / (1.0 + t);
    const double b1 = -2.0 * n * std::cos(w);
    return {n, b1, n, b1, 2.0 * n - 1.0};
}

// Band-pass with a 0 dB peak at the centre.
Coefficients bandPass(double Q, double w) {
    const double alpha = std::sin(w) * (0.5 / Q);
    const double n = 1.0 / (1.0 + alpha);
    return {alpha * n, 0.0, -alpha * n, -2.0 * std::cos(w) * n, (1.0 - alpha) * n};
}

// Poles closer to the unit circle than this are not accepted. 2^-20 is some
// thirty float steps of a2 below 1: near it the rounding of the stored
// coefficients alone can move a pole onto the circle. A band gets this close
// only with a bandwidth of hundredths of a hertz (1 - r is about
// pi * bandwidth / fs), a Q near zero, or a corner a hair below Nyquist.
constexpr double kMaxPoleRadius = 1.0 - 1.0 / 1048576.0;

// Largest magnitude of the roots of z^2 + a1 z + a2.
double largestPoleRadius(double a1, double a2) {
    const double disc = a1 * a1 - 4.0 * a2;
    if (disc < 0.0) return std::sqrt(a2);  // complex pair: |z|^2 = a2
    return 0.5 * (std::fabs(a1) + std::sqrt(disc));
}

bool usesFrequency(BiquadType t) { return t != BiquadType::Gain; }

// The Butterworth low- and high-pass ignore the Q field.
bool usesQ(BiquadType t) { return t != BiquadType::Gain && t != BiquadType::LowPass && t != BiquadType::HighPass; }

}  // namespace

BiquadType biquadTypeFromParameter(float value) noexcept {
    const std::int32_t code = truncateToInt(value);
    if (code < 0 || code > 7) return BiquadType::Gain;
    return static_cast<BiquadType>(code);
}

void BiquadSection::design() noexcept {
    const double f = frequency;
    const double fs = sampleRate;
    const double G = gain;
    const double q = Q;
    const double wc = kTwoPi * f / fs;
    Coefficients c{};
    switch (static_cast<BiquadType>(type)) {
        case BiquadType::Gain: c = {G, 0.0, 0.0, 0.0, 0.0}; break;
        case BiquadType::Peaking: c = peaking(G, q, wc); break;
        case BiquadType::LowPass: c = lowPass(wc); break;
        case BiquadType::HighPass: c = highPass(wc); break;
        case BiquadType::LowShelf: c = lowShelf(G, q, std::tan(kPi * f / fs), gain); break;
        case BiquadType::HighShelf: c = highShelf(G, q, std::tan(kPi * f / fs), gain); break;
        case BiquadType::Notch: c = notch(q, wc); break;
        case BiquadType::BandPass: c = bandPass(q, wc); break;
        default: return;  // unknown code: coefficients stay as they are
    }
    b0 = static_cast<float>(c.b0);
    b1 = static_cast<float>(c.b1);
    b2 = static_cast<float>(c.b2);
    a1 = static_cast<float>(c.a1);
    a2 = static_cast<float>(c.a2);
}

bool BiquadSection::isStable() const noexcept {
    // Unknown type codes are judged by their coefficients alone.
    const bool knownType = type >= 0 && type <= 7;
    const BiquadType t = static_cast<BiquadType>(type);
    // Written so that a NaN fails every range test.
    if (knownType && usesFrequency(t) && !(frequency > 0.0f && frequency < 0.5f * sampleRate)) return false;
    if (knownType && usesQ(t) && !(Q > 0.0f && std::isfinite(Q))) return false;
    const float coefficients[] = {b0, b1, b2, a1, a2};
    for (float c : coefficients)
        if (!std::isfinite(c)) return false;
    return largestPoleRadius(a1, a2) <= kMaxPoleRadius;
}

void BiquadPair::designPair(BiquadType t, float f, float g, float q, float fs) noexcept {
    BiquadSection* const sections[] = {&left, &right};
    for (BiquadSection* s : sections) {
        s->type = static_cast<std::int32_t>(t);
        s->frequency = f;
        s->gain = g;
        s->Q = q;
        s->sampleRate = fs;
        s->design();
    }
}

}  // namespace tessaro
