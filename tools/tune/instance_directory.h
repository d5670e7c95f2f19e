// InstanceDirectory: how the one-shot commands of tessaro-tune reach the
// long-running `tessaro-tune serve`. The companion service's objects are
// opened by an effect object once, at its construction and Initialize, so
// only a process that holds them from before the objects start receives
// their records; `serve` is that process. It keeps a small mapping of its
// own, "Global\TessaroTuneDirectory", into which it writes the records that
// answered its latest ping, and two events: a client sets
// "Global\TessaroTuneListRequest", `serve` pings, collects the answers,
// writes them and sets "Global\TessaroTuneListDone". Clients take turns
// through "Global\TessaroTuneListMutex"; "Global\TessaroTuneServeStop" ends
// `serve`.
//
// Threading: `serve` runs on one thread; a client call is one request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/instance_status_record.h"
#include "platform/system.h"

namespace tessaro::tune {

inline constexpr std::uint32_t kDirectoryCapacity = 64;

// The mapping's layout: the number of records, then the records.
struct DirectoryRegion {
    std::uint32_t count;
    std::uint32_t reserved;
    InstanceStatusRecord records[kDirectoryCapacity];
};

// Runs the service side until the stop event is set (or `serve` fails to
// start: then false with a one-line reason). `ready` is called once every
// object is held, before the first request is served.
bool serveDirectory(std::string& error, void (*ready)());

// Asks the running `serve` for the records of the running objects. False
// with a one-line reason when no `serve` runs or it does not answer.
bool requestDirectory(std::vector<InstanceStatusRecord>& records, std::string& error);

// Sets the stop event of a running `serve`. False when none runs.
bool stopDirectory(std::string& error);

}  // namespace tessaro::tune
