// SpectrumSmoother: an exponentially smoothed power spectrum and cross
// spectrum over a fixed number of bins, v <- lambda v + (1 - lambda) new.
//
// The echo canceller keeps five of them: the reference power spectra, the
// cross spectrum of the two references and the process-noise power of each
// Kalman filter. A smoother fills either its power or its cross vector; both
// exist so that every use is the same type.
//
// Threading: setLength allocates and belongs to lock time; the rest is
// real-time safe.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <vector>

namespace tessaro {

class SpectrumSmoother {
public:
    using Complex = std::complex<float>;

    static constexpr float kDefaultSmoothing = 0.7f;

    SpectrumSmoother() = default;

    // length bins, both vectors zero.
    void setLength(int length) {
        const std::size_t n = static_cast<std::size_t>(std::max(0, length));
        power_.assign(n, 0.0f);
        cross_.assign(n, Complex(0.0f, 0.0f));
    }
    int length() const noexcept { return static_cast<int>(power_.size()); }

    void setSmoothing(float lambda) noexcept { lambda_ = lambda; }
    float smoothing() const noexcept { return lambda_; }

    // Both vectors back to zero; the length stays.
    void clear() noexcept {
        std::fill(power_.begin(), power_.end(), 0.0f);
        std::fill(cross_.begin(), cross_.end(), Complex(0.0f, 0.0f));
    }

    // power[k] <- lambda power[k] + (1 - lambda) |x[k]|^2 over length() bins.
    void smoothPower(const Complex* x) noexcept {
        const float a = lambda_, b = 1.0f - lambda_;
        for (std::size_t k = 0; k < power_.size(); ++k) power_[k] = a * power_[k] + b * std::norm(x[k]);
    }

    // cross[k] <- lambda cross[k] + (1 - lambda) x[k] conj(y[k]).
    void smoothCross(const Complex* x, const Complex* y) noexcept {
        const float a = lambda_, b = 1.0f - lambda_;
        for (std::size_t k = 0; k < cross_.size(); ++k) cross_[k] = a * cross_[k] + b * (x[k] * std::conj(y[k]));
    }

    const float* power() const noexcept { return power_.data(); }
    const Complex* cross() const noexcept { return cross_.data(); }

private:
    float lambda_ = kDefaultSmoothing;
    std::vector<float> power_;
    std::vector<Complex> cross_;
};

}  // namespace tessaro
