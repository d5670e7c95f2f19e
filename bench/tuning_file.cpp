/*
 * Loads float parameters from the text of a registry export and turns exceptions from a
 * benchmark's run into an exit status. A missing entry is thrown as an error, which
 * runReportingErrors can print.
 */
#include "bench/tuning_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace tessaro::bench {

std::vector<float> readTuningEntries(const std::string& path, int first, int count) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::vector<float> parameters(static_cast<std::size_t>(first + count), 0.0f);
    std::vector<bool> present(parameters.size(), false);
    const std::regex line("\"Param([0-9]+)\"=dword:([0-9a-fA-F]{8})");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), line); it != std::sregex_iterator(); ++it) {
        const long index = std::stol((*it)[1]) - 1;
        // Names count from 1 and indices from 0: with first 10 and count 3, Param11 to Param13 are
        // taken and others ignored. A repeated name keeps its last value.
        if (index < first || index >= static_cast<long>(parameters.size())) continue;
        const auto bits = static_cast<std::uint32_t>(std::stoul((*it)[2], nullptr, 16));
        // The dword holds the float's bit pattern, not a number to convert: 3f800000 becomes 1.0.
        std::memcpy(&parameters[static_cast<std::size_t>(index)], &bits, sizeof(float));
        present[static_cast<std::size_t>(index)] = true;
    }
    // Presence is tracked separately because 0 is also a valid value.
    for (std::size_t i = static_cast<std::size_t>(first); i < parameters.size(); ++i) {
        if (!present[i]) throw std::runtime_error(path + " lacks Param" + std::to_string(i + 1));
    }
    return parameters;
}

int runReportingErrors(const char* program, int (*run)(int, char**), int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", program, error.what());
        return 1;
    }
}

}  // namespace tessaro::bench
