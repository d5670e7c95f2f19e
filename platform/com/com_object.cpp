#include "platform/com/com_object.h"

namespace tessaro::com {

HRESULT findInterface(void* object, std::span<const InterfaceEntry> table, REFIID iid, void** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (table.empty()) return E_NOINTERFACE;
    if (IsEqualIID(iid, IID_IUnknown)) {
        *out = table.front().cast(object);
        return S_OK;
    }
    for (const InterfaceEntry& entry : table) {
        if (IsEqualIID(iid, *entry.iid)) {
            *out = entry.cast(object);
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

}  // namespace tessaro::com
