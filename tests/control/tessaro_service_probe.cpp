// tessaro-service-probe: plays the companion service in a process of its own.
// It creates the service's mapping (with the given layout tag), its mutex and
// its event, prints "ready", optionally holds the mutex until a line arrives
// on stdin, waits for the event, and prints what the region's record slot
// then holds:
//   signal yes|no
//   owned XXXXXXXX        (the service's own word at offset 0, unchanged)
//   record <4368 hex digits>
// Usage: tessaro-service-probe [--tag N] [--hold-mutex] [--wait-ms MS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/instance_status_record.h"
#include "control/shared_memory_access_handler.h"

namespace {

constexpr std::uint32_t kOwnedWord = 0xC0FFEE11u;

int fail(const char* what) {
    std::fprintf(stderr, "tessaro-service-probe: %s (error %lu)\n", what, GetLastError());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tessaro;
    std::uint32_t tag = kServiceLayoutTag;
    bool holdMutex = false;
    DWORD waitMs = 10000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tag" && i + 1 < argc)
            tag = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--hold-mutex")
            holdMutex = true;
        else if (a == "--wait-ms" && i + 1 < argc)
            waitMs = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
        else {
            std::fprintf(stderr, "tessaro-service-probe: unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(ServiceSharedMemory), kServiceSharedMemoryName);
    if (mapping == nullptr) return fail("cannot create the mapping");
    auto* region = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (region == nullptr) return fail("cannot map the region");
    std::memset(region, 0, sizeof(ServiceSharedMemory));
    std::memcpy(region, &kOwnedWord, 4);
    std::memcpy(region + 4, &tag, 4);
    HANDLE mutex = CreateMutexW(nullptr, holdMutex ? TRUE : FALSE, kServiceSharedMemoryMutexName);
    if (mutex == nullptr) return fail("cannot create the mutex");
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, kServiceSharedMemoryEventName);
    if (event == nullptr) return fail("cannot create the event");

    std::printf("ready\n");
    std::fflush(stdout);

    if (holdMutex) {
        char line[64];
        if (std::fgets(line, sizeof(line), stdin) == nullptr) return fail("stdin closed while holding the mutex");
        ReleaseMutex(mutex);
    }

    const bool signalled = WaitForSingleObject(event, waitMs) == WAIT_OBJECT_0;
    const DWORD taken = WaitForSingleObject(mutex, 5000);
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) return fail("cannot take the mutex to read");
    std::uint32_t owned = 0;
    std::memcpy(&owned, region, 4);
    std::string hex;
    hex.reserve(2 * sizeof(InstanceStatusRecord));
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < sizeof(InstanceStatusRecord); ++i) {
        const unsigned char b = region[offsetof(ServiceSharedMemory, record) + i];
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    ReleaseMutex(mutex);

    std::printf("signal %s\nowned %08X\nrecord %s\n", signalled ? "yes" : "no", owned, hex.c_str());
    std::fflush(stdout);
    UnmapViewOfFile(region);
    CloseHandle(event);
    CloseHandle(mutex);
    CloseHandle(mapping);
    return 0;
}
