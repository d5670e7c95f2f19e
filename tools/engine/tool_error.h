// ToolError: a failure of tessaro-engine that ends the run with one line on
// stderr and the exit status it carries.
#pragma once

#include <stdexcept>
#include <string>

namespace tessaro::tools {

inline constexpr int kExitFailure = 1;  // input, setting or output could not be used
inline constexpr int kExitUsage = 2;    // the command line is wrong

class ToolError : public std::runtime_error {
public:
    ToolError(int exitCode, const std::string& message) : std::runtime_error(message), exitCode_(exitCode) {}
    int exitCode() const noexcept { return exitCode_; }

private:
    int exitCode_;
};

inline ToolError usageError(const std::string& message) { return ToolError(kExitUsage, message); }
inline ToolError failure(const std::string& message) { return ToolError(kExitFailure, message); }

}  // namespace tessaro::tools
