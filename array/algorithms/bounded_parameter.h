// BoundedParameter: a tuning value of an array algorithm with optional
// bounds and a change callback that recomputes the values derived from it
// (a smoothing coefficient from a time constant, a count per frame from a
// rate).
//
// The callback normally refers back to the owning object, so a record never
// outlives its owner and owners that bind callbacks are neither copied nor
// moved. Parameters are set while the owner is built; the real-time path only
// reads `value`.
#pragma once

#include <algorithm>
#include <functional>
#include <utility>

namespace tessaro {

template <typename T>
struct BoundedParameter {
    T value{};
    T upper{};
    T lower{};
    bool clampUpper = false;
    bool clampLower = false;
    std::function<void()> onChange;

    // value = v, limited by the bounds in force, then the callback.
    void set(T v) {
        value = v;
        if (clampUpper) value = std::min(value, upper);
        if (clampLower) value = std::max(value, lower);
        if (onChange) onChange();
    }

    // Raises the value to the new lower bound; the callback is not called.
    void setLowerBound(T l) {
        lower = l;
        clampLower = true;
        value = std::max(value, lower);
    }

    // Stores the callback and runs it once, so the derived value exists from
    // the moment it is bound.
    void bindOnChange(std::function<void()> f) {
        onChange = std::move(f);
        if (onChange) onChange();
    }

    operator T() const noexcept { return value; }
};

}  // namespace tessaro
