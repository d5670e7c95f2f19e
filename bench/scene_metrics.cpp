/*
 * Scores a processed signal by setting it, frame by frame, against the scene's separately known
 * near end, echo and interferer. Both measuring functions first pass the components and the output
 * through evaluationBand, choose 512-sample frames by segment kind and skip echo or speech frames
 * too quiet to judge. Echo measures then split a double-talk frame by projection onto one near-end
 * signal, array measures split a speech frame by a least-squares fit over all microphones. The
 * output has to be time-aligned first, which estimateLatency followed by advance provides. No
 * state is kept between calls.
 */
#include "bench/scene_metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <Eigen/Dense>

namespace tessaro::bench {

namespace {

constexpr double kEvaluationCorner = 150.0;
constexpr int kFrame = 512;  // 32 ms at 16 kHz
// Floor for ratios and denominators: 10 * log10(1e-20) is -200 dB, so a silent signal gives a
// large finite figure instead of an infinity.
constexpr double kTiny = 1e-20;

double db(double ratio) { return 10.0 * std::log10(std::max(ratio, kTiny)); }

// Mean square rather than energy, so callers multiply by kFrame before combining it with dot,
// which is a plain sum. The 512 samples from start on must exist in x.
double framePower(const std::vector<float>& x, std::int64_t start) {
    double sum = 0.0;
    for (int i = 0; i < kFrame; ++i) {
        const double v = x[static_cast<std::size_t>(start + i)];
        sum += v * v;
    }
    return sum / kFrame;
}

double dot(const std::vector<float>& a, const std::vector<float>& b, std::int64_t start) {
    double sum = 0.0;
    for (int i = 0; i < kFrame; ++i) {
        sum += static_cast<double>(a[static_cast<std::size_t>(start + i)]) * b[static_cast<std::size_t>(start + i)];
    }
    return sum;
}

// Starts of the whole frames inside the segments of a kind.
std::vector<std::int64_t> framesOf(const AcousticScene& scene, const std::string& kind) {
    std::vector<std::int64_t> starts;
    for (const SceneSegment& s : scene.segmentsOf(kind)) {
        // A tail shorter than a frame is dropped: a segment of 1300 samples gives frames at
        // offsets 0 and 512 and leaves out its last 276 samples.
        for (std::int64_t f = s.start; f + kFrame <= s.stop; f += kFrame) starts.push_back(f);
    }
    return starts;
}

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

double median(std::vector<double> v) {
    if (v.empty()) return kNone;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

}  // namespace

std::vector<float> evaluationBand(const std::vector<float>& x, int rate) {
    // Bilinear-transform Butterworth high-pass, Q = 1/sqrt(2).
    const double k = std::tan(std::numbers::pi * kEvaluationCorner / rate);
    const double q = std::numbers::sqrt2 / 2.0;
    const double norm = 1.0 / (1.0 + k / q + k * k);
    // The numerator is norm times (1, -2, 1), which sums to zero, so a constant offset is removed,
    // while the gain at half the sample rate is 1.
    const double b0 = norm, b1 = -2.0 * norm, b2 = norm;
    const double a1 = 2.0 * (k * k - 1.0) * norm, a2 = (1.0 - k / q + k * k) * norm;
    std::vector<float> y(x.size());
    // The filter starts from rest on each call. Signals that are compared must go through it at
    // the same rate, so that they share its phase shift and start-up transient.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double v = x[n];
        const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = v;
        y2 = y1;
        y1 = out;
        y[n] = static_cast<float>(out);
    }
    return y;
}

int estimateLatency(const std::vector<float>& input, const std::vector<float>& output,
                    const std::vector<SceneSegment>& ranges, int maxLag) {
    // At most 3 s of material keeps the search short.
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    // Counted in samples, 3 s at 16 kHz, and used up by the ranges in order: of two ranges with
    // 40000 and 20000 samples, the second is cut to its first 8000.
    std::int64_t budget = 48000;
    for (const SceneSegment& s : ranges) {
        const std::int64_t stop = std::min<std::int64_t>(s.stop, s.start + budget);
        if (stop > s.start) spans.emplace_back(s.start, stop);
        budget -= stop - s.start;
        if (budget <= 0) break;
    }
    const std::int64_t size = static_cast<std::int64_t>(std::min(input.size(), output.size()));
    double best = -1.0;
    int bestLag = 0;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double cross = 0.0, energy = 0.0;
        for (const auto& [start, stop] : spans) {
            for (std::int64_t n = start; n < stop && n + lag < size; ++n) {
                const double o = output[static_cast<std::size_t>(n + lag)];
                cross += static_cast<double>(input[static_cast<std::size_t>(n)]) * o;
                energy += o * o;
            }
        }
        // Dividing by the output's norm keeps a loud stretch from winning by level alone. The
        // input's norm is left out because it hardly depends on the lag, and the magnitude lets an
        // output of inverted polarity match too.
        const double score = energy > 0.0 ? std::abs(cross) / std::sqrt(energy) : 0.0;
        // The strict comparison gives ties to the smallest lag; with a silent output each score is
        // 0 and the result is lag 0.
        if (score > best) {
            best = score;
            bestLag = lag;
        }
    }
    return bestLag;
}

