// CBaseAudioProcessingObject: the defaults the effect objects inherit.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/apo/base_audio_processing_object.h"
#include "platform/com/com_object.h"

namespace {

// A registration record with two interfaces: the second one lies past the
// declared one-entry list, as the engine lays such records out.
struct TwoInterfaceRecord {
    APO_REG_PROPERTIES properties;
    IID second;
};

const IID kFirstInterface = {0x2609293F, 0xB7E9, 0x4880, {0x9D, 0x0A, 0x3E, 0xA0, 0xF7, 0xF8, 0xC2, 0x6C}};
const IID kSecondInterface = {0xD2D5DBBA, 0xCBE9, 0x4749, {0x91, 0xAE, 0xA6, 0xE6, 0x9C, 0x7B, 0x66, 0x02}};

const TwoInterfaceRecord kRecord = {
    {{0x41804F5A, 0x584C, 0x41A0, {0xB2, 0x53, 0x2D, 0x0C, 0xA7, 0x12, 0xD3, 0xA9}},
     APO_FLAG_DEFAULT,
     L"ProbeApo",
     L"(c) test",
     2,
     6,
     1,
     1,
     1,
     1,
     0xFFFFFFFF,
     2,
     {kFirstInterface}},
    kSecondInterface,
};

class ProbeApo : public CBaseAudioProcessingObject, public tessaro::com::ComObjectRoot {
public:
    ProbeApo() : CBaseAudioProcessingObject(&kRecord.properties) {}
    HRESULT STDMETHODCALLTYPE Initialize(UINT32, BYTE*) override {
        setInitialized(true);
        return S_OK;
    }
    void STDMETHODCALLTYPE APOProcess(UINT32, APO_CONNECTION_PROPERTY**, UINT32, APO_CONNECTION_PROPERTY**) override {}
    void forceLocked(bool locked) { setLocked(locked); }

    static std::span<const tessaro::com::InterfaceEntry> interfaceTable() noexcept {
        static const tessaro::com::InterfaceEntry table[] = {
            tessaro::com::interfaceEntry<ProbeApo, IAudioProcessingObject>(IID_IAudioProcessingObject),
            tessaro::com::interfaceEntry<ProbeApo, IAudioProcessingObjectRT>(IID_IAudioProcessingObjectRT),
            tessaro::com::interfaceEntry<ProbeApo, IAudioProcessingObjectConfiguration>(
                IID_IAudioProcessingObjectConfiguration),
        };
        return table;
    }
};

// A media type that compares equal to another when their tags match.
class FakeMediaType final : public IAudioMediaType {
public:
    explicit FakeMediaType(int tag) : tag_(tag) {}
    ULONG references = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* compressed) override {
        *compressed = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* other, DWORD* flags) override {
        const bool same = static_cast<FakeMediaType*>(other)->tag_ == tag_;
        *flags = same ? AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA
                      : AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
        return same ? S_OK : S_FALSE;
    }
    const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override { return nullptr; }
    HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT*) override { return E_NOTIMPL; }

private:
    int tag_;
};

class BaseApoTest : public ::testing::Test {
protected:
    void SetUp() override {
        void* out = nullptr;
        ASSERT_EQ(tessaro::com::createComObject<ProbeApo>(nullptr, IID_IAudioProcessingObject, &out), S_OK);
        apo_ = static_cast<IAudioProcessingObject*>(out);
        ASSERT_EQ(apo_->QueryInterface(IID_IAudioProcessingObjectRT, &out), S_OK);
        rt_ = static_cast<IAudioProcessingObjectRT*>(out);
        ASSERT_EQ(apo_->QueryInterface(IID_IAudioProcessingObjectConfiguration, &out), S_OK);
        config_ = static_cast<IAudioProcessingObjectConfiguration*>(out);
        probe_ = static_cast<ProbeApo*>(apo_);
    }
    void TearDown() override {
        if (config_) config_->Release();
        if (rt_) rt_->Release();
        if (apo_) apo_->Release();
    }

    IAudioProcessingObject* apo_ = nullptr;
    IAudioProcessingObjectRT* rt_ = nullptr;
    IAudioProcessingObjectConfiguration* config_ = nullptr;
    ProbeApo* probe_ = nullptr;
};

TEST_F(BaseApoTest, RegistrationPropertiesAreACopySizedForEveryInterface) {
    EXPECT_EQ(apo_->GetRegistrationProperties(nullptr), E_POINTER);
    APO_REG_PROPERTIES* copy = nullptr;
    ASSERT_EQ(apo_->GetRegistrationProperties(&copy), S_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &kRecord.properties);
    // One IID beyond the declared list.
    IMalloc* allocator = nullptr;
    ASSERT_EQ(CoGetMalloc(1, &allocator), S_OK);
    EXPECT_GE(allocator->GetSize(copy), sizeof(APO_REG_PROPERTIES) + sizeof(IID));
    allocator->Release();
    EXPECT_TRUE(IsEqualCLSID(copy->clsid, kRecord.properties.clsid));
    EXPECT_EQ(std::wstring(copy->szFriendlyName), L"ProbeApo");
    EXPECT_EQ(copy->u32MajorVersion, 2u);
    EXPECT_EQ(copy->u32MinorVersion, 6u);
    EXPECT_EQ(copy->u32NumAPOInterfaces, 2u);
    EXPECT_TRUE(IsEqualIID(copy->iidAPOInterfaceList[0], kFirstInterface));
    EXPECT_TRUE(IsEqualIID(reinterpret_cast<const IID*>(copy->iidAPOInterfaceList)[1], kSecondInterface));
    CoTaskMemFree(copy);
}

