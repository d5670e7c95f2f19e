// What the service-side tests share: a record whose every byte is known, and
// the companion service's objects made in this process.
#pragma once

#include <cstdint>
#include <cstring>

#include "control/shared_memory_access_handler.h"

namespace tessaro::testsupport {

// A record whose bytes run through a pattern (so that a copy of the wrong
// length or to the wrong offset shows) with a non-zero instance identifier.
inline InstanceStatusRecord patternedRecord(std::uint8_t seed) {
    InstanceStatusRecord record;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&record);
    for (std::size_t i = 0; i < sizeof(record); ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251 + 1);
    return record;
}

// The companion service's mapping (with the given layout tag and size), its
// mutex and its auto-reset event, each made only when asked for.
class ServiceObjects {
public:
    struct Options {
        std::uint32_t tag = kServiceLayoutTag;
        DWORD mappingSize = sizeof(ServiceSharedMemory);
        bool mapping = true;
        bool event = true;
        bool mutex = true;
    };
    explicit ServiceObjects(const Options& options) {
        if (options.mapping) {
            mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, options.mappingSize,
                                          kServiceSharedMemoryName);
            view_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
            std::memset(view_, 0, options.mappingSize);
            const std::uint32_t owned = 0xC0FFEE11u;
            std::memcpy(view_, &owned, 4);
            std::memcpy(view_ + 4, &options.tag, 4);
            size_ = options.mappingSize;
        }
        if (options.event) event_ = CreateEventW(nullptr, FALSE, FALSE, kServiceSharedMemoryEventName);
        if (options.mutex) mutex_ = CreateMutexW(nullptr, FALSE, kServiceSharedMemoryMutexName);
    }
    ServiceObjects() : ServiceObjects(Options{}) {}
    ~ServiceObjects() {
        if (view_ != nullptr) UnmapViewOfFile(view_);
        for (HANDLE h : {mapping_, event_, mutex_})
            if (h != nullptr) CloseHandle(h);
    }
    ServiceObjects(const ServiceObjects&) = delete;
    ServiceObjects& operator=(const ServiceObjects&) = delete;

    bool complete() const { return view_ != nullptr && event_ != nullptr && mutex_ != nullptr; }
    const std::uint8_t* region() const { return view_; }
    std::uint32_t ownedWord() const {
        std::uint32_t v;
        std::memcpy(&v, view_, 4);
        return v;
    }
    bool slotHolds(const InstanceStatusRecord& record) const {
        return std::memcmp(view_ + 8, &record, sizeof(record)) == 0;
    }
    bool slotIsEmpty() const {
        for (std::size_t i = 8; i < sizeof(ServiceSharedMemory); ++i)
            if (view_[i] != 0) return false;
        return true;
    }
    // Consumes one signal of the service event.
    bool signalled(DWORD timeoutMs = 0) const { return WaitForSingleObject(event_, timeoutMs) == WAIT_OBJECT_0; }
    HANDLE mutex() const { return mutex_; }

private:
    HANDLE mapping_ = nullptr;
    std::uint8_t* view_ = nullptr;
    DWORD size_ = 0;
    HANDLE event_ = nullptr;
    HANDLE mutex_ = nullptr;
};

}  // namespace tessaro::testsupport
