#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

#include "core/operator.hpp"
#include "core/semantics.hpp"
#include "formula_definition/time_interval.hpp"
#include "operators/unary_temporal_operators/eval_queue.hpp"
#include "operators/unary_temporal_operators/window_algebra.hpp"
#include "ring_buffer/ring_buffer.hpp"

namespace kavix {

// What one evaluation pass may rely on; built afresh for every pass.
struct EvalBounds {
    // The child's output counts as known through this time.
    Duration known_until;
    // A window ending at or before this time is complete; none means that no
    // window is complete yet (robustness-interval mode before any exact step).
    OptDuration complete_until;
    // The child's reach, used by the robustness-interval widening only.
    Reach child_reach;
    // When set, only queued times strictly earlier than it are evaluated.
    OptDuration evaluate_before;
    // Windows starting at or before it are folded in full.
    OptDuration dirty_until;
    TimeInterval interval;
};

namespace detail {

// The small helpers below run once or twice per output time; they are forced
// inline, which the compiler does not always do on its own in the large
// passes that call them.

[[gnu::always_inline]] inline bool window_complete(const EvalBounds& bounds, Duration window_end) {
    return bounds.complete_until && window_end <= *bounds.complete_until;
}

// The cached step in force at ws: the one exactly at ws, else the one before
// it when still valid at ws; k is the number of cached steps before ws.
template <class Y>
[[gnu::always_inline]] inline const Step<Y>* step_in_force_at(const RingBuffer<Y>& cache,
                                                              std::size_t k, Duration ws) {
    if (k < cache.size() && cache[k].timestamp == ws) return &cache[k];
    if (k > 0 && ws < cache[k - 1].valid_until) return &cache[k - 1];
    return nullptr;
}

// The child's combined value over [ws, we] from the cache, or none; k is the
// number of cached steps before ws. Outside the dirty part the cache is
// monotone, so the first step inside the window stands for all of them and
// a window costs two lookups.
template <bool IS_MAX, class Y>
[[gnu::always_inline]] inline std::optional<Y> window_value_at(const RingBuffer<Y>& cache,
                                                               std::size_t k, Duration ws,
                                                               Duration we,
                                                               const EvalBounds& bounds) {
    using Alg = WindowAlgebra<Y, IS_MAX>;
    // The first cached step not before ws, if any.
    const Step<Y>* first = k < cache.size() ? &cache[k] : nullptr;
    std::optional<Y> in_force;
    if (bounds.known_until >= ws) {
        if (first && first->timestamp == ws) {
            in_force = first->value;
        } else if (k > 0) {
            const Step<Y>& before = cache[k - 1];
            if (ws < before.valid_until) in_force = before.value;
        }
    }
    if (!first || first->timestamp > we) return in_force;
    Y inside = first->value;
    if (bounds.dirty_until && ws <= *bounds.dirty_until) {
        for (std::size_t i = k + 1; i < cache.size() && cache[i].timestamp <= we; ++i) {
            inside = Alg::combine(inside, cache[i].value);
        }
    }
    if (in_force) return Alg::combine(*in_force, inside);
    return inside;
}

// Removes the final prefix of n times from the queue and remembers the last.
template <class Queue>
[[gnu::always_inline]] inline void retire_final_prefix(Queue& queue, std::size_t n,
                                                       OptDuration& last_output_time) {
    if (n == 0) return;
    last_output_time = queue[n - 1];
    queue.drop_front(n);
}

// Delayed and eager passes: output each decided time at the front of the
// queue once, stopping at the first undecided one. The windows slide forward
// with the queue, so the cached steps before each start are counted from
// those before the previous one. The front window of a delayed pass starts
// close to the front of the cache, which the prune keeps there; that of an
// eager pass may also start near its back, where an eager child's early
// outputs pile up while the child is known only up to an earlier time and
// nothing is pruned, so its search looks from both ends.
template <bool EAGER, bool IS_MAX, class Y>
[[gnu::always_inline]] inline void process_decided_times(EvalQueue& queue,
                                                         const RingBuffer<Y>& cache,
                                                         const EvalBounds& bounds,
                                                         OptDuration& last_output_time,
                                                         StepList<Y>& out) {
    using Alg = WindowAlgebra<Y, IS_MAX>;
    if (queue.empty()) return;
    const Name output = output_name();
    std::size_t k = 0;  // cached steps before the current window's start
    std::size_t n = 0;
    Duration last_t;  // the time output last
    for (; n < queue.size(); ++n) {
        const Duration t = queue[n];
        if (bounds.evaluate_before && t >= *bounds.evaluate_before) break;
        const Duration ws = add(t, bounds.interval.start);
        const Duration we = add(t, bounds.interval.end);
        const bool complete = window_complete(bounds, we);
        if constexpr (!EAGER) {
            if (!complete) break;
            k = count_before_from(cache, k, ws);
            const std::optional<Y> v = window_value_at<IS_MAX>(cache, k, ws, we, bounds);
            append_output(out, output, v.value_or(Alg::identity()), t);
        } else {
            k = n == 0 ? count_before_near_an_end(cache, ws) : count_before_from(cache, k, ws);
            const std::optional<Y> v = window_value_at<IS_MAX>(cache, k, ws, we, bounds);
            if (complete) {
                append_output(out, output, v.value_or(Alg::identity()), t);
            } else if (v && Alg::absorbing(*v)) {
                // Nothing the child outputs later can change an absorbed value.
                append_output(out, output, *v, t);
            } else {
                break;
            }
        }
        last_t = t;
    }
    if (n > 0) {
        last_output_time = last_t;
        queue.drop_front(n);
    }
}

// Opens each bound of a value at s where the input it depends on is not
// known yet: the lower bound needs s + lower_reach, the upper s + upper_reach,
// known through known_until. The tests are taken once per pass as s <=
// known_until - reach, and the fault of a sum beyond the largest time as s
// past the largest time minus the longer reach.
template <class Y>
class Widening {
  public:
    explicit Widening(const EvalBounds& bounds)
        : lower_through_(checked_sub(bounds.known_until, bounds.child_reach.lower_reach)),
          upper_through_(checked_sub(bounds.known_until, bounds.child_reach.upper_reach)),
          sums_fit_through_(*checked_sub(Duration::MAX, std::max(bounds.child_reach.lower_reach,
                                                                 bounds.child_reach.upper_reach))) {
    }