TEST_F(BaseApoTest, LatencyIsZeroAndResetDoesNothing) {
    EXPECT_EQ(apo_->GetLatency(nullptr), E_POINTER);
    HNSTIME latency = 12345;
    EXPECT_EQ(apo_->GetLatency(&latency), S_OK);
    EXPECT_EQ(latency, 0);
    EXPECT_EQ(apo_->Reset(), S_OK);
}

TEST_F(BaseApoTest, InputChannelCountNeedsInitialisation) {
    UINT32 channels = 77;
    EXPECT_EQ(apo_->GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
    EXPECT_EQ(apo_->GetInputChannelCount(nullptr), APOERR_NOT_INITIALIZED);
    EXPECT_EQ(channels, 77u);
    BYTE record[88] = {};
    ASSERT_EQ(apo_->Initialize(sizeof record, record), S_OK);
    EXPECT_EQ(apo_->GetInputChannelCount(nullptr), E_POINTER);
    EXPECT_EQ(apo_->GetInputChannelCount(&channels), S_OK);
    EXPECT_EQ(channels, 0u);
}

TEST_F(BaseApoTest, FrameCountsPassThrough) {
    for (const UINT32 frames : {0u, 1u, 480u, 0xFFFFFFFFu}) {
        EXPECT_EQ(rt_->CalcInputFrames(frames), frames);
        EXPECT_EQ(rt_->CalcOutputFrames(frames), frames);
    }
}

TEST_F(BaseApoTest, LockRefusalsFollowTheirOrderOfPrecedence) {
    APO_CONNECTION_DESCRIPTOR descriptor = {};
    APO_CONNECTION_DESCRIPTOR* connections[1] = {&descriptor};
    struct Case {
        const char* what;
        bool locked;
        UINT32 inputs;
        APO_CONNECTION_DESCRIPTOR** in;
        UINT32 outputs;
        APO_CONNECTION_DESCRIPTOR** out;
        HRESULT result;
    } const cases[] = {
        {"locked beats everything", true, 0, nullptr, 0, nullptr, APOERR_APO_LOCKED},
        {"no inputs", false, 0, connections, 1, connections, APOERR_NUM_CONNECTIONS_INVALID},
        {"no outputs, null array", false, 1, connections, 0, nullptr, APOERR_NUM_CONNECTIONS_INVALID},
        {"null inputs", false, 1, nullptr, 1, connections, E_POINTER},
        {"null outputs", false, 1, connections, 1, nullptr, E_POINTER},
        {"valid", false, 1, connections, 1, connections, S_OK},
    };
    for (const Case& c : cases) {
        probe_->forceLocked(c.locked);
        EXPECT_EQ(config_->LockForProcess(c.inputs, c.in, c.outputs, c.out), c.result) << c.what;
        // A refusal changes nothing; a success locks.
        EXPECT_EQ(config_->UnlockForProcess(), c.locked || c.result == S_OK ? S_OK : APOERR_ALREADY_UNLOCKED)
            << c.what;
    }
}

TEST_F(BaseApoTest, UnlockNeedsALock) {
    EXPECT_EQ(config_->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
    APO_CONNECTION_DESCRIPTOR descriptor = {};
    APO_CONNECTION_DESCRIPTOR* connections[1] = {&descriptor};
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(config_->LockForProcess(1, connections, 1, connections), S_OK);
        EXPECT_EQ(config_->LockForProcess(1, connections, 1, connections), APOERR_APO_LOCKED);
        EXPECT_EQ(config_->UnlockForProcess(), S_OK);
        EXPECT_EQ(config_->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
    }
}

TEST_F(BaseApoTest, DefaultNegotiationAcceptsOnlyTheOppositeFormat) {
    FakeMediaType a(1), sameAsA(1), b(2);
    IAudioMediaType* supported = nullptr;
    EXPECT_EQ(apo_->IsInputFormatSupported(&a, &sameAsA, &supported), S_OK);
    EXPECT_EQ(supported, &sameAsA);
    EXPECT_EQ(sameAsA.references, 2u);
    supported = nullptr;
    EXPECT_EQ(apo_->IsOutputFormatSupported(&a, &b, &supported), APOERR_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(supported, nullptr);
    EXPECT_EQ(b.references, 1u);
    EXPECT_EQ(apo_->IsInputFormatSupported(nullptr, &a, &supported), E_POINTER);
    EXPECT_EQ(apo_->IsOutputFormatSupported(&a, nullptr, &supported), E_POINTER);
    EXPECT_EQ(apo_->IsInputFormatSupported(&a, &a, nullptr), E_POINTER);
}

}  // namespace
