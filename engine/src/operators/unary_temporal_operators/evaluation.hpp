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

// What one evaluation pass of the delayed or eager mode may rely on; built
// afresh for every pass.
struct EvalBounds {
    // The child's output counts as known through this time.
    Duration known_until;
    // A window ending at or before this time is complete.
    Duration complete_until;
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
    return window_end <= bounds.complete_until;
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

// One evaluation pass of the mode given by the flag, compiled into the
// operator's update: appends its output steps to `out`, removes the times
// it output from the queue and records the last of them in
// `last_output_time`.
template <bool EAGER, bool IS_MAX, class Y>
[[gnu::always_inline]] inline void run_eval_pass(EvalQueue& queue, const RingBuffer<Y>& cache,
                                                 const EvalBounds& bounds,
                                                 OptDuration& last_output_time, StepList<Y>& out) {
    process_decided_times<EAGER, IS_MAX>(queue, cache, bounds, last_output_time, out);
}

}  // namespace detail

}  // namespace kavix
