// Resampler benchmark: the project's polyphase resampler against the packaged
// sample-rate converters (zita-resampler at hlen 96, speexdsp at quality 10,
// libsamplerate's best sinc, soxr at very high quality), one frame per call,
// mono, for 48000 <-> 16000 and 44100 <-> 16000 Hz. Ours runs twice: the
// SIMD kernels as the product has them, and the plain scalar form they
// replaced (kept in the tests as their reference), in the same run.
//
// Per converter and rate pair, in one run:
// - ns/call: median over five runs of ten seconds of input, per call and
//   channel; "x zita": that time over zita-resampler's;
// - ripple: largest gain deviation (dB) over sines up to the pass-band edge
//   0.45 F, F being the lower rate;
// - reject: worst residual (dB relative to the input sine) of what folds back
//   from above the lower Nyquist frequency 0.5 F: the alias of an input sine
//   above 0.5 F when down-sampling, the images of an input sine when
//   up-sampling; "into pass band" keeps the residuals that land on the pass
//   band (aliases of tones above 0.55 F, images of pass-band tones), which is
//   the fairer figure for converters whose transition band straddles 0.5 F;
// - residual: worst power, relative to the tone, of everything in the output
//   that is not the pass-band tone itself (least-squares fit of the tone over
//   a Kaiser window, then the windowed residual), so spurs at any frequency
//   count, not only at the alias or image frequencies named above; its floor
//   is the float rounding of the input and output samples (about -150 dB);
// - bursts: the most frames one call produced, and whether any call produced
//   more than ceil(destination / source).
// Then the converters the way the microphone chain runs them: 2, 4 and 8
// channels in step, one frame per call (ours: one resampler for all
// channels, the scalar form one per channel, the RateConverter with its
// queue, zita-resampler with that many interleaved channels), ns per call
// and channel and the ratio to zita-resampler. Then the project's resampler
// alone on further pairs.
// The peer libraries are linked into this benchmark only.
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>
#include <zita-resampler/resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "array/pipeline/polyphase_resampler.h"
#include "array/pipeline/rate_converter.h"
#include "tests/array/pipeline/resampler_measurement.h"
#include "tests/array/pipeline/scalar_reference_resampler.h"

