// Task memory, critical sections and debug output for the Linux target.
#include "platform/system.h"

#include <cstdlib>
#include <mutex>
#include <new>

// Backs task memory with malloc and free, critical sections with a heap-allocated recursive mutex,
// and debug output with a replaceable callback. A section must be initialized before it is entered
// and not used after deletion. Zero-byte requests ask for one byte, since malloc(0) may return
// null and look like a failure.
void* CoTaskMemAlloc(SIZE_T size) { return std::malloc(size == 0 ? 1 : size); }
void CoTaskMemFree(void* block) { std::free(block); }

void InitializeCriticalSection(CRITICAL_SECTION* section) { section->impl = new std::recursive_mutex; }
void DeleteCriticalSection(CRITICAL_SECTION* section) {
    delete static_cast<std::recursive_mutex*>(section->impl);
    section->impl = nullptr;
}
void EnterCriticalSection(CRITICAL_SECTION* section) {
    static_cast<std::recursive_mutex*>(section->impl)->lock();
}
BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
    return static_cast<std::recursive_mutex*>(section->impl)->try_lock() ? TRUE : FALSE;
}
void LeaveCriticalSection(CRITICAL_SECTION* section) {
    static_cast<std::recursive_mutex*>(section->impl)->unlock();
}

namespace {
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const std::wstring&)>& sink() {
    static std::function<void(const std::wstring&)> s;
    return s;
}
}  // namespace

// The sink runs with the mutex held, so texts arrive one at a time; it must not call this function
// or setDebugOutputSink.
void OutputDebugStringW(LPCWSTR text) {
    std::lock_guard<std::mutex> hold(sinkMutex());
    if (sink() && text != nullptr) sink()(std::wstring(text));
}

namespace tessaro::portable {
void setDebugOutputSink(std::function<void(const std::wstring&)> s) {
    std::lock_guard<std::mutex> hold(sinkMutex());
    sink() = std::move(s);
}
}  // namespace tessaro::portable
