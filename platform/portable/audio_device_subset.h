// The multimedia device API, WASAPI capture, endpoint volume and the property
// store, with the Windows names, method order, signatures and identifiers,
// for the Linux target. Linux has no audio system behind these declarations:
// they exist so that the code that talks to the audio system and the test
// doubles that stand in for it compile and run on both targets. Objects come
// only from class objects registered with CoRegisterClassObject.
#pragma once

#include <cstring>

#include "platform/portable/com_subset.h"

// ---- wave formats -------------------------------------------------------------
#pragma pack(push, 1)
struct WAVEFORMATEXTENSIBLE {
    // The embedded WAVEFORMATEX has to stay first, because a pointer to this struct is passed
    // wherever a const WAVEFORMATEX* is expected. With the 18-byte Windows header and one-byte
    // packing, Samples sits at offset 18, dwChannelMask at 20 and SubFormat at 24, 40 bytes in
    // all. Default alignment could insert padding and break that layout.
    WAVEFORMATEX Format;
    union {
        // All three names share the same two bytes. For PCM this one counts the significant bits
        // inside the container size given by Format: 24-bit audio in 32-bit samples has 24 here
        // and 32 in Format.wBitsPerSample.
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    // One SPEAKER_ bit per channel. Interleaved samples follow ascending bit order, so mask 0x3
    // means left first, then right.
    DWORD dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)
using PWAVEFORMATEXTENSIBLE = WAVEFORMATEXTENSIBLE*;

// Data1 holds the classic wave format tag (1 for PCM) and the remaining fields are a fixed suffix.
// The float subtype below differs only in having tag 3, so a comparison has to cover Data1.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Each position is a single bit, so layouts are built with OR: 5.1 with back speakers is 0x3F,
// while 5.1 with side speakers is 0x60F.
#define SPEAKER_FRONT_LEFT 0x1
#define SPEAKER_FRONT_RIGHT 0x2
#define SPEAKER_FRONT_CENTER 0x4
#define SPEAKER_LOW_FREQUENCY 0x8
#define SPEAKER_BACK_LEFT 0x10
#define SPEAKER_BACK_RIGHT 0x20
#define SPEAKER_FRONT_LEFT_OF_CENTER 0x40
#define SPEAKER_FRONT_RIGHT_OF_CENTER 0x80
#define SPEAKER_BACK_CENTER 0x100
#define SPEAKER_SIDE_LEFT 0x200
#define SPEAKER_SIDE_RIGHT 0x400

// ---- property store -----------------------------------------------------------
using VARTYPE = USHORT;
// The underlying type is fixed to VARTYPE so that the enumerators have the width of
// PROPVARIANT::vt. The gaps in the numbering belong to the Windows values and must be kept.
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BOOL = 11,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_CLSID = 72,
};

// A property is identified by both fields together: pid is unique only within its fmtid, so
// comparing one of them alone can confuse two properties.
struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;

// The value kinds the audio endpoints use (numbers, strings, a GUID).
struct PROPVARIANT {
    // Selects the valid union member and has to be checked before one is read. The three reserved
    // words after it bring the header to 2 + 6 = 8 bytes, which places the union at offset 8.
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        CHAR cVal;
        UCHAR bVal;
        SHORT iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        LONGLONG hVal;
        ULONGLONG uhVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        // A variant boolean uses -1 for true and 0 for false, so test it against zero and not
        // against 1.
        SHORT boolVal;
        LPSTR pszVal;
        LPWSTR pwszVal;
        CLSID* puuid;
    };
};
using REFPROPVARIANT = const PROPVARIANT&;

// Zeroing also sets vt to VT_EMPTY, which is 0. Nothing is freed here, so a value that already
// owns a string or GUID must go through PropVariantClear instead. The pointer must not be null.
inline void PropVariantInit(PROPVARIANT* value) { std::memset(value, 0, sizeof(PROPVARIANT)); }
// Frees what a string or GUID value owns (task memory) and empties it.
inline HRESULT PropVariantClear(PROPVARIANT* value) {
    if (value == nullptr) return S_OK;
    // vt holds one tag, so at most one of these three frees runs. Numeric and empty values match
    // none of them.
    if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
    if (value->vt == VT_LPSTR) CoTaskMemFree(value->pszVal);
    if (value->vt == VT_CLSID) CoTaskMemFree(value->puuid);
    // Going back to VT_EMPTY drops the freed pointer, so clearing the same value a second time
    // frees nothing.
    PropVariantInit(value);
    return S_OK;
}

