// The effect objects through their COM interfaces, created by the creators
// the module's class factories call: interface lookup, Initialize with every
// refusal, the registration and custom-format methods, negotiation,
// locking, the real-time call and the published status record.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "control/audio_device_ids.h"
#include "platform/apo/base_audio_processing_object.h"
#include "platform/fpu_control.h"
#include "tests/apo/effect_fixture.h"
#include "tests/apo/linked_effects.h"
#include "tests/control/service_test_support.h"
#include "TessaroAPOCaptureOnly.h"

namespace apotest {
namespace {

using tessaro::InstanceStatusRecord;
using tessaro::testsupport::ServiceObjects;

// Runs the effect objects through the calls a host makes, once as Mfx and once as Efx, with
// GetParam() choosing the expected values where the two classes differ. The usual path is create,
// Initialize, negotiate or lock, process, unlock. A successful Initialize sticks to its object, so
// tests that need another mode or a clean start call recreate() first. Two sibling fixtures alter
// the scene before the object exists, to reach the paths where discovery finds nothing or a stored
// value cannot be parsed. Out parameters are mostly preset to odd values, so that a write, or the
// lack of one, shows.
class EffectObjectTest : public EffectFixture {
protected:
    EffectObjectTest() : EffectFixture(createLinked) {}
};

// Without a render endpoint discovery finds nothing.
class UndiscoveredEffectTest : public EffectFixture {
protected:
    UndiscoveredEffectTest() : EffectFixture(createLinked, noRender()) {}
    // Static because the result is an argument of the base constructor, which runs before there is
    // an object to call a member on.
    static SceneOptions noRender() {
        SceneOptions o;
        o.renderEndpoint = false;
        return o;
    }
};

// Keeps the render endpoint, so discovery gets as far as reading the jack subtype and fails on its
// text. That separates a failed load from the case above, where nothing is found and Initialize
// still returns S_OK.
class BadJackEffectTest : public EffectFixture {
protected:
    BadJackEffectTest() : EffectFixture(createLinked, badJack()) {}
    static SceneOptions badJack() {
        SceneOptions o;
        o.jackSubType = L"not a guid";
        return o;
    }
};

// Gives the interface that belongs to one class only. Every value other than Mfx gets the EFX
// interface, so a third class would need a branch here.
const IID& ownInterface(EffectClass c) {
    return c == EffectClass::Mfx ? IID_ITessaroAPOCaptureMFX : IID_ITessaroAPOCaptureEFX;
}

// ---------------------------------------------------------------------------
// Interfaces

TEST_P(EffectObjectTest, AnswersItsInterfacesAndIUnknownIsTheClassInterface) {
    const IID* iids[] = {&ownInterface(GetParam()),
                         &IID_IAudioSystemEffects,
                         &IID_IAudioSystemEffects2,
                         &IID_IAudioSystemEffectsCustomFormats,
                         &__uuidof(IMMNotificationClient),
                         &IID_IAudioProcessingObjectRT,
                         &IID_IAudioProcessingObject,
                         &IID_IAudioProcessingObjectConfiguration};
    // The reference taken by each successful lookup is dropped at the end of its pass, so the loop
    // leaves the object's count as it was.
    for (const IID* iid : iids) {
        ComRef<IUnknown> p;
        EXPECT_EQ(object()->QueryInterface(*iid, p.putVoid()), S_OK);
        EXPECT_NE(p.get(), nullptr);
    }
    // COM lets a client compare IUnknown pointers to tell whether two interfaces belong to one
    // object. The test asks for more: the IUnknown answer has the same address as the class's own
    // interface, so answering IUnknown through another base would fail here even if it did so
    // consistently.
    ComRef<IUnknown> unknown, own;
    ASSERT_EQ(object()->QueryInterface(IID_IUnknown, unknown.putVoid()), S_OK);
    ASSERT_EQ(object()->QueryInterface(ownInterface(GetParam()), own.putVoid()), S_OK);
    EXPECT_EQ(unknown.get(), own.get());

    // Starts as a non-null value that is never dereferenced, so the check below proves that a
    // failed lookup writes null and does not merely leave the pointer alone.
    void* stranger = reinterpret_cast<void*>(1);
    EXPECT_EQ(object()->QueryInterface(IID_IClassFactory, &stranger), E_NOINTERFACE);
    EXPECT_EQ(stranger, nullptr);
}

TEST_P(EffectObjectTest, LatencyRegistrationAndChannelCount) {
    IAudioProcessingObject* apo = driver().apo();
    EXPECT_EQ(apo->Reset(), S_OK);
    EXPECT_EQ(apo->GetLatency(nullptr), E_POINTER);
    // The preset 123 shows that the zero is really written. Reset and GetLatency both answer here
    // before Initialize has been called.
    HNSTIME latency = 123;
    EXPECT_EQ(apo->GetLatency(&latency), S_OK);
    EXPECT_EQ(latency, 0);

    EXPECT_EQ(apo->GetRegistrationProperties(nullptr), E_POINTER);
    APO_REG_PROPERTIES* props = nullptr;
    ASSERT_EQ(apo->GetRegistrationProperties(&props), S_OK);
    ASSERT_NE(props, nullptr);
    // The registration differs by class in class ID, flags, name and interface. The flag values
    // differ in one bit: 0xE is 0xC with 0x2 added, and Efx is the class that has it.
    const bool mfx = GetParam() == EffectClass::Mfx;
    EXPECT_TRUE(IsEqualGUID(props->clsid, tessaro::host::effectClassId(GetParam())));
    EXPECT_EQ(static_cast<unsigned>(props->Flags), mfx ? 0xCu : 0xEu);
    EXPECT_EQ(std::wstring(props->szFriendlyName), mfx ? L"CTessaroAPOCaptureMFX" : L"CTessaroAPOCaptureEFX");
    EXPECT_EQ(props->u32MajorVersion, 2u);
    EXPECT_EQ(props->u32MinorVersion, 6u);
    ASSERT_EQ(props->u32NumAPOInterfaces, 1u);
    EXPECT_TRUE(IsEqualIID(props->iidAPOInterfaceList[0], ownInterface(GetParam())));
    // The properties come in a block from the COM task allocator that the caller owns, hence
    // CoTaskMemFree and not delete or free.
    CoTaskMemFree(props);

    // Of the methods in this test, the channel count is the one that depends on Initialize. The
    // refused call must leave 77 in place; after Initialize, with no lock made yet, the answer is
    // 0.
    UINT32 channels = 77;
    EXPECT_EQ(apo->GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
    EXPECT_EQ(channels, 77u);
    ASSERT_EQ(initialize(), S_OK);
    EXPECT_EQ(apo->GetInputChannelCount(nullptr), E_POINTER);
    EXPECT_EQ(apo->GetInputChannelCount(&channels), S_OK);
    EXPECT_EQ(channels, 0u);
}

TEST_P(EffectObjectTest, DeviceNotificationsAndCustomFormatsDoNothing) {
    // The object is not initialised in this test, so the notification and custom-format methods
    // have to answer on a freshly created one.
    ComRef<IMMNotificationClient> notifications;
    ASSERT_EQ(object()->QueryInterface(__uuidof(IMMNotificationClient), notifications.putVoid()), S_OK);
    const PROPERTYKEY key = tessaro::ids::kPkeyAudioEndpointGuid;
    EXPECT_EQ(notifications->OnDeviceStateChanged(L"x", DEVICE_STATE_ACTIVE), S_OK);
    EXPECT_EQ(notifications->OnDeviceAdded(L"x"), S_OK);
    EXPECT_EQ(notifications->OnDeviceRemoved(L"x"), S_OK);
    EXPECT_EQ(notifications->OnDefaultDeviceChanged(eRender, eConsole, L"x"), S_OK);
    EXPECT_EQ(notifications->OnPropertyValueChanged(L"x", key), S_OK);

    ComRef<IAudioSystemEffectsCustomFormats> custom;
    ASSERT_EQ(object()->QueryInterface(IID_IAudioSystemEffectsCustomFormats, custom.putVoid()), S_OK);
    EXPECT_EQ(custom->GetFormatCount(nullptr), E_POINTER);
    // A count of zero makes every index out of range, which is why even index 0 is refused by the
    // two lookups below.
    UINT count = 5;
    EXPECT_EQ(custom->GetFormatCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    IAudioMediaType* format = nullptr;
    LPWSTR text = nullptr;
    EXPECT_EQ(custom->GetFormat(0, &format), E_INVALIDARG);
    EXPECT_EQ(custom->GetFormatRepresentation(0, &text), E_INVALIDARG);
}

// ---------------------------------------------------------------------------
// Initialize

TEST_P(EffectObjectTest, InitializeRefusesBadRecords) {
    // Stays unchanged throughout: each case spoils its own copy, so one case's damage cannot be
    // the reason another is refused.
    APOInitSystemEffects2 good = record();
    // The size is handed over separately from the data, so a case can claim a size that does not
    // match its record. A null spoil leaves the record intact, and then the size or the null
    // pointer alone must cause the refusal.
    struct Case {
        const char* what;
        UINT32 size;
        bool nullData;
        void (*spoil)(APOInitSystemEffects2&);
        HRESULT expected;
    };
    // The first three rows fix an order. A null record gives E_INVALIDARG even with size 0, while
    // size 0 with a record present gives E_POINTER, so the data pointer has to be judged before
    // the size. The last three rows have a good size and one missing pointer each.
    const Case cases[] = {
        {"null record, size 88", 88, true, nullptr, E_INVALIDARG},
        {"null record, size 0", 0, true, nullptr, E_INVALIDARG},
        {"size 0", 0, false, nullptr, E_POINTER},
        {"size below the base record", 40, false, nullptr, E_INVALIDARG},
        {"size between the two records", 64, false, nullptr, E_INVALIDARG},
        {"size above the extended record", 96, false, nullptr, E_INVALIDARG},
        {"no device collection", 88, false, [](APOInitSystemEffects2& r) { r.pDeviceCollection = nullptr; },
         E_INVALIDARG},
        {"no endpoint store", 88, false, [](APOInitSystemEffects2& r) { r.pAPOEndpointProperties = nullptr; },
         E_INVALIDARG},
        {"no system-effects store", 88, false,
         [](APOInitSystemEffects2& r) { r.pAPOSystemEffectsProperties = nullptr; }, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The tail backs the largest claimed size: 88 bytes of record and 16 of tail make 104, so
        // a size of 96 still describes memory inside this buffer.
        struct {
            APOInitSystemEffects2 r;
            std::uint8_t tail[16];
        } buffer{good, {}};
        if (c.spoil != nullptr) c.spoil(buffer.r);
        EXPECT_EQ(initializeRaw(c.size, c.nullData ? nullptr : &buffer), c.expected);
        // A refused call must also leave the object uninitialised, not half set up.
        EXPECT_FALSE(initialised());
    }
}

TEST_P(EffectObjectTest, InitializeTakesBothRecordSizesAndIgnoresASecondCall) {
    // The extended record begins with the fields of the base record, so copying the first
    // sizeof(base) bytes yields a complete base record.
    APOInitSystemEffects base{};
    const APOInitSystemEffects2 full = record();
    std::memcpy(&base, &full, sizeof(base));
    EXPECT_EQ(initializeRaw(sizeof(base), &base), S_OK);
    EXPECT_TRUE(initialised());
    // A second call changes nothing, even with a record that would fail.
    APOInitSystemEffects2 bad = full;
    // A missing device collection is one of the refusals in the test above. S_OK here therefore
    // means that the second call returned before looking at its record.
    bad.pDeviceCollection = nullptr;
    EXPECT_EQ(initializeRaw(sizeof(bad), &bad), S_OK);

    // The extended size needs a fresh object; on the old one the call would succeed as an ignored
    // repeat and prove nothing.
    recreate();
    EXPECT_EQ(initialize(), S_OK);
    EXPECT_TRUE(initialised());
}

TEST_P(EffectObjectTest, ProcessingModeDecidesNegotiation) {
    struct Case {
        const char* what;
        GUID mode;
        bool supported;
    };
    // Matches none of the modes listed below. It is expected to act as default, so an unrecognised
    // mode does not block negotiation the way communications or media does.
    const GUID unknownMode = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    const Case cases[] = {
        {"default", AUDIO_SIGNALPROCESSINGMODE_DEFAULT, true},
        {"raw", AUDIO_SIGNALPROCESSINGMODE_RAW, true},
        {"speech", AUDIO_SIGNALPROCESSINGMODE_SPEECH, true},
        {"communications", AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, false},
        {"media", AUDIO_SIGNALPROCESSINGMODE_MEDIA, false},
        {"movie", AUDIO_SIGNALPROCESSINGMODE_MOVIE, false},
        {"notification", AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION, false},
        {"unknown GUID becomes default", unknownMode, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a new object each later Initialize would be ignored, and all cases would be
        // judged by the mode of the first.
        recreate();
        // Initialize accepts every mode, also the unsupported ones. The refusal comes at
        // negotiation, with a format pair that is fine in itself.
        ASSERT_EQ(initialize(c.mode), S_OK);
        EXPECT_EQ(driver().negotiate(floatFormat(48000, 2), floatFormat(48000, 2)),
                  c.supported ? S_OK : APOERR_FORMAT_NOT_SUPPORTED);
    }
    // The base record has no mode field: default, whatever follows it.
    recreate();
    // The memory holds communications mode, but the size passed covers the base record only. If
    // Initialize read the mode past that size, the negotiation below would be refused, since
    // communications is unsupported.
    APOInitSystemEffects2 r = record(AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS);
    ASSERT_EQ(initializeRaw(sizeof(APOInitSystemEffects), &r), S_OK);
    EXPECT_EQ(driver().negotiate(floatFormat(48000, 2), floatFormat(48000, 2)), S_OK);
}

TEST_P(BadJackEffectTest, AJackSubtypeThatIsNoGuidFailsTheParameterLoad) {
    // The expected code is taken from the system parser and not written out, because Initialize
    // must hand on exactly what the parser reports for this text.
    CLSID parsed;
    const HRESULT parser = CLSIDFromString(L"not a guid", &parsed);
    ASSERT_TRUE(FAILED(parser));
    EXPECT_EQ(initialize(), parser);
    EXPECT_FALSE(initialised());
    std::vector<GUID> effects;
    // The effect list is guarded by the initialised state, so a failed Initialize leaves it
    // refused just as on a new object.
    EXPECT_EQ(driver().effectsList(effects), E_POINTER);
}

TEST_P(EffectObjectTest, VolumeWatchOnlyForTheModeEffectAndNotForDiscovery) {
    // The volume belongs to the scene, not to the effect object, so the same counter can be read
    // before and after recreate().
    tessaro::doubles::FakeEndpointVolume& volume = scene().render()->volume();
    const bool mfx = GetParam() == EffectClass::Mfx;
    // The TRUE marks the record as discovery only. The object counts as initialised, yet neither
    // class may register a volume callback.
    ASSERT_EQ(driver().initialize(record(AUDIO_SIGNALPROCESSINGMODE_DEFAULT, TRUE)), S_OK);
    EXPECT_TRUE(initialised());
    EXPECT_EQ(volume.registeredCallbackCount(), 0u);

    recreate();
    ASSERT_EQ(initialize(), S_OK);
    EXPECT_EQ(volume.registeredCallbackCount(), mfx ? 1u : 0u);
    recreate();  // the final Release unregisters
    EXPECT_EQ(volume.registeredCallbackCount(), 0u);

    // Only the class that registers can meet this fault: Mfx fails with the very code that
    // registration returned, while Efx never asks and succeeds.
    tessaro::doubles::EndpointVolumeFaults faults;
    faults.registerNotify = E_ACCESSDENIED;
    volume.setFaults(faults);
    EXPECT_EQ(initialize(), mfx ? E_ACCESSDENIED : S_OK);
    EXPECT_EQ(initialised(), !mfx);
    // The failed watch is given back, so a later attempt can succeed.
    volume.setFaults({});
    // There is no recreate() before this call on purpose. For Mfx it is a true retry on the object
    // that just failed; for Efx, already initialised above, it is a repeat that is ignored.
    EXPECT_EQ(initialize(), S_OK);
    EXPECT_TRUE(initialised());
}

TEST_P(EffectObjectTest, ReleasesWhatItWasGiven) {
    ComRef<MediaType> in(MediaType::create(floatFormat(48000, 2)));
    // Taken before Initialize as a baseline. The scene may hold references of its own, so the
    // checks compare with this number and not with a fixed one.
    const ULONG storeBefore = scene().systemEffectsStore().references();
    {
        // The inner scope drops the reference returned through `supported`, so what is left on the
        // media type afterwards is the test's own reference plus what the object keeps.
        ASSERT_EQ(initialize(), S_OK);
        ComRef<IAudioMediaType> supported;
        ASSERT_EQ(driver().apo()->IsInputFormatSupported(in.get(), in.get(), supported.put()), S_OK);
    }
    EXPECT_GT(scene().systemEffectsStore().references(), storeBefore);  // kept while the object lives
    // Destroying the object must give back both kinds of reference: the store kept since
    // Initialize and the media type kept by the negotiation. The type then drops to 1, the test's
    // own.
    recreate();
    EXPECT_EQ(in->references(), 1u);
    EXPECT_EQ(scene().systemEffectsStore().references(), storeBefore);
}

// ---------------------------------------------------------------------------
// Discovery found nothing: initialised without buffers, still safe to drive.

TEST_P(UndiscoveredEffectTest, StaysUninitialisedAndPassesTheSignalThrough) {
    // Finding no endpoint is not an error to the caller: the call returns S_OK, and only the state
    // shows that setup stopped short.
    ASSERT_EQ(initialize(), S_OK);
    EXPECT_FALSE(initialised());
    std::vector<GUID> effects;
    EXPECT_EQ(driver().effectsList(effects), E_POINTER);

    ASSERT_EQ(driver().lock(floatFormat(48000, 2), floatFormat(48000, 2), 480), S_OK);
    std::vector<float> in(960);
    // A rising ramp from 0 to 0.959 gives each sample its own value, so swapped channels or a
    // shifted copy would show. The comparison below is exact, which means the signal is copied and
    // not processed.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) * 0.001f;
    EffectDriver::Result r = driver().process(in.data(), 480);
    EXPECT_EQ(r.frames, 480u);
    EXPECT_EQ(r.flags, static_cast<UINT32>(BUFFER_VALID));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), driver().output()));

    // The input still holds the ramp. The silent flag must win over the content: the output is
    // zeroed, and the flag is passed on.
    r = driver().process(in.data(), 480, BUFFER_SILENT);
    EXPECT_EQ(r.flags, static_cast<UINT32>(BUFFER_SILENT));
    for (int i = 0; i < 960; ++i) ASSERT_EQ(driver().output()[i], 0.0f);
    // Needed before the next lock, since a lock on a locked object is refused.
    ASSERT_EQ(driver().unlock(), S_OK);

    // Different channel counts: silence rather than a guess.
    ASSERT_EQ(driver().lock(floatFormat(48000, 2), floatFormat(48000, 1), 480), S_OK);
    // 480 mono frames are 480 samples. The two stereo samples of each input frame are neither
    // mixed nor picked from; the output is zero although the input is marked valid.
    r = driver().process(in.data(), 480);
    EXPECT_EQ(r.frames, 480u);
    for (int i = 0; i < 480; ++i) ASSERT_EQ(driver().output()[i], 0.0f);
}

// ---------------------------------------------------------------------------
// Negotiation through the object

TEST_P(EffectObjectTest, NegotiationAcceptsAndRefusesPairs) {
    ASSERT_EQ(initialize(), S_OK);
    struct Case {
        const char* what;
        WAVEFORMATEXTENSIBLE in, out;
        bool supported;
    };
    // The refused rows each break a single rule. 96000 and 22050 fail though both sides agree;
    // 48000 to 16000 fails because the rates differ, as 16000 on both sides passes in the last
    // row. Channel counts may differ, but plain float does not pair with extensible even at equal
    // rate and channels.
    const Case cases[] = {
        {"four channels mask 0 to stereo", extFloat(48000, 4, 0), extFloat(48000, 2, 0x3), true},
        {"the same at 96000", extFloat(96000, 4, 0), extFloat(96000, 2, 0x3), false},
        {"the same at 22050", extFloat(22050, 4, 0), extFloat(22050, 2, 0x3), false},
        {"output at 16000", extFloat(48000, 4, 0), extFloat(16000, 2, 0x3), false},
        {"plain float to extensible", floatFormat(48000, 2), extFloat(48000, 2, 0x3), false},
        {"mask 0x5 is not listed", extFloat(48000, 2, 0x5), extFloat(48000, 2, 0x3), false},
        {"six channels 0x3F", extFloat(44100, 6, 0x3F), extFloat(44100, 6, 0x3F), true},
        {"16-bit PCM", tessaro::host::plainFormat(WAVE_FORMAT_PCM, 48000, 2),
         tessaro::host::plainFormat(WAVE_FORMAT_PCM, 48000, 2), false},
        {"extensible PCM", tessaro::host::extensibleFormat(tessaro::host::kSubtypePcm, 48000, 2, 0x3),
         tessaro::host::extensibleFormat(tessaro::host::kSubtypePcm, 48000, 2, 0x3), false},
        {"mono to stereo at 16000", floatFormat(16000, 1), floatFormat(16000, 2), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComRef<MediaType> in(MediaType::create(c.in)), out(MediaType::create(c.out));
        // A marker that is never dereferenced. A refused check must leave the caller's pointer as
        // it was, unlike QueryInterface, which writes null on failure.
        IAudioMediaType* untouched = reinterpret_cast<IAudioMediaType*>(0x1);
        IAudioMediaType* supported = untouched;
        // The opposite format comes first and the requested one second, so an input check passes
        // `out` before `in`.
        EXPECT_EQ(driver().apo()->IsInputFormatSupported(out.get(), in.get(), &supported),
                  c.supported ? S_OK : APOERR_FORMAT_NOT_SUPPORTED);
        if (c.supported) {
            // Acceptance returns the requested object itself, not an equal copy, with a reference
            // added that the caller must release.
            EXPECT_EQ(supported, in.get());
            supported->Release();
        } else {
            EXPECT_EQ(supported, untouched);
        }
        supported = untouched;
        // The same pair seen from the other side, with the roles swapped. Both directions must
        // agree on each pair.
        EXPECT_EQ(driver().apo()->IsOutputFormatSupported(in.get(), out.get(), &supported),
                  c.supported ? S_OK : APOERR_FORMAT_NOT_SUPPORTED);
        if (c.supported) {
            EXPECT_EQ(supported, out.get());
            supported->Release();
        }
    }
}

TEST_P(EffectObjectTest, NegotiationWithNullArgumentsIsRefused) {
    // A null requested format or out pointer is refused; a null opposite
    // format is a valid request (the next test).
    ComRef<MediaType> f(MediaType::create(floatFormat(48000, 2)));
    IAudioMediaType* out = nullptr;
    // The object has not been initialised, and still each call reports the missing pointer and not
    // the missing setup.
    IAudioProcessingObject* apo = driver().apo();
    EXPECT_EQ(apo->IsInputFormatSupported(f.get(), nullptr, &out), E_POINTER);
    EXPECT_EQ(apo->IsInputFormatSupported(f.get(), f.get(), nullptr), E_POINTER);
    EXPECT_EQ(apo->IsInputFormatSupported(nullptr, nullptr, &out), E_POINTER);
    // Here the opposite format is null, which is allowed, so the refusal is due to the missing out
    // pointer alone.
    EXPECT_EQ(apo->IsInputFormatSupported(nullptr, f.get(), nullptr), E_POINTER);
    EXPECT_EQ(apo->IsOutputFormatSupported(f.get(), nullptr, &out), E_POINTER);
    EXPECT_EQ(apo->IsOutputFormatSupported(f.get(), f.get(), nullptr), E_POINTER);
    EXPECT_EQ(apo->IsOutputFormatSupported(nullptr, nullptr, &out), E_POINTER);
    EXPECT_EQ(apo->IsOutputFormatSupported(nullptr, f.get(), nullptr), E_POINTER);
    EXPECT_EQ(out, nullptr);
}

// A null opposite format means "the other side may be any format": the
// requested format is judged alone. Supported exactly when the mode is
// default, raw or speech, the rate 16000, 44100 or 48000 Hz, the samples
// 32-bit IEEE float (plain or extensible), one float per channel in a frame,
// and a non-zero extensible mask one of the listed masks.
TEST_P(EffectObjectTest, NullOppositeFormatJudgesTheRequestedFormatAlone) {
    struct Case {
        const char* what;
        WAVEFORMATEXTENSIBLE format;
        bool supported;
    };
    // Two 32-bit floats make a frame of 8 bytes. This one claims 16, with the byte rate raised to
    // match, so the format agrees with itself and only the frame size gives a reason to refuse it.
    WAVEFORMATEXTENSIBLE wideFrames = floatFormat(48000, 2);
    wideFrames.Format.nBlockAlign = 16;  // two channels of 64-bit samples
    wideFrames.Format.nAvgBytesPerSec = 48000 * 16;
    const Case cases[] = {
        {"plain float stereo 48000", floatFormat(48000, 2), true},
        {"plain float mono 16000", floatFormat(16000, 1), true},
        {"extensible four channels mask 0 at 48000", extFloat(48000, 4, 0), true},
        {"extensible six channels 0x3F at 44100", extFloat(44100, 6, 0x3F), true},
        {"extensible 0x33 at 16000", extFloat(16000, 4, 0x33), true},
        {"plain float at 96000", floatFormat(96000, 2), false},
        {"plain float at 22050", floatFormat(22050, 1), false},
        {"extensible mask 0x5 is not listed", extFloat(48000, 2, 0x5), false},
        {"16-bit PCM", tessaro::host::plainFormat(WAVE_FORMAT_PCM, 48000, 2), false},
        {"extensible PCM", tessaro::host::extensibleFormat(tessaro::host::kSubtypePcm, 48000, 2, 0x3), false},
        {"frames wider than one float per channel", wideFrames, false},
    };
    for (const GUID* mode : {&AUDIO_SIGNALPROCESSINGMODE_DEFAULT, &AUDIO_SIGNALPROCESSINGMODE_SPEECH,
                             &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS}) {
        // A fresh object per mode: Initialize keeps the first mode.
        recreate();
        ASSERT_EQ(initialize(*mode), S_OK);
        // Comparing addresses is enough because the loop list holds the addresses of these same
        // constants.
        const bool modeSupported = mode != &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (modeSupported ? "" : " in communications mode"));
            // Both conditions must hold. In communications mode even the plain 48000 Hz float
            // formats are refused, so a null opposite format does not get round the mode check.
            const bool supported = c.supported && modeSupported;
            ComRef<MediaType> f(MediaType::create(c.format));
            IAudioMediaType* untouched = reinterpret_cast<IAudioMediaType*>(0x1);
            IAudioMediaType* answer = untouched;
            EXPECT_EQ(driver().apo()->IsInputFormatSupported(nullptr, f.get(), &answer),
                      supported ? S_OK : APOERR_FORMAT_NOT_SUPPORTED);
            EXPECT_EQ(answer, supported ? static_cast<IAudioMediaType*>(f.get()) : untouched);
            // Each accepted answer carries its own reference; releasing it here lets the local
            // media type go at the end of the pass.
            if (supported) answer->Release();
            answer = untouched;
            EXPECT_EQ(driver().apo()->IsOutputFormatSupported(nullptr, f.get(), &answer),
                      supported ? S_OK : APOERR_FORMAT_NOT_SUPPORTED);
            EXPECT_EQ(answer, supported ? static_cast<IAudioMediaType*>(f.get()) : untouched);
            if (supported) answer->Release();
        }
    }
}

// A negotiation with a null opposite format leaves the format of the other
// side as it was: a lock with the negotiated pair still goes through, and
// the object holds no reference on a media type it was not given.
TEST_P(EffectObjectTest, NullOppositeNegotiationKeepsTheOtherSide) {
    ASSERT_EQ(initialize(), S_OK);
    // Three separate objects with equal formats are used, so that reference counts can tell which
    // of them the effect object holds.
    ComRef<MediaType> in(MediaType::create(floatFormat(48000, 2)));
    ComRef<MediaType> out(MediaType::create(floatFormat(48000, 2)));
    ComRef<IAudioMediaType> answer;
    // A full negotiation first, so that the object has a type on record for both sides before one
    // side is left out.
    ASSERT_EQ(driver().apo()->IsInputFormatSupported(out.get(), in.get(), answer.put()), S_OK);
    answer.reset();
    ComRef<MediaType> next(MediaType::create(floatFormat(48000, 2)));
    ASSERT_EQ(driver().apo()->IsInputFormatSupported(nullptr, next.get(), answer.put()), S_OK);
    answer.reset();
    // The test's reference and the object's cached output type: the format
    // table's record of the last check now holds `next` only.
    EXPECT_EQ(out->references(), 2u);
    // Only the input side was renegotiated. If the null had cleared the recorded output, this lock
    // would be at risk.
    ASSERT_EQ(driver().lock(floatFormat(48000, 2), floatFormat(48000, 2), 480), S_OK);
    ASSERT_EQ(driver().unlock(), S_OK);
}

// ---------------------------------------------------------------------------
// Locking

TEST_P(EffectObjectTest, LockRefusalsInTheirOrder) {
    ASSERT_EQ(initialize(), S_OK);
    ComRef<MediaType> f(MediaType::create(floatFormat(48000, 2)));
    std::vector<float> buffer(960);
    // One descriptor serves as input and output alike. 480 stereo frames need the 960 floats
    // allocated above.
    APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, reinterpret_cast<UINT_PTR>(buffer.data()), 480,
                                f.get(), 0};
    APO_CONNECTION_DESCRIPTOR noFormat = d;
    noFormat.pFormat = nullptr;
    APO_CONNECTION_DESCRIPTOR* ok[1] = {&d};
    APO_CONNECTION_DESCRIPTOR* nullEntry[1] = {nullptr};
    APO_CONNECTION_DESCRIPTOR* formatless[1] = {&noFormat};
    IAudioProcessingObjectConfiguration* config = driver().configuration();