namespace {

using namespace tessaro;

constexpr int kRoom = 8192;  // output room per call: bursts must fit

class Converter {
public:
    virtual ~Converter() = default;
    // One input sample in; returns the number of output samples written.
    virtual int process(float x, float* out) = 0;
};

class Ours final : public Converter {
public:
    Ours(int s, int d) { r_.setKernel(ResamplerKernel::design(s, d)); }
    int process(float x, float* out) override { return r_.process(x, out); }

private:
    PolyphaseResampler r_;
};

// The scalar form the SIMD kernels replaced, bit-identical to them.
class OursScalar final : public Converter {
public:
    OursScalar(int s, int d) : r_(ResamplerKernel::design(s, d)) {}
    int process(float x, float* out) override { return r_.process(x, out); }

private:
    testing_reference::ScalarReferenceResampler r_;
};

// The same resampler behind the converter's push and pull (ring included).
class OursConverter final : public Converter {
public:
    OursConverter(int s, int d) {
        c_.prepare(StageSpec::conversion(s, d, 1));
    }
    int process(float x, float* out) override {
        if (!c_.push(&x)) return 0;
        const int n = c_.lastOutputCount();
        c_.pull(&out, n);
        return n;
    }

private:
    RateConverter c_;
};

class Zita final : public Converter {
public:
    Zita(int s, int d) { ok_ = r_.setup(static_cast<unsigned>(s), static_cast<unsigned>(d), 1, 96) == 0; }
    int process(float x, float* out) override {
        r_.inp_count = 1;
        r_.inp_data = &x;
        r_.out_count = kRoom;
        r_.out_data = out;
        r_.process();
        return kRoom - static_cast<int>(r_.out_count);
    }
    bool ok() const { return ok_; }

private:
    Resampler r_;
    bool ok_ = false;
};

class Speex final : public Converter {
public:
    Speex(int s, int d) {
        int err = 0;
        st_ = speex_resampler_init(1, static_cast<spx_uint32_t>(s), static_cast<spx_uint32_t>(d), 10, &err);
    }
    ~Speex() override {
        if (st_) speex_resampler_destroy(st_);
    }
    int process(float x, float* out) override {
        spx_uint32_t in = 1, produced = kRoom;
        speex_resampler_process_float(st_, 0, &x, &in, out, &produced);
        return static_cast<int>(produced);
    }

private:
    SpeexResamplerState* st_ = nullptr;
};

class LibSamplerate final : public Converter {
public:
    LibSamplerate(int s, int d) : ratio_(static_cast<double>(d) / s) {
        int err = 0;
        st_ = src_new(SRC_SINC_BEST_QUALITY, 1, &err);
    }
    ~LibSamplerate() override {
        if (st_) src_delete(st_);
    }
    int process(float x, float* out) override {
        SRC_DATA data{};
        data.data_in = &x;
        data.input_frames = 1;
        data.data_out = out;
        data.output_frames = kRoom;
        data.src_ratio = ratio_;
        data.end_of_input = 0;
        src_process(st_, &data);
        return static_cast<int>(data.output_frames_gen);
    }

private:
    SRC_STATE* st_ = nullptr;
    double ratio_;
};

class Soxr final : public Converter {
public:
    Soxr(int s, int d) {
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
        st_ = soxr_create(s, d, 1, &err, &io, &q, nullptr);
    }
    ~Soxr() override {
        if (st_) soxr_delete(st_);
    }
    int process(float x, float* out) override {
        std::size_t used = 0, produced = 0;
        soxr_process(st_, &x, 1, &used, out, kRoom, &produced);
        return static_cast<int>(produced);
    }

private:
    soxr_t st_ = nullptr;
};

struct Entry {
    const char* name;
    std::function<std::unique_ptr<Converter>(int, int)> make;
};

std::vector<float> run(Converter& c, const std::vector<float>& input) {
    std::vector<float> out;
    out.reserve(input.size() * 4 + 16);
    std::vector<float> buffer(kRoom);
    for (float x : input) {
        const int n = c.process(x, buffer.data());
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

struct Figures {
    double nsPerCall = 0;
    double ripple = 0;
    double reject = -400;
    double rejectPassBand = -400;
    double residual = -400;
    int mostPerCall = 0;
    bool overCeiling = false;
};

constexpr std::size_t kSkip = 4096;  // outputs left to settle (covers every converter's delay)
constexpr std::size_t kLength = 8192;
constexpr double kAmplitude = 0.5;

// Ten seconds of a sine with a little noise.
std::vector<float> speedInput(int s) {
    std::vector<float> input = measurement::sine(997.0, s, 0.5, static_cast<std::size_t>(10) * s);
    unsigned seed = 12345;
    for (float& x : input) {
        seed = seed * 1664525u + 1013904223u;
        x += 1e-3f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    return input;
}

// Median ns per call of each converter over five runs of ten seconds; the
// runs of the converters alternate so that a change of machine load hits
// them alike.
std::vector<double> timeAll(const std::vector<Entry>& entries, int s, int d) {
    const std::vector<float> input = speedInput(s);
    std::vector<float> buffer(kRoom);
    std::vector<std::unique_ptr<Converter>> converters;
    for (const Entry& e : entries) converters.push_back(e.make(s, d));
    std::vector<std::vector<double>> runs(entries.size());
    float sink = 0;
    for (int rep = 0; rep < 5; ++rep) {
        for (std::size_t i = 0; i < converters.size(); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            for (float x : input) {
                if (converters[i]->process(x, buffer.data()) > 0) sink += buffer[0];
            }
            const auto t1 = std::chrono::steady_clock::now();
            runs[i].push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / input.size());
        }
    }
    std::vector<double> medians;
    for (auto& r : runs) {
        std::sort(r.begin(), r.end());
        medians.push_back(r[r.size() / 2]);
    }
    if (sink == 12345.0f) std::printf(" ");  // keeps the outputs observable
    return medians;
}

std::vector<float> toneThrough(const Entry& e, int s, int d, double f) {
    auto c = e.make(s, d);
    const auto count = static_cast<std::size_t>((kSkip + kLength + 2048) * static_cast<double>(s) / d) + 4096;
    return run(*c, measurement::sine(f, s, kAmplitude, count));
}

double levelAt(const std::vector<float>& y, double f, int d) {
    if (y.size() < kSkip + kLength) return 400;  // reported as a failure
    return measurement::decibels(measurement::toneAmplitude(y, kSkip, kLength, f, d) / kAmplitude);
}

// Power of y[kSkip, kSkip + kLength) less its best-fitting sinusoid at f,
// relative to that sinusoid's power, both weighted by a Kaiser window
// (beta 28) so that the edges of the stretch do not count as error.
double residualAt(const std::vector<float>& y, double f, int d) {
    if (y.size() < kSkip + kLength) return 400;
    const double w0 = 2.0 * std::numbers::pi * f / d;
    const double norm = 1.0 / measurement::besselI0(28.0);
    std::vector<double> window(kLength);
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t n = 0; n < kLength; ++n) {
        const double x = 2.0 * (n + 0.5) / kLength - 1.0;
        const double w = measurement::besselI0(28.0 * std::sqrt(1.0 - x * x)) * norm;
        window[n] = w;
        const double sn = std::sin(w0 * n), cn = std::cos(w0 * n), v = y[kSkip + n];
        ss += w * sn * sn;
        sc += w * sn * cn;
        cc += w * cn * cn;
        ys += w * v * sn;
        yc += w * v * cn;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double error = 0, weight = 0;
    for (std::size_t n = 0; n < kLength; ++n) {
        const double e = y[kSkip + n] - (a * std::sin(w0 * n) + b * std::cos(w0 * n));
        error += window[n] * e * e;
        weight += window[n];
    }
    return 10.0 * std::log10(error / weight / (0.5 * (a * a + b * b)) + 1e-300);
}

Figures measure(const Entry& e, int s, int d) {
    Figures fig;
    const double lower = std::min(s, d);
    const int ceiling = (d + s - 1) / s;

    // Bursts: ten seconds of input, one frame per call.
    const std::vector<float> input = speedInput(s);
    std::vector<float> buffer(kRoom);
    auto c = e.make(s, d);
    for (float x : input) fig.mostPerCall = std::max(fig.mostPerCall, c->process(x, buffer.data()));
    fig.overCeiling = fig.mostPerCall > ceiling;

    // Pass band: sines from 0.01 F to the edge 0.45 F.
    for (int i = 0; i <= 9; ++i) {
        const double f = lower * (0.01 + 0.44 * i / 9.0);
        const std::vector<float> y = toneThrough(e, s, d, f);
        fig.ripple = std::max(fig.ripple, std::fabs(levelAt(y, f, d)));
        fig.residual = std::max(fig.residual, residualAt(y, f, d));
    }

    auto note = [&](double level, bool intoPassBand) {
        fig.reject = std::max(fig.reject, level);
        if (intoPassBand) fig.rejectPassBand = std::max(fig.rejectPassBand, level);
    };
    if (s > d) {
        // Aliases of sines from just above 0.5 F up to 0.49 s.
        for (int i = 0; i <= 9; ++i) {
            const double f = 0.505 * d + (0.49 * s - 0.505 * d) * i / 9.0;
            const double alias = measurement::folded(f, d);
            note(levelAt(toneThrough(e, s, d, f), alias, d), alias <= 0.45 * lower);
        }
    } else {
        // Images of sines from 0.05 s to 0.49 s.
        for (int i = 0; i <= 9; ++i) {
            const double f = s * (0.05 + 0.44 * i / 9.0);
            const std::vector<float> y = toneThrough(e, s, d, f);
            for (int m = 1; m * s - f < 0.5 * d; ++m) {
                for (double image : {m * s - f, m * s + f}) {
                    if (image < 0.5 * d) note(levelAt(y, image, d), f <= 0.45 * lower);
                }
            }
        }
    }
    return fig;
}


// C channels in step, one frame per call: frame[c] in; the outputs of the
// call in the converter's own layout. Returns the frames produced.
class MultiConverter {
public:
    virtual ~MultiConverter() = default;
    virtual int process(const float* frame) = 0;
    virtual float first() const = 0;  // one output sample, kept observable
};

class OursMulti final : public MultiConverter {
public:
    OursMulti(int s, int d, int C) : out_(static_cast<std::size_t>(C) * kRoom) {
        r_.setKernel(ResamplerKernel::design(s, d), C);
        for (int c = 0; c < C; ++c) pointers_.push_back(out_.data() + static_cast<std::size_t>(c) * kRoom);
    }
    int process(const float* frame) override { return r_.processFrame(frame, pointers_.data()); }
    float first() const override { return out_[0]; }

private:
    PolyphaseResampler r_;
    std::vector<float> out_;
    std::vector<float*> pointers_;
};

class OursScalarMulti final : public MultiConverter {
public:
    OursScalarMulti(int s, int d, int C) : out_(static_cast<std::size_t>(C) * kRoom) {
        const auto kernel = ResamplerKernel::design(s, d);
        for (int c = 0; c < C; ++c) r_.emplace_back(kernel);
    }
    int process(const float* frame) override {
        int n = 0;
        for (std::size_t c = 0; c < r_.size(); ++c) n = r_[c].process(frame[c], out_.data() + c * kRoom);
        return n;
    }
    float first() const override { return out_[0]; }

private:
    std::vector<testing_reference::ScalarReferenceResampler> r_;
    std::vector<float> out_;
};

class OursConverterMulti final : public MultiConverter {
public:
    OursConverterMulti(int s, int d, int C) : out_(static_cast<std::size_t>(C) * kRoom) {
        c_.prepare(StageSpec::conversion(s, d, C));
        for (int c = 0; c < C; ++c) pointers_.push_back(out_.data() + static_cast<std::size_t>(c) * kRoom);
    }
    int process(const float* frame) override {
        if (!c_.push(frame)) return 0;
        const int n = c_.lastOutputCount();
        c_.pull(pointers_.data(), n);
        return n;
    }
    float first() const override { return out_[0]; }

private:
    RateConverter c_;
    std::vector<float> out_;
    std::vector<float*> pointers_;
};

class ZitaMulti final : public MultiConverter {
public:
    ZitaMulti(int s, int d, int C) : out_(static_cast<std::size_t>(C) * kRoom) {
        r_.setup(static_cast<unsigned>(s), static_cast<unsigned>(d), static_cast<unsigned>(C), 96);
    }
    int process(const float* frame) override {
        r_.inp_count = 1;
        r_.inp_data = const_cast<float*>(frame);
        r_.out_count = kRoom;
        r_.out_data = out_.data();
        r_.process();
        return kRoom - static_cast<int>(r_.out_count);
    }
    float first() const override { return out_[0]; }

private:
    Resampler r_;
    std::vector<float> out_;
};

struct MultiEntry {
    const char* name;
    std::function<std::unique_ptr<MultiConverter>(int, int, int)> make;
};

// Median ns per call and channel of each converter over five runs of ten
// seconds of C channels, the runs alternating as in timeAll.
std::vector<double> timeAllMulti(const std::vector<MultiEntry>& entries, int s, int d, int C) {
    const std::vector<float> mono = speedInput(s);
    std::vector<float> frames(mono.size() * static_cast<std::size_t>(C));
    for (std::size_t n = 0; n < mono.size(); ++n)
        for (int c = 0; c < C; ++c) frames[n * C + c] = mono[n] * (1.0f - 0.05f * static_cast<float>(c));
    std::vector<std::unique_ptr<MultiConverter>> converters;
    for (const MultiEntry& e : entries) converters.push_back(e.make(s, d, C));
    std::vector<std::vector<double>> runs(entries.size());
    float sink = 0;
    for (int rep = 0; rep < 5; ++rep) {
        for (std::size_t i = 0; i < converters.size(); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            for (std::size_t n = 0; n < mono.size(); ++n) {
                if (converters[i]->process(frames.data() + n * C) > 0) sink += converters[i]->first();
            }
            const auto t1 = std::chrono::steady_clock::now();
            runs[i].push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / (mono.size() * C));
        }
    }
    std::vector<double> medians;
    for (auto& r : runs) {
        std::sort(r.begin(), r.end());
        medians.push_back(r[r.size() / 2]);
    }
    if (sink == 12345.0f) std::printf(" ");
    return medians;
}

}  // namespace

int main(int argc, char** argv) {
    // --speed: timing only (skips the tone measurements and the further pairs).
    const bool speedOnly = argc > 1 && std::string(argv[1]) == "--speed";
    const std::vector<Entry> entries = {
        {"polyphase (ours)", [](int s, int d) { return std::make_unique<Ours>(s, d); }},
        {"polyphase, scalar form", [](int s, int d) { return std::make_unique<OursScalar>(s, d); }},
        {"RateConverter (ours)", [](int s, int d) { return std::make_unique<OursConverter>(s, d); }},
        {"zita-resampler hlen 96", [](int s, int d) { return std::make_unique<Zita>(s, d); }},
        {"speexdsp q10", [](int s, int d) { return std::make_unique<Speex>(s, d); }},
        {"libsamplerate best", [](int s, int d) { return std::make_unique<LibSamplerate>(s, d); }},
        {"soxr VHQ", [](int s, int d) { return std::make_unique<Soxr>(s, d); }},
    };
    constexpr std::size_t kZita = 3;
    const int pairs[][2] = {{48000, 16000}, {16000, 48000}, {44100, 16000}, {16000, 44100}};
    std::printf("Resamplers, one mono frame per call (ns/call = median of 5 runs of 10 s)\n");
    for (const auto& p : pairs) {
        const int s = p[0], d = p[1];
        const ResamplerLatency l = resamplerLatency(s, d);
        std::printf("\n%d -> %d Hz   (ours: latency %d input frames = %.2f output frames, ceil(d/s) = %d)\n", s, d,
                    l.inputFrames, l.destinationFrames, (d + s - 1) / s);
        std::printf("%-24s %10s %7s %11s %12s %16s %12s %10s %10s\n", "converter", "ns/call", "x zita", "ripple dB",
                    "reject dB", "into pass band", "residual dB", "most/call", "> ceil");
        const std::vector<double> speed = timeAll(entries, s, d);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            Figures f = speedOnly ? Figures{} : measure(e, s, d);
            f.nsPerCall = speed[i];
            const double ratio = f.nsPerCall / speed[kZita];
            if (speedOnly) {
                std::printf("%-24s %10.1f %7.2f\n", e.name, f.nsPerCall, ratio);
                continue;
            }
            std::printf("%-24s %10.1f %7.2f %11.6f %12.1f %16.1f %12.1f %10d %10s\n", e.name, f.nsPerCall, ratio,
                        f.ripple, f.reject, f.rejectPassBand, f.residual, f.mostPerCall, f.overCeiling ? "yes" : "no");
        }
    }