#define STGM_READ 0x00000000L

// Declaration order in this and the other interfaces fixes the virtual table layout, so methods
// must not be reordered or inserted. A caller owns what GetValue fills in and ends it with
// PropVariantClear.
struct IPropertyStore : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;
};
// Specialises InterfaceIdentity so that __uuidof(IPropertyStore) compiles; the primary template is
// only declared. The macro must be used at global scope and once per interface.
TESSARO_PORTABLE_INTERFACE_ID(IPropertyStore, 0x886D8EEB, 0x8CF2, 0x4446, 0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF,
                              0x99)

// ---- multimedia device API ------------------------------------------------------
enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2, EDataFlow_enum_count = 3 };
// Each role has a default endpoint of its own, so the same flow can have different defaults for
// different roles. The enum_count entry is a loop bound, not a role.
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2, ERole_enum_count = 3 };

// The states are separate bits so that a filter can combine them. DEVICE_STATEMASK_ALL is their
// sum, 1 + 2 + 4 + 8 = 0xF.
#define DEVICE_STATE_ACTIVE 0x00000001
#define DEVICE_STATE_DISABLED 0x00000002
#define DEVICE_STATE_NOTPRESENT 0x00000004
#define DEVICE_STATE_UNPLUGGED 0x00000008
#define DEVICE_STATEMASK_ALL 0x0000000F

// Windows makes these calls on a thread of its own, so an implementation has to synchronise shared
// state and return without blocking.
struct IMMNotificationClient : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) = 0;
    // Reported per role, so one change by the user can arrive as several calls. The id is null
    // when no device is left for the role.
    virtual HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) = 0;
    // The key is passed by value, unlike the REFPROPERTYKEY parameters of IPropertyStore. An
    // override has to take it by value too, though the const may be left out.
    virtual HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) = 0;
};
TESSARO_PORTABLE_INTERFACE_ID(IMMNotificationClient, 0x7991EEC9, 0x7E89, 0x4D85, 0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC,
                              0x60, 0xC0)

struct IMMDevice : IUnknown {
    // The type behind object is chosen by iid, so the two must agree. The caller releases the
    // returned interface.
    virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* parameters,
                                               void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** properties) = 0;
    // The id string is task memory owned by the caller, to be freed with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* state) = 0;
};
TESSARO_PORTABLE_INTERFACE_ID(IMMDevice, 0xD666063F, 0x1587, 0x4E43, 0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F)

struct IMMDeviceCollection : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) = 0;
};
TESSARO_PORTABLE_INTERFACE_ID(IMMDeviceCollection, 0x0BD7A1BE, 0x7A1A, 0x44DB, 0x83, 0x97, 0xCC, 0x53, 0x92, 0x38,
                              0x7B, 0x5E)

struct IMMEndpoint : IUnknown {
    // Obtained by QueryInterface on an IMMDevice, as the device interface itself has no method
    // that tells render from capture.
    virtual HRESULT STDMETHODCALLTYPE GetDataFlow(EDataFlow* flow) = 0;
};
TESSARO_PORTABLE_INTERFACE_ID(IMMEndpoint, 0x1BE09788, 0x6894, 0x4089, 0x85, 0x86, 0x9A, 0x2A, 0x6C, 0x26, 0x5A, 0xC5)

struct IMMDeviceEnumerator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                         IMMDeviceCollection** devices) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) = 0;
    // Unregistering takes the same client pointer, so the caller keeps it alive and at hand until
    // then.
    virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
};
TESSARO_PORTABLE_INTERFACE_ID(IMMDeviceEnumerator, 0xA95664D2, 0x9614, 0x4F35, 0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36,
                              0x17, 0xE6)

// The device enumerator's class (MMDeviceEnumerator).
inline constexpr CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};

