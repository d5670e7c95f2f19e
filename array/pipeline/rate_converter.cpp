#include "array/pipeline/rate_converter.h"

#include <algorithm>
#include <cmath>

#include "platform/realtime.h"

namespace tessaro {

namespace {

bool validRate(double rate) {
    return std::isfinite(rate) && std::lround(rate) >= RateConverter::kMinRate &&
           std::lround(rate) <= RateConverter::kMaxRate;
}

}  // namespace

RateConverter::RateConverter() { configure(); }

bool RateConverter::prepare(const StageSpec& spec) {
    const double destination = spec.deliveredRate();
    if (spec.channels < 1 || spec.channels > kMaxChannels) return false;
    if (!validRate(spec.sampleRate) || !validRate(destination)) return false;
    channels_ = spec.channels;
    sourceRate_ = spec.sampleRate;
    destinationRate_ = destination;
    configure();
    return true;
}

bool RateConverter::setRates(double source, double destination) {
    if (!validRate(source) || !validRate(destination)) return false;
    if (source != sourceRate_ || destination != destinationRate_) {
        sourceRate_ = source;
        destinationRate_ = destination;
        configure();
    }
    return true;
}

void RateConverter::configure() {
    kernel_ = ResamplerKernel::design(static_cast<int>(std::lround(sourceRate_)),
                                      static_cast<int>(std::lround(destinationRate_)));
    // A push may complete more than 100 frames only for up-sampling by more
    // than 100; the vectors then grow to what one push can produce.
    const int perPush = kernel_ ? kernel_->maxOutputPerInput() : 1;
    maxOutputFrames_ = std::max(100, perPush);
    converted_.resize(static_cast<std::size_t>(channels_));
    for (int c = 0; c < channels_; ++c) {
        converted_[c].assign(static_cast<std::size_t>(maxOutputFrames_), 0.0f);
        convertedPointers_[c] = converted_[c].data();
    }
    ring_.setChannels(channels_);
    // One second of destination frames; more only when a single push could
    // otherwise fill the ring completely (a full ring reads as empty).
    const int oneSecond = static_cast<int>(destinationRate_);
    ring_.setCapacity(std::max(oneSecond, 2 * perPush));
    resampler_.setKernel(kernel_, channels_);
    lastOutputCount_ = 0;
    configured_ = 1;
    ring_.setDelay(delay_);
}

TESSARO_REALTIME bool RateConverter::push(const float* frame) noexcept {
    // The resampler works on floats: widening a sample to double and back
    // would give it back unchanged, so it is taken as it is.
    const int produced = resampler_.processFrame(frame, convertedPointers_.data());
    lastOutputCount_ = produced;
    if (produced < 1) return false;
    ring_.write(convertedPointers_.data(), produced);
    return true;
}

TESSARO_REALTIME bool RateConverter::pushCopiesOfChannelZero(const float* frame) noexcept {
    const int produced = resampler_.process(frame[0], convertedPointers_[0]);
    lastOutputCount_ = produced;
    if (produced < 1) return false;
    const int channels = ring_.channels();
    for (int c = 1; c < channels; ++c)
        std::copy(convertedPointers_[0], convertedPointers_[0] + produced, convertedPointers_[c]);
    ring_.write(convertedPointers_.data(), produced);
    return true;
}

TESSARO_REALTIME bool RateConverter::pull(float* const* channels, int count) noexcept {
    return ring_.read(channels, count);
}

TESSARO_REALTIME void RateConverter::reset() noexcept {
    resampler_.reset();
    ring_.restart();
    lastOutputCount_ = 0;
}

double RateConverter::latencyFrames() const noexcept {
    return kernel_ ? kernel_->latency().destinationFrames : 0.0;
}

int RateConverter::latencyInputFrames() const noexcept { return kernel_ ? kernel_->latency().inputFrames : 0; }

int RateConverter::maxOutputFramesPerPush() const noexcept { return kernel_ ? kernel_->maxOutputPerInput() : 1; }

}  // namespace tessaro
