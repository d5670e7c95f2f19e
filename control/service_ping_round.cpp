#include "control/service_ping_round.h"

#include <cwchar>

namespace tessaro {

HANDLE ServicePingRound::openRoundEvent(LONG number) noexcept {
    wchar_t name[64];
    std::swprintf(name, 64, L"%ls%lu", kPingRoundMappingName, static_cast<unsigned long>(number));
    return CreateEventW(nullptr, TRUE, FALSE, name);
}

bool ServicePingRound::open() noexcept {
    close();
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Shared),
                                  kPingRoundMappingName);
    if (mapping_ == nullptr) return false;
    shared_ = static_cast<Shared*>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Shared)));
    if (shared_ == nullptr) {
        close();
        return false;
    }
    answered_ = InterlockedCompareExchange(&shared_->round, 0, 0);
    // A round that starts while arming is answered: rearm reads the counter
    // after it holds the next event.
    if (!rearm()) {
        close();
        return false;
    }
    return true;
}

void ServicePingRound::close() noexcept {
    if (nextRoundEvent_ != nullptr) CloseHandle(nextRoundEvent_);
    nextRoundEvent_ = nullptr;
    if (shared_ != nullptr) UnmapViewOfFile(shared_);
    shared_ = nullptr;
    if (mapping_ != nullptr) CloseHandle(mapping_);
    mapping_ = nullptr;
}

bool ServicePingRound::rearm() noexcept {
    if (nextRoundEvent_ != nullptr) CloseHandle(nextRoundEvent_);
    nextRoundEvent_ = openRoundEvent(answered_ + 1);
    return nextRoundEvent_ != nullptr;
}

void ServicePingRound::startRound() noexcept {
    if (shared_ == nullptr) return;
    InterlockedExchange(&shared_->answers, 0);
    const LONG round = InterlockedIncrement(&shared_->round);
    if (round == answered_ + 1 && nextRoundEvent_ != nullptr) {
        SetEvent(nextRoundEvent_);
        return;
    }
    if (HANDLE event = openRoundEvent(round)) {
        SetEvent(event);
        CloseHandle(event);
    }
}

bool ServicePingRound::claimNewRound(std::uint32_t& rank) noexcept {
    if (shared_ == nullptr) return false;
    const LONG round = InterlockedCompareExchange(&shared_->round, 0, 0);
    if (round == answered_) return false;
    rank = static_cast<std::uint32_t>(InterlockedIncrement(&shared_->answers) - 1);
    answered_ = round;
    // Without the next event (the old one is set and must not stay in the
    // wait) the rounds end for this thread; isOpen() then says so.
    rearm();
    return true;
}

}  // namespace tessaro
