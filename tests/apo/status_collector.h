// The service's side of a ping, for the tests: after each signal of the
// shared-memory event the record slot is read under the service mutex, as
// the companion service does.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/control/service_test_support.h"

namespace apotest {

// The instance identifier of a record as text (the key the tests compare).
inline std::string instanceKey(const tessaro::InstanceStatusRecord& r) {
    const GUID& g = r.instanceId;
    char text[40];
    std::snprintf(text, sizeof text, "%08lX-%04X-%04X-%02X%02X%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Reads up to `count` records, one per signal, waiting up to 20 s for each.
inline std::vector<std::string> collectRecords(tessaro::testsupport::ServiceObjects& service, std::size_t count) {
    std::vector<std::string> seen;
    while (seen.size() < count && service.signalled(20000)) {
        WaitForSingleObject(service.mutex(), INFINITE);
        tessaro::InstanceStatusRecord r;
        std::memcpy(&r, service.region() + 8, sizeof(r));
        ReleaseMutex(service.mutex());
        seen.push_back(instanceKey(r));
    }
    return seen;
}

}  // namespace apotest