BiquadSection microphoneHighPass(int rate) {
    BiquadSection s;
    s.type = static_cast<std::int32_t>(BiquadType::HighPass);
    s.frequency = 150.0f;
    s.Q = 0.7f;
    s.gain = 1.0f;
    s.sampleRate = static_cast<float>(rate);
    s.design();
    return s;
}

// The filter is linear, so a capture that is the sum of its components remains their sum.
// measureEcho needs that when it subtracts the near end from the microphone.
AcousticScene highPassedScene(const AcousticScene& scene) {
    AcousticScene out = scene;
    for (Channels* components : {&out.capture, &out.nearEnd, &out.echo, &out.noise, &out.interferer}) {
        for (std::vector<float>& channel : *components) {
            // A new section for each channel, so that no filter state runs from one signal into
            // the next.
            BiquadSection s = microphoneHighPass(scene.rate);
            for (float& x : channel) s.process(x);
        }
    }
    return out;
}

std::vector<float> advance(const std::vector<float>& output, int lag) {
    std::vector<float> out(output.size(), 0.0f);
    // With lag 2, five samples a b c d e become c d e 0 0; a lag of the full length or more leaves
    // only zeros.
    for (std::size_t n = 0; n + static_cast<std::size_t>(lag) < output.size(); ++n) out[n] = output[n + lag];
    return out;
}

