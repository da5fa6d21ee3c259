#pragma once

#include <algorithm>

#include "core/operator.hpp"
#include "formula_definition/time_interval.hpp"
#include "operators/unary_temporal_operators/eval_queue.hpp"
#include "operators/unary_temporal_operators/window_algebra.hpp"
#include "ring_buffer/ring_buffer.hpp"

namespace kavix {

// enqueue_eval with its common cases in line: a time after the back (a new
// step), or one equal to the back or the front (the windows of evenly spaced
// steps); only a time in the middle searches.
template <class Queue>
[[gnu::always_inline]] inline void enqueue_eval_time(Queue& queue, Duration t) {
    if (!queue.empty()) {
        const Duration back = queue.back();
        if (!(back < t)) {
            if (!(t == back || t == queue.front())) enqueue_eval(queue, t);
            return;
        }
    }
    queue.push_back(t);
}

namespace detail {

// Queues the evaluation times whose windows [t + a, t + b] a child step at s
// can fall into: s itself always, s - a and s - b only when not earlier than
// the first registered step and later than the last final output.
template <class Queue>
[[gnu::always_inline]] inline void queue_windows_of(Queue& queue, Duration s,
                                                    const TimeInterval& interval,
                                                    Duration first_time,
                                                    const OptDuration& last_output_time) {
    enqueue_eval_time(queue, s);
    const auto window_start_at = [&](Duration offset) {
        if (offset == Duration::ZERO) return;  // s itself, queued above
        const OptDuration x = checked_sub(s, offset);
        if (!x || *x < first_time) return;
        if (last_output_time && *x <= *last_output_time) return;
        // x is before s, which is queued: only the front is checked in line.
        if (!(*x == queue.front())) enqueue_eval(queue, *x);
    };
    window_start_at(interval.start);
    window_start_at(interval.end);
}

}  // namespace detail

// The windows a late child step at s falls into: s, s - a and s - b, the
// last two not earlier than the first registered step.
template <class Queue>
void enqueue_late_windows(Queue& queue, Duration s, const TimeInterval& interval,
                          Duration first_time) {
    enqueue_eval(queue, s);
    for (const Duration offset : {interval.start, interval.end}) {
        const OptDuration x = checked_sub(s, offset);
        if (x && *x >= first_time) enqueue_eval(queue, *x);
    }
}

// Drops from the back of the cache the steps that n dominates, as long as n
// still lies within the earliest pending window (front + end) and the dropped
// step is not at or after the child's known_through (an eager child may still
// output before its later times). Every pending window that holds a dropped
// step also holds n; a window already decided may not. Returns whether a
// step was dropped.
template <bool IS_MAX, class Y>
[[gnu::always_inline]] inline bool pop_dominated_values(RingBuffer<Y>& cache, const Step<Y>& n,
                                                        const OptDuration& front, Duration end,
                                                        const OptDuration& known_through) {
    if (cache.empty() || !front) return false;
    OptDuration earliest_window_end;  // computed once a dominated step is found
    bool dropped = false;
    while (!cache.empty()) {
        const Step<Y>& o = cache.back();
        if (!dominates<IS_MAX>(n.value, o.value)) break;
        if (!earliest_window_end) earliest_window_end = add(*front, end);
        if (n.timestamp > *earliest_window_end) break;
        if (known_through && o.timestamp >= *known_through) break;
        cache.steps.pop_back();
        dropped = true;
    }
    return dropped;
}

namespace detail {
inline void raise_to(OptDuration& watermark, Duration t) {
    watermark = watermark ? std::max(*watermark, t) : t;
}
}  // namespace detail

// Takes the child's new steps into the cache and the queue. Invariant kept:
// for neighbouring cached steps p, q (p earlier), q does not dominate p unless
// p is at or before dirty_until, so a clean window's first step stands for all
// steps inside it.
//
// A late step at or before `known_before` queues nothing: the child had
// declared its output complete there (eager mode), so the step is a
// constant's output for an input that came late, with the value held there.
template <bool IS_MAX, class Y, class Queue>
[[gnu::always_inline]] inline void register_sub_steps(
    RingBuffer<Y>& cache, Queue& eval_queue, const StepList<Y>& steps,
    const TimeInterval& interval, OptDuration& first_time, const OptDuration& last_output_time,
    const OptDuration& known_through, OptDuration& dirty_until,
    const OptDuration& known_before = std::nullopt) {
    for (const Step<Y>& n : steps) {
        if (cache.empty() || cache.back().timestamp < n.timestamp) {
            // Append behind the newest cached step.
            if (!first_time) first_time = n.timestamp;
            detail::queue_windows_of(eval_queue, n.timestamp, interval, *first_time,
                                     last_output_time);
            const OptDuration front = eval_queue.empty() ? OptDuration{} : eval_queue.front();
            pop_dominated_values<IS_MAX>(cache, n, front, interval.end, known_through);
            if (!cache.empty()) {
                Step<Y>& o = cache.back();
                // A dominated step that could not be dropped breaks the order,
                // and so does one that cannot stand for n (a NaN value).
                if (dominates<IS_MAX>(n.value, o.value) || !stands_for<IS_MAX>(o.value, n.value)) {
                    detail::raise_to(dirty_until, o.timestamp);
                }
                if (o.valid_until == Duration::MAX) o.valid_until = n.timestamp;
            }
            cache.steps.push_back(n);
        } else {
            // A late or refined step: windows already output are queued again,
            // unless it only replaces the value of a cached time.
            const Step<Y>* in_force = cache.zoh_at(n.timestamp);
            const bool known = known_before && n.timestamp <= *known_before;
            if (!known && !(in_force && in_force->timestamp == n.timestamp)) {
                if (!first_time) first_time = n.timestamp;
                enqueue_late_windows(eval_queue, n.timestamp, interval, *first_time);
            }
            detail::raise_to(dirty_until, n.timestamp);
            cache.insert_step(n);
        }
    }
}

}  // namespace kavix
