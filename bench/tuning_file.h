// Reading a run of ParamSet entries from a setting in registry-file form
// (.reg), for the quality benchmarks' --tuning rows, and the error handling
// around a benchmark's main.
#pragma once

#include <string>
#include <vector>

namespace tessaro::bench {

// ParamSet entries first .. first + count - 1 (registry values "Param<first +
// 1>" on) of the setting file at `path`, in a vector of first + count entries
// (the ones before `first` 0), ready for a tuning's fromParameters. Throws when
// the file cannot be read or lacks one of them.
std::vector<float> readTuningEntries(const std::string& path, int first, int count);

// run(argc, argv), with an exception that escapes it printed as
// "program: message" and exit status 1.
int runReportingErrors(const char* program, int (*run)(int, char**), int argc, char** argv);

}  // namespace tessaro::bench
