// ServicePingRound: turns one signal of the service's ping event into one
// publish by every running mode-effect object, in every process.
//
// The ping event is auto-reset, so one SetEvent wakes exactly one waiter. The
// object whose parameter thread wakes on it starts a round: it increments a
// round counter kept in a small shared mapping and sets that round's own
// manual-reset event, which every parameter thread holds open and waits on
// for the round after the last one it answered. Each thread answers a round
// once, whichever way it learns of it (woken by the round event, or finding
// the counter ahead when it re-arms), and then waits on the next round's
// event; a round's event disappears with its last handle, so nothing needs
// resetting. A thread opens the next round's event before it reads the
// counter, so a round started in between sets an event it already holds.
//
// The service reads its one record slot after each signal of its
// shared-memory event; publishes that follow one another too closely would
// overwrite a record before it is read. The answers of one round are
// therefore spaced: each answering thread draws a rank from the round and
// publishes rank x kPingPublishSpacingMs after it learnt of the round.
//
// Names: the mapping "Global\TessaroServicePingRound" and the events
// "Global\TessaroServicePingRound<n>", created by whichever object needs
// them first, with the default security of the process (the objects of all
// processes run under the audio engine's account).
//
// Threading: one instance per parameter thread, used only by that thread.
// The shared counters are changed only with interlocked operations.
#pragma once

#include <cstdint>

#include "platform/system.h"

namespace tessaro {

inline constexpr const wchar_t* kPingRoundMappingName = L"Global\\TessaroServicePingRound";
inline constexpr DWORD kPingPublishSpacingMs = 50;

class ServicePingRound {
public:
    ServicePingRound() noexcept = default;
    ~ServicePingRound() { close(); }
    ServicePingRound(const ServicePingRound&) = delete;
    ServicePingRound& operator=(const ServicePingRound&) = delete;

    // Opens (or creates) the shared counter and the event of the next round;
    // rounds started before this call are not answered. False when the
    // mapping or the event cannot be had: the owner then publishes on each
    // ping it receives itself, as without rounds.
    bool open() noexcept;
    void close() noexcept;
    bool isOpen() const noexcept { return shared_ != nullptr && nextRoundEvent_ != nullptr; }

    // The event to wait on for the next round (null when not open).
    HANDLE nextRoundEvent() const noexcept { return nextRoundEvent_; }

    // The thread was woken by the service's ping: starts a new round.
    void startRound() noexcept;

    // When a round not answered yet has started, claims it: returns true and
    // the rank of this answer within the round (0 for the first), and
    // re-arms on the round after it. False when nothing new has started.
    bool claimNewRound(std::uint32_t& rank) noexcept;

private:
    struct Shared {
        volatile LONG round;    // number of the latest round
        volatile LONG answers;  // answers drawn in the latest round
    };
    // Opens the event of round `number` (creating it unsignalled if needed).
    static HANDLE openRoundEvent(LONG number) noexcept;
    bool rearm() noexcept;

    HANDLE mapping_ = nullptr;
    Shared* shared_ = nullptr;
    LONG answered_ = 0;  // the latest round this thread has answered (or skipped at open)
    HANDLE nextRoundEvent_ = nullptr;  // event of round answered_ + 1
};

}  // namespace tessaro
