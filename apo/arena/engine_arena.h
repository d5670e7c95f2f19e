// EngineArena: the per-object bump allocator (40,000,000 bytes inline) from
// which every parameter, state and engine buffer of an effect object comes,
// so that none of them is taken from the heap. Blocks are unaligned and are
// only reclaimed all at once, when the last live block is released.
//
// Blocks start where the previous one ends. Every buffer the system takes is a
// multiple of four bytes long, so float buffers stay 4-byte aligned as long as
// the storage itself is; the storage is therefore aligned to 16 bytes.
//
// Threading: allocate and release run on control threads only (initialisation,
// lock time, the parameter thread under the ParameterLock, destruction).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system.h"

namespace tessaro {

class EngineArena {
public:
    static constexpr std::uint64_t kCapacity = 40'000'000;

    // Zero-fills the storage and makes the arena available.
    EngineArena() noexcept;
    EngineArena(const EngineArena&) = delete;
    EngineArena& operator=(const EngineArena&) = delete;

    // E_OUTOFMEMORY (out = null) when unavailable or used + size >= capacity;
    // E_POINTER when out is null (nothing changes).
    HRESULT allocate(std::uint64_t size, void** out) noexcept;
    // E_FAIL when nothing is live; the release that empties the arena
    // zero-fills it and rewinds it. The pointer itself is not examined.
    HRESULT release(void* block) noexcept;

    std::uint64_t used() const noexcept { return used_; }
    std::uint64_t live() const noexcept { return live_; }
    bool available() const noexcept { return available_ != 0; }
    const std::uint8_t* storage() const noexcept { return storage_; }

private:
    alignas(16) std::uint8_t storage_[kCapacity];
    std::uint64_t used_ = 0;
    std::uint64_t live_ = 0;
    std::uint8_t available_ = 1;
};

}  // namespace tessaro
