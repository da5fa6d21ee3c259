#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "core/duration.hpp"
#include "core/operator.hpp"
#include "ring_buffer/ring_buffer.hpp"

namespace kavix {

// What a child's output says about the times around it, in the
// robustness-interval and eager modes. One rule serves And, Or, Eventually,
// Globally and Until:
//
//   a step gives the child's value from its timestamp until its valid_until,
//   no further than the child's next step and no further than the child's
//   values_through; where no step gives a value, the child's value is
//   undetermined: the interval (-inf, inf), neither true nor false.
//
// A leaf's steps are open-ended and its values_through is its latest sample:
// its signal is known through it, and unknown after. A node of these modes
// states every change of its value as a step, the unknown included (a step
// named "between" where the value changes between two output times, such as
// just after a child's values_through), and its values_through is the
// largest time. So the value of a child at any time, inside a window or
// between two of its steps, is what its steps say, and a node computes its
// own from its children's as the formula's semantics says, at every time
// where one of them changes.
//
//     const std::size_t n = cache.count_not_after(t);
//     const Step<Y>* s = step_holding_at(cache, n, t, child->values_through());
//     const Y value = s ? s->value : RobustnessSemantics<Y>::undetermined();

inline constexpr Duration ONE_NS{0, 1};

// The step whose value holds at t, given n, the number of cached steps not
// after t; null where the child's value is undetermined.
template <class Y>
[[gnu::always_inline]] inline const Step<Y>* step_holding_at(const RingBuffer<Y>& cache,
                                                             std::size_t n, Duration t,
                                                             OptDuration through) {
    if (n == 0) return nullptr;
    const Step<Y>& s = cache[n - 1];
    if (!(t < s.valid_until) || !through || *through < t) return nullptr;
    return &s;
}

// Whether a step marks an output time of its node (a "between" step does not).
template <class Y>
bool is_output_time(const Step<Y>& s) {
    return !(s.signal == between_name());
}

// The first time after `through` at which a value can be held: just after a
// child's values_through, where it stops being known; none when that is
// the largest time.
inline OptDuration just_after(OptDuration through) {
    if (!through || *through == Duration::MAX) return std::nullopt;
    return add(*through, ONE_NS);
}

// A few single times a restatement must visit besides its children's
// steps, ascending and without repeats.
template <std::size_t N>
class ExtraTimes {
  public:
    // Adds t when it is set and not before `from`.
    void add(OptDuration t, Duration from) {
        if (!t || *t < from) return;
        std::size_t i = size_;
        while (i > 0 && *t < times_[i - 1]) --i;
        if (i > 0 && times_[i - 1] == *t) return;
        for (std::size_t k = size_; k > i; --k) times_[k] = times_[k - 1];
        times_[i] = *t;
        ++size_;
    }
    // The earliest time not passed yet, if any.
    const Duration* next() const { return at_ < size_ ? &times_[at_] : nullptr; }
    void pass(Duration t) {
        if (at_ < size_ && times_[at_] == t) ++at_;
    }

  private:
    std::array<Duration, N> times_{};
    std::size_t size_ = 0;
    std::size_t at_ = 0;
};

namespace detail {
// take_restatement when the steps end before the cached ones do: the cached
// steps after them are kept (a constant's output for a step of another
// signal that came late). Rare, so out of line.
template <class Y>
[[gnu::noinline]] void restate_inside(RingBuffer<Y>& cache, const StepList<Y>& steps,
                                      std::size_t first, std::size_t last) {
    std::vector<Step<Y>> kept;
    for (std::size_t i = last; i < cache.size(); ++i) kept.push_back(cache[i]);
    while (cache.size() > first) cache.steps.pop_back();
    for (const Step<Y>& s : steps) cache.steps.push_back(s);
    for (const Step<Y>& s : kept) cache.steps.push_back(s);
}
}  // namespace detail

// Robustness-interval mode: a child restates its value in each update from
// the first step it outputs on. Those steps replace every cached step from
// that time through the last one output, and keep their own valid_until.
template <class Y>
void take_restatement(RingBuffer<Y>& cache, const StepList<Y>& steps) {
    if (steps.empty()) return;
    const std::size_t first = cache.count_before(steps.front().timestamp);
    const std::size_t last = cache.count_not_after(steps.back().timestamp);
    if (last < cache.size()) {
        detail::restate_inside(cache, steps, first, last);
        return;
    }
    while (cache.size() > first) cache.steps.pop_back();
    for (const Step<Y>& s : steps) cache.steps.push_back(s);
}

// Robustness-interval mode: a child that reads no signal has one value at
// every time, and outputs it once for each of its output times, which come
// with the steps of any signal and so in any order. Each step is taken
// alone; none replaces another.
template <class Y>
void take_constant_steps(RingBuffer<Y>& cache, const StepList<Y>& steps) {
    for (const Step<Y>& s : steps) cache.insert_step(s);
}

// Robustness-interval mode: the output times a node whose value is one
// constant has given, back as far as a new step of its children can give
// one of them again (its lookahead behind the latest), so that each is
// output once. A step later than the others by more than that can give one
// again.
class GivenTimes {
  public:
    // Whether t was not given yet; it counts as given from now on.
    bool take(Duration t) {
        if (times_.empty() || times_.back() < t) {
            times_.push_back(t);
            return true;
        }
        const std::size_t i = times_.partition_point([&](Duration p) { return p < t; });
        if (times_[i] == t) return false;
        times_.insert(i, t);
        return true;
    }
    // Forgets the times given before `from`.
    void forget_before(Duration from) {
        times_.drop_front(times_.partition_point([&](Duration p) { return p < from; }));
    }
    void clear() { times_.clear(); }
    std::size_t capacity() const { return times_.capacity(); }

