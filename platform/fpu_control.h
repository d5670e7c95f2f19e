// The SSE control and status register (MXCSR) of the calling thread: the
// flush-to-zero (bit 15) and denormals-are-zero (bit 6) modes that keep float
// processing fast when signals decay towards zero.
#pragma once

#include <cstdint>

#include <xmmintrin.h>

namespace tessaro {

inline constexpr std::uint32_t kMxcsrFlushToZero = 0x8000u;        // bit 15
inline constexpr std::uint32_t kMxcsrDenormalsAreZero = 0x0040u;   // bit 6

inline std::uint32_t readMxcsr() noexcept { return _mm_getcsr(); }
inline void writeMxcsr(std::uint32_t value) noexcept { _mm_setcsr(value); }

// Turns on flush-to-zero, then denormals-are-zero, each by read, or, write.
// The previous value is not restored: the thread keeps both modes.
inline void enableFlushToZeroAndDenormalsAreZero() noexcept {
    writeMxcsr(readMxcsr() | kMxcsrFlushToZero);
    writeMxcsr(readMxcsr() | kMxcsrDenormalsAreZero);
}

}  // namespace tessaro
