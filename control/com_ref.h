// ComRef: holds one reference to a COM interface and releases it when it goes
// out of scope, so that every early return of the control-plane code gives
// back what it took.
#pragma once

#include "platform/system.h"

namespace tessaro {

template <class T>
class ComRef {
public:
    ComRef() noexcept = default;
    // Takes over a reference the caller owns (for example a new object's first).
    explicit ComRef(T* adopt) noexcept : pointer_(adopt) {}
    ~ComRef() { reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ComRef(ComRef&& other) noexcept : pointer_(other.detach()) {}
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) {
            reset();
            pointer_ = other.detach();
        }
        return *this;
    }

    T* get() const noexcept { return pointer_; }
    T* operator->() const noexcept { return pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

    // The out parameter of a call that hands over a reference; whatever was
    // held before is released first.
    T** put() noexcept {
        reset();
        return &pointer_;
    }
    void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }

    // Gives the reference to the caller.
    T* detach() noexcept {
        T* p = pointer_;
        pointer_ = nullptr;
        return p;
    }

    void reset() noexcept {
        if (pointer_ != nullptr) {
            T* p = pointer_;
            pointer_ = nullptr;
            p->Release();
        }
    }

private:
    T* pointer_ = nullptr;
};

}  // namespace tessaro
