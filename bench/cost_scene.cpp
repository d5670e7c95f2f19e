// The shared pieces of the cost measurements: the thread CPU clock, the
// synthetic echo scene every system is fed, and the default setting.
#include <cmath>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string>

#include "bench/cost_measures.h"
#include "control/parameter_store.h"
#include "engine/param_set.h"
#include "platform/portable/registry_file.h"

namespace tessaro::bench {

double threadMicroseconds() noexcept {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// Speech-like: low-passed noise under a 4 Hz syllable envelope, in phrases
// of `phrase` seconds separated by half a second of silence.
std::vector<float> talker(std::mt19937& rng, int rate, std::int64_t frames, double phrase, double level) {
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(frames));
    const float pole = static_cast<float>(std::exp(-2.0 * kPi * 1500.0 / rate));
    float state = 0.0f;
    for (std::int64_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / rate;
        state = pole * state + (1.0f - pole) * noise(rng);
        const bool inPhrase = std::fmod(t, phrase + 0.5) < phrase;
        const double syllable = std::sin(2.0 * kPi * 4.0 * t);
        x[static_cast<std::size_t>(n)] = inPhrase ? static_cast<float>(level * syllable * syllable) * 3.0f * state : 0.0f;
    }
    return x;
}

}  // namespace

CostScene makeCostScene(int rate, int microphones, double seconds, double echoDelaySeconds) {
    std::mt19937 rng(7);
    const auto frames = static_cast<std::int64_t>(seconds * rate);
    CostScene scene;
    scene.rate = rate;
    const std::vector<float> farEnd = talker(rng, rate, frames, 2.0, 0.3);
    const std::vector<float> other = talker(rng, rate, frames, 1.3, 0.1);
    // Correlated loudspeaker channels, as a stereo mix is.
    scene.reference.assign(2, farEnd);
    for (std::size_t n = 0; n < farEnd.size(); ++n) scene.reference[1][n] = 0.8f * farEnd[n] + other[n];

    const std::vector<float> nearEnd = talker(rng, rate, frames, 1.7, 0.2);
    std::normal_distribution<float> floor(0.0f, 0.002f);
    const auto bulk = static_cast<std::int64_t>(echoDelaySeconds * rate);
    for (int c = 0; c < microphones; ++c) {
        std::vector<float> mic(static_cast<std::size_t>(frames));
        // A few taps per loudspeaker, a little later at each microphone.
        const std::int64_t d = bulk + 2 * c;
        for (std::int64_t n = 0; n < frames; ++n) {
            auto ref = [&](int ch, std::int64_t lag) {
                const std::int64_t m = n - d - lag;
                return m >= 0 ? scene.reference[static_cast<std::size_t>(ch)][static_cast<std::size_t>(m)] : 0.0f;
            };
            const float echo = 0.5f * ref(0, 0) + 0.2f * ref(0, rate / 500) - 0.1f * ref(0, rate / 200) +
                               0.3f * ref(1, rate / 1000) + 0.1f * ref(1, rate / 250);
            // The near end talks in the second half of every 4 s: double talk.
            const bool talking = std::fmod(static_cast<double>(n) / rate, 4.0) >= 2.0;
            mic[static_cast<std::size_t>(n)] =
                echo + (talking ? nearEnd[static_cast<std::size_t>(n)] : 0.0f) + floor(rng);
        }
        scene.microphone.push_back(std::move(mic));
    }
    return scene;
}

std::vector<float> defaultParameters() {
    std::vector<float> raw(kParamSetSize, 0.0f), P(kParamSetSize, 0.0f);
    std::string error;
    if (!portable::loadRegistryFile(TESSARO_DEFAULT_SETTING, &error)) throw std::runtime_error(error);
    loadActiveSetting(kParameterNodeType, ParamSetView(raw.data(), kParamSetSize), ParamSetView(P.data(), kParamSetSize));
    portable::clearRegistry();
    return P;
}

}  // namespace tessaro::bench