    EXPECT_EQ(config->LockForProcess(0, ok, 1, ok), APOERR_NUM_CONNECTIONS_INVALID);
    EXPECT_EQ(config->LockForProcess(1, ok, 0, ok), APOERR_NUM_CONNECTIONS_INVALID);
    // The array is null as well, yet the count error is expected, so counts are checked before
    // pointers.
    EXPECT_EQ(config->LockForProcess(0, nullptr, 1, ok), APOERR_NUM_CONNECTIONS_INVALID);
    EXPECT_EQ(config->LockForProcess(1, nullptr, 1, ok), E_POINTER);
    EXPECT_EQ(config->LockForProcess(1, ok, 1, nullptr), E_POINTER);
    // After the arrays themselves come their contents: a null entry, then an entry without a
    // format, both give E_POINTER.
    EXPECT_EQ(config->LockForProcess(1, nullEntry, 1, ok), E_POINTER);
    EXPECT_EQ(config->LockForProcess(1, ok, 1, formatless), E_POINTER);
    // Proves that none of the refusals above left the object locked.
    EXPECT_EQ(config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);

    EXPECT_EQ(config->LockForProcess(1, ok, 1, ok), S_OK);
    // Locked: refused before anything else is looked at.
    EXPECT_EQ(config->LockForProcess(1, ok, 1, ok), APOERR_APO_LOCKED);
    // Every argument is bad here, and the answer is still the lock state.
    EXPECT_EQ(config->LockForProcess(0, nullptr, 0, nullptr), APOERR_APO_LOCKED);
    EXPECT_EQ(config->UnlockForProcess(), S_OK);
    // Unlocking twice is an error and not a silent repeat, so callers have to pair the two calls.
    EXPECT_EQ(config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
    EXPECT_EQ(config->LockForProcess(1, ok, 1, ok), S_OK);
}

TEST_P(EffectObjectTest, ALockWithUnsupportedFormatsStaysUnlocked) {
    ASSERT_EQ(initialize(), S_OK);
    // Each rate is supported by itself; the pair is refused because the two sides differ.
    EXPECT_EQ(driver().lock(floatFormat(48000, 2), floatFormat(44100, 2), 480), APOERR_INVALID_CONNECTION_FORMAT);
    EXPECT_EQ(driver().unlock(), APOERR_ALREADY_UNLOCKED);
    EXPECT_EQ(driver().lock(floatFormat(96000, 2), floatFormat(96000, 2), 480), APOERR_INVALID_CONNECTION_FORMAT);
    // A float format whose frame is not one 32-bit float per channel: the
    // connection buffers would be too small for what processing writes.
    WAVEFORMATEXTENSIBLE halfFrames = floatFormat(48000, 2);
    // Two channels of 16 bits give 4 bytes a frame, so 480 frames would be 1920 bytes, while
    // processing writes 480 x 2 x 4 = 3840. The tag still says float, so the tag alone cannot
    // decide.
    halfFrames.Format.wBitsPerSample = 16;
    halfFrames.Format.nBlockAlign = 4;
    EXPECT_EQ(driver().lock(halfFrames, halfFrames, 480), APOERR_INVALID_CONNECTION_FORMAT);
    EXPECT_EQ(driver().unlock(), APOERR_ALREADY_UNLOCKED);
    // Earlier refusals leave nothing behind that would stop a good lock.
    EXPECT_EQ(driver().lock(floatFormat(44100, 2), floatFormat(44100, 2), 480), S_OK);
}

TEST_P(EffectObjectTest, CalcFramesIsTheIdentity) {
    // Called on an object neither initialised nor locked: the answer depends on the argument
    // alone, zero included.
    EXPECT_EQ(driver().rt()->CalcInputFrames(480), 480u);
    EXPECT_EQ(driver().rt()->CalcOutputFrames(480), 480u);
    EXPECT_EQ(driver().rt()->CalcOutputFrames(0), 0u);
}

// ---------------------------------------------------------------------------
// The real-time call

struct Connection {
    // One audio buffer with its property record and the one-entry list that APOProcess expects.
    // The list and pBuffer point into this same object, so a copy would still refer to the
    // original, and resizing `samples` may leave pBuffer dangling. Build it in place and keep its
    // size.
    std::vector<float> samples;
    APO_CONNECTION_PROPERTY property{};
    APO_CONNECTION_PROPERTY* list[1] = {&property};
    Connection(std::size_t count, float fill) : samples(count, fill) {
        property.pBuffer = reinterpret_cast<UINT_PTR>(samples.data());
    }
};

void callProcess(IAudioProcessingObjectRT* rt, Connection& in, Connection& out) {
    rt->APOProcess(1, in.list, 1, out.list);
}

TEST_P(EffectObjectTest, AnUnlockedCallLeavesTheOutputAndSetsTheFloatModes) {
    ASSERT_EQ(initialize(), S_OK);
    Connection in(960, 0.25f), out(960, 7.0f);
    in.property.u32ValidFrameCount = 480;
    in.property.u32BufferFlags = BUFFER_VALID;
    out.property.u32ValidFrameCount = 123;
    out.property.u32BufferFlags = BUFFER_SILENT;
    // Both bits are cleared before the call, so finding them set afterwards can only be the work
    // of the call, even if the thread had them set already.
    const std::uint32_t before = tessaro::readMxcsr();
    tessaro::writeMxcsr(before & ~(tessaro::kMxcsrFlushToZero | tessaro::kMxcsrDenormalsAreZero));
    callProcess(driver().rt(), in, out);
    const std::uint32_t after = tessaro::readMxcsr();
    // The old value goes back before the first check, so the rest of the test run keeps its own
    // float behaviour.
    tessaro::writeMxcsr(before);
    EXPECT_EQ(after & tessaro::kMxcsrFlushToZero, tessaro::kMxcsrFlushToZero);
    EXPECT_EQ(after & tessaro::kMxcsrDenormalsAreZero, tessaro::kMxcsrDenormalsAreZero);
    // The count of 123, the silent flag and the 7.0 fill are markers: an unlocked call writes
    // neither the properties nor the samples.
    EXPECT_EQ(out.property.u32ValidFrameCount, 123u);
    EXPECT_EQ(out.property.u32BufferFlags, BUFFER_SILENT);
    for (float v : out.samples) ASSERT_EQ(v, 7.0f);
}

TEST_P(EffectObjectTest, SilentAndInvalidBuffers) {
    start();
    // The input is non-zero on purpose: with the silent flag set its content must not reach the
    // output.
    Connection in(960, 0.5f), out(960, 3.0f);
    in.property.u32ValidFrameCount = 480;
    in.property.u32BufferFlags = BUFFER_SILENT;
    callProcess(driver().rt(), in, out);
    EXPECT_EQ(out.property.u32ValidFrameCount, 480u);
    EXPECT_EQ(out.property.u32BufferFlags, BUFFER_SILENT);
    for (float v : out.samples) ASSERT_EQ(v, 0.0f);

    // This call also sets the stage for the next step, as it leaves 480 frames and BUFFER_VALID as
    // the last result to be repeated.
    in.property.u32BufferFlags = BUFFER_VALID;
    callProcess(driver().rt(), in, out);
    EXPECT_EQ(out.property.u32BufferFlags, BUFFER_VALID);
    // An invalid input repeats the previous count and flags and leaves the buffer.
    std::fill(out.samples.begin(), out.samples.end(), 9.0f);
    in.property.u32BufferFlags = BUFFER_INVALID;
    // 100 differs from the remembered 480, and the output properties are reset below, so 480 and
    // BUFFER_VALID can come only from what the object kept of the previous call.
    in.property.u32ValidFrameCount = 100;
    out.property.u32ValidFrameCount = 0;
    out.property.u32BufferFlags = BUFFER_INVALID;
    callProcess(driver().rt(), in, out);
    EXPECT_EQ(out.property.u32ValidFrameCount, 480u);
    EXPECT_EQ(out.property.u32BufferFlags, BUFFER_VALID);
    for (float v : out.samples) ASSERT_EQ(v, 9.0f);
}

TEST_P(EffectObjectTest, AnyFrameCountUpToTheLockedMaximumAndNoMore) {
    start(48000, 2, 2, 480);
    // Frames behind the locked size that belong to the buffer but must not be written. They turn
    // an overrun into a failed check instead of stray memory damage.
    constexpr std::size_t kGuard = 64;
    for (UINT32 frames : {1u, 7u, 256u, 479u, 480u, 481u, 960u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(frames);
        // Zero input gives zero output, so 0.0 marks a written sample and -1.0 an untouched one.
        // With 7 frames, samples 0 to 13 become zero and the other 1074 of the 1088 stay at -1.
        Connection in(2 * 480, 0.0f), out(2 * (480 + kGuard), -1.0f);
        in.property.u32ValidFrameCount = frames;
        in.property.u32BufferFlags = BUFFER_VALID;
        callProcess(driver().rt(), in, out);
        // Counts above the lock are cut to 480 and not refused: 481, 960 and 0xFFFFFFFF each write
        // exactly 960 samples and report 480 frames.
        const UINT32 expected = std::min<UINT32>(frames, 480);
        EXPECT_EQ(out.property.u32ValidFrameCount, expected);
        for (std::size_t i = 0; i < out.samples.size(); ++i)
            ASSERT_EQ(out.samples[i], i < 2 * expected ? 0.0f : -1.0f) << "sample " << i;
    }
}

TEST_P(EffectObjectTest, WithoutConnectionsNothingIsTouched) {
    start();
    Connection in(960, 0.5f), out(960, 3.0f);
    in.property.u32ValidFrameCount = 480;
    in.property.u32BufferFlags = BUFFER_VALID;
    out.property.u32ValidFrameCount = 5;
    // The three calls lack, in turn, the input count, the input list and the output entry.
    // APOProcess returns no code, so an unchanged output is the only evidence that each call
    // stopped early.
    APO_CONNECTION_PROPERTY* none[1] = {nullptr};
    driver().rt()->APOProcess(0, in.list, 1, out.list);
    driver().rt()->APOProcess(1, nullptr, 1, out.list);
    driver().rt()->APOProcess(1, in.list, 1, none);
    EXPECT_EQ(out.property.u32ValidFrameCount, 5u);
    for (float v : out.samples) ASSERT_EQ(v, 3.0f);
}

TEST_P(EffectObjectTest, EffectsListBeforeAndAfterInitialisation) {
    std::vector<GUID> effects;
    EXPECT_EQ(driver().effectsList(effects), E_POINTER);
    ASSERT_EQ(initialize(), S_OK);
    // Both out values are preset so that the empty result below is seen to be written: the list
    // becomes null and the count 0.
    GUID* list = reinterpret_cast<GUID*>(1);
    UINT count = 9;
    EXPECT_EQ(driver().systemEffects()->GetEffectsList(nullptr, &count, nullptr), E_POINTER);
    EXPECT_EQ(driver().systemEffects()->GetEffectsList(&list, nullptr, nullptr), E_POINTER);
    // Without a setting the engine is off: an empty list.
    ASSERT_EQ(driver().systemEffects()->GetEffectsList(&list, &count, nullptr), S_OK);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0u);
    // A handle that cannot be duplicated is refused with the system's reason.
    EXPECT_EQ(driver().systemEffects()->GetEffectsList(&list, &count, reinterpret_cast<HANDLE>(0x7FF0)),
              HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(driver().systemEffects()->GetEffectsList(&list, &count, event), S_OK);
    CloseHandle(event);  // the object keeps its own duplicate
}

// ---------------------------------------------------------------------------
// Running-state objects of the companion service

TEST_P(EffectObjectTest, LockSignalsTheRunningStateObjects) {
    // The semaphore starts at 0 and the event unsignalled, so any signal found later was sent by a
    // lock. Both must exist before the lock that is to signal them.
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 10, L"Global\\TessaroAPOIsRunning");
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\TessaroRenderAPOIsRunning");
    ASSERT_NE(semaphore, nullptr);
    ASSERT_NE(event, nullptr);
    start();
    // The first wait takes the one count there is and the second finds none, so a lock releases
    // the semaphore exactly once.
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The event is manual-reset and stays signalled after a wait. Without this reset the check
    // after the second lock would pass on the first lock's signal.
    ResetEvent(event);
    ASSERT_EQ(driver().unlock(), S_OK);
    ASSERT_EQ(driver().lock(floatFormat(48000, 2), floatFormat(48000, 2), 480), S_OK);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(semaphore);
    CloseHandle(event);
    // Without them a lock still succeeds.
    ASSERT_EQ(driver().unlock(), S_OK);
    EXPECT_EQ(driver().lock(floatFormat(48000, 2), floatFormat(48000, 2), 480), S_OK);
}

// ---------------------------------------------------------------------------
// Status record through a companion service made by the test

const InstanceStatusRecord& slot(const ServiceObjects& service) {
    // The record starts 8 past the start of the region. The result refers to the region itself and
    // is no snapshot, so a value to be compared across two publications has to be copied first.
    return *reinterpret_cast<const InstanceStatusRecord*>(service.region() + 8);
}

// Stops at the first zero unit, so the field must be terminated. On Windows both character types
// are 16 bits wide, and the cast loses nothing.
std::wstring text(const char16_t* field) {
    std::wstring s;
    for (; *field != u'\0'; ++field) s += static_cast<wchar_t>(*field);
    return s;
}

TEST_P(EffectObjectTest, InitializePublishesItsRecord) {
    ServiceObjects service;
    ASSERT_TRUE(service.complete());
    recreate();  // the service mutex is opened at construction
    ASSERT_EQ(initialize(AUDIO_SIGNALPROCESSINGMODE_RAW), S_OK);
    EXPECT_TRUE(service.signalled());
    const InstanceStatusRecord& r = slot(service);
    const bool mfx = GetParam() == EffectClass::Mfx;

    // The scene keeps the endpoint GUID as text while the record holds it in binary, so the text
    // is parsed for the comparison.
    GUID captureGuid{};
    ASSERT_EQ(CLSIDFromString(SceneOptions{}.captureEndpointGuid.c_str(), &captureGuid), S_OK);
    EXPECT_NE(r.instanceId, GUID_NULL);
    EXPECT_EQ(r.captureEndpointGuid, captureGuid);
    EXPECT_EQ(r.classId, tessaro::host::effectClassId(GetParam()));
    // Three separate flags added up; the total is 3 when each of them is 1.
    EXPECT_EQ(r.initialised[0] + r.initialised[1] + r.initialised[2], 3);
    EXPECT_EQ(r.nodeType, tessaro::kStatusNodeType);
    EXPECT_EQ(r.processingModeValid, 1);
    EXPECT_EQ(r.processingMode, AUDIO_SIGNALPROCESSINGMODE_RAW);
    // No lock has happened yet, so this rate is known from Initialize alone.
    EXPECT_EQ(r.sampleRateValid, 1);
    EXPECT_EQ(r.sampleRate, 48000u);
    EXPECT_EQ(r.majorVersionValid + r.minorVersionValid, 2);
    EXPECT_EQ(r.majorVersion, 2u);
    EXPECT_EQ(r.minorVersion, 6u);
    EXPECT_EQ(r.renderEndpointValid, 1);
    EXPECT_EQ(text(r.renderEndpointId), scene().render()->id());
    EXPECT_EQ(text(r.friendlyName), mfx ? L"CTessaroAPOCaptureMFX" : L"CTessaroAPOCaptureEFX");
    EXPECT_EQ(r.copyrightValid, 1);

    // A GUID in braces has 38 characters; the returned 39 counts the terminator as well, which
    // fits the 40 allotted.
    wchar_t instance[40];
    ASSERT_EQ(StringFromGUID2(r.instanceId, instance, 40), 39);
    // The event name ends in the instance ID, braces included, so anyone who reads the record can
    // also derive it from instanceId.
    const std::wstring eventName = std::wstring(L"Global\\TessaroAPOPropEvent") + instance;
    EXPECT_EQ(r.propertyEventNameValid, 1);
    EXPECT_EQ(text(r.propertyEventName), eventName);
    // Opening does not create, so success shows that the object made the event under the published
    // name and still holds it.
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, eventName.c_str());
    EXPECT_NE(event, nullptr);
    if (event != nullptr) CloseHandle(event);
    // The ping event is expected for Mfx only, so Efx must leave the name absent.
    HANDLE ping = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\TessaroServicePingEvent");
    EXPECT_EQ(ping != nullptr, mfx);
    if (ping != nullptr) CloseHandle(ping);