    // The microphone chain's way: C channels in step.
    const std::vector<MultiEntry> multi = {
        {"polyphase (ours)", [](int s, int d, int C) { return std::make_unique<OursMulti>(s, d, C); }},
        {"polyphase, scalar form", [](int s, int d, int C) { return std::make_unique<OursScalarMulti>(s, d, C); }},
        {"RateConverter (ours)", [](int s, int d, int C) { return std::make_unique<OursConverterMulti>(s, d, C); }},
        {"zita-resampler hlen 96", [](int s, int d, int C) { return std::make_unique<ZitaMulti>(s, d, C); }},
    };
    constexpr std::size_t kZitaMulti = 3;
    std::printf("\nChannels in step, one frame per call: ns per call and channel (x zita-resampler with as many channels)\n");
    std::printf("%-16s %-24s %10s %7s %10s %7s %10s %7s\n", "pair", "converter", "2 ch", "x zita", "4 ch", "x zita",
                "8 ch", "x zita");
    for (const auto& p : pairs) {
        const int s = p[0], d = p[1];
        std::vector<std::vector<double>> byCount;
        for (int C : {2, 4, 8}) byCount.push_back(timeAllMulti(multi, s, d, C));
        char pair[32];
        std::snprintf(pair, sizeof pair, "%d->%d", s, d);
        for (std::size_t i = 0; i < multi.size(); ++i) {
            std::printf("%-16s %-24s", i == 0 ? pair : "", multi[i].name);
            for (const auto& t : byCount) std::printf(" %10.1f %7.2f", t[i], t[i] / t[kZitaMulti]);
            std::printf("\n");
        }
    }
    if (speedOnly) return 0;