EchoQuality measureEcho(const AcousticScene& scene, const std::vector<float>& output) {
    const int rate = scene.rate;
    const std::vector<float> microphone = evaluationBand(scene.capture[0], rate);
    const std::vector<float> echo = evaluationBand(scene.echo[0], rate);
    const std::vector<float> nearEnd = evaluationBand(scene.nearEnd[0], rate);
    const std::vector<float> out = evaluationBand(output, rate);
    EchoQuality q;

    // ERLE over far-end-only frames that carry echo (within 40 dB of the
    // loudest echo frame).
    const std::vector<std::int64_t> far = framesOf(scene, "far");
    double loudest = 0.0;
    for (std::int64_t f : far) loudest = std::max(loudest, framePower(echo, f));
    // Start of the first far-end or double-talk frame that carries echo, in segment order. The
    // threshold comes from far-end-only frames even where a double-talk segment is tested.
    std::int64_t onset = -1;
    for (const SceneSegment& s : scene.segments) {
        if ((s.kind == "far" || s.kind == "double") && onset < 0) {
            for (std::int64_t f = s.start; f + kFrame <= s.stop; f += kFrame) {
                if (framePower(echo, f) > loudest * 1e-4) {
                    onset = f;
                    break;
                }
            }
        }
    }
    std::vector<double> settled;
    // Rounded down to whole frames: 0.5 * 16000 / 512 = 15.6 gives 15 frames, or 0.48 s.
    const int window = static_cast<int>(0.5 * rate / kFrame);  // frames in 0.5 s of echo
    std::vector<std::pair<double, double>> recent;  // (microphone, output) power of the latest active frames
    for (std::int64_t f : far) {
        if (loudest <= 0.0 || framePower(echo, f) <= loudest * 1e-4) continue;
        const double pm = framePower(microphone, f), po = framePower(out, f);
        // Frames in the first 5 s after the onset are kept out of the median, so it describes the
        // converged state; they still count for the time to 20 dB below.
        if (f >= onset + 5 * rate) settled.push_back(db(pm / std::max(po, kTiny)));
        recent.emplace_back(pm, po);
        if (static_cast<int>(recent.size()) > window) recent.erase(recent.begin());
        // Only a full window is judged, and only until the first success, since the time is
        // negative until then. The window holds active frames, so it can span pauses and segment
        // borders.
        if (q.timeTo20DbSeconds < 0.0 && static_cast<int>(recent.size()) == window) {
            double sm = 0.0, so = 0.0;
            for (const auto& [m, o] : recent) {
                sm += m;
                so += o;
            }
            // The time runs to the end of the frame that completes the window, so with 15
            // adjoining frames from the onset the earliest result is 15 * 512 / 16000 = 0.48 s.
            if (db(sm / std::max(so, kTiny)) >= 20.0) q.timeTo20DbSeconds = static_cast<double>(f + kFrame - onset) / rate;
        }
    }
    q.medianErleDb = median(settled);

    // Double talk: the near end's share of each output frame by projection
    // onto the near-end component; the rest is residual echo, noise and
    // distortion.
    const std::vector<std::int64_t> both = framesOf(scene, "double");
    double loudestNear = 0.0;
    for (std::int64_t f : both) loudestNear = std::max(loudestNear, framePower(nearEnd, f));
    double nearIn = 0.0, nearOut = 0.0, restOut = 0.0, restIn = 0.0;
    for (std::int64_t f : both) {
        const double ps = framePower(nearEnd, f);
        // Frames 30 dB or more below the loudest near-end frame are skipped. This also guarantees
        // that ss, the divisor below, is above zero.
        if (loudestNear <= 0.0 || ps <= loudestNear * 1e-3) continue;
        const double ss = ps * kFrame;
        // Least-squares gain of the near end in this output frame. If the output is the near end
        // at half amplitude, g is 0.5 and nearOut gets a quarter of ss, a level change of about -6
        // dB.
        const double g = dot(out, nearEnd, f) / ss;
        nearIn += ss;
        nearOut += g * g * ss;
        // Energy of out - g * nearEnd, expanded so that no difference signal is needed; rounding
        // can push a tiny result below zero, hence the limit.
        restOut += std::max(framePower(out, f) * kFrame - 2.0 * g * dot(out, nearEnd, f) + g * g * ss, 0.0);
        // The same expansion with the gain fixed at 1, because the near-end component is taken at
        // the level it has in the microphone.
        restIn += std::max(framePower(microphone, f) * kFrame - 2.0 * dot(microphone, nearEnd, f) + ss, 0.0);
    }
    if (nearIn > 0.0) {
        q.nearLevelChangeDb = db(nearOut / nearIn);
        q.doubleTalkSnrDb = db(nearOut / std::max(restOut, kTiny));
        q.inputDoubleTalkSnrDb = db(nearIn / std::max(restIn, kTiny));
    }
    return q;
}

}  // namespace tessaro::bench

