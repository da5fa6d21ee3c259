#pragma once

#include <cstddef>
#include <type_traits>

#include "core/robustness_interval.hpp"
#include "core/semantics.hpp"
#include "ring_buffer/ring.hpp"
#include "ring_buffer/ring_buffer.hpp"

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

// The fold of a window that slides forward over a cache: the windows of
// ascending times take the steps from index `first` through `last`, both of
// which only grow. One monotone queue per bound keeps the indices whose value
// can still be the window's extreme (a later value at least as extreme drops
// the earlier ones, so a tie gives the later one, as the algebra's minimum
// and maximum do), and a NaN bound takes no part, as those operations skip
// it. Each step enters and leaves each queue once. Reals and booleans are
// intervals of one point here.
template <class Y, bool IS_MAX>
class SlidingWindow {
  public:
    // Moves the window to [first, last], where first <= last + 1.
    void slide(const RingBuffer<Y>& cache, std::size_t first, std::size_t last) {
        for (; next_ <= last; ++next_) {
            push<true>(lower_, cache, next_);
            if constexpr (TWO_BOUNDS) push<false>(upper_, cache, next_);
        }
        while (!lower_.empty() && lower_.front() < first) lower_.pop_front();
        if constexpr (TWO_BOUNDS) {
            while (!upper_.empty() && upper_.front() < first) upper_.pop_front();
        }
    }

    // The window's fold; NaN for a bound that every step of it has NaN.
    Y value(const RingBuffer<Y>& cache) const {
        constexpr double nan = __builtin_nan("");
        if constexpr (TWO_BOUNDS) {
            return {lower_.empty() ? nan : cache[lower_.front()].value.lower,
                    upper_.empty() ? nan : cache[upper_.front()].value.upper};
        } else if constexpr (std::is_same_v<Y, double>) {
            return lower_.empty() ? nan : cache[lower_.front()].value;
        } else {
            return cache[lower_.front()].value;
        }
    }

    // Bytes its queues hold (capacities).
    std::size_t size() const {
        return (lower_.capacity() + upper_.capacity()) * sizeof(std::size_t);
    }

    // Starts again, the next step entering at index `from`.
    void restart(std::size_t from) {
        lower_.clear();
        upper_.clear();
        next_ = from;
    }

  private:
    static constexpr bool TWO_BOUNDS = std::is_same_v<Y, RobustnessInterval>;

    template <bool LOWER>
    static double bound(const Y& v) {
        if constexpr (TWO_BOUNDS) {
            return LOWER ? v.lower : v.upper;
        } else {
            return static_cast<double>(v);
        }
    }
    template <bool LOWER>
    static void push(Ring<std::size_t>& queue, const RingBuffer<Y>& cache, std::size_t i) {
        const double v = bound<LOWER>(cache[i].value);
        if (v != v) return;
        while (!queue.empty()) {
            const double back = bound<LOWER>(cache[queue.back()].value);
            if (IS_MAX ? !(v >= back) : !(v <= back)) break;
            queue.pop_back();
        }
        queue.push_back(i);
    }

    Ring<std::size_t> lower_;
    Ring<std::size_t> upper_;
    std::size_t next_ = 0;
};

}  // namespace kavix
