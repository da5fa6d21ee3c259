#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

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
// ascending times take the steps from position `first` through `last`, both
// of which only grow. Positions count from the first step the cache ever
// held (`base` is that of its front now), so that the window lives on
// across updates while the cache drops steps at its front and the steps it
// covers stay as they were. One monotone queue per bound keeps the
// positions whose value can still be the window's extreme (a later value at
// least as extreme drops the earlier ones, so a tie gives the later one, as
// the algebra's minimum and maximum do), and a NaN bound takes no part, as
// those operations skip it. Each step enters and leaves each queue once.
// A bound the caller no longer needs (one that the unknown part of every
// later window settles) is no longer kept. Reals and booleans are intervals
// of one point here.
template <class Y, bool IS_MAX>
class SlidingWindow {
  public:
    // Starts again at [from, from - 1], the next step entering at `from`.
    void restart(std::size_t from) {
        lower_.clear();
        upper_.clear();
        first_ = next_ = from;
        keeps_lower_ = keeps_upper_ = true;
        live_ = true;
        held_step_changed_ = false;
    }

    // Whether the window can slide on to [first, last]: it holds the steps
    // before the next to enter as they are, and neither bound moves back.
    bool reaches(std::size_t first, std::size_t last) const {
        return live_ && first_ <= first && next_ <= last + 1;
    }

    // The steps from `position` on are no longer what the window took.
    void forget_from(std::size_t position) {
        if (position < next_) {
            live_ = false;
            held_step_changed_ = true;
        }
    }
    void forget() {
        live_ = false;
        held_step_changed_ = false;
    }

    // The windows were folded without the queues through the step before
    // `next`: the queues are no longer the window's, and a later change of
    // a step before `next` counts as one of a step the window held.
    void folded_through(std::size_t next) {
        live_ = false;
        held_step_changed_ = false;
        next_ = next;
    }
    // Whether a step the window held (or a fold since) changed: a child
    // that restates its value inside the windows, whose next windows are
    // then better folded again than slid from their start.
    bool held_step_changed() const { return held_step_changed_; }

    // Moves the window to [first, last], where first <= last + 1; a bound
    // not kept now is not kept again before a restart.
    template <class Steps>
    void slide(const Steps& cache, std::size_t base, std::size_t first, std::size_t last,
               bool keep_lower, bool keep_upper) {
        keeps_lower_ = keeps_lower_ && keep_lower;
        keeps_upper_ = TWO_BOUNDS && keeps_upper_ && keep_upper;
        for (; next_ <= last; ++next_) {
            const Y& v = cache[next_ - base].value;
            if (keeps_lower_) lower_.push(next_, bound<true>(v));
            if (keeps_upper_) upper_.push(next_, bound<false>(v));
        }
        first_ = first;
        lower_.drop_before(first);
        upper_.drop_before(first);
    }

    // The window's fold; NaN for a bound that every step of it has NaN, or
    // that is not kept.
    template <class Steps>
    Y value(const Steps& cache, std::size_t base) const {
        constexpr double nan = __builtin_nan("");
        if constexpr (TWO_BOUNDS) {
            (void)cache;
            (void)base;
            return {keeps_lower_ && !lower_.empty() ? lower_.front() : nan,
                    keeps_upper_ && !upper_.empty() ? upper_.front() : nan};
        } else if constexpr (std::is_same_v<Y, double>) {
            (void)cache;
            (void)base;
            return lower_.empty() ? nan : lower_.front();
        } else {
            return cache[lower_.front_position() - base].value;
        }
    }

    // Bytes its queues hold (capacities).
    std::size_t size() const { return lower_.capacity() + upper_.capacity(); }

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

    // Positions with their values, extreme at the front.
    class Queue {
      public:
        void clear() { entries_.clear(); }
        bool empty() const { return entries_.empty(); }
        double front() const { return entries_.front().value; }
        std::size_t front_position() const { return entries_.front().position; }
        void push(std::size_t position, double v) {
            if (v != v) return;
            while (!empty() && (IS_MAX ? v >= entries_.back().value : v <= entries_.back().value)) {
                entries_.pop_back();
            }
            entries_.push_back(Entry{position, v});
        }
        void drop_before(std::size_t first) {
            while (!empty() && entries_.front().position < first) entries_.pop_front();
        }
        std::size_t capacity() const { return entries_.capacity() * sizeof(Entry); }

