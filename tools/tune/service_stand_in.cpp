/*
 * Plays the receiving end of a one-slot mailbox in shared memory. Opening creates the mapping,
 * stamps its layout tag and creates the mutex and two events; collecting sets the ping event, then
 * copies the slot under the mutex after each signal until a quiet period passes. Collecting needs
 * a successful open first. The text helpers turn record fields into printable strings.
 */
#include "tools/tune/service_stand_in.h"

#include <cstdio>
#include <cstring>

#include "control/shared_memory_access_handler.h"

namespace tessaro::tune {

// Opening can stop at any step, so each member is tested; whatever was acquired by then is
// released here.
ServiceStandIn::~ServiceStandIn() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    for (HANDLE h : {mapping_, mutex_, event_, ping_})
        if (h != nullptr) CloseHandle(h);
}

bool ServiceStandIn::open(std::string& error) {
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(ServiceSharedMemory),
                                  kServiceSharedMemoryName);
    if (mapping_ == nullptr) {
        error = GetLastError() == ERROR_ACCESS_DENIED ? "access denied to the service's shared memory"
                                                      : "cannot create the service's shared memory";
        return false;
    }
    // The record slot has one reader: the one that creates it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        error = "another companion service holds the service's shared memory";
        return false;
    }
    // A length of 0 maps the whole section.
    view_ = static_cast<unsigned char*>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (view_ == nullptr) {
        error = "cannot map the service's shared memory";
        return false;
    }
    const std::uint32_t tag = kServiceLayoutTag;
    std::memcpy(view_ + 4, &tag, 4);
    mutex_ = CreateMutexW(nullptr, FALSE, kServiceSharedMemoryMutexName);
    event_ = CreateEventW(nullptr, FALSE, FALSE, kServiceSharedMemoryEventName);
    ping_ = CreateEventW(nullptr, FALSE, FALSE, kServicePingEventName);
    if (mutex_ == nullptr || event_ == nullptr || ping_ == nullptr) {
        error = GetLastError() == ERROR_ACCESS_DENIED ? "access denied to the service's events"
                                                      : "cannot create the service's events";
        return false;
    }
    return true;
}

std::vector<InstanceStatusRecord> ServiceStandIn::collect(DWORD quietMs) {
    std::vector<InstanceStatusRecord> records;
    // The event resets itself on a successful wait, so this discards a signal left from before the
    // ping.
    while (WaitForSingleObject(event_, 0) == WAIT_OBJECT_0) {
    }
    SetEvent(ping_);
    // The quiet time starts anew with each signal: with quietMs 1000 and the last signal 150 ms
    // after the ping, the loop ends at about 1150 ms.
    while (WaitForSingleObject(event_, quietMs) == WAIT_OBJECT_0) {
        InstanceStatusRecord r;
        const DWORD taken = WaitForSingleObject(mutex_, 1000);
        // Abandonment also grants ownership, so the release below is due in both cases.
        if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) continue;
        std::memcpy(&r, view_ + offsetof(ServiceSharedMemory, record), sizeof(r));
        ReleaseMutex(mutex_);
        // An all-zero instance id means the slot names no object.
        if (r.instanceId == GUID{}) continue;
        bool known = false;
        for (const InstanceStatusRecord& k : records) known = known || k.instanceId == r.instanceId;
        if (!known) records.push_back(r);
    }
    return records;
}

// The text is 38 characters including braces, so it fits the buffer with its terminator.
std::string guidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Stops at a zero or after kStatusStringChars units, so a full array needs no terminator. For
// example, U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
std::string utf8(const char16_t* text) {
    std::string out;
    for (std::size_t i = 0; i < kStatusStringChars && text[i] != 0; ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace tessaro::tune
