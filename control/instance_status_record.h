// InstanceStatusRecord: the 2184-byte status record an effect object publishes
// to the companion service, and ServiceSharedMemory: the 2192-byte region the
// service maps, with the record slot at offset 8. Both are wire formats shared
// with another process, so every field sits at a fixed byte offset (checked
// below); integers are little-endian, GUIDs in their 16-byte binary form and
// strings UTF-16, NUL-terminated, at most 255 characters in a 512-byte field.
// Every byte not named by a field is a reserved 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system.h"

namespace tessaro {

// A UTF-16 string field: 255 characters and a terminator.
inline constexpr std::size_t kStatusStringChars = 256;
inline constexpr std::size_t kStatusStringMaxLength = kStatusStringChars - 1;

// Registration version reported in the record (major 2, minor 6).
inline constexpr std::uint32_t kStatusMajorVersion = 2;
inline constexpr std::uint32_t kStatusMinorVersion = 6;

// Node type {DFF21CE1-F70F-11D0-B917-00A0C9223196} stored in every record.
inline constexpr GUID kStatusNodeType = {0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Filled by Initialize on the control thread; afterwards only the sample-rate
// pair changes (LockForProcess). Whoever calls publishStatus must not change it
// concurrently: the copy into the region is a plain byte copy.
struct InstanceStatusRecord {
    GUID instanceId;                  // 0: CoCreateGuid at Initialize; all zeros = not initialised
    GUID captureEndpointGuid;         // 16: the capture endpoint's PKEY_AudioEndpoint_GUID, parsed
    GUID classId;                     // 32: APOInit.clsid of the initialisation record
    std::uint8_t initialised[3];      // 48..50: each 1 once initialised
    std::uint8_t reserved51;          // 51
    GUID nodeType;                    // 52: kStatusNodeType
    std::uint8_t processingModeValid;  // 68
    std::uint8_t reserved69[3];       // 69
    GUID processingMode;              // 72
    std::uint8_t reserved88[16];      // 88
    std::uint8_t sampleRateValid;     // 104
    std::uint8_t reserved105[3];      // 105
    std::uint32_t sampleRate;         // 108: Hz
    std::uint8_t majorVersionValid;   // 112
    std::uint8_t reserved113[3];      // 113
    std::uint32_t majorVersion;       // 116: kStatusMajorVersion
    std::uint8_t minorVersionValid;   // 120
    std::uint8_t reserved121[3];      // 121
    std::uint32_t minorVersion;       // 124: kStatusMinorVersion
    std::uint8_t renderEndpointValid;  // 128
    std::uint8_t reserved129;         // 129
    char16_t renderEndpointId[kStatusStringChars];  // 130: IMMDevice identifier of the chosen render endpoint
    std::uint8_t friendlyNameValid;   // 642
    std::uint8_t reserved643;         // 643
    char16_t friendlyName[kStatusStringChars];  // 644: APO_REG_PROPERTIES friendly name
    std::uint8_t copyrightValid;      // 1156
    std::uint8_t reserved1157;        // 1157
    char16_t copyright[kStatusStringChars];  // 1158: APO_REG_PROPERTIES copyright text
    std::uint8_t propertyEventNameValid;  // 1670
    std::uint8_t reserved1671;        // 1671
    char16_t propertyEventName[kStatusStringChars];  // 1672: "Global\TessaroAPOPropEvent{...}"
};

static_assert(sizeof(GUID) == 16);
static_assert(sizeof(InstanceStatusRecord) == 2184);
static_assert(offsetof(InstanceStatusRecord, instanceId) == 0);
static_assert(offsetof(InstanceStatusRecord, captureEndpointGuid) == 16);
static_assert(offsetof(InstanceStatusRecord, classId) == 32);
static_assert(offsetof(InstanceStatusRecord, initialised) == 48);
static_assert(offsetof(InstanceStatusRecord, reserved51) == 51);
static_assert(offsetof(InstanceStatusRecord, nodeType) == 52);
static_assert(offsetof(InstanceStatusRecord, processingModeValid) == 68);
static_assert(offsetof(InstanceStatusRecord, reserved69) == 69);
static_assert(offsetof(InstanceStatusRecord, processingMode) == 72);
static_assert(offsetof(InstanceStatusRecord, reserved88) == 88);
static_assert(offsetof(InstanceStatusRecord, sampleRateValid) == 104);
static_assert(offsetof(InstanceStatusRecord, reserved105) == 105);
static_assert(offsetof(InstanceStatusRecord, sampleRate) == 108);
static_assert(offsetof(InstanceStatusRecord, majorVersionValid) == 112);
static_assert(offsetof(InstanceStatusRecord, reserved113) == 113);
static_assert(offsetof(InstanceStatusRecord, majorVersion) == 116);
static_assert(offsetof(InstanceStatusRecord, minorVersionValid) == 120);
static_assert(offsetof(InstanceStatusRecord, reserved121) == 121);
static_assert(offsetof(InstanceStatusRecord, minorVersion) == 124);
static_assert(offsetof(InstanceStatusRecord, renderEndpointValid) == 128);
static_assert(offsetof(InstanceStatusRecord, reserved129) == 129);
static_assert(offsetof(InstanceStatusRecord, renderEndpointId) == 130);
static_assert(offsetof(InstanceStatusRecord, friendlyNameValid) == 642);
static_assert(offsetof(InstanceStatusRecord, reserved643) == 643);
static_assert(offsetof(InstanceStatusRecord, friendlyName) == 644);
static_assert(offsetof(InstanceStatusRecord, copyrightValid) == 1156);
static_assert(offsetof(InstanceStatusRecord, reserved1157) == 1157);
static_assert(offsetof(InstanceStatusRecord, copyright) == 1158);
static_assert(offsetof(InstanceStatusRecord, propertyEventNameValid) == 1670);
static_assert(offsetof(InstanceStatusRecord, reserved1671) == 1671);
static_assert(offsetof(InstanceStatusRecord, propertyEventName) == 1672);

// Layout tag the service writes at offset 4; any other value means a layout
// this object does not know, and nothing is written into the region.
inline constexpr std::uint32_t kServiceLayoutTag = 5;

// The mapped region. Offset 0 belongs to the service: the effect objects
// neither read nor write it. The record slot is shared by all effect objects
// (the last publish wins) and guarded by the service mutex.
struct ServiceSharedMemory {
    std::uint32_t serviceOwned;  // 0
    std::uint32_t layoutTag;     // 4: kServiceLayoutTag
    InstanceStatusRecord record;  // 8
};

static_assert(sizeof(ServiceSharedMemory) == 2192);
static_assert(offsetof(ServiceSharedMemory, serviceOwned) == 0);
static_assert(offsetof(ServiceSharedMemory, layoutTag) == 4);
static_assert(offsetof(ServiceSharedMemory, record) == 8);

// Copies text into a status string field: at most 255 characters, always
// terminated, the rest of the field zeroed; sets valid to 1. A null text
// leaves an empty field with valid 0. Characters are stored as UTF-16 code
// units (wchar_t is UTF-16 on Windows).
inline void setStatusString(char16_t (&field)[kStatusStringChars], std::uint8_t& valid,
                            const wchar_t* text) noexcept {
    std::size_t n = 0;
    if (text != nullptr) {
        for (; n < kStatusStringMaxLength && text[n] != L'\0'; ++n) field[n] = static_cast<char16_t>(text[n]);
    }
    for (std::size_t i = n; i < kStatusStringChars; ++i) field[i] = u'\0';
    valid = text != nullptr ? 1 : 0;
}

}  // namespace tessaro
