#include "apo/arena/engine_arena.h"

#include <cstring>

namespace tessaro {

EngineArena::EngineArena() noexcept { std::memset(storage_, 0, sizeof(storage_)); }

HRESULT EngineArena::allocate(std::uint64_t size, void** out) noexcept {
    if (out == nullptr) return E_POINTER;
    // "used + size >= capacity" written so that a huge size cannot wrap the sum
    // around and pass the test.
    if (available_ == 0 || size >= kCapacity - used_) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    *out = storage_ + used_;
    used_ += size;
    ++live_;
    return S_OK;
}

HRESULT EngineArena::release(void* block) noexcept {
    (void)block;
    if (live_ == 0) return E_FAIL;
    if (--live_ == 0) {
        std::memset(storage_, 0, sizeof(storage_));
        used_ = 0;
    }
    return S_OK;
}

}  // namespace tessaro
