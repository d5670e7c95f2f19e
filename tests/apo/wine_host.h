// Running the Windows build's programs under Wine from a Linux test: where
// the build is, a Wine prefix of the test's own, and commands with their exit
// status, error output and, when asked, standard output. A prefix is made once (wineboot under a lock, so
// that test processes running side by side share the work) and kept in the
// build tree for later runs.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tessaro::hosttest {

namespace fs = std::filesystem;

// The Windows build: TESSARO_WINDOWS_BUILD_DIR, else build/windows of the
// source tree.
inline fs::path windowsBuild(const fs::path& sourceDir) {
    if (const char* dir = std::getenv("TESSARO_WINDOWS_BUILD_DIR")) return dir;
    return sourceDir / "build" / "windows";
}
inline fs::path hostExecutable(const fs::path& build) { return build / "tools" / "host" / "tessaro-host.exe"; }
inline fs::path builtDll(const fs::path& build) { return build / "server" / "TessaroAPO64c.dll"; }

inline bool wineInstalled() { return std::system("command -v wine >/dev/null 2>&1") == 0; }

// s as one shell word.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A Linux path as Wine's drive Z: sees it.
inline std::string windowsPath(const fs::path& p) {
    std::string s = "Z:" + p.string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// The bytes of a file as they are.
inline std::string fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The bytes of a file, Windows line ends made Unix ones (Wine's programs
// write their console output in text mode).
inline std::string slurp(const fs::path& p) {
    const std::string text = fileBytes(p);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

struct CommandResult {
    // The exit status; 124 when the time ran out, 128 + n when signal n
    // ended the command, -1 when it could not be run.
    int exitCode = -1;
    std::string err;
    // The standard output, when the command was run with an output file.
    std::string out;
};

// Runs `command` under sh for at most `timeoutSeconds`, its error output kept
// in `errFile` and its standard output in `outFile` (discarded without one).
inline CommandResult runCommand(const std::string& command, const fs::path& errFile, int timeoutSeconds,
                                const fs::path& outFile = {}) {
    const std::string line = "timeout -k 5 " + std::to_string(timeoutSeconds) + " sh -c " + quote(command) + " >" +
                             (outFile.empty() ? std::string("/dev/null") : quote(outFile.string())) + " 2>" +
                             quote(errFile.string());
    const int status = std::system(line.c_str());
    CommandResult r;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    r.err = slurp(errFile);
    if (!outFile.empty()) r.out = slurp(outFile);
    return r;
}

// `program args...` as one shell command, every word quoted.
inline std::string shellCommand(const std::string& program, const std::vector<std::string>& args) {
    std::string command = quote(program);
    for (const std::string& a : args) command += " " + quote(a);
    return command;
}

// `wine args...` in `prefix`, as one shell command.
inline std::string wineCommand(const fs::path& prefix, const std::vector<std::string>& args) {
    return "WINEDEBUG=-all WINEPREFIX=" + quote(prefix.string()) + " " + shellCommand("wine", args);
}

// Makes the Wine prefix at `prefix` unless it exists; true when it does.
inline bool makePrefix(const fs::path& prefix, const fs::path& errFile) {
    const std::string p = quote(prefix.string());
    return runCommand("mkdir -p " + p + " && ( flock 9; [ -f " + p + "/system.reg ] || WINEDEBUG=-all WINEPREFIX=" +
                          p + " wineboot -i >/dev/null 2>&1 ) 9>" + quote(prefix.string() + ".lock"),
                      errFile, 600)
               .exitCode == 0;
}

}  // namespace tessaro::hosttest