      private:
        struct Entry {
            std::size_t position;
            double value;
        };
        Ring<Entry> entries_;
    };

    Queue lower_;
    Queue upper_;
    std::size_t first_ = 0;
    std::size_t next_ = 0;
    bool keeps_lower_ = true;
    bool keeps_upper_ = true;
    // Whether the queues hold the window [first_, next_ - 1].
    bool live_ = false;
    bool held_step_changed_ = false;
};

// The folds of the windows of ascending times over a cache where a window
// cannot slide on from the one before (SlidingWindow): the suffixes of the
// steps [from, split) are folded once, from the back, and the steps from
// split on, which later windows take as they end further, from the front;
// a window is the one combined with the other. A window that starts at or
// after split folds its suffixes again, from its end. So each step is
// folded at most twice. The folds taken with the undetermined value after
// the steps (a window that reaches past what is known) are those of
// windows that all end at the last known step; folded with it from the
// first such window on, they are read as they are.
template <class Y, bool IS_MAX>
class SuffixFolds {
    using Alg = WindowAlgebra<Y, IS_MAX>;

  public:
    // None worked out.
    void clear() { folds_.clear(); }
    bool empty() const { return folds_.empty(); }

    // The fold of the steps [first, end) (first < end), with the
    // undetermined value after them when `unknown`. Neither first nor end
    // is below that of the call before, and a call with `unknown` is
    // followed by such calls alone, all with the same end.
    template <class Steps>
    [[gnu::always_inline]] Y fold(const Steps& steps, std::size_t first, std::size_t end,
                                  bool unknown) {
        if (folds_.empty() || first >= split_) {
            start(steps, first, end, unknown);
        } else {
            extend(steps, end);
        }
        return at(first, unknown);
    }

    // The fold from `first` on to the end of the last fold() (first <
    // split()), read as that call read it.
    [[gnu::always_inline]] Y at(std::size_t first, bool unknown) const {
        Y v = folds_[first - from_];
        if (tail_end_ != split_) v = Alg::combine(v, tail_);
        if (unknown && !with_unknown_) v = Alg::combine(v, RobustnessSemantics<Y>::undetermined());
        return v;
    }
    std::size_t split() const { return split_; }
    // Whether at() reads the folds as they are.
    bool read_as_stored(bool unknown) const {
        return tail_end_ == split_ && unknown == with_unknown_;
    }
    // The fold from `first` on, as stored.
    [[gnu::always_inline]] Y stored(std::size_t first) const { return folds_[first - from_]; }
    // The end of the last fold().
    std::size_t end() const { return tail_end_; }

    // Bytes its folds hold (capacity).
    std::size_t size() const { return folds_.capacity() * sizeof(Y); }

  private:
    template <class Steps>
    void start(const Steps& steps, std::size_t first, std::size_t end, bool unknown) {
        from_ = first;
        split_ = tail_end_ = end;
        with_unknown_ = unknown;
        folds_.resize(end - first);
        if (unknown) {
            fold_from_back<true>(steps, first, end);
        } else {
            fold_from_back<false>(steps, first, end);
        }
    }

    template <bool UNKNOWN, class Steps>
    void fold_from_back(const Steps& steps, std::size_t first, std::size_t end) {
        const Y undetermined = RobustnessSemantics<Y>::undetermined();
        Y fold = steps[end - 1].value;
        folds_[end - 1 - first] = UNKNOWN ? Alg::combine(fold, undetermined) : fold;
        for (std::size_t i = end - 1; i > first;) {
            --i;
            // The earlier value first, as a fold from the front takes it.
            fold = Alg::combine(steps[i].value, fold);
            folds_[i - first] = UNKNOWN ? Alg::combine(fold, undetermined) : fold;
        }
    }

    template <class Steps>
    void extend(const Steps& steps, std::size_t end) {
        for (; tail_end_ < end; ++tail_end_) {
            const Y& v = steps[tail_end_].value;
            tail_ = tail_end_ == split_ ? v : Alg::combine(tail_, v);
        }
    }

    std::vector<Y> folds_;
    std::size_t from_ = 0;
    std::size_t split_ = 0;
    std::size_t tail_end_ = 0;
    Y tail_{};
    bool with_unknown_ = false;
};

}  // namespace kavix
