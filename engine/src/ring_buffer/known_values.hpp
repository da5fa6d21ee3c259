#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/duration.hpp"
#include "core/operator.hpp"
#include "formula_definition/time_interval.hpp"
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

// Whether a step marks an output time of its node (a "between" step does
// not). Every such step carries the one record between_name() gives.
template <class Y>
bool is_output_time(const Step<Y>& s) {
    return s.signal.record() != between_name().record();
}

// The merges of a restatement, which compare many times, hold them as keys
// (Duration::key). No time has the largest key, which marks a cursor with no
// time left.
namespace detail {
using kavix::TimeKey;
inline constexpr TimeKey NO_TIME = ~TimeKey{0};
[[gnu::always_inline]] inline TimeKey time_key(Duration t) { return t.key(); }
[[gnu::always_inline]] inline Duration key_time(TimeKey k) {
    return Duration{static_cast<std::uint64_t>(k >> 64), static_cast<std::uint32_t>(k)};
}
// a - b for a not before b.
[[gnu::always_inline]] inline Duration sub_not_after(Duration a, Duration b) {
    std::uint64_t secs = a.secs - b.secs;
    std::uint32_t nanos = a.nanos - b.nanos;
    if (a.nanos < b.nanos) {
        --secs;
        nanos += Duration::NANOS_PER_SEC;
    }
    return Duration{secs, nanos};
}
}  // namespace detail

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
    // Its key; detail::NO_TIME when none is left.
    detail::TimeKey next_key() const {
        return at_ < size_ ? detail::time_key(times_[at_]) : detail::NO_TIME;
    }
    void pass(Duration t) {
        if (at_ < size_ && times_[at_] == t) ++at_;
    }

  private:
    std::array<Duration, N> times_{};
    std::size_t size_ = 0;
    std::size_t at_ = 0;
};

// The times a restatement visits that come from a child's cached steps, each
// at an offset before the step's time: one cursor walks the cache, its
// next time and whether it marks an output time worked out once per step
// it passes. A cursor that takes output times only skips the other steps.
template <class Y>
class ShiftedTimes {
  public:
    ShiftedTimes() = default;
    // Over `cache` from the first step whose time less `offset` is not before
    // `from`.
    ShiftedTimes(const RingBuffer<Y>& cache, Duration offset, Duration from, bool output_times_only)
        : cache_(cache.view()),
          offset_(offset),
          next_(cache.count_before(saturating_add(from, offset))),
          end_(cache.size()),
          output_times_only_(output_times_only),
          between_(between_name().record()) {
        settle();
    }

    bool done() const { return key_ == detail::NO_TIME; }
    Duration time() const { return detail::key_time(key_); }
    detail::TimeKey key() const { return key_; }
    // The position in the cache of the step that gives time().
    std::size_t position() const { return next_; }
    // Passes the step at time(); whether it marks an output time.
    [[gnu::always_inline]] bool pass() {
        const bool output_time = output_time_;
        ++next_;
        settle();
        return output_time;
    }
    // Passes every step before `position`, which is not before position().
    void pass_to(std::size_t position) {
        next_ = position;
        settle();
    }

  private:
    [[gnu::always_inline]] void settle() {
        if (output_times_only_) {
            while (next_ < end_ && cache_[next_].signal.record() == between_) ++next_;
        }
        if (next_ >= end_) {
            key_ = detail::NO_TIME;
            return;
        }
        const Step<Y>& s = cache_[next_];
        key_ = detail::time_key(detail::sub_not_after(s.timestamp, offset_));
        output_time_ = s.signal.record() != between_;
    }

    typename Ring<Step<Y>>::View cache_;
    Duration offset_;
    std::size_t next_ = 0;
    std::size_t end_ = 0;
    bool output_times_only_ = false;
    bool output_time_ = false;
    const detail::NameRecord* between_ = nullptr;
    detail::TimeKey key_ = detail::NO_TIME;
};

// The number of the first steps of a view not after t, knowing that the
// first `from` are: searched on from there (detail::count_from).
template <class Steps>
[[gnu::always_inline]] inline std::size_t count_not_after_in(const Steps& steps, std::size_t from,
                                                             Duration t) {
    return detail::count_from(steps, from, [t](const auto& s) { return s.timestamp <= t; });
}

// The times of some cursors over children's caches and a few single times,
// ascending and each once, with whether one of the cursors' steps at it
// marks an output time. Mostly one cursor's run of times comes before any
// other's next: the cursor that gave the last time leads, and while its
// next time comes before all the others' (the horizon), it is the next one
// without a look at them. Two cursors over steps at the same times (two
// sides sampled together) tie: while the one that holds the horizon (the
// runner) is at the leader's time, and both come before all the others'
// (the third), the two pass it together, again without a look at the
// others.
template <class Y, std::size_t N, std::size_t M>
class MergedTimes {
  public:
    std::array<ShiftedTimes<Y>, N> cursors;
    ExtraTimes<M> extra;

