/*
 * Two sides meet here through named kernel objects: a long-running server that creates them and
 * short-lived clients that only open them. A client takes the client mutex, clears the done event,
 * sets the request event and waits. The server answers with a fresh ping, fills the shared region
 * and sets the done event, after which the client copies the records and releases the mutex. The
 * region has no lock of its own, so its consistency rests on that order.
 */
#include "tools/tune/instance_directory.h"

#include <algorithm>
#include <cstring>

#include "tools/tune/service_stand_in.h"

namespace tessaro::tune {

namespace {

constexpr const wchar_t* kDirectoryName = L"Global\\TessaroTuneDirectory";
constexpr const wchar_t* kRequestName = L"Global\\TessaroTuneListRequest";
constexpr const wchar_t* kDoneName = L"Global\\TessaroTuneListDone";
constexpr const wchar_t* kClientMutexName = L"Global\\TessaroTuneListMutex";
constexpr const wchar_t* kStopName = L"Global\\TessaroTuneServeStop";

// How long the answers of one ping may lie apart: the objects space theirs
// by 50 ms each.
constexpr DWORD kQuietMs = 1000;
// Generous: a ping of many objects on a slow machine still answers in time.
constexpr DWORD kClientWaitMs = 30000;

// Closes the handles it holds when it goes.
struct Handles {
    std::vector<HANDLE> held;
    HANDLE keep(HANDLE h) {
        if (h != nullptr) held.push_back(h);
        return h;
    }
    ~Handles() {
        for (HANDLE h : held) CloseHandle(h);
    }
};

std::string openError(const char* what) {
    return GetLastError() == ERROR_ACCESS_DENIED ? std::string("access denied to ") + what
                                                 : std::string("cannot create ") + what;
}

}  // namespace

// The companion service's objects are taken first, so the directory never exists under a server
// that failed to get them.
bool serveDirectory(std::string& error, void (*ready)()) {
    ServiceStandIn service;
    if (!service.open(error)) return false;

    Handles h;
    HANDLE mapping = h.keep(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DirectoryRegion), kDirectoryName));
    if (mapping == nullptr) {
        error = openError("the tool's directory");
        return false;
    }
    // Creation also succeeds when the name exists and then returns the existing mapping; only this
    // code tells the two cases apart.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        error = "another 'tessaro-tune serve' is running";
        return false;
    }
    // Handles does not unmap views, so each return after a successful mapping has to unmap the
    // region itself.
    auto* region = static_cast<DirectoryRegion*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(DirectoryRegion)));
    if (region == nullptr) {
        error = "cannot map the tool's directory";
        return false;
    }
    HANDLE request = h.keep(CreateEventW(nullptr, FALSE, FALSE, kRequestName));
    HANDLE done = h.keep(CreateEventW(nullptr, FALSE, FALSE, kDoneName));
    HANDLE stop = h.keep(CreateEventW(nullptr, TRUE, FALSE, kStopName));
    HANDLE clients = h.keep(CreateMutexW(nullptr, FALSE, kClientMutexName));
    if (request == nullptr || done == nullptr || stop == nullptr || clients == nullptr) {
        error = openError("the tool's events");
        UnmapViewOfFile(region);
        return false;
    }
    ResetEvent(stop);  // left set by a stop that came after the last serve ended
    if (ready != nullptr) ready();

    // The wait reports the lowest signalled index, so with both events set the stop wins over
    // another ping. A stop that arrives during a ping takes effect once that request is answered.
    HANDLE waits[2] = {stop, request};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        const std::vector<InstanceStatusRecord> records = service.collect(kQuietMs);
        // Records beyond the capacity are dropped: 70 answers give a count of 64 and the first 64
        // records. Count and records must both be in place before the done event is set, because
        // the client reads on that signal.
        region->count = static_cast<std::uint32_t>(std::min<std::size_t>(records.size(), kDirectoryCapacity));
        std::copy_n(records.begin(), region->count, region->records);
        SetEvent(done);
    }
    UnmapViewOfFile(region);
    return true;
}

bool requestDirectory(std::vector<InstanceStatusRecord>& records, std::string& error) {
    Handles h;
    HANDLE mapping = h.keep(OpenFileMappingW(FILE_MAP_READ, FALSE, kDirectoryName));
    HANDLE clients = h.keep(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kClientMutexName));
    HANDLE request = h.keep(OpenEventW(EVENT_MODIFY_STATE, FALSE, kRequestName));
    HANDLE done = h.keep(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kDoneName));
    if (mapping == nullptr || clients == nullptr || request == nullptr || done == nullptr) {
        // Taken before the probe below, which replaces the last error. The probe tells a foreign
        // companion service from no service at all.
        const bool denied = GetLastError() == ERROR_ACCESS_DENIED;
        HANDLE service = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\TessaroServiceSharedMemory");
        if (service != nullptr) CloseHandle(service);
        if (denied)
            error = "access denied to the objects of 'tessaro-tune serve'";
        else if (service != nullptr)
            error = "another companion service holds the service's shared memory; run 'tessaro-tune serve' in its place";
        else
            error = "no service is running: start 'tessaro-tune serve' before the effect objects";
        return false;
    }
    // An abandoned mutex still passes to the waiter, and the region needs no repair because each
    // request rewrites it. This wait and the one for the answer each have the full limit, so a
    // call can last about 60 seconds.
    const DWORD taken = WaitForSingleObject(clients, kClientWaitMs);
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) {
        error = "'tessaro-tune serve' is busy";
        return false;
    }
    WaitForSingleObject(done, 0);  // a late answer to an earlier client that gave up
    SetEvent(request);
    const bool answered = WaitForSingleObject(done, kClientWaitMs) == WAIT_OBJECT_0;
    if (answered) {
        const auto* region =
            static_cast<const DirectoryRegion*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(DirectoryRegion)));
        if (region != nullptr) {
            // Keeps the copy within the array's 64 slots whatever number the shared region holds.
            const std::uint32_t count = std::min(region->count, kDirectoryCapacity);
            records.assign(region->records, region->records + count);
            UnmapViewOfFile(region);
        } else {
            records.clear();
        }
    }
    ReleaseMutex(clients);
    if (!answered) error = "'tessaro-tune serve' does not answer";
    return answered;
}

// Only signals: it returns without waiting for the server to leave its loop.
bool stopDirectory(std::string& error) {
    HANDLE stop = OpenEventW(EVENT_MODIFY_STATE, FALSE, kStopName);
    if (stop == nullptr) {
        error = GetLastError() == ERROR_ACCESS_DENIED ? "access denied to 'tessaro-tune serve'"
                                                      : "no 'tessaro-tune serve' is running";
        return false;
    }
    SetEvent(stop);
    CloseHandle(stop);
    return true;
}

}  // namespace tessaro::tune
