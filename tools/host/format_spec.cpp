#include "tools/host/format_spec.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tools/host/media_type.h"

namespace tessaro::host {

namespace {

std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    std::string current;
    for (char c : text) {
        if (c == ':') {
            fields.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    fields.push_back(current);
    return fields;
}

// A whole-string unsigned number (base 10, or 16 with 0x) up to `limit`.
std::optional<unsigned long> parseNumber(const std::string& text, unsigned long limit) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value > limit) return std::nullopt;
    return value;
}

}  // namespace

std::optional<WAVEFORMATEXTENSIBLE> parseFormatSpec(const std::string& text, std::string& error) {
    const std::vector<std::string> f = splitFields(text);
    const bool extensible = !f.empty() && f[0].rfind("ext-", 0) == 0;
    const std::string kind = extensible ? f[0].substr(4) : (f.empty() ? std::string() : f[0]);
    if (kind != "float" && kind != "pcm") {
        error = "format kind must be float, pcm, ext-float or ext-pcm";
        return std::nullopt;
    }
    if (f.size() != (extensible ? 4u : 3u)) {
        error = extensible ? "expected ext-KIND:RATE:CHANNELS:MASK" : "expected KIND:RATE:CHANNELS";
        return std::nullopt;
    }
    const auto rate = parseNumber(f[1], 1'000'000);
    const auto channels = parseNumber(f[2], 64);
    if (!rate || *rate == 0 || !channels || *channels == 0) {
        error = "rate must be 1..1000000 and channels 1..64";
        return std::nullopt;
    }
    const bool pcm = kind == "pcm";
    if (!extensible)
        return plainFormat(pcm ? WAVE_FORMAT_PCM : WAVE_FORMAT_IEEE_FLOAT, static_cast<DWORD>(*rate),
                           static_cast<WORD>(*channels));
    const auto mask = parseNumber(f[3], 0xFFFFFFFFul);
    if (!mask) {
        error = "channel mask must be a 32-bit number";
        return std::nullopt;
    }
    return extensibleFormat(pcm ? kSubtypePcm : kSubtypeIeeeFloat, static_cast<DWORD>(*rate),
                            static_cast<WORD>(*channels), static_cast<DWORD>(*mask));
}

bool isAnyFormatSpec(const std::string& text) { return text == "any"; }

}  // namespace tessaro::host
