// WAV files put together byte by byte in the tests, independently of the
// tools' writer: chunks, format records and samples in their little-endian
// layout, so that a test can build the odd files real recorders leave (chunks
// in any order, odd sizes with their pad bytes, RF64, sizes that lie) and
// parse what the writer wrote.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro::wavtest {

inline void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint32_t get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8);
}
inline std::uint32_t get32(const std::string& s, std::size_t at) { return get16(s, at) | (get16(s, at + 2) << 16); }
inline std::uint64_t get64(const std::string& s, std::size_t at) {
    return get32(s, at) | (static_cast<std::uint64_t>(get32(s, at + 4)) << 32);
}

// A chunk: id, 32-bit size (the body's unless `size` overrides it), body,
// and the pad byte after an odd body.
inline std::string chunk(const std::string& id, const std::string& body, std::int64_t size = -1) {
    std::string c = id;
    put32(c, size < 0 ? static_cast<std::uint32_t>(body.size()) : static_cast<std::uint32_t>(size));
    c += body;
    if (body.size() % 2 == 1) c += '\0';
    return c;
}

enum class Tag { Pcm = 1, Float = 3 };

// A format chunk's body: plain (16 bytes, or 18 with cbSize 0 for float) or
// extensible (40 bytes) with `mask` and the PCM or float sub-format.
inline std::string formatBody(Tag tag, int bits, int channels, std::uint32_t rate, bool extensible,
                              std::uint32_t mask = 0) {
    std::string b;
    put16(b, extensible ? 0xFFFE : static_cast<std::uint32_t>(tag));
    put16(b, static_cast<std::uint32_t>(channels));
    put32(b, rate);
    put32(b, rate * static_cast<std::uint32_t>(channels * bits / 8));
    put16(b, static_cast<std::uint32_t>(channels * bits / 8));
    put16(b, static_cast<std::uint32_t>(bits));
    if (extensible) {
        put16(b, 22);
        put16(b, static_cast<std::uint32_t>(bits));
        put32(b, mask);
        put32(b, static_cast<std::uint32_t>(tag));
        const unsigned char tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        b.append(reinterpret_cast<const char*>(tail), sizeof tail);
    }
    return b;
}

// One sample in the file's encoding; `value` in -1..1 (PCM: value * 2^(bits-1), rounded and clipped).
inline void putSample(std::string& s, Tag tag, int bits, double value) {
    if (tag == Tag::Float) {
        const float f = static_cast<float>(value);
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        put32(s, u);
        return;
    }
    const double full = std::ldexp(1.0, bits - 1);
    double q = std::round(value * full);
    if (q > full - 1) q = full - 1;
    if (q < -full) q = -full;
    const auto v = static_cast<std::int64_t>(q);
    for (int i = 0; i < bits / 8; ++i) s += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}

// What the reader must give for that sample: the stored integer over
// 2^(bits-1), in double, then rounded once to float.
inline float decoded(Tag tag, int bits, double value) {
    if (tag == Tag::Float) return static_cast<float>(value);
    const double full = std::ldexp(1.0, bits - 1);
    double q = std::round(value * full);
    if (q > full - 1) q = full - 1;
    if (q < -full) q = -full;
    return static_cast<float>(q / full);
}

// "RIFF" (or another id), its size (the rest of the file unless overridden), "WAVE", the chunks.
inline std::string riff(const std::string& chunks, const std::string& id = "RIFF", std::int64_t size = -1) {
    std::string f = id;
    put32(f, size < 0 ? static_cast<std::uint32_t>(4 + chunks.size()) : static_cast<std::uint32_t>(size));
    f += "WAVE";
    f += chunks;
    return f;
}

// `count` 32-bit float samples of a slow sine at half scale.
inline std::string floatBytes(std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) putSample(s, Tag::Float, 32, 0.5 * std::sin(0.05 * static_cast<double>(i)));
    return s;
}

// Files whose data chunk is odd in one way each: 2 channels of 32-bit float at
// 48000 Hz over the samples of oddDataSamples(); a reader processes `frames`
// of them and says `notice` in one line (nullptr: nothing to say).
struct OddDataFile {
    const char* what;
    std::string file;
    std::size_t frames;
    const char* notice;
};

inline std::string oddDataSamples() { return floatBytes(2 * 1000); }

