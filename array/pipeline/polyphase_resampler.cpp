#include "array/pipeline/polyphase_resampler.h"

#include <algorithm>

#include "platform/realtime_section.h"

namespace tessaro {

namespace {

// Inner product over a multiple of 16 floats. Sixteen independent partial sums
// let the compiler keep several vector accumulators in flight without
// reassociating a single floating-point sum.
inline float innerProduct(const float* a, const float* b, int n) noexcept {
    float acc[16] = {};
    for (int i = 0; i < n; i += 16) {
        for (int j = 0; j < 16; ++j) acc[j] += a[i + j] * b[i + j];
    }
    for (int j = 0; j < 8; ++j) acc[j] += acc[j + 8];
    for (int j = 0; j < 4; ++j) acc[j] += acc[j + 4];
    return (acc[0] + acc[2]) + (acc[1] + acc[3]);
}

}  // namespace

void PolyphaseResampler::setKernel(std::shared_ptr<const ResamplerKernel> kernel) {
    kernel_ = std::move(kernel);
    const int taps = kernel_ ? kernel_->taps() : 0;
    history_.assign(static_cast<std::size_t>(2 * taps), 0.0f);
    if (kernel_ && !kernel_->identity()) {
        stepWhole_ = kernel_->decimation() / kernel_->interpolation();
        stepPhase_ = kernel_->decimation() % kernel_->interpolation();
    } else {
        stepWhole_ = 1;
        stepPhase_ = 0;
    }
    reset();
}

TESSARO_RT_SECTION void PolyphaseResampler::reset() noexcept {
    std::fill(history_.begin(), history_.end(), 0.0f);
    position_ = 0;
    inputs_ = 0;
    nextInput_ = 0;
    nextPhase_ = 0;
}

int PolyphaseResampler::maxOutputPerInput() const noexcept {
    return kernel_ ? kernel_->maxOutputPerInput() : 1;
}

ResamplerLatency PolyphaseResampler::latency() const noexcept {
    return kernel_ ? kernel_->latency() : ResamplerLatency{};
}

TESSARO_RT_SECTION float PolyphaseResampler::outputAt(std::int64_t phaseNumerator) const noexcept {
    const ResamplerKernel& k = *kernel_;
    const int taps = k.taps();
    const float* window = history_.data() + position_;
    if (k.exactPhases()) return innerProduct(k.phase(static_cast<int>(phaseNumerator)), window, taps);
    // Between two stored phases: interpolate the two outputs, which equals
    // filtering with the linearly interpolated coefficients.
    const std::int64_t scaled = phaseNumerator * k.phases();
    const int row = static_cast<int>(scaled / k.interpolation());
    const float fraction =
        static_cast<float>(static_cast<double>(scaled % k.interpolation()) / static_cast<double>(k.interpolation()));
    const float a = innerProduct(k.phase(row), window, taps);
    const float b = innerProduct(k.phase(row + 1), window, taps);
    return a + fraction * (b - a);
}

TESSARO_RT_SECTION int PolyphaseResampler::process(float input, float* output) noexcept {
    if (!kernel_ || kernel_->identity()) {
        output[0] = input;
        return 1;
    }
    const int taps = kernel_->taps();
    history_[position_] = input;
    history_[position_ + taps] = input;
    if (++position_ == taps) position_ = 0;
    const std::int64_t newest = inputs_++;

    // Output n lies at input time n M / L = nextInput_ + nextPhase_ / L; it is
    // complete once the input half the taps after it has arrived, and then
    // the window of the last `taps` inputs is exactly the one it needs.
    const std::int64_t lead = kernel_->halfTaps();
    const std::int64_t L = kernel_->interpolation();
    int produced = 0;
    while (nextInput_ + lead == newest) {
        output[produced++] = outputAt(nextPhase_);
        nextInput_ += stepWhole_;
        nextPhase_ += stepPhase_;
        if (nextPhase_ >= L) {
            nextPhase_ -= L;
            ++nextInput_;
        }
    }
    return produced;
}

}  // namespace tessaro
