#include "control/shared_memory_access_handler.h"

#include <cstring>
#include <initializer_list>

#include "platform/security_api.h"

namespace tessaro {

namespace {

// Everyone (WD) may wait on the event and signal it; SYSTEM (SY), as which the
// companion service runs, and Administrators (BA), as which the tuning tools
// run, get full access. Full access for Everyone would also let any local user
// rewrite the event's DACL or take its ownership.
constexpr const wchar_t* kSharedEventSddl = L"D:(A;;0x00100002;;;WD)(A;;0x001F0003;;;SY)(A;;0x001F0003;;;BA)";

// What the effect objects and their peers do with the event: wait and set.
constexpr DWORD kSharedEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;

bool isAllZero(const GUID& guid) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&guid);
    for (std::size_t i = 0; i < sizeof(GUID); ++i)
        if (bytes[i] != 0) return false;
    return true;
}

}  // namespace

CSharedMemoryAccessHandler::~CSharedMemoryAccessHandler() { closeServiceObjects(); }

void CSharedMemoryAccessHandler::openServiceMutex() noexcept {
    if (serviceMutex_ != nullptr) return;
    serviceMutex_ = OpenMutexW(SYNCHRONIZE, FALSE, kServiceSharedMemoryMutexName);
}

bool CSharedMemoryAccessHandler::openServiceSharedMemory() noexcept {
    // A second call must not leak what the first one opened.
    closeRegion();

    mapping_ = OpenFileMappingW(FILE_MAP_WRITE, TRUE, kServiceSharedMemoryName);
    if (mapping_ == nullptr) return false;

    void* view = MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, sizeof(ServiceSharedMemory));
    if (view == nullptr) {
        CloseHandle(mapping_);
        mapping_ = nullptr;
    } else {
        std::uint32_t tag = 0;
        std::memcpy(&tag, static_cast<const unsigned char*>(view) + offsetof(ServiceSharedMemory, layoutTag),
                    sizeof(tag));
        if (tag == kServiceLayoutTag)
            view_ = static_cast<ServiceSharedMemory*>(view);
        else
            UnmapViewOfFile(view);  // an unknown layout: keep the mapping handle, never write into it
    }

    serviceEvent_ = OpenEventW(EVENT_MODIFY_STATE, TRUE, kServiceSharedMemoryEventName);
    if (serviceEvent_ == nullptr) {
        closeRegion();
        return false;
    }
    return view_ != nullptr;
}

void CSharedMemoryAccessHandler::publishStatus(const InstanceStatusRecord& record) noexcept {
    if (isAllZero(record.instanceId)) return;
    if (serviceMutex_ == nullptr) return;

    const DWORD wait = WaitForSingleObject(serviceMutex_, kServiceMutexWaitMs);
    // An abandoned mutex belongs to this thread all the same.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return;

    if (view_ != nullptr)
        std::memcpy(reinterpret_cast<unsigned char*>(view_) + offsetof(ServiceSharedMemory, record), &record,
                    sizeof(InstanceStatusRecord));
    ReleaseMutex(serviceMutex_);

    if (serviceEvent_ != nullptr) SetEvent(serviceEvent_);
}

void CSharedMemoryAccessHandler::closeRegion() noexcept {
    if (view_ != nullptr) {
        UnmapViewOfFile(view_);
        view_ = nullptr;
    }
    for (HANDLE* handle : {&mapping_, &serviceEvent_}) {
        if (*handle != nullptr) {
            CloseHandle(*handle);
            *handle = nullptr;
        }
    }
}

void CSharedMemoryAccessHandler::closeServiceObjects() noexcept {
    closeRegion();
    if (serviceMutex_ != nullptr) {
        CloseHandle(serviceMutex_);
        serviceMutex_ = nullptr;
    }
}

HANDLE CSharedMemoryAccessHandler::createSharedEvent(const wchar_t* name) noexcept {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSharedEventSddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return nullptr;

    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;

    // Auto-reset (no CREATE_EVENT_MANUAL_RESET), initially unsignalled. Asking
    // only for the access the peers use lets an existing event be opened by
    // any user its DACL admits, not only by SYSTEM and Administrators.
    HANDLE event = CreateEventExW(&attributes, name, 0, kSharedEventAccess);
    LocalFree(descriptor);
    return event;
}

}  // namespace tessaro
