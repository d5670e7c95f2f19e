#include "tools/host/wav_io.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tessaro::host {

namespace {

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// The last 14 bytes shared by the PCM and IEEE float sub-format GUIDs.
constexpr std::uint8_t kSubformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

[[noreturn]] void fail(const std::string& path, const std::string& why) {
    throw std::runtime_error("'" + path + "': " + why);
}

float sampleAt(const std::uint8_t* p, std::uint16_t tag, std::uint16_t bits) {
    if (tag == kTagFloat) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    switch (bits) {
        case 16: return static_cast<float>(static_cast<std::int16_t>(u16(p))) / 32768.0f;
        case 24: {
            std::int32_t v = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
            if (v & 0x800000) v -= 0x1000000;
            return static_cast<float>(v) / 8388608.0f;
        }
        default: return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u32(p))) / 2147483648.0);
    }
}

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

WavAudio readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, "cannot open");
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        fail(path, "not a RIFF/WAVE file");

    bool haveFormat = false;
    std::uint16_t tag = 0, channels = 0, bits = 0, blockAlign = 0;
    std::uint32_t rate = 0, mask = 0;
    const std::uint8_t* data = nullptr;
    std::size_t dataBytes = 0;
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const std::uint8_t* chunk = bytes.data() + pos;
        const std::size_t size = u32(chunk + 4);
        const std::size_t available = bytes.size() - pos - 8;
        const std::size_t body = size < available ? size : available;  // a truncated last chunk is read as far as it goes
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (body < 16) fail(path, "format chunk too short");
            tag = u16(chunk + 8);
            channels = u16(chunk + 10);
            rate = u32(chunk + 12);
            blockAlign = u16(chunk + 20);
            bits = u16(chunk + 22);
            if (tag == kTagExtensible) {
                if (body < 40) fail(path, "extensible format chunk too short");
                mask = u32(chunk + 28);
                const std::uint8_t* sub = chunk + 32;
                if (std::memcmp(sub + 2, kSubformatTail, sizeof kSubformatTail) != 0 || sub[1] != 0)
                    fail(path, "unsupported extensible sub-format");
                tag = sub[0];
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataBytes = body;
        }
        pos += 8 + size + (size & 1);
    }
    if (!haveFormat) fail(path, "no format chunk");
    if (data == nullptr) fail(path, "no data chunk");
    const bool supported = (tag == kTagPcm && (bits == 16 || bits == 24 || bits == 32)) ||
                           (tag == kTagFloat && bits == 32);
    if (!supported) fail(path, "only 16/24/32-bit PCM and 32-bit float are read");
    if (channels == 0 || rate == 0) fail(path, "zero channels or rate");
    if (blockAlign != channels * (bits / 8)) fail(path, "inconsistent block alignment");

    WavAudio audio;
    audio.rate = rate;
    audio.channels = channels;
    audio.channelMask = mask;
    const std::size_t frames = dataBytes / blockAlign;
    audio.samples.resize(frames * channels);
    const std::size_t step = bits / 8;
    for (std::size_t i = 0; i < audio.samples.size(); ++i) audio.samples[i] = sampleAt(data + i * step, tag, bits);
    return audio;
}

void writeWav(const std::string& path, const WavAudio& audio) {
    const bool extensible = audio.channels > 2;
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(audio.samples.size() * 4);
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(audio.channels * 4);
    std::string out;
    out += "RIFF";
    const std::uint32_t fmtSize = extensible ? 40 : 18;
    put32(out, 4 + (8 + fmtSize) + (8 + 4) + (8 + dataBytes));
    out += "WAVEfmt ";
    put32(out, fmtSize);
    put16(out, extensible ? kTagExtensible : kTagFloat);
    put16(out, audio.channels);
    put32(out, audio.rate);
    put32(out, audio.rate * blockAlign);
    put16(out, blockAlign);
    put16(out, 32);
    put16(out, extensible ? 22 : 0);
    if (extensible) {
        put16(out, 32);
        put32(out, audio.channelMask);
        out += static_cast<char>(kTagFloat);
        out += '\0';
        out.append(reinterpret_cast<const char*>(kSubformatTail), sizeof kSubformatTail);
    }
    out += "fact";
    put32(out, 4);
    put32(out, static_cast<std::uint32_t>(audio.frames()));
    out += "data";
    put32(out, dataBytes);
    const std::size_t head = out.size();
    out.resize(head + dataBytes);
    if (dataBytes != 0) std::memcpy(out.data() + head, audio.samples.data(), dataBytes);
    std::ofstream file(path, std::ios::binary);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!file) fail(path, "cannot write");
}

}  // namespace tessaro::host
