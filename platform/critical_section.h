// A critical section (recursive, as Win32's) with a try-enter that never
// waits. The ParameterLock and the ObjectLock of an effect object are both of
// this type; the real-time path only ever calls tryEnter.
#pragma once

#include "platform/system.h"

namespace tessaro {

class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&section_); }
    ~CriticalSection() { DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter() noexcept { EnterCriticalSection(&section_); }
    // Takes the section only if it is free (or already held by this thread).
    bool tryEnter() noexcept { return TryEnterCriticalSection(&section_) != FALSE; }
    void leave() noexcept { LeaveCriticalSection(&section_); }

    CRITICAL_SECTION* native() noexcept { return &section_; }

private:
    CRITICAL_SECTION section_;
};

using ParameterLock = CriticalSection;

// Scoped, blocking hold of a CriticalSection (control threads only).
class CriticalSectionHold {
public:
    explicit CriticalSectionHold(CriticalSection& s) noexcept : section_(s) { section_.enter(); }
    ~CriticalSectionHold() { section_.leave(); }
    CriticalSectionHold(const CriticalSectionHold&) = delete;
    CriticalSectionHold& operator=(const CriticalSectionHold&) = delete;

private:
    CriticalSection& section_;
};

}  // namespace tessaro
