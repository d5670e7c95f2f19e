// The array chain's stages one by one, each class run on its own with the
// chain's sizes and rates over the cost scene: both rate converters for C
// channels (the output one also for channel 0 alone, which is what the chain
// converts while beamforming or noise suppression runs), one echo canceller
// per microphone per 1024-sample block, the echo delay estimator per block,
// the array noise processing per 128-sample hop with both (as the chain runs
// it) and with the beamformer alone and the suppressor alone, the gain
// control per row, and the loopback reference's conversion to the internal
// rate. Each is the median of three passes over the scene, given per 10 ms of
// audio; the product code carries no timing hooks, so these are the stages'
// shares of the chain.
#include <algorithm>
#include <array>
#include <functional>

#include <Eigen/Core>

#include "array/algorithms/array_noise_processing.h"
#include "array/pipeline/automatic_gain_control.h"
#include "array/pipeline/rate_converter.h"
#include "array/stages/echo_canceller.h"
#include "array/stages/echo_delay_estimator.h"
#include "array/stages/echo_reference.h"
#include "array/stages/reference_buffer.h"
#include "bench/cost_measures.h"
#include "platform/audio_device_api.h"

namespace tessaro::bench {
namespace {

constexpr int kPasses = 3;
constexpr int kNoiseFrameLength = 512;

// Median CPU time of kPasses calls of `pass`.
double medianPass(const std::function<void()>& pass) {
    std::array<double, kPasses> t{};
    for (double& x : t) {
        const double t0 = threadMicroseconds();
        pass();
        x = threadMicroseconds() - t0;
    }
    std::sort(t.begin(), t.end());
    return t[kPasses / 2];
}

volatile float sink = 0.0f;  // keeps the results observable

StageCost inputConverter(const CostScene& scene48k) {
    const int C = static_cast<int>(scene48k.microphone.size());
    RateConverter converter;
    converter.prepare(StageSpec::conversion(kDeviceRate, kInternalRate, C));
    std::array<float, 16> frame{};
    std::array<float*, 16> pointers{};
    for (int c = 0; c < 16; ++c) pointers[static_cast<std::size_t>(c)] = &frame[static_cast<std::size_t>(c)];
    const std::int64_t frames = scene48k.frames();
    const double us = medianPass([&] {
        std::array<float, 16> in{};
        for (std::int64_t n = 0; n < frames; ++n) {
            for (int c = 0; c < C; ++c) in[static_cast<std::size_t>(c)] = scene48k.microphone[c][static_cast<std::size_t>(n)];
            if (converter.push(in.data())) {
                while (converter.pull(pointers.data(), 1)) sink = frame[0];
            }
        }
    });
    return {"input rate converter 48 -> 16 kHz", us / (static_cast<double>(frames) / kDevicePeriod)};
}

// `channels` of the scene's microphones (the chain converts all C; with
// beamforming or noise suppression on it keeps only channel 0).
StageCost outputConverter(const CostScene& scene16k, int channels, const char* name, bool inSum) {
    const int C = channels;
    RateConverter converter;
    converter.prepare(StageSpec::conversion(kInternalRate, kDeviceRate, C));
    std::array<float, 16> frame{};
    std::array<float*, 16> pointers{};
    for (int c = 0; c < 16; ++c) pointers[static_cast<std::size_t>(c)] = &frame[static_cast<std::size_t>(c)];
    const std::int64_t frames = scene16k.frames();
    const double us = medianPass([&] {
        // As the pipeline does: one push per internal frame, one pull per device frame.
        std::array<float, 16> row{};
        for (std::int64_t n = 0; n < frames; ++n) {
            for (int c = 0; c < C; ++c) row[static_cast<std::size_t>(c)] = scene16k.microphone[c][static_cast<std::size_t>(n)];
            converter.push(row.data());
            for (int k = 0; k < kDeviceRate / kInternalRate; ++k) {
                converter.pull(pointers.data(), 1);
                sink = frame[0];
            }
        }
    });
    return {name, us / (static_cast<double>(frames) / kInternalPeriod), 0.0, inSum};
}

// The scene's blocks as the block processing holds them (N x 2 and N x C).
struct Blocks {
    std::vector<Eigen::MatrixXf> reference, microphones;
};
Blocks blocksOf(const CostScene& scene16k) {
    const int C = static_cast<int>(scene16k.microphone.size());
    Blocks b;
    for (std::int64_t first = 0; first + kBlockLength <= scene16k.frames(); first += kBlockLength) {
        Eigen::MatrixXf r(kBlockLength, 2), m(kBlockLength, C);
        for (int i = 0; i < kBlockLength; ++i) {
            const auto n = static_cast<std::size_t>(first + i);
            r(i, 0) = scene16k.reference[0][n];
            r(i, 1) = scene16k.reference[1][n];
            for (int c = 0; c < C; ++c) m(i, c) = scene16k.microphone[static_cast<std::size_t>(c)][n];
        }
        b.reference.push_back(std::move(r));
        b.microphones.push_back(std::move(m));
    }
    return b;
}

StageCost echoCancellers(const Blocks& blocks, int C, const std::vector<float>& P) {
    const EchoCancellerTuning tuning = EchoCancellerTuning::fromParameters(P.data());
    std::vector<EchoCanceller> cancellers(static_cast<std::size_t>(C));
    EchoReference reference;
    std::vector<float> out(kBlockLength);
    // Fresh cancellers per pass, so every pass converges from the start. The
    // reference is analysed once per block for all of them, as in the chain.
    const double us = medianPass([&] {
        for (EchoCanceller& c : cancellers) {
            c.prepare(StageSpec{.blockLength = kBlockLength});
            c.setTuning(tuning);
        }
        reference.prepare(StageSpec{.blockLength = kBlockLength});
        for (std::size_t b = 0; b < blocks.reference.size(); ++b) {
            reference.process(blocks.reference[b].col(0).data(), blocks.reference[b].col(1).data());
            for (int c = 0; c < C; ++c) {
                cancellers[static_cast<std::size_t>(c)].process(reference, blocks.microphones[b].col(c).data(),
                                                                out.data());
                sink = out[0];
            }
        }
    });
    const double count = static_cast<double>(blocks.reference.size());
    return {"echo cancellers (one per microphone)", us / (count * kBlockLength / kInternalPeriod), us / count};
}

StageCost delayEstimator(const Blocks& blocks) {
    EchoDelayEstimator estimator;
    estimator.prepare(StageSpec{.blockLength = kBlockLength});
    const double us = medianPass([&] {
        for (std::size_t b = 0; b < blocks.reference.size(); ++b) sink = estimator.estimate(blocks.reference[b], blocks.microphones[b]) ? 1.0f : 0.0f;
    });
    const double count = static_cast<double>(blocks.reference.size());
    return {"echo delay estimator (only while unlocked)", us / (count * kBlockLength / kInternalPeriod), us / count,
            false};
}

StageCost noiseProcessing(const CostScene& scene16k, const std::vector<float>& P, bool beamforming,
                          bool suppression, const char* name, bool inSum) {
    const int C = static_cast<int>(scene16k.microphone.size());
    const std::int64_t frames = scene16k.frames() - scene16k.frames() % kHop;
    Eigen::MatrixXf input(frames, C);
    for (int c = 0; c < C; ++c)
        for (std::int64_t n = 0; n < frames; ++n) input(n, c) = scene16k.microphone[static_cast<std::size_t>(c)][static_cast<std::size_t>(n)];
    Eigen::ArrayXf hopOut(kHop);
    ArrayNoiseProcessing processing(C, kNoiseFrameLength);
    processing.setBeamforming(beamforming);
    processing.setNoiseSuppression(suppression);
    processing.setTuning(NoiseSuppressionTuning::fromParameters(P.data()));
    const double us = medianPass([&] {
        for (std::int64_t first = 0; first < frames; first += kHop) {
            const ArrayNoiseProcessing::InputView in(input.data() + first, kHop, C, Eigen::OuterStride<>(frames));
            ArrayNoiseProcessing::OutputView out(hopOut.data(), kHop);
            processing.process(in, out);
            sink = hopOut[0];
        }
    });
    return {name, us / (static_cast<double>(frames) / kInternalPeriod), 0.0, inSum};
}

StageCost gainControl(const CostScene& scene16k, const std::vector<float>& P) {
    const int C = static_cast<int>(scene16k.microphone.size());
    AutomaticGainControlSettings settings = AutomaticGainControlSettings::fromParameters(P.data());
    settings.on = 1;
    AutomaticGainControl agc;
    agc.apply(settings);
    const std::vector<float>& x = scene16k.microphone[0];
    Eigen::MatrixXf rows(kBlockLength, C);
    const double us = medianPass([&] {
        // As the pipeline does: the gain of column 0 written to every column of the row.
        for (std::size_t n = 0; n < x.size(); ++n) {
            const float g = agc.process(x[n]);
            const Eigen::Index r = static_cast<Eigen::Index>(n % kBlockLength);
            for (int c = 0; c < C; ++c) rows(r, c) = g;
        }
        sink = rows(0, 0);
    });
    return {"automatic gain control", us / (static_cast<double>(x.size()) / kInternalPeriod)};
}

// The render endpoint's 48 kHz stereo float packets, 10 ms each, into the
// reference ring at 16 kHz, read a block at a time; the chain takes a whole
// block's packets in the one poll of its block period.
StageCost referenceConversion(const CostScene& scene48k) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = 2;
    format.nSamplesPerSec = kDeviceRate;
    format.wBitsPerSample = 32;
    format.nBlockAlign = 8;
    format.nAvgBytesPerSec = 8 * kDeviceRate;
    ReferenceBuffer buffer;
    buffer.setDestinationRate(kInternalRate);
    if (!buffer.configure(&format)) return {"loopback reference conversion (not configured!)", 0.0, 0.0, false};
    const std::int64_t frames = scene48k.frames() - scene48k.frames() % kDevicePeriod;
    std::vector<float> packets(2 * static_cast<std::size_t>(frames));
    for (std::int64_t n = 0; n < frames; ++n) {
        packets[2 * static_cast<std::size_t>(n)] = scene48k.reference[0][static_cast<std::size_t>(n)];
        packets[2 * static_cast<std::size_t>(n) + 1] = scene48k.reference[1][static_cast<std::size_t>(n)];
    }
    std::vector<float> left(kBlockLength), right(kBlockLength);
    float* block[] = {left.data(), right.data()};
    const double us = medianPass([&] {
        buffer.clear();
        for (std::int64_t first = 0; first < frames; first += kDevicePeriod) {
            buffer.takePacket(reinterpret_cast<const BYTE*>(packets.data() + 2 * first), kDevicePeriod, false);
            if (buffer.unreadFrames() >= 2 * kBlockLength && buffer.read(block, kBlockLength)) sink = left[0];
        }
    });
    const double periods = static_cast<double>(frames) / kDevicePeriod;
    return {"loopback reference conversion 48 -> 16 kHz stereo", us / periods,
            us / periods * kBlockLength / kInternalPeriod};
}

}  // namespace

std::vector<StageCost> measureStages(const CostScene& scene48k, const CostScene& scene16k,
                                     const std::vector<float>& P) {
    const int C = static_cast<int>(scene16k.microphone.size());
    const Blocks blocks = blocksOf(scene16k);
    return {inputConverter(scene48k),
            echoCancellers(blocks, C, P),
            referenceConversion(scene48k),
            delayEstimator(blocks),
            // The chain runs one STFT frame for both: the row with both is
            // the one in the sum, the two alone show how it divides.
            noiseProcessing(scene16k, P, true, false, "beamformer (noise processing, beamformer only)", false),
            noiseProcessing(scene16k, P, false, true, "noise suppression (noise processing, suppressor only)", false),
            noiseProcessing(scene16k, P, true, true, "noise processing with both, as the chain runs it", true),
            gainControl(scene16k, P),
            // With beamforming or noise suppression on the chain converts
            // channel 0 once and copies it.
            outputConverter(scene16k, C, "output rate converter 16 -> 48 kHz, every channel", false),
            outputConverter(scene16k, 1, "output rate converter, channel 0 only (the one kept)", true)};
}

}  // namespace tessaro::bench
