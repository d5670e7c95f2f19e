// CSharedMemoryAccessHandler: an effect object's side of the companion
// service's shared memory. The service creates a 2192-byte mapping, a mutex
// that guards it and an event it waits on; the object opens them (never
// creates them), copies its InstanceStatusRecord into the record slot under
// the mutex and sets the event. A missing service is never an error: every
// publish is then a no-op.
//
// Used as a base class of the effect objects:
//   - constructor of the effect object: openServiceMutex();
//   - Initialize: openServiceSharedMemory() (result ignored), later publishStatus(record);
//   - LockForProcess / parameter thread: publishStatus(record);
//   - destruction: closeServiceObjects() (the destructor also calls it).
// createSharedEvent is static: it makes the per-instance property event and
// the ping event.
//
// Threading: open/close run on the control thread that constructs, initialises
// or destroys the object; publishStatus may run on that thread or on the
// parameter thread (never on the real-time thread: it waits up to 100 ms). The
// handles are written only by open/close, which the owner keeps from running
// while another thread publishes.
#pragma once

#include "control/instance_status_record.h"
#include "platform/system.h"

namespace tessaro {

inline constexpr const wchar_t* kServiceSharedMemoryName = L"Global\\TessaroServiceSharedMemory";
inline constexpr const wchar_t* kServiceSharedMemoryEventName = L"Global\\TessaroServiceSharedMemoryEvent";
inline constexpr const wchar_t* kServiceSharedMemoryMutexName = L"Global\\TessaroServiceSharedMemoryMutex";
inline constexpr const wchar_t* kServicePingEventName = L"Global\\TessaroServicePingEvent";
inline constexpr const wchar_t* kPropertyEventNamePrefix = L"Global\\TessaroAPOPropEvent";

// How long a publish waits for the service mutex before giving up (no retry).
inline constexpr DWORD kServiceMutexWaitMs = 100;

class CSharedMemoryAccessHandler {
public:
    CSharedMemoryAccessHandler() noexcept = default;
    ~CSharedMemoryAccessHandler();
    CSharedMemoryAccessHandler(const CSharedMemoryAccessHandler&) = delete;
    CSharedMemoryAccessHandler& operator=(const CSharedMemoryAccessHandler&) = delete;

    // Opens "Global\TessaroServiceSharedMemoryMutex" (SYNCHRONIZE) unless a
    // handle is held already. Without the service nothing is held.
    void openServiceMutex() noexcept;

    // Opens the mapping (FILE_MAP_WRITE, inheritable) and maps 2192 bytes; a
    // view whose layout tag is not 5 is unmapped again while the mapping
    // handle stays held. Then opens the service event (EVENT_MODIFY_STATE,
    // inheritable); without it nothing is held. True when both the view and
    // the event are held. Objects held from an earlier call are closed first.
    bool openServiceSharedMemory() noexcept;

    // Copies record into the region's slot under the service mutex and sets
    // the service event. Nothing happens for an all-zero instance identifier,
    // without a mutex handle, or when the mutex stays busy for 100 ms. An
    // abandoned mutex counts as acquired. Without a view (wrong layout tag)
    // the mutex is still taken and released and the event still set.
    void publishStatus(const InstanceStatusRecord& record) noexcept;

    // Unmaps the view and closes the mapping, the service event and the mutex.
    void closeServiceObjects() noexcept;

    // Creates (or opens, when it exists) a named auto-reset event, initially
    // unsignalled, whose DACL lets every user wait on it and signal it, and
    // gives full access only to SYSTEM and Administrators. The handle holds
    // SYNCHRONIZE | EVENT_MODIFY_STATE and is not inheritable. Null on failure;
    // the caller closes it.
    static HANDLE createSharedEvent(const wchar_t* name) noexcept;

    // Observers for the owner's diagnostics and for tests.
    bool holdsServiceMutex() const noexcept { return serviceMutex_ != nullptr; }
    bool holdsServiceMapping() const noexcept { return mapping_ != nullptr; }
    bool holdsServiceView() const noexcept { return view_ != nullptr; }
    bool holdsServiceEvent() const noexcept { return serviceEvent_ != nullptr; }

private:
    // Unmaps the view and closes the mapping and the service event (not the mutex).
    void closeRegion() noexcept;

    HANDLE mapping_ = nullptr;
    ServiceSharedMemory* view_ = nullptr;  // written only under serviceMutex_
    HANDLE serviceEvent_ = nullptr;
    HANDLE serviceMutex_ = nullptr;
};

}  // namespace tessaro
