// Format descriptions on the host's command line, "KIND:RATE:CHANNELS" or
// "ext-KIND:RATE:CHANNELS:MASK": KIND is float (32-bit IEEE float) or pcm
// (16-bit integer); the ext- forms are WAVE_FORMAT_EXTENSIBLE with the given
// channel mask (decimal or 0x hexadecimal). Examples: float:48000:2,
// ext-float:48000:4:0x33, pcm:48000:2. Where a command allows it, "any"
// stands for no format: a null media type, which in negotiation means the
// other side may be any format.
#pragma once

#include <optional>
#include <string>

#include "platform/apo/audio_media_type.h"
#include "platform/system.h"

namespace tessaro::host {

// The format, or nothing when the text is not a format description (error then
// says why, in a few words).
std::optional<WAVEFORMATEXTENSIBLE> parseFormatSpec(const std::string& text, std::string& error);

// The text is "any".
bool isAnyFormatSpec(const std::string& text);

}  // namespace tessaro::host