  private:
    Ring<Duration> times_;
};

// A constant child's cache needs its latest step only.
template <class Y>
void keep_latest_step(RingBuffer<Y>& cache) {
    if (cache.size() > 1) cache.steps.drop_front(cache.size() - 1);
}

// Removes the cached steps before the one in force at t: what later updates
// read of the child starts at t.
template <class Y>
void drop_before_step_at(RingBuffer<Y>& cache, Duration t) {
    std::size_t n = 0;
    while (n + 1 < cache.size() && cache[n + 1].timestamp <= t) ++n;
    cache.steps.drop_front(n);
}

// Robustness-interval mode: how a node restates its own value. Each update
// outputs its value at every time where it changes, and at every output
// time, from just after the settled time on (through it every output was
// final and given for the last time). Its steps span at least those the last
// update gave that were not final: the first lies at or before the first of
// them, the last at or after the last of them, so that the parent's copy of
// what the last update gave is replaced whole.
template <class Y>
class Restatement {
  public:
    // Where this update's restatement starts.
    Duration from() const { return settled_ ? add(*settled_, ONE_NS) : Duration::ZERO; }
    // The two times this update must restate even if the node's value does
    // not change there.
    OptDuration pending_from() const { return pending_from_; }
    OptDuration restated_through() const { return restated_through_; }

    // Starts an update's restatement into `out`.
    void begin(StepList<Y>& out) {
        out_ = &out;
        first_ = out.size();
    }

    // The value at the next time, ascending. A time where only the value
    // may change ("between") is left out when it keeps the value before it,
    // unless it starts or ends the restatement.
    void state(Duration t, const Y& value, bool output_time) {
        StepList<Y>& out = *out_;
        if (!output_time && out.size() > first_ &&
            RobustnessSemantics<Y>::same_value(out.back().value, value) &&
            !(pending_from_ && t == *pending_from_) &&
            !(restated_through_ && t == *restated_through_)) {
            return;
        }
        append_output(out, output_time ? output_name() : between_name(), value, t);
    }

    // Ends the update: times through `final_through` were final.
    void finish(OptDuration final_through) {
        StepList<Y>& out = *out_;
        pending_from_.reset();
        restated_through_.reset();
        if (out.size() > first_ && (!final_through || *final_through < out.back().timestamp)) {
            restated_through_ = out.back().timestamp;
        }
        for (std::size_t i = first_; i < out.size(); ++i) {
            if (!final_through || out[i].timestamp > *final_through) {
                pending_from_ = out[i].timestamp;
                break;
            }
        }
        if (final_through && (!settled_ || *settled_ < *final_through)) settled_ = final_through;
        out_ = nullptr;
    }

    void reset() {
        settled_.reset();
        pending_from_.reset();
        restated_through_.reset();
    }

    OptDuration settled() const { return settled_; }

  private:
    OptDuration settled_;
    OptDuration pending_from_;
    OptDuration restated_through_;
    StepList<Y>* out_ = nullptr;
    std::size_t first_ = 0;
};

}  // namespace kavix
