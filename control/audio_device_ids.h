// Class, interface and property identifiers of the audio device API that the
// control plane uses, spelled out here so that nothing depends on which of
// them an import library happens to define.
#pragma once

#include "platform/audio_device_api.h"

namespace tessaro::ids {

inline constexpr CLSID kClsidMMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
inline constexpr IID kIidIMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr IID kIidIAudioEndpointVolume = {
    0x5CDF2C82, 0x841E, 0x4546, {0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A}};
inline constexpr IID kIidIAudioEndpointVolumeCallback = {
    0x657804FA, 0xD6AD, 0x4496, {0x8A, 0x60, 0x35, 0x27, 0x52, 0xAF, 0x4F, 0x89}};
inline constexpr IID kIidIAudioClient = {
    0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
inline constexpr IID kIidIAudioCaptureClient = {
    0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};

// Format id {1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E} of the audio endpoint
// properties; both values are braced GUID strings (VT_LPWSTR).
inline constexpr GUID kAudioEndpointPropertyFormat = {
    0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}};
#if defined(_WIN32)
inline constexpr PROPERTYKEY kPkeyAudioEndpointGuid = {kAudioEndpointPropertyFormat, 4};
inline constexpr PROPERTYKEY kPkeyAudioEndpointJackSubType = {kAudioEndpointPropertyFormat, 8};
#endif

}  // namespace tessaro::ids