    // A second object has an identity and a property event of its own.
    const GUID first = r.instanceId;
    recreate();
    ASSERT_EQ(initialize(), S_OK);
    EXPECT_TRUE(service.signalled());
    EXPECT_NE(slot(service).instanceId, first);
    EXPECT_NE(text(slot(service).propertyEventName), eventName);
}

TEST_P(EffectObjectTest, ALockPublishesOnlyAChangedRate) {
    ServiceObjects service;
    ASSERT_TRUE(service.complete());
    recreate();
    ASSERT_EQ(initialize(), S_OK);
    // Each signalled() call has to use up the signal it reports; otherwise the last check of this
    // test could not be false after two true ones.
    ASSERT_TRUE(service.signalled());
    ASSERT_EQ(slot(service).sampleRate, 48000u);

    // Initialize published 48000, so a lock at 44100 is a change and is published. 441 frames are
    // 10 ms at that rate.
    ASSERT_EQ(driver().lock(floatFormat(44100, 2), floatFormat(44100, 2), 441), S_OK);
    EXPECT_TRUE(service.signalled());
    EXPECT_EQ(slot(service).sampleRate, 44100u);
    EXPECT_EQ(slot(service).sampleRateValid, 1);
    ASSERT_EQ(driver().unlock(), S_OK);
    // The rate is still 44100. Unlocking and locking again is not a change in itself, so no new
    // signal may appear.
    ASSERT_EQ(driver().lock(floatFormat(44100, 2), floatFormat(44100, 2), 441), S_OK);
    EXPECT_FALSE(service.signalled());
}

TEST_P(UndiscoveredEffectTest, PublishesNothing) {
    ServiceObjects service;
    ASSERT_TRUE(service.complete());
    recreate();
    ASSERT_EQ(initialize(), S_OK);
    // With a discovered endpoint this rate would differ from the published 48000 and cause a
    // signal. Here neither Initialize nor the lock may write the slot, although both succeed.
    ASSERT_EQ(driver().lock(floatFormat(44100, 2), floatFormat(44100, 2), 441), S_OK);
    EXPECT_FALSE(service.signalled());
    EXPECT_TRUE(service.slotIsEmpty());
}

// TEST_P only defines test bodies; each fixture needs its own line to run for both classes.
// paramName supplies the suffix that tells the Mfx and Efx runs apart, so it must give each value
// a different name.
INSTANTIATE_TEST_SUITE_P(BothClasses, EffectObjectTest, testing::Values(EffectClass::Mfx, EffectClass::Efx),
                         paramName);
INSTANTIATE_TEST_SUITE_P(BothClasses, UndiscoveredEffectTest, testing::Values(EffectClass::Mfx, EffectClass::Efx),
                         paramName);
INSTANTIATE_TEST_SUITE_P(BothClasses, BadJackEffectTest, testing::Values(EffectClass::Mfx, EffectClass::Efx),
                         paramName);

}  // namespace
}  // namespace apotest