namespace tessaro::bench {

namespace {

struct FrameShares {
    double nearPower = 0.0;
    double interfererPower = 0.0;
    double restPower = 0.0;
};

// Least-squares fit of one frame of y onto the columns [near_c, interferer_c].
FrameShares fitFrame(const std::vector<std::vector<float>>& nearEnd, const std::vector<std::vector<float>>& interferer,
                     const std::vector<float>& y, std::int64_t start, bool withInterferer) {
    const int C = static_cast<int>(nearEnd.size());
    const int columns = withInterferer ? 2 * C : C;
    Eigen::MatrixXd A(kFrame, columns);
    Eigen::VectorXd b(kFrame);
    for (int i = 0; i < kFrame; ++i) {
        const auto n = static_cast<std::size_t>(start + i);
        b(i) = y[n];
        for (int c = 0; c < C; ++c) {
            A(i, c) = nearEnd[c][n];
            if (withInterferer) A(i, C + c) = interferer[c][n];
        }
    }
    // Pivoting copes with columns that are nearly dependent, as when microphones pick up almost
    // the same signal. Single weights may then be arbitrary, so only the fitted sums are used.
    const Eigen::VectorXd w = A.colPivHouseholderQr().solve(b);
    const Eigen::VectorXd nearPart = A.leftCols(C) * w.head(C);
    FrameShares s;
    s.nearPower = nearPart.squaredNorm();
    Eigen::VectorXd fitted = nearPart;
    if (withInterferer) {
        const Eigen::VectorXd interfererPart = A.rightCols(C) * w.tail(C);
        s.interfererPower = interfererPart.squaredNorm();
        fitted += interfererPart;
    }
    // The residual is orthogonal to the fit, but the near-end and interferer parts need not be
    // orthogonal to each other, so the three shares may not add up to the frame's energy.
    s.restPower = (b - fitted).squaredNorm();
    return s;
}

// Limits each frame's SNR before averaging, so that a few nearly silent or nearly perfect frames
// cannot dominate the segmental mean.
double clampDb(double v) { return std::clamp(v, -10.0, 35.0); }

}  // namespace

ArrayQuality measureArray(const AcousticScene& scene, const std::vector<float>& output) {
    const int rate = scene.rate;
    const int C = scene.channels;
    std::vector<std::vector<float>> nearEnd, interferer, capture;
    for (int c = 0; c < C; ++c) {
        nearEnd.push_back(evaluationBand(scene.nearEnd[c], rate));
        interferer.push_back(evaluationBand(scene.interferer[c], rate));
        capture.push_back(evaluationBand(scene.capture[c], rate));
    }
    const std::vector<float> out = evaluationBand(output, rate);
    bool withInterferer = false;
    // An interferer that is all zeros on microphone 0 is left out of the fit, and sirGainDb then
    // stays NaN.
    for (float v : interferer[0]) withInterferer = withInterferer || v != 0.0f;
    ArrayQuality q;

    double pauseIn = 0.0, pauseOut = 0.0;
    for (std::int64_t f : framesOf(scene, "pause")) {
        pauseIn += framePower(capture[0], f);
        pauseOut += framePower(out, f);
    }
    if (pauseIn > 0.0) q.pauseNoiseReductionDb = db(pauseIn / std::max(pauseOut, kTiny));

    std::vector<std::int64_t> speech = framesOf(scene, "near");
    for (std::int64_t f : framesOf(scene, "double")) speech.push_back(f);
    double loudest = 0.0;
    for (std::int64_t f : speech) loudest = std::max(loudest, framePower(nearEnd[0], f));
    double segIn = 0.0, segOut = 0.0, nearIn = 0.0, nearOut = 0.0, intOut = 0.0;
    std::vector<double> nearAt(C, 0.0), intAt(C, 0.0);
    int count = 0;
    for (std::int64_t f : speech) {
        if (loudest <= 0.0 || framePower(nearEnd[0], f) <= loudest * 1e-3) continue;
        // Microphone 0 is fitted with the same columns as the output, so noise that the fit
        // happens to absorb affects both sides of the SNR gain.
        const FrameShares in = fitFrame(nearEnd, interferer, capture[0], f, withInterferer);
        const FrameShares o = fitFrame(nearEnd, interferer, out, f, withInterferer);
        segIn += clampDb(db(in.nearPower / std::max(in.interfererPower + in.restPower, kTiny)));
        segOut += clampDb(db(o.nearPower / std::max(o.interfererPower + o.restPower, kTiny)));
        nearIn += framePower(nearEnd[0], f);
        // fitFrame returns energies over the frame; dividing by kFrame puts them on the scale of
        // framePower, which nearIn uses.
        nearOut += o.nearPower / kFrame;
        intOut += o.interfererPower / kFrame;
        for (int c = 0; c < C; ++c) {
            nearAt[c] += framePower(nearEnd[c], f);
            intAt[c] += framePower(interferer[c], f);
        }
        ++count;
    }
    if (count > 0) {
        q.segmentalSnrGainDb = (segOut - segIn) / count;
        q.targetLevelChangeDb = db(nearOut / std::max(nearIn, kTiny));
        if (withInterferer) {
            double bestSir = -1e9;
            // The reference is the microphone with the best ratio over all counted frames: with 6
            // dB and 10 dB at two microphones and 20 dB in the output, the gain is 10 dB.
            for (int c = 0; c < C; ++c) bestSir = std::max(bestSir, db(nearAt[c] / std::max(intAt[c], kTiny)));
            q.sirGainDb = db(nearOut / std::max(intOut, kTiny)) - bestSir;
        }
    }
    return q;
}

}  // namespace tessaro::bench