// ---- endpoint volume --------------------------------------------------------------
struct AUDIO_VOLUME_NOTIFICATION_DATA {
    // Carries the context GUID given to the setter that caused the change, which lets a listener
    // recognise and skip its own changes.
    GUID guidEventContext;
    BOOL bMuted;
    FLOAT fMasterVolume;
    UINT nChannels;
    // First element of a trailing array with nChannels entries. With a four-byte BOOL the struct
    // is 32 bytes and a stereo notification takes 36, so a plain struct copy keeps only the first
    // channel.
    FLOAT afChannelVolumes[1];
};
using PAUDIO_VOLUME_NOTIFICATION_DATA = AUDIO_VOLUME_NOTIFICATION_DATA*;

#define ENDPOINT_HARDWARE_SUPPORT_VOLUME 0x1
#define ENDPOINT_HARDWARE_SUPPORT_MUTE 0x2
#define ENDPOINT_HARDWARE_SUPPORT_METER 0x4

struct IAudioEndpointVolumeCallback : IUnknown {
    // The data is valid only during the call; an implementation copies what it needs and does not
    // keep the pointer.
    virtual HRESULT STDMETHODCALLTYPE OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA notify) = 0;
};
TESSARO_PORTABLE_INTERFACE_ID(IAudioEndpointVolumeCallback, 0x657804FA, 0xD6AD, 0x4496, 0x8A, 0x60, 0x35, 0x27, 0x52,
                              0xAF, 0x4F, 0x89)

struct IAudioEndpointVolume : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback* notify) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* notify) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelCount(UINT* channelCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(FLOAT levelDecibels, LPCGUID context) = 0;
    // Scalar levels run from 0.0 to 1.0 along an audio taper, so 0.5 is not the middle of the
    // decibel range. The Level methods without Scalar take decibels within GetVolumeRange.
    virtual HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(FLOAT level, LPCGUID context) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(FLOAT* levelDecibels) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(FLOAT* level) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT channel, FLOAT levelDecibels, LPCGUID context) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT channel, FLOAT level, LPCGUID context) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT channel, FLOAT* levelDecibels) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT channel, FLOAT* level) = 0;
    // Setting the state already in force returns S_FALSE, which is still a success, so test with
    // SUCCEEDED and not for S_OK.
    virtual HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID context) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT* step, UINT* stepCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID context) = 0;
    virtual HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID context) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* hardwareSupportMask) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVolumeRange(FLOAT* minimumDecibels, FLOAT* maximumDecibels,
                                                     FLOAT* incrementDecibels) = 0;
};
TESSARO_PORTABLE_INTERFACE_ID(IAudioEndpointVolume, 0x5CDF2C82, 0x841E, 0x4546, 0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78,
                              0x22, 0x9A)

// ---- WASAPI -----------------------------------------------------------------------
using REFERENCE_TIME = LONGLONG;

enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

#define AUDCLNT_STREAMFLAGS_CROSSPROCESS 0x00010000
// Captures what a render endpoint is playing; it is valid in shared mode only.
#define AUDCLNT_STREAMFLAGS_LOOPBACK 0x00020000
// With this flag SetEventHandle must be called before Start, which otherwise fails with
// AUDCLNT_E_EVENTHANDLE_NOT_SET.
#define AUDCLNT_STREAMFLAGS_EVENTCALLBACK 0x00040000
#define AUDCLNT_STREAMFLAGS_NOPERSIST 0x00080000
#define AUDCLNT_STREAMFLAGS_RATEADJUST 0x00100000
#define AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY 0x08000000
#define AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM 0x80000000

enum _AUDCLNT_BUFFERFLAGS {
    AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1,
    // The packet's bytes are to be ignored and its frames treated as silence. The flags can occur
    // together, so test each with a bit mask.
    AUDCLNT_BUFFERFLAGS_SILENT = 0x2,
    AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4,
};

