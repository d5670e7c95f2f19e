#include "tools/engine/wav_file.h"

#include <sndfile.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "tools/engine/tool_error.h"

namespace tessaro::tools {

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

std::uint32_t littleEndian(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// dwChannelMask from the 'fmt ' chunk of a RIFF/WAVE file with the extensible
// format tag; 0 when the chunk is missing or too short. libsndfile maps the
// mask to its own channel names, which cannot express every bit the engine's
// routing knows, so the header is read directly.
std::uint32_t readExtensibleMask(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[12];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    if (std::string(reinterpret_cast<char*>(header), 4) != "RIFF" ||
        std::string(reinterpret_cast<char*>(header) + 8, 4) != "WAVE") {
        return 0;
    }
    unsigned char chunk[8];
    while (in.read(reinterpret_cast<char*>(chunk), sizeof chunk)) {
        const std::uint32_t size = littleEndian(chunk + 4, 4);
        if (std::string(reinterpret_cast<char*>(chunk), 4) == "fmt ") {
            unsigned char fmt[24];
            if (size < sizeof fmt || !in.read(reinterpret_cast<char*>(fmt), sizeof fmt)) return 0;
            if (littleEndian(fmt, 2) != 0xFFFE || littleEndian(fmt + 16, 2) < 22) return 0;
            return littleEndian(fmt + 20, 4);
        }
        in.seekg(static_cast<std::streamoff>(size) + (size & 1u), std::ios::cur);
    }
    return 0;
}

bool isReadableSampleFormat(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return true;
    default:
        return false;
    }
}

}  // namespace

AudioClip readWav(const std::string& path) {
    SF_INFO info{};
    SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) throw failure("cannot read '" + path + "': " + sf_strerror(nullptr));

    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) {
        throw failure("'" + path + "' is not a WAV file");
    }
    if (!isReadableSampleFormat(info.format)) {
        throw failure("'" + path + "' has a sample format other than 32-bit float or 16/24/32-bit PCM");
    }
    if (info.channels < 1 || static_cast<unsigned>(info.channels) > 8) {
        throw failure("'" + path + "' has " + std::to_string(info.channels) +
                      " channels; at most 8 are supported");
    }
    if (info.samplerate <= 0) throw failure("'" + path + "' has no valid sample rate");
    if (info.frames < 0) throw failure("'" + path + "' has no valid length");

    AudioClip clip;
    clip.rate = static_cast<std::uint32_t>(info.samplerate);
    clip.channels = static_cast<std::uint32_t>(info.channels);
    clip.extensible = container == SF_FORMAT_WAVEX;
    if (clip.extensible) clip.extensibleChannelMask = readExtensibleMask(path);
    clip.samples.resize(static_cast<std::size_t>(info.frames) * clip.channels);
    const sf_count_t got = sf_readf_float(file.get(), clip.samples.data(), info.frames);
    if (got != info.frames) {
        throw failure("'" + path + "' ends early: read " + std::to_string(got) + " of " +
                      std::to_string(info.frames) + " frames");
    }
    return clip;
}

void writeFloatWav(const std::string& path, const AudioClip& clip) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(clip.rate);
    info.channels = static_cast<int>(clip.channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SndfileHandle file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) throw failure("cannot write '" + path + "': " + sf_strerror(nullptr));

    const auto frames = static_cast<sf_count_t>(clip.frames());
    const sf_count_t written = sf_writef_float(file.get(), clip.samples.data(), frames);
    const int closed = sf_close(file.release());
    if (written != frames || closed != 0) {
        std::remove(path.c_str());
        throw failure("cannot write '" + path + "': the file could not be written completely");
    }
}

}  // namespace tessaro::tools
