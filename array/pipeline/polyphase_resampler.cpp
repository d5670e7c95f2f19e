#include "array/pipeline/polyphase_resampler.h"

#include <algorithm>

#include "platform/realtime_section.h"

namespace tessaro {

namespace {

// Inner product over a multiple of 16 floats. Sixteen separate partial sums
// (kept in named locals so they stay in registers) let the compiler run four
// vector accumulators side by side without reassociating one floating-point
// sum; the order of the final additions is fixed.
inline float innerProduct(const float* a, const float* b, int n) noexcept {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    float s8 = 0, s9 = 0, s10 = 0, s11 = 0, s12 = 0, s13 = 0, s14 = 0, s15 = 0;
    for (int i = 0; i < n; i += 16) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
        s4 += a[i + 4] * b[i + 4];
        s5 += a[i + 5] * b[i + 5];
        s6 += a[i + 6] * b[i + 6];
        s7 += a[i + 7] * b[i + 7];
        s8 += a[i + 8] * b[i + 8];
        s9 += a[i + 9] * b[i + 9];
        s10 += a[i + 10] * b[i + 10];
        s11 += a[i + 11] * b[i + 11];
        s12 += a[i + 12] * b[i + 12];
        s13 += a[i + 13] * b[i + 13];
        s14 += a[i + 14] * b[i + 14];
        s15 += a[i + 15] * b[i + 15];
    }
    return (((s0 + s8) + (s4 + s12)) + ((s1 + s9) + (s5 + s13))) +
           (((s2 + s10) + (s6 + s14)) + ((s3 + s11) + (s7 + s15)));
}

}  // namespace

void PolyphaseResampler::setKernel(std::shared_ptr<const ResamplerKernel> kernel) {
    kernel_ = std::move(kernel);
    passThrough_ = !kernel_ || kernel_->identity();
    taps_ = passThrough_ ? 0 : kernel_->taps();
    lead_ = taps_ / 2;
    L_ = passThrough_ ? 1 : kernel_->interpolation();
    stepWhole_ = passThrough_ ? 1 : kernel_->decimation() / L_;
    stepPhase_ = passThrough_ ? 0 : kernel_->decimation() % L_;
    exact_ = passThrough_ || kernel_->exactPhases();
    phases_ = passThrough_ ? 1 : kernel_->phases();
    history_.assign(static_cast<std::size_t>(2 * taps_), 0.0f);
    reset();
}

TESSARO_RT_SECTION void PolyphaseResampler::reset() noexcept {
    std::fill(history_.begin(), history_.end(), 0.0f);
    position_ = 0;
    inputs_ = 0;
    nextInput_ = 0;
    nextPhase_ = 0;
    nextRow_ = 0;
}

int PolyphaseResampler::maxOutputPerInput() const noexcept {
    return kernel_ ? kernel_->maxOutputPerInput() : 1;
}

ResamplerLatency PolyphaseResampler::latency() const noexcept {
    return kernel_ ? kernel_->latency() : ResamplerLatency{};
}

TESSARO_RT_SECTION void PolyphaseResampler::advance() noexcept {
    nextInput_ += stepWhole_;
    nextPhase_ += stepPhase_;
    if (nextPhase_ >= L_) {
        nextPhase_ -= L_;
        ++nextInput_;
    }
}

TESSARO_RT_SECTION int PolyphaseResampler::process(float input, float* output) noexcept {
    if (passThrough_) {
        output[0] = input;
        return 1;
    }
    history_[position_] = input;
    history_[position_ + taps_] = input;
    if (++position_ == taps_) position_ = 0;
    const std::int64_t newest = inputs_++;
    const float* window = history_.data() + position_;
    const ResamplerKernel& k = *kernel_;

    // Output n lies at input time n M / L = nextInput_ + nextPhase_ / L; it is
    // complete once the input half the taps after it has arrived, and then
    // the window of the last `taps` inputs is exactly the one it needs.
    int produced = 0;
    while (nextInput_ + lead_ == newest) {
        if (exact_) {
            output[produced++] = innerProduct(k.row(nextRow_), window, taps_);
            if (++nextRow_ == L_) nextRow_ = 0;
        } else {
            // Between two stored phases: interpolating the outputs of the two
            // rows equals filtering with the linearly interpolated coefficients.
            const std::int64_t scaled = nextPhase_ * phases_;
            const auto row = static_cast<int>(scaled / L_);
            const auto fraction = static_cast<float>(static_cast<double>(scaled % L_) / static_cast<double>(L_));
            const float a = innerProduct(k.row(row), window, taps_);
            const float b = innerProduct(k.row(row + 1), window, taps_);
            output[produced++] = a + fraction * (b - a);
        }
        advance();
    }
    return produced;
}

}  // namespace tessaro
