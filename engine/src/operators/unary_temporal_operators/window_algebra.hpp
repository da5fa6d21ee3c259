#pragma once

#include "core/robustness_interval.hpp"
#include "core/semantics.hpp"

namespace kavix {

// The combination, identity and absorbing test of a window operator:
// maximum for Eventually (IS_MAX), minimum for Globally.
template <class Y, bool IS_MAX>
struct WindowAlgebra {
    using Sem = RobustnessSemantics<Y>;
    static Y combine(const Y& acc, const Y& next) {
        if constexpr (IS_MAX) {
            return Sem::disjunction(acc, next);
        } else {
            return Sem::conjunction(acc, next);
        }
    }
    static Y identity() {
        if constexpr (IS_MAX) {
            return Sem::eventually_identity();
        } else {
            return Sem::globally_identity();
        }
    }
    static bool absorbing(const Y& v) {
        if constexpr (IS_MAX) {
            return Sem::absorbs_disjunction(v);
        } else {
            return Sem::absorbs_conjunction(v);
        }
    }
};

// Whether a new child value n makes an older cached value o irrelevant to
// every window holding both: n >= o for a maximum, n <= o for a minimum.
// Ties dominate; NaN never dominates nor is dominated; intervals dominate only
// when separated or touching.
template <bool IS_MAX>
bool dominates(bool n, bool o) {
    if constexpr (IS_MAX) {
        return n || !o;
    } else {
        return !n || o;
    }
}
template <bool IS_MAX>
bool dominates(double n, double o) {
    if constexpr (IS_MAX) {
        return n >= o;
    } else {
        return n <= o;
    }
}
template <bool IS_MAX>
bool dominates(const RobustnessInterval& n, const RobustnessInterval& o) {
    if constexpr (IS_MAX) {
        return n.lower >= o.upper;
    } else {
        return n.upper <= o.lower;
    }
}

// Whether an earlier value p already equals its combination with a later q,
// so that a window's first step can stand for both. Fails for a NaN p (the
// combination skips it) and for overlapping intervals.
template <bool IS_MAX, class Y>
bool stands_for(const Y& p, const Y& q) {
    return WindowAlgebra<Y, IS_MAX>::combine(p, q) == p;
}

}  // namespace kavix