    // Further pairs, the project's resampler only: other device rates, large
    // ratios, and pairs whose phase count exceeds the exact table (the phases
    // are then interpolated).
    std::printf("\nFurther pairs, polyphase (ours)\n");
    std::printf("%-16s %8s %7s %10s %11s %12s %16s %12s %10s\n", "pair", "phases", "taps", "ns/call", "ripple dB",
                "reject dB", "into pass band", "residual dB", "most/call");
    const int more[][2] = {{22050, 16000}, {96000, 16000}, {192000, 8000}, {16000, 192000},
                           {16000, 19997}, {19997, 16000}, {192000, 19997}, {8000, 48000}};
    for (const auto& p : more) {
        const int s = p[0], d = p[1];
        const auto kernel = ResamplerKernel::design(s, d);
        const Figures f = measure(entries[0], s, d);
        const double ns = timeAll({entries[0]}, s, d)[0];
        char pair[32];
        std::snprintf(pair, sizeof pair, "%d->%d", s, d);
        std::printf("%-16s %7d%s %7d %10.1f %11.6f %12.1f %16.1f %12.1f %10d\n", pair, kernel->phases(),
                    kernel->exactPhases() ? " " : "i", kernel->taps(), ns, f.ripple, f.reject, f.rejectPassBand,
                    f.residual, f.mostPerCall);
    }
    std::printf("(phases marked i: interpolated between stored phases)\n");
    return 0;
}
