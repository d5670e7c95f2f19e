// tessaro-tune: the tuning engineer's console tool for running effect objects.
//   tessaro-tune serve
//       stands in for the companion service until `tessaro-tune stop`: holds
//       the service's shared memory, mutex and events, so that effect
//       objects created after it publish their status records to it
//   tessaro-tune list [--json]
//       asks `serve` to ping the running mode-effect objects and prints
//       their status records
//   tessaro-tune set [--instance ID | --all] ParamN=VALUE ... | --setting FILE.reg
//       writes the values (floats, stored as their bit patterns) into the
//       active setting, then signals the property event of the chosen objects
//   tessaro-tune get [ParamN ...]
//       prints values of the active setting (all present ones without names)
//   tessaro-tune stop
//       ends `serve`
// Errors: one line on stderr and exit code 1 (2 for a usage error).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "control/parameter_store.h"
#include "control/shared_memory_access_handler.h"
#include "engine/param_set.h"
#include "tools/tune/active_setting.h"
#include "tools/tune/instance_directory.h"
#include "tools/tune/service_stand_in.h"

namespace {

using namespace tessaro;
using tune::guidText;
using tune::paramNumber;
using tune::registryError;
using tune::utf8;

// Returns the exit code so that a command can report and leave in one statement; main passes it on
// as the process's result.
int fail(const std::string& message, int code = 1) {
    std::fprintf(stderr, "tessaro-tune: %s\n", message.c_str());
    return code;
}

// Accepts only text that strtof consumes to the end: "1.5x" fails because parsing stops at the x.
// The errno test rejects out-of-range numbers such as "1e50", and isfinite rejects "inf" and
// "nan", which strtof itself accepts. Empty text needs its own test, as its start and end coincide
// and it would pass as 0.
bool parseFloat(const std::string& text, float& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtof(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

const char* className(const GUID& clsid) {
    static const GUID mfx = {0x41804F5A, 0x584C, 0x41A0, {0xB2, 0x53, 0x2D, 0x0C, 0xA7, 0x12, 0xD3, 0xA9}};
    static const GUID efx = {0x577F6409, 0x47DB, 0x42FF, {0xB8, 0xEA, 0x09, 0xDC, 0xF9, 0x69, 0xB6, 0x87}};
    return clsid == mfx ? "mfx" : clsid == efx ? "efx" : "unknown";
}

// Quotes and backslashes are escaped, while control characters are dropped: a, newline, b becomes
// "ab". The cast matters where char is signed, since UTF-8 bytes from 0x80 up would otherwise be
// negative and be dropped too.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

bool collect(std::vector<InstanceStatusRecord>& records, std::string& error) {
    return tune::requestDirectory(records, error);
}

// When stdout is a pipe or a file the line would sit in the buffer while the server blocks, so it
// is flushed for whoever waits for it.
void announceReady() {
    std::printf("serving; effect objects created from now on are listed (end with 'tessaro-tune stop')\n");
    std::fflush(stdout);
}

// Blocks inside serveDirectory until the stop event is set; a normal stop gives exit code 0.
int serve() {
    std::string error;
    if (!tune::serveDirectory(error, &announceReady)) return fail(error);
    return 0;
}

int stop() {
    std::string error;
    if (!tune::stopDirectory(error)) return fail(error);
    return 0;
}

int list(bool json) {
    std::vector<InstanceStatusRecord> records;
    std::string error;
    if (!collect(records, error)) return fail(error);
    if (json) {
        std::printf("[");
        for (std::size_t i = 0; i < records.size(); ++i) {
            const InstanceStatusRecord& r = records[i];
            // The comma goes before each record but the first, so no trailing one is left. A rate
            // of 0 stands for a record whose sample rate is not marked valid. The temporary
            // strings live until the printf call ends, which keeps their c_str pointers usable.
            std::printf("%s\n  {\"instance\": %s, \"class\": \"%s\", \"endpoint\": %s, \"mode\": %s, \"rate\": %u, "
                        "\"renderEndpoint\": %s, \"propertyEvent\": %s}",
                        i == 0 ? "" : ",", jsonString(guidText(r.instanceId)).c_str(), className(r.classId),
                        jsonString(guidText(r.captureEndpointGuid)).c_str(),
                        jsonString(guidText(r.processingMode)).c_str(), r.sampleRateValid ? r.sampleRate : 0u,
                        jsonString(utf8(r.renderEndpointId)).c_str(), jsonString(utf8(r.propertyEventName)).c_str());
        }
        // With no records the output is "[]" on one line; otherwise the bracket gets a line of its
        // own.
        std::printf("%s]\n", records.empty() ? "" : "\n");
        return 0;
    }
    std::printf("%-38s %-5s %-38s %-38s %6s  %-30s %s\n", "instance", "class", "endpoint", "mode", "rate",
                "render endpoint", "property event");
    for (const InstanceStatusRecord& r : records)
        std::printf("%-38s %-5s %-38s %-38s %6u  %-30s %s\n", guidText(r.instanceId).c_str(), className(r.classId),
                    guidText(r.captureEndpointGuid).c_str(), guidText(r.processingMode).c_str(),
                    r.sampleRateValid ? r.sampleRate : 0u, utf8(r.renderEndpointId).c_str(),
                    utf8(r.propertyEventName).c_str());
    return 0;
}

// Parses the whole command line before acting, so a malformed argument changes nothing. Without
// --instance or --all it only writes the setting and needs no running server. With either one it
// asks for the records, picks the events, writes the values and then signals. Pairs from files and
// from arguments are handed on in command-line order.
int set(int argc, char** argv) {
    std::string instance;
    bool all = false;
    tune::SettingValues values;
    std::string error;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last without its value fails the second test and falls to the final
        // branch, where "--instance" has no '=' and is reported as a malformed value with exit
        // code 2.
        if (a == "--instance" && i + 1 < argc) {
            instance = argv[++i];
        } else if (a == "--all") {
            all = true;
        } else if (a == "--setting" && i + 1 < argc) {
            if (!tune::readSettingFile(argv[++i], values, error)) return fail(error);
        } else {
            // For "Param7=0.5" eq is 6, the name part yields 7 and the value part 0.5, stored as
            // the bit pattern 0x3F000000. Without '=' the number stays 0 and the argument is
            // refused.
            const std::size_t eq = a.find('=');
            const int n = eq == std::string::npos ? 0 : paramNumber(a.substr(0, eq));
            float v = 0;
            if (n == 0 || !parseFloat(a.substr(eq + 1), v)) return fail("malformed value '" + a + "'", 2);
            std::uint32_t bits;
            std::memcpy(&bits, &v, 4);
            values.emplace_back(n, bits);
        }
    }
    if (values.empty()) return fail("nothing to set", 2);
    if (!instance.empty() && all) return fail("--instance and --all exclude each other", 2);

    if (instance.empty() && !all) {
        if (!tune::writeActiveSetting(values, error)) return fail(error);
        return 0;
    }

    // The chosen objects are found before anything is written, so that a
    // wrong instance leaves the setting as it was.
    std::vector<InstanceStatusRecord> records;
    if (!collect(records, error)) return fail(error);
    std::vector<std::string> events;
    for (const InstanceStatusRecord& r : records) {
        // The instance must be given in the form that list prints, braces included; only letter
        // case is ignored.
        if (!all && _stricmp(guidText(r.instanceId).c_str(), instance.c_str()) != 0) continue;
        // Only an object's own property event is signalled, whatever the record says.
        const std::string eventName = utf8(r.propertyEventName);
        if (eventName == "Global\\TessaroAPOPropEvent" + guidText(r.instanceId)) events.push_back(eventName);
    }
    // A single instance without a match is an error, also when its record carries another event
    // name. With --all an empty list is accepted: the values are written and 0 objects are
    // signalled.
    if (events.empty() && !all) return fail("no such instance " + instance);

    // The write comes before the signals, so that an object reacting to its event finds the new
    // values already in place.
    if (!tune::writeActiveSetting(values, error)) return fail(error);
    for (const std::string& eventName : events) {
        // Widening byte by byte is enough because the comparison above admits only ASCII names.
        const std::wstring wide(eventName.begin(), eventName.end());
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide.c_str());
        if (event == nullptr)
            return fail(GetLastError() == ERROR_ACCESS_DENIED ? "access denied to " + eventName
                                                              : "cannot open " + eventName + " (the object has ended)");
        SetEvent(event);
        CloseHandle(event);
    }
    std::printf("signalled %zu object%s\n", events.size(), events.size() == 1 ? "" : "s");
    return 0;
}

// Checks every name before touching the registry, so one bad name prints no values at all and
// gives exit code 2.
int get(int argc, char** argv) {
    std::vector<int> numbers;
    for (int i = 2; i < argc; ++i) {
        const int n = paramNumber(argv[i]);
        if (n == 0) return fail(std::string("malformed name '") + argv[i] + "'", 2);
        numbers.push_back(n);
    }
    HKEY settings = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, tune::settingsKeyName().c_str(), 0, KEY_QUERY_VALUE, &settings);
    if (rc != ERROR_SUCCESS) return fail(registryError(rc, "the settings key"));
    HKEY setting = nullptr;
    rc = RegOpenKeyExW(settings, tune::activeSettingName(settings).c_str(), 0, KEY_QUERY_VALUE, &setting);
    // The subkey's handle stays valid after its parent is closed, and rc still holds the result of
    // opening the subkey.
    RegCloseKey(settings);
    if (rc != ERROR_SUCCESS) return fail(registryError(rc, "the active setting"));
    // Kept before the list is filled, because it later decides whether an absent value is
    // reported: a value asked for by name prints "missing", while the full listing skips it.
    const bool every = numbers.empty();
    if (every)
        for (int n = 1; n <= kParamSetSize; ++n) numbers.push_back(n);
    for (int n : numbers) {
        const std::wstring name = L"Param" + std::to_wstring(n);
        std::uint32_t bits = 0;
        // Set again for each value, since the query overwrites it with the size it found. A value
        // longer than 4 bytes makes the query fail and counts as absent.
        DWORD size = 4;
        if (RegQueryValueExW(setting, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&bits), &size) !=
            ERROR_SUCCESS) {
            if (!every) std::printf("Param%d=missing\n", n);
            continue;
        }
        float v;
        std::memcpy(&v, &bits, 4);
        // Nine significant digits identify a 32-bit float: the one nearest 0.1 prints as
        // 0.100000001, and set turns that text back into the same bits.
        std::printf("Param%d=%.9g\n", n, static_cast<double>(v));
    }
    RegCloseKey(setting);
    return 0;
}

}  // namespace

// The set and get commands check their own arguments, whereas serve and stop accept none: "stop
// now" ends at the usage line with exit code 2, as does a missing or unknown command.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "list") {
        const bool json = argc == 3 && std::strcmp(argv[2], "--json") == 0;
        if (argc > 3 || (argc == 3 && !json)) return fail("usage: tessaro-tune list [--json]", 2);
        return list(json);
    }
    if (command == "set") return set(argc, argv);
    if (command == "get") return get(argc, argv);
    if (command == "serve" && argc == 2) return serve();
    if (command == "stop" && argc == 2) return stop();
    return fail("usage: tessaro-tune serve | list [--json] | set [--instance ID|--all] ParamN=VALUE ... | "
                "set --setting FILE.reg | get [ParamN ...] | stop",
                2);
}