    Y operator()(const Y& v, Duration s) const {
        using Sem = RobustnessSemantics<Y>;
        if (s > sums_fit_through_) throw_duration_overflow();
        // A NaN bound bounds nothing (the folds ignore it), and the values
        // it stands for may still become real ones.
        const bool lower_known = lower_through_ && s <= *lower_through_ && !Sem::lower_is_nan(v);
        const bool upper_known = upper_through_ && s <= *upper_through_ && !Sem::upper_is_nan(v);
        if (lower_known && upper_known) return v;
        if (lower_known) return Sem::disjunction(v, Sem::undetermined());
        if (upper_known) return Sem::conjunction(v, Sem::undetermined());
        return Sem::undetermined();
    }

  private:
    OptDuration lower_through_;
    OptDuration upper_through_;
    Duration sums_fit_through_;
};

// Robustness-interval pass: every reached time is output, final when its
// window is complete, else provisionally from what is cached, with the bounds
// that unknown input could still move opened.
//
// The queue is ascending, so the windows slide forward: the cached steps
// before each start (k) and those not after each end (e) are counted on from
// the previous window's. The steps inside a window, [k, e), are folded left
// to right; while a window starts at the same cached step as the one before,
// its fold carries on from that one's instead of starting again, which gives
// the same value since only steps further right are added.
template <bool IS_MAX, class Y>
[[gnu::flatten]] void process_provisional_times(GivenQueue<Y>& queue, const RingBuffer<Y>& cache,
                                                const EvalBounds& bounds,
                                                OptDuration& last_output_time, StepList<Y>& out) {
    using Sem = RobustnessSemantics<Y>;
    using Alg = WindowAlgebra<Y, IS_MAX>;
    if (queue.empty()) return;
    const Name output = output_name();
    // Every pending time is output: make room once.
    if (out.capacity() - out.size() < queue.size()) {
        out.reserve(std::max(out.size() + queue.size(), 2 * out.capacity()));
    }
    std::size_t k = 0;
    std::size_t e = 0;
    std::size_t fold_from = 0;  // the fold covers [fold_from, fold_to)
    std::size_t fold_to = 0;
    Y fold{};
    // Whether a step of the fold holds a NaN beyond complete_until on the side
    // the fold can move (the upper bound of a maximum, the lower bound of a
    // minimum): the folds ignore NaN, but the child may still put a real value
    // there, so an incomplete window then opens that side.
    bool fold_nan = false;
    const auto nan_held = [&](std::size_t j) {
        const bool nan =
            IS_MAX ? Sem::upper_is_nan(cache[j].value) : Sem::lower_is_nan(cache[j].value);
        if (!nan) return false;
        Duration held_until = cache[j].valid_until;
        if (j + 1 < cache.size()) held_until = std::min(held_until, cache[j + 1].timestamp);
        return !window_complete(bounds, held_until);
    };
    const Widening<Y> widen(bounds);
    // The bounds in locals: the outputs written in the loop could otherwise
    // alias them, and they would be read again for every time.
    const Duration start = bounds.interval.start;
    const Duration end = bounds.interval.end;
    const Duration known_until = bounds.known_until;
    const bool bounded = bounds.evaluate_before.has_value();
    const Duration evaluate_before = bounds.evaluate_before.value_or(Duration::ZERO);
    const bool any_complete = bounds.complete_until.has_value();
    const Duration complete_until = bounds.complete_until.value_or(Duration::ZERO);
    const bool narrows = queue.keeps_given();
    const EvalQueue& times = queue.times();
    std::size_t final_count = 0;  // completeness is monotone in t: a prefix
    for (std::size_t i = 0; i < times.size(); ++i) {
        const Duration t = times[i];
        if (bounded && t >= evaluate_before) break;
        const Duration ws = add(t, start);
        const Duration we = add(t, end);
        const bool complete = any_complete && we <= complete_until;
        // The first window may start anywhere in the cache: a binary search.
        k = i == 0 ? cache.count_before(ws) : count_before_from(cache, k, ws);
        e = count_not_after_from(cache, std::max(e, k), we);

        bool in_force_nan = false;
        std::optional<Y> in_force;
        if (ws <= known_until) {
            const Step<Y>* candidate = step_in_force_at(cache, k, ws);
            if (!(any_complete && ws <= complete_until)) {
                in_force = candidate ? widen(candidate->value, ws) : Sem::undetermined();
            } else if (candidate) {
                in_force = candidate->value;
                in_force_nan = nan_held(k < cache.size() && &cache[k] == candidate ? k : k - 1);
            }
        }
        if (k != fold_from) {
            fold_from = fold_to = k;
            fold_nan = false;
        }
        if (fold_to < e) {
            if (fold_to == fold_from) {
                fold_nan = nan_held(fold_to);
                fold = cache[fold_to++].value;
            }
            for (; fold_to < e; ++fold_to) {
                fold_nan = fold_nan || nan_held(fold_to);
                fold = Alg::combine(fold, cache[fold_to].value);
            }
        }
        const bool has_fold = fold_to > fold_from;
        Y value = Alg::identity();
        if (in_force && has_fold) {
            value = Alg::combine(*in_force, fold);
        } else if (in_force) {
            value = *in_force;
        } else if (has_fold) {
            value = fold;
        }

        if (complete) {
            // Exact and final: within every sound interval given before.
            ++final_count;
        } else {
            value = Alg::combine(widen(value, we), value);
            if (in_force_nan || fold_nan) value = Alg::combine(value, Sem::undetermined());
            if (narrows) queue.narrow(i, value);
        }
        out.emplace_back(output, value, t, Duration::MAX);  // built in place
    }
    retire_final_prefix(queue, final_count, last_output_time);
}

// One evaluation pass of the mode given by the flags, compiled into the
// operator's update: appends its output steps to `out`, removes the times
// output as final from the queue and records the last of them in
// `last_output_time`.
template <bool EAGER, bool ROSI, bool IS_MAX, class Y, class Queue>
[[gnu::always_inline]] inline void run_eval_pass(Queue& queue, const RingBuffer<Y>& cache,
                                                 const EvalBounds& bounds,
                                                 OptDuration& last_output_time, StepList<Y>& out) {
    if constexpr (ROSI) {
        process_provisional_times<IS_MAX>(queue, cache, bounds, last_output_time, out);
    } else {
        process_decided_times<EAGER, IS_MAX>(queue, cache, bounds, last_output_time, out);
    }
}

}  // namespace detail

}  // namespace kavix