    // The next time; false when none is left.
    [[gnu::always_inline]] bool next(Duration& t, bool& output_time) {
        if (leader_ < N) {
            ShiftedTimes<Y>& c = cursors[leader_];
            const detail::TimeKey key = c.key();
            if (key < horizon_) {
                t = c.time();
                output_time = c.pass();
                return true;
            }
            if (runner_ < N && key == horizon_ && key < third_) {
                t = c.time();
                output_time = c.pass();
                output_time = cursors[runner_].pass() || output_time;
                order_leader_and_runner();
                return true;
            }
        }
        return next_of_all(t, output_time);
    }

    // The cursor whose next time is the next one, before every other
    // cursor's and single time, if it is known to be; else null.
    ShiftedTimes<Y>* leader() {
        if (leader_ < N && cursors[leader_].key() < horizon_) return &cursors[leader_];
        return nullptr;
    }
    // The earliest time of the others than the leader; the largest key when
    // none is left.
    detail::TimeKey horizon() const { return horizon_; }

  private:
    // After the leader and the runner passed a time together: the earlier
    // of the two leads, and the other is the runner while it comes no later
    // than the third.
    void order_leader_and_runner() {
        if (cursors[runner_].key() < cursors[leader_].key()) std::swap(leader_, runner_);
        const detail::TimeKey other = cursors[runner_].key();
        if (other <= third_) {
            horizon_ = other;
        } else {
            horizon_ = third_;
            runner_ = N;
        }
    }

    // The next time looked for among all, which then picks the leader, the
    // runner, the horizon and the third for the times after it.
    bool next_of_all(Duration& t, bool& output_time) {
        detail::TimeKey best = extra.next_key();
        for (const ShiftedTimes<Y>& c : cursors) best = std::min(best, c.key());
        if (best == detail::NO_TIME) return false;
        t = detail::key_time(best);
        output_time = false;
        // Passes t on every cursor, and finds the three earliest of their
        // next times.
        leader_ = runner_ = N;
        detail::TimeKey first = detail::NO_TIME;
        detail::TimeKey second = detail::NO_TIME;
        detail::TimeKey third = detail::NO_TIME;
        for (std::size_t k = 0; k < N; ++k) {
            ShiftedTimes<Y>& c = cursors[k];
            while (c.key() == best) output_time = c.pass() || output_time;
            const detail::TimeKey key = c.key();
            if (key < first) {
                third = second;
                second = first;
                runner_ = leader_;
                first = key;
                leader_ = k;
            } else if (key < second) {
                third = second;
                second = key;
                runner_ = k;
            } else if (key < third) {
                third = key;
            }
        }
        extra.pass(t);
        const detail::TimeKey single = extra.next_key();
        if (second <= single) {
            horizon_ = second;
            third_ = std::min(third, single);
        } else {
            horizon_ = single;
            runner_ = N;
        }
        return true;
    }

    std::size_t leader_ = N;
    std::size_t runner_ = N;
    detail::TimeKey horizon_ = 0;
    detail::TimeKey third_ = 0;
};

// The first time after `through` at which a value can be held: just after a
// child's values_through, where it stops being known; none when that is
// the largest time.
inline OptDuration just_after(OptDuration through) {
    if (!through || *through == Duration::MAX) return std::nullopt;
    return add(*through, ONE_NS);
}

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

// Whether a step only repeats the value of the one before it: a "between"
// step that changes nothing, kept by a restatement only to mark its span.
template <class Y>
bool repeats(const Step<Y>& before, const Step<Y>& s) {
    return !is_output_time(s) && RobustnessSemantics<Y>::same_value(before.value, s.value);
}

