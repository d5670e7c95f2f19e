// CHandleParameterThread: the parameter thread of the capture mode effect,
// which waits on the ControlBlock's six events and, on the property event,
// reloads the active setting into a pending engine state; on the ping event
// it publishes the status record again.
//
// This holder has the thread's start and stop points, which the effect
// object's Initialize (start, after the parameter load) and its destruction
// (stop, before the volume watch goes) call, and the running flag. The
// thread procedure lands together with the parameter reload; until then
// start() starts no thread and stop() has nothing to join, so an object
// keeps the parameters read at initialisation.
//
// Threading: start and stop run on the control thread that initialises or
// destroys the owner; stop must never run on the parameter thread itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "apo/control_block.h"
#include "platform/system.h"

namespace tessaro {

template <class Owner>
class CHandleParameterThread {
public:
    CHandleParameterThread() noexcept = default;
    CHandleParameterThread(const CHandleParameterThread&) = delete;
    CHandleParameterThread& operator=(const CHandleParameterThread&) = delete;

    // Initialize, after the parameter load: the owner is recorded and
    // running set. S_OK; no thread is started yet (see above).
    HRESULT startParameterThread(Owner* owner) noexcept {
        owner_ = owner;
        running_.store(1, std::memory_order_release);
        return S_OK;
    }

    // Destruction: under the ParameterLock the stop event (when it exists) is
    // set, then running is cleared; a started thread is given 10 ms
    // (alertable) to see the event and is joined outside any lock.
    void stopParameterThread(ControlBlock& control) noexcept {
        {
            CriticalSectionHold hold(control.parameterLock);
            if (HANDLE stop = control.waitHandles[kStopEventIndex]; stop != nullptr) SetEvent(stop);
        }
        running_.store(0, std::memory_order_release);
        if (started_) {
            SleepEx(10, TRUE);
            started_ = false;
        }
    }

    bool parameterThreadRunning() const noexcept { return running_.load(std::memory_order_acquire) != 0; }
    bool parameterThreadStarted() const noexcept { return started_; }

protected:
    ~CHandleParameterThread() = default;

private:
    Owner* owner_ = nullptr;
    std::atomic<std::uint8_t> running_{0};
    bool started_ = false;  // a thread object exists (set by the thread's start once it lands)
};

}  // namespace tessaro
