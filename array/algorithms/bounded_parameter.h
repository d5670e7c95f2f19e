// BoundedParameter: a tuning value of an array algorithm with optional
// bounds and a change callback that recomputes the values derived from it
// (a smoothing coefficient from a time constant, a count per frame from a
// rate).
//
// The callback normally refers back to the owning object, so a record never
// outlives its owner and owners that bind callbacks are neither copied nor
// moved. Parameters are set while the owner is built; the real-time path only
// reads `value`.
//
// A floating-point NaN is not a value: it becomes the lower bound (or the
// upper one when only that is set); with no bound the record keeps its
// previous value. Derived coefficients therefore never turn NaN from a bad
// setting.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <type_traits>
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
        value = limited(v, value);
        if (onChange) onChange();
    }

    // Raises the value to the new lower bound; the callback is not called.
    void setLowerBound(T l) {
        lower = l;
        clampLower = true;
        value = limited(value, value);
    }

    // Lowers the value to the new upper bound; the callback is not called.
    void setUpperBound(T u) {
        upper = u;
        clampUpper = true;
        value = limited(value, value);
    }

    // Stores the callback and runs it once, so the derived value exists from
    // the moment it is bound.
    void bindOnChange(std::function<void()> f) {
        onChange = std::move(f);
        if (onChange) onChange();
    }

    operator T() const noexcept { return value; }

private:
    T limited(T v, T previous) const noexcept {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(v)) {
                if (clampLower) return lower;
                if (clampUpper) return upper;
                return previous;
            }
        }
        if (clampUpper) v = std::min(v, upper);
        if (clampLower) v = std::max(v, lower);
        return v;
    }
};

}  // namespace tessaro