#define FACILITY_AUDCLNT 0x889
// Severity 1 sets the top bit: AUDCLNT_ERR(0x004) is 0x80000000 + 0x08890000 + 4 = 0x88890004.
#define AUDCLNT_ERR(n) MAKE_HRESULT(1, FACILITY_AUDCLNT, n)
#define AUDCLNT_SUCCESS(n) MAKE_HRESULT(0, FACILITY_AUDCLNT, n)
#define AUDCLNT_E_NOT_INITIALIZED AUDCLNT_ERR(0x001)
#define AUDCLNT_E_ALREADY_INITIALIZED AUDCLNT_ERR(0x002)
#define AUDCLNT_E_WRONG_ENDPOINT_TYPE AUDCLNT_ERR(0x003)
#define AUDCLNT_E_DEVICE_INVALIDATED AUDCLNT_ERR(0x004)
#define AUDCLNT_E_NOT_STOPPED AUDCLNT_ERR(0x005)
#define AUDCLNT_E_BUFFER_TOO_LARGE AUDCLNT_ERR(0x006)
#define AUDCLNT_E_OUT_OF_ORDER AUDCLNT_ERR(0x007)
#define AUDCLNT_E_UNSUPPORTED_FORMAT AUDCLNT_ERR(0x008)
#define AUDCLNT_E_INVALID_SIZE AUDCLNT_ERR(0x009)
#define AUDCLNT_E_DEVICE_IN_USE AUDCLNT_ERR(0x00A)
#define AUDCLNT_E_BUFFER_OPERATION_PENDING AUDCLNT_ERR(0x00B)
#define AUDCLNT_E_THREAD_NOT_REGISTERED AUDCLNT_ERR(0x00C)
#define AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED AUDCLNT_ERR(0x00E)
#define AUDCLNT_E_ENDPOINT_CREATE_FAILED AUDCLNT_ERR(0x00F)
#define AUDCLNT_E_SERVICE_NOT_RUNNING AUDCLNT_ERR(0x010)
#define AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED AUDCLNT_ERR(0x011)
#define AUDCLNT_E_EXCLUSIVE_MODE_ONLY AUDCLNT_ERR(0x012)
#define AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL AUDCLNT_ERR(0x013)
#define AUDCLNT_E_EVENTHANDLE_NOT_SET AUDCLNT_ERR(0x014)
#define AUDCLNT_E_INCORRECT_BUFFER_SIZE AUDCLNT_ERR(0x015)
#define AUDCLNT_E_BUFFER_SIZE_ERROR AUDCLNT_ERR(0x016)
#define AUDCLNT_E_CPUUSAGE_EXCEEDED AUDCLNT_ERR(0x017)
#define AUDCLNT_E_BUFFER_ERROR AUDCLNT_ERR(0x018)
#define AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED AUDCLNT_ERR(0x019)
#define AUDCLNT_E_INVALID_DEVICE_PERIOD AUDCLNT_ERR(0x020)
// A success code, 0x08890001, so SUCCEEDED accepts it although GetBuffer delivered no packet. It
// needs a check of its own.
#define AUDCLNT_S_BUFFER_EMPTY AUDCLNT_SUCCESS(0x001)
#define AUDCLNT_S_THREAD_ALREADY_REGISTERED AUDCLNT_SUCCESS(0x002)
#define AUDCLNT_S_POSITION_STALLED AUDCLNT_SUCCESS(0x003)

struct IAudioClient : IUnknown {
    // Succeeds once per client and must precede the buffer, start and service calls. Durations are
    // in units of 100 ns, so 200 ms is 2,000,000; periodicity is 0 in shared mode.
    virtual HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                                 REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                                 const WAVEFORMATEX* format, LPCGUID audioSessionGuid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* bufferFrames) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* paddingFrames) = 0;
    // S_FALSE means the format is refused but closestMatch holds a suggestion, which the caller
    // frees with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                                        WAVEFORMATEX** closestMatch) = 0;
    // May be called before Initialize, to learn the shared-mode format. The result is task memory
    // for the caller to free, and it may be the header of a WAVEFORMATEXTENSIBLE.
    virtual HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** deviceFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                                      REFERENCE_TIME* minimumPeriod) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** service) = 0;
};
TESSARO_PORTABLE_INTERFACE_ID(IAudioClient, 0x1CB9AD4C, 0xDBFA, 0x4C32, 0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03,
                              0xB2)

struct IAudioCaptureClient : IUnknown {
    // Each successful call that yields a packet is paired with ReleaseBuffer before the next one;
    // data is valid only until that release. Both position pointers may be null.
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags,
                                                UINT64* devicePosition, UINT64* qpcPosition) = 0;
    // Takes either the whole packet's frame count or 0, which leaves the packet to be read again.
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* framesInNextPacket) = 0;
};
TESSARO_PORTABLE_INTERFACE_ID(IAudioCaptureClient, 0xC8ADBD64, 0xE71E, 0x48A0, 0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C,
                              0xD3, 0x17)
