// ServiceStandIn: the companion service's side of the status records, for
// the tuning tool's `serve`. It creates the service's mapping, mutex and
// shared-memory event (refusing when another service holds them: the record
// slot has one reader), signals the ping event, and reads the record slot
// after each signal of the shared-memory event until no record has arrived
// for a while.
//
// Threading: one thread.
#pragma once

#include <string>
#include <vector>

#include "control/instance_status_record.h"
#include "platform/system.h"

namespace tessaro::tune {

class ServiceStandIn {
public:
    ServiceStandIn() = default;
    ~ServiceStandIn();
    ServiceStandIn(const ServiceStandIn&) = delete;
    ServiceStandIn& operator=(const ServiceStandIn&) = delete;

    // False with a one-line reason in `error`.
    bool open(std::string& error);
    // Pings and returns the records of the objects that answered, one per
    // instance, in the order they arrived. A ping is answered by every
    // running mode-effect object; each answer is waited for up to quietMs
    // after the one before.
    std::vector<InstanceStatusRecord> collect(DWORD quietMs);

private:
    HANDLE mapping_ = nullptr;
    unsigned char* view_ = nullptr;
    HANDLE mutex_ = nullptr;
    HANDLE event_ = nullptr;
    HANDLE ping_ = nullptr;
};

// Text forms the tool prints.
std::string guidText(const GUID& g);
std::string utf8(const char16_t* text);

}  // namespace tessaro::tune
