// GetLatency of both effect classes from the built TessaroAPO64c.dll, with a
// setting in the registry: the mode effect reports the delay its chain puts
// on the locked stream, which a cross-correlation of its output with a
// broadband input measures, at each supported rate; the endpoint effect and
// a chain that passes the signal through report 0. tessaro-host's latency
// command prints the same figure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/apo/effect_fixture.h"
#include "tests/apo/registry_settings.h"

namespace apotest {
namespace {

std::wstring windowsPath(const char* path) {
    std::wstring p;
    for (const char* c = path; *c != '\0'; ++c) p += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    if (!p.empty() && p[0] == L'\\') p = L"Z:" + p;
    return p;
}

HRESULT createFromDll(EffectClass effect, IUnknown** object) {
    ComRef<IClassFactory> factory;
    const HRESULT hr = tessaro::host::getEffectClassObject(effect, windowsPath(TESSARO_APO_DLL), factory.put());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(object));
}

class EffectLatencyTest : public EffectFixture {
protected:
    EffectLatencyTest() : EffectFixture(createFromDll) {}
    tessaro::test::ScopedTestRegistry registry_{kParametersRoot};

    HNSTIME latency() {
        HNSTIME t = -1;
        EXPECT_EQ(driver().apo()->GetLatency(&t), S_OK);
        return t;
    }
};

using ModeEffectLatencyTest = EffectLatencyTest;
using EndpointEffectLatencyTest = EffectLatencyTest;

// The lag (in frames, 0..maxLag) at which y best matches x delayed: the
// largest normalised cross-correlation over a window of y well after the
// start.
int measuredDelay(const std::vector<float>& x, const std::vector<float>& y, std::size_t windowStart,
                  std::size_t window, int maxLag, double& peak) {
    int best = -1;
    peak = 0.0;
    double yEnergy = 0.0;
    for (std::size_t n = windowStart; n < windowStart + window; ++n) yEnergy += double(y[n]) * y[n];
    for (int lag = 0; lag <= maxLag; ++lag) {
        double sum = 0.0, xEnergy = 0.0;
        for (std::size_t n = windowStart; n < windowStart + window; ++n) {
            const double xv = x[n - static_cast<std::size_t>(lag)];
            sum += xv * y[n];
            xEnergy += xv * xv;
        }
        const double c = sum / std::sqrt(xEnergy * yEnergy + 1e-30);
        if (c > peak) {
            peak = c;
            best = lag;
        }
    }
    return best;
}

TEST_P(ModeEffectLatencyTest, ReportsTheDelayItsChainPutsOnTheStream) {
    // The array chain with every stage that alters the signal off: what is
    // left delays it by the block, the delay line and the converters.
    installSetting(registry_, arraySetting(false, false, false, false));
    for (DWORD rate : {16000u, 44100u, 48000u}) {
        SCOPED_TRACE(rate);
        recreate();
        ASSERT_EQ(initialize(), S_OK);
        EXPECT_EQ(latency(), 0) << "before a lock";
        const UINT32 period = rate / 100;
        ASSERT_EQ(driver().lock(floatFormat(rate, 2), floatFormat(rate, 2), period), S_OK);
        const HNSTIME reported = latency();
        const double reportedFrames = static_cast<double>(reported) * rate / 1e7;
        ASSERT_GT(reported, 0);
        ASSERT_LT(reported, 10'000'000) << "under a second";

        // Seeded white noise, the same on both microphones.
        const std::size_t frames = static_cast<std::size_t>(rate) * 3 / 2;
        std::mt19937 random(rate);
        std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
        std::vector<float> x(frames), in(2 * frames), y;
        for (std::size_t n = 0; n < frames; ++n) x[n] = in[2 * n] = in[2 * n + 1] = noise(random);
        for (std::size_t done = 0; done < frames; done += period) {
            const EffectDriver::Result r = driver().process(in.data() + 2 * done, period);
            ASSERT_EQ(r.frames, period);
            for (UINT32 i = 0; i < r.frames; ++i) y.push_back(driver().output()[2 * i]);
        }
        const int maxLag = static_cast<int>(rate / 2);
        double peak = 0.0;
        const int measured = measuredDelay(x, y, frames - 4096, 4096, maxLag, peak);
        EXPECT_GT(peak, 0.5) << "the correlation is clear";
        // The converters' fractional delays round either way.
        EXPECT_NEAR(measured, reportedFrames, 2.0) << "reported " << reported / 10000.0 << " ms";
        ASSERT_EQ(driver().unlock(), S_OK);
        EXPECT_EQ(latency(), 0) << "after the unlock";
    }
}

TEST_P(ModeEffectLatencyTest, AChainThatPassesTheSignalThroughReportsNone) {
    EXPECT_EQ(driver().apo()->GetLatency(nullptr), E_POINTER);
    registry_.install({});  // no setting: the engine is off
    start(48000, 2, 2, 480);
    EXPECT_EQ(latency(), 0);
    ASSERT_EQ(driver().unlock(), S_OK);
}

TEST_P(EndpointEffectLatencyTest, TheEqualiserAddsNone) {
    installSetting(registry_, equalizerSetting(1000.0f, 2.0f, 3.0f));
    for (DWORD rate : {16000u, 48000u}) {
        recreate();
        start(rate, 2, 2, rate / 100);
        EXPECT_EQ(latency(), 0);
        ASSERT_EQ(driver().unlock(), S_OK);
    }
}

// The host command prints what GetLatency reports, in milliseconds.
TEST_P(ModeEffectLatencyTest, HostCommandPrintsTheReportedLatency) {
    installSetting(registry_, arraySetting(false, false, false, false));
    start(48000, 2, 2, 480);
    const double expectedMs = static_cast<double>(latency()) / 10000.0;
    ASSERT_EQ(driver().unlock(), S_OK);

    const std::wstring command = L"\"" + windowsPath(TESSARO_HOST_EXE) +
                                 L"\" latency --effect mfx --format float:48000:2 --dll \"" +
                                 windowsPath(TESSARO_APO_DLL) + L"\"";
    // cmd /c drops the outer pair of quotes.
    FILE* pipe = _wpopen((L"\"" + command + L"\"").c_str(), L"r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = _pclose(pipe);
    ASSERT_TRUE(read);
    EXPECT_EQ(status, 0);
    EXPECT_NEAR(std::strtod(line, nullptr), expectedMs, 0.0005) << line;
}

INSTANTIATE_TEST_SUITE_P(Mfx, ModeEffectLatencyTest, testing::Values(EffectClass::Mfx),
                         [](const auto&) { return std::string("mfx"); });
INSTANTIATE_TEST_SUITE_P(Efx, EndpointEffectLatencyTest, testing::Values(EffectClass::Efx),
                         [](const auto&) { return std::string("efx"); });

}  // namespace
}  // namespace apotest