// Robustness-interval mode: a child restates its value in an update from the
// first step it outputs then on. Those steps replace every cached step from
// that time through the last one output, and keep their own valid_until;
// a first or last one that repeats the value before it is not kept.
// Returns the number of cached steps left as they were, at the front.
template <class Y>
std::size_t take_restatement(RingBuffer<Y>& cache, const StepList<Y>& steps) {
    if (steps.empty()) return cache.size();
    const std::size_t first = cache.count_before(steps.front().timestamp);
    const std::size_t last = cache.count_not_after(steps.back().timestamp);
    if (last < cache.size()) {
        detail::restate_inside(cache, steps, first, last);
        return first;
    }
    while (cache.size() > first) cache.steps.pop_back();
    std::size_t n = steps.size();
    if (n > 1 && repeats(steps[n - 2], steps[n - 1])) --n;
    std::size_t i = 0;
    if (!cache.empty() && repeats(cache.back(), steps[0])) i = 1;
    for (; i < n; ++i) cache.steps.push_back(steps[i]);
    return first;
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

// A window node over children that read no signal has one value, `value`,
// at every time: each output time that the children's new steps give (their
// own, and those they give t + a and t + b), from `first` on, is output once
// with it.
template <class Y>
void output_constant_window(StepList<Y>& out, std::initializer_list<const StepList<Y>*> new_steps,
                            const TimeInterval& interval, Duration first, const Y& value, Name name,
                            GivenTimes& given, Duration max_lookahead) {
    const std::size_t begin_at = out.size();
    Duration latest = Duration::ZERO;
    for (const StepList<Y>* list : new_steps) {
        for (const Step<Y>& s : *list) {
            latest = std::max(latest, s.timestamp);
            for (const Duration offset : {Duration::ZERO, interval.start, interval.end}) {
                const OptDuration t = checked_sub(s.timestamp, offset);
                if (t && *t >= first) append_output(out, name, value, *t);
            }
        }
    }
    const auto earlier = [](const Step<Y>& p, const Step<Y>& q) {
        return p.timestamp < q.timestamp;
    };
    const auto same = [](const Step<Y>& p, const Step<Y>& q) { return p.timestamp == q.timestamp; };
    const auto begin = out.begin() + static_cast<std::ptrdiff_t>(begin_at);
    std::sort(begin, out.end(), earlier);
    out.erase(std::unique(begin, out.end(), same), out.end());
    out.erase(std::remove_if(begin, out.end(),
                             [&](const Step<Y>& p) { return !given.take(p.timestamp); }),
              out.end());
    given.forget_before(saturating_sub(latest, max_lookahead));
}

// A constant child's cache needs its latest step only.
template <class Y>
void keep_latest_step(RingBuffer<Y>& cache) {
    if (cache.size() > 1) cache.steps.drop_front(cache.size() - 1);
}

// Removes the cached steps before the one in force at t: what later updates
// read of the child starts at t. Returns how many it removed.
template <class Y>
std::size_t drop_before_step_at(RingBuffer<Y>& cache, Duration t) {
    std::size_t n = 0;
    while (n + 1 < cache.size() && cache[n + 1].timestamp <= t) ++n;
    cache.steps.drop_front(n);
    return n;
}

// Robustness-interval mode: how a node restates its own value. An update in
// which a child's value changed restates the node's from the earliest time
// where it can have changed on (never at or before the settled time, through
// which every output was final): at every time where it changes, and at
// every output time. Its steps reach from that time to at least the last one
// the update before gave, so that the parent's copy of the node's value is
// replaced over all of that span; what lies before it stands. The monitor
// gives the root's output times again at every step until they are final.
template <class Y>
class Restatement {
  public:
    // The earliest time a restatement may start at.
    Duration from() const { return settled_ ? add(*settled_, ONE_NS) : Duration::ZERO; }
    // Where this update's restatement starts; none when no child changed.
    OptDuration start() const { return start_; }
    // The last time the update before gave, which this one must reach.
    OptDuration restated_through() const { return restated_through_; }

    // Starts an update's restatement into `out`, given the earliest time
    // where the node's value can have changed.
    void begin(StepList<Y>& out, OptDuration changed_from) {
        out_ = &out;
        output_ = output_name();
        between_ = between_name();
        first_ = out.size();
        start_.reset();
        if (changed_from) start_ = std::max(*changed_from, from());
    }

    // The value at the next time, ascending. A time where only the value
    // may change ("between") is left out when it keeps the value before it,
    // unless it starts or ends the restatement.
    [[gnu::always_inline]] void state(Duration t, const Y& value, bool output_time) {
        StepList<Y>& out = *out_;
        if (output_time) {
            append_output(out, output_, value, t);
            return;
        }
        if (out.size() > first_ && RobustnessSemantics<Y>::same_value(out.back().value, value) &&
            !(t == *start_) && !(restated_through_ && t == *restated_through_)) {
            return;
        }
        append_output(out, between_, value, t);
    }

    // state() for a time after one already stated that is neither the
    // start nor the last time the update before gave: a "between" time then
    // goes only where it changes the value.
    [[gnu::always_inline]] void state_inside(Duration t, const Y& value, bool output_time) {
        StepList<Y>& out = *out_;
        if (!output_time && RobustnessSemantics<Y>::same_value(out.back().value, value)) return;
        out.emplace_back(output_time ? output_ : between_, value, t, Duration::MAX);
    }

    // Ends the update: times through `final_through` are final.
    void finish(OptDuration final_through) {
        StepList<Y>& out = *out_;
        if (out.size() > first_) restated_through_ = out.back().timestamp;
        if (final_through && (!settled_ || *settled_ < *final_through)) settled_ = final_through;
        out_ = nullptr;
    }

    void reset() {
        settled_.reset();
        start_.reset();
        restated_through_.reset();
    }

    OptDuration settled() const { return settled_; }

  private:
    OptDuration settled_;
    OptDuration start_;
    OptDuration restated_through_;
    StepList<Y>* out_ = nullptr;
    std::size_t first_ = 0;
    // The names of the steps, looked up once per update.
    Name output_;
    Name between_;
};

// The earliest time where a child's value changed in an update: its first
// step output then, and, when its values_through moved on, just after where
// it stood; none when neither.
template <class Y>
OptDuration changed_from(const StepList<Y>& steps, OptDuration through_before,
                         OptDuration through_now) {
    OptDuration changed;
    if (!steps.empty()) changed = steps.front().timestamp;
    if (through_now != through_before) {
        const Duration moved =
            through_before ? just_after(through_before).value_or(Duration::MAX) : Duration::ZERO;
        if (!changed || moved < *changed) changed = moved;
    }
    return changed;
}

inline OptDuration earlier_of(OptDuration a, OptDuration b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace kavix
