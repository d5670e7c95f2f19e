// COM activation as the product and the test doubles rely on it, on both
// targets: a class object registered in this process with
// CoRegisterClassObject is what CoCreateInstance uses, revocation gives the
// table's reference back, and a class that nobody registered is reported as
// such.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/audio_device_api.h"

namespace {

// {6A3B1E0C-5D2F-4C8A-9B7E-1F2D3C4B5A69}: a class of this test only.
constexpr CLSID kTestClass = {0x6A3B1E0C, 0x5D2F, 0x4C8A, {0x9B, 0x7E, 0x1F, 0x2D, 0x3C, 0x4B, 0x5A, 0x69}};

// An object with IUnknown only; counts its references.
class Product final : public IUnknown {
public:
    explicit Product(int tag) : tag(tag) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
        *object = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references;
        if (left == 0) delete this;
        return left;
    }
    const int tag;
    std::atomic<ULONG> references{1};
};

// A class object that makes Products carrying its tag; lives on the stack of
// the test, so its count shows what the table holds.
class Factory final : public IClassFactory {
public:
    explicit Factory(int tag) : tag(tag) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* product = new Product(tag);
        const HRESULT hr = product->QueryInterface(iid, object);
        product->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    const int tag;
    std::atomic<ULONG> references{1};
};

int tagOf(void* object) { return static_cast<Product*>(static_cast<IUnknown*>(object))->tag; }

class ComActivation : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(ComActivation, RegisteredClassObjectCreatesAndRevocationGivesItsReferenceBack) {
    Factory factory(1), outer(2);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kTestClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    EXPECT_GT(factory.references.load(), 1u) << "the table holds a reference while registered";

    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
    EXPECT_EQ(tagOf(object), 1);
    static_cast<IUnknown*>(object)->Release();

    // Any object serves as the outer one: the class object refuses aggregation.
    EXPECT_EQ(CoCreateInstance(kTestClass, &outer, CLSCTX_ALL, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.references.load(), 1u);
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
}

TEST_F(ComActivation, BadArgumentsGetAnAnswer) {
    Factory factory(1);
    EXPECT_FALSE(SUCCEEDED(CoRegisterClassObject(kTestClass, nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                                 nullptr)));
    EXPECT_FALSE(SUCCEEDED(CoRevokeClassObject(0xFFFFFF0u)));
    EXPECT_FALSE(SUCCEEDED(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr)));
    EXPECT_EQ(factory.references.load(), 1u);
}

TEST_F(ComActivation, ThreadsCreateWhileOthersRegisterAndRevoke) {
    Factory factory(7);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kTestClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < 500; ++i) {
                void* object = nullptr;
                if (CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object) == S_OK) {
                    if (tagOf(object) == 7) ++created;
                    static_cast<IUnknown*>(object)->Release();
                }
            }
            CoUninitialize();
        });
    }
    // Another class comes and goes meanwhile.
    constexpr CLSID kOtherClass = {0x6A3B1E0D, 0x5D2F, 0x4C8A, {0x9B, 0x7E, 0x1F, 0x2D, 0x3C, 0x4B, 0x5A, 0x69}};
    Factory other(8);
    for (int i = 0; i < 200; ++i) {
        DWORD c = 0;
        if (CoRegisterClassObject(kOtherClass, &other, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &c) == S_OK)
            CoRevokeClassObject(c);
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(created.load(), 4 * 500);
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.references.load(), 1u);
    EXPECT_EQ(other.references.load(), 1u);
}

TEST(AudioDeviceDeclarations, IdentifiersAndConstantsMatchTheSystem) {
    const IID enumerator = __uuidof(IMMDeviceEnumerator);
    EXPECT_EQ(enumerator.Data1, 0xA95664D2u);
    EXPECT_EQ(__uuidof(IAudioClient).Data1, 0x1CB9AD4Cu);
    EXPECT_EQ(__uuidof(IAudioCaptureClient).Data1, 0xC8ADBD64u);
    EXPECT_EQ(__uuidof(IMMDevice).Data1, 0xD666063Fu);
    EXPECT_EQ(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT.Data1, 3u);
    EXPECT_EQ(KSDATAFORMAT_SUBTYPE_PCM.Data1, 1u);
    EXPECT_EQ(static_cast<DWORD>(AUDCLNT_STREAMFLAGS_LOOPBACK), 0x20000u);
    EXPECT_EQ(static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT), 2u);
    EXPECT_EQ(static_cast<std::uint32_t>(AUDCLNT_E_WRONG_ENDPOINT_TYPE), 0x88890003u);
    EXPECT_EQ(static_cast<std::uint32_t>(AUDCLNT_S_BUFFER_EMPTY), 0x08890001u);
    EXPECT_EQ(sizeof(WAVEFORMATEX), 18u);
    EXPECT_EQ(sizeof(WAVEFORMATEXTENSIBLE), 40u);
}

}  // namespace
