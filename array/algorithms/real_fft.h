// RealFft: a real FFT of one power-of-two length N in half-spectrum form
// (N / 2 + 1 bins): forward unscaled, inverse scaled by 1 / N, on the
// caller's buffers.
//
// Eigen's kissfft back end makes its plans and work buffers on the first
// transform of a length. setLength therefore runs each direction once, so
// forward and inverse allocate nothing afterwards (copies carry the prepared
// plans with them).
#pragma once

#include <complex>
#include <vector>

#include <unsupported/Eigen/FFT>

namespace tessaro {

class RealFft {
public:
    using Complex = std::complex<float>;

    // Prepares length 4 until setLength is called.
    RealFft() { setLength(4); }
    explicit RealFft(int length) { setLength(length); }

    // Lengths below 4 or not a power of two become 4 (the transforms below
    // rely on a multiple of four for their allocation-free path). Allocates.
    void setLength(int length) {
        const bool powerOfTwo = length >= 4 && (length & (length - 1)) == 0;
        length_ = powerOfTwo ? length : 4;
        fft_.SetFlag(Eigen::FFT<float>::HalfSpectrum);
        std::vector<float> frame(static_cast<std::size_t>(length_), 0.0f);
        std::vector<Complex> spectrum(static_cast<std::size_t>(bins()));
        forward(frame.data(), spectrum.data());
        inverse(spectrum.data(), frame.data());
    }

    int length() const noexcept { return length_; }
    int bins() const noexcept { return length_ / 2 + 1; }

    // N real samples -> N / 2 + 1 bins. The buffers must not overlap.
    void forward(const float* frame, Complex* spectrum) noexcept { fft_.fwd(spectrum, frame, length_); }

    // N / 2 + 1 bins -> N real samples, scaled by 1 / N; the imaginary parts
    // of bin 0 and bin N / 2 are ignored. The buffers must not overlap.
    void inverse(const Complex* spectrum, float* frame) noexcept { fft_.inv(frame, spectrum, length_); }

private:
    Eigen::FFT<float> fft_;
    int length_ = 4;
};

}  // namespace tessaro