inline std::vector<OddDataFile> oddDataFiles() {
    const std::string fmt = chunk("fmt ", formatBody(Tag::Float, 32, 2, 48000, false));
    const std::string all = oddDataSamples();
    auto data = [](std::uint32_t size, const std::string& bytes) {
        std::string c = "data";
        put32(c, size);
        return c + bytes;
    };
    std::string ds64;
    put64(ds64, 0);
    put64(ds64, all.size());
    put64(ds64, 1000);
    put32(ds64, 0);
    return {
        {"data size 0", riff(fmt + data(0, "")), 0, "the data chunk is empty (size 0)"},
        {"truncated mid-data", riff(fmt + data(8000, all.substr(0, 8 * 613 + 5))), 613,
         "truncated: its data chunk holds 613 of the 1000 frames"},
        {"size unset by a streaming writer", riff(fmt + data(0xFFFFFFFF, all)), 1000, "not set (0xFFFFFFFF"},
        {"RF64 with LIST after the data",
         riff(chunk("ds64", ds64) + fmt + data(0xFFFFFFFF, all) + chunk("LIST", "INFO"), "RF64", 0xFFFFFFFF), 1000,
         nullptr},
        {"odd chunk with its pad byte, fact, LIST after data",
         riff(chunk("bext", "abc") + fmt + chunk("fact", std::string("\xE8\x03\0\0", 4)) + chunk("data", all) +
              chunk("LIST", "INFOabc")),
         1000, nullptr},
    };
}

inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A 16-bit PCM recording of `seconds` as a sparse file: the header, then
// silence that takes no disk space.
inline void sparseRecording(const std::filesystem::path& p, std::uint32_t rate, int channels,
                            std::uint64_t seconds) {
    const std::uint64_t bytes = seconds * rate * static_cast<std::uint64_t>(channels) * 2;
    std::string head = "RIFF";
    put32(head, static_cast<std::uint32_t>(36 + bytes));
    head += "WAVE" + chunk("fmt ", formatBody(Tag::Pcm, 16, channels, rate, false)) + "data";
    put32(head, static_cast<std::uint32_t>(bytes));
    writeFile(p, head);
    std::filesystem::resize_file(p, head.size() + bytes);
}

// What a tool wrote, parsed here: the format chunk's rate, channels and bits,
// and the sample bytes. `valid` when the data chunk (its size, or ds64's in
// an RF64 file) ends exactly at the end of the file; `riffSizeMatches` when
// a RIFF file's size field is the rest of the file (RF64 carries its sizes
// in ds64).
struct WrittenWav {
    bool valid = false;
    bool riffSizeMatches = false;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::string data;
};

inline WrittenWav parseWritten(const std::filesystem::path& p) {
    WrittenWav w;
    const std::string f = readFile(p);
    if (f.size() < 12 || f.substr(8, 4) != "WAVE") return w;
    const bool rf64 = f.substr(0, 4) == "RF64";
    w.riffSizeMatches = rf64 || get32(f, 4) == f.size() - 8;
    std::uint64_t dataSize = 0;
    for (std::size_t at = 12; at + 8 <= f.size();) {
        const std::string id = f.substr(at, 4);
        const std::uint32_t size = get32(f, at + 4);
        if (id == "ds64") dataSize = get64(f, at + 16);
        if (id == "fmt ") {
            w.channels = static_cast<std::uint16_t>(get16(f, at + 10));
            w.rate = get32(f, at + 12);
            w.bits = static_cast<std::uint16_t>(get16(f, at + 22));
        }
        if (id == "data") {
            if (!rf64) dataSize = size;
            if (at + 8 + dataSize != f.size()) return w;
            w.data = f.substr(at + 8);
            w.valid = true;
            return w;
        }
        at += 8 + size + (size & 1u);
    }
    return w;
}

// Lines of a tool's message text, and whether it says `words`.
inline int lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }
inline bool holds(const std::string& text, const std::string& words) { return text.find(words) != std::string::npos; }

// What a tool said on its error output about an odd file: nothing when
// `notice` is null, else one line, from `tool`, that says `notice`.
inline void expectNotice(const std::string& err, const char* notice, const std::string& tool) {
    if (notice == nullptr) {
        EXPECT_EQ(err, "");
        return;
    }
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_TRUE(holds(err, notice)) << err;
    EXPECT_EQ(err.rfind(tool + ": ", 0), 0u) << err;
}

// A test's own folder under the temporary directory, removed afterwards. Its
// name carries the running test's, since the cases of both test programs run
// side by side and two of them may pick the same `name`.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / ("tessaro-wav-" + name + "-" + runningTest())) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::filesystem::path operator/(const std::string& file) const { return path_ / file; }

private:
    static std::string runningTest() {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return info == nullptr ? std::string("none") : std::string(info->test_suite_name()) + "." + info->name();
    }

    std::filesystem::path path_;
};

}  // namespace tessaro::wavtest
