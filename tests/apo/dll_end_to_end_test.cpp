// Both effect classes from the built TessaroAPO64c.dll, through its
// DllGetClassObject and the class factories, driven the way the audio engine
// drives them: initialise, negotiate, lock, process periods of changing
// length, refuse a second lock, unlock, lock again at another rate, release.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/apo/effect_fixture.h"

namespace apotest {
namespace {

std::wstring dllPath() {
    std::wstring path;
    for (const char* c = TESSARO_APO_DLL; *c != '\0'; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    if (!path.empty() && path[0] == L'\\') path = L"Z:" + path;
    return path;
}

HRESULT createFromDll(EffectClass effect, IUnknown** object) {
    ComRef<IClassFactory> factory;
    const HRESULT hr = tessaro::host::getEffectClassObject(effect, dllPath(), factory.put());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(object));
}

class DllEndToEndTest : public EffectFixture {
protected:
    DllEndToEndTest() : EffectFixture(createFromDll) {}
};

TEST_P(DllEndToEndTest, DrivenAsTheAudioEngineDrivesIt) {
    ASSERT_EQ(initialize(), S_OK);
    // Negotiation: what the engine would offer, accepted and refused.
    EXPECT_EQ(driver().negotiate(extFloat(48000, 4, 0), extFloat(48000, 2, 0x3)), S_OK);
    EXPECT_EQ(driver().negotiate(floatFormat(48000, 2), floatFormat(44100, 2)), APOERR_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(driver().negotiate(tessaro::host::plainFormat(WAVE_FORMAT_PCM, 48000, 2), floatFormat(48000, 2)),
              APOERR_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(driver().negotiate(floatFormat(48000, 2), floatFormat(48000, 2)), S_OK);

    EXPECT_EQ(driver().lock(floatFormat(48000, 2), floatFormat(44100, 2), 480), APOERR_INVALID_CONNECTION_FORMAT);
    ASSERT_EQ(driver().lock(floatFormat(48000, 2), floatFormat(48000, 2), 480), S_OK);
    EXPECT_EQ(driver().lock(floatFormat(48000, 2), floatFormat(48000, 2), 480), APOERR_APO_LOCKED);

    // Without a setting the engine is off and the frames pass unchanged,
    // whatever the period.
    const double pi = std::acos(-1.0);
    std::size_t position = 0;
    for (UINT32 frames : {480u, 441u, 1u, 128u, 480u, 0u, 317u}) {
        std::vector<float> in(2 * frames);
        for (UINT32 n = 0; n < frames; ++n, ++position)
            in[2 * n] = in[2 * n + 1] = static_cast<float>(0.5 * std::sin(2 * pi * 440.0 * double(position) / 48000));
        const EffectDriver::Result r = driver().process(in.data(), frames);
        ASSERT_EQ(r.frames, frames);
        ASSERT_EQ(r.flags, static_cast<UINT32>(BUFFER_VALID));
        for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(driver().output()[i], in[i]) << frames << " " << i;
    }
    ASSERT_EQ(driver().unlock(), S_OK);
    EXPECT_EQ(driver().unlock(), APOERR_ALREADY_UNLOCKED);

    ASSERT_EQ(driver().lock(extFloat(16000, 4, 0x33), extFloat(16000, 1, 0x4), 160), S_OK);
    std::vector<float> in(4 * 160, 0.125f);
    const EffectDriver::Result r = driver().process(in.data(), 160, BUFFER_SILENT);
    EXPECT_EQ(r.frames, 160u);
    EXPECT_EQ(r.flags, static_cast<UINT32>(BUFFER_SILENT));
    ASSERT_EQ(driver().unlock(), S_OK);
}

TEST_P(DllEndToEndTest, ClassFactoryRulesAndTheModuleLock) {
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    using CanUnloadNow = HRESULT(STDAPICALLTYPE*)();
    HMODULE module = GetModuleHandleW(dllPath().c_str());
    ASSERT_NE(module, nullptr);  // loaded by SetUp
    auto getClassObject = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    auto canUnload = reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnload, nullptr);

    ComRef<IClassFactory> factory;
    ASSERT_EQ(getClassObject(tessaro::host::effectClassId(GetParam()), IID_IClassFactory, factory.putVoid()), S_OK);
    // Aggregation hands out the inner IUnknown only.
    ComRef<IUnknown> inner;
    EXPECT_EQ(factory->CreateInstance(object(), IID_IAudioProcessingObject, inner.putVoid()), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(object(), IID_IUnknown, inner.putVoid()), S_OK);
    EXPECT_NE(inner.get(), nullptr);
    inner.reset();

    EXPECT_EQ(canUnload(), S_FALSE);  // this fixture's object is alive
    factory.reset();
    driver_.reset();
    object_.reset();
    EXPECT_EQ(canUnload(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(BothClasses, DllEndToEndTest, testing::Values(EffectClass::Mfx, EffectClass::Efx), paramName);

}  // namespace
}  // namespace apotest
