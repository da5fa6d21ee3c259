#pragma once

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

inline bool window_complete(const EvalBounds& bounds, Duration window_end) {
    return bounds.complete_until && window_end <= *bounds.complete_until;
}

// The cached step in force at ws: the one exactly at ws, else the one before
// it when still valid at ws; k is the number of cached steps before ws.
template <class Y>
const Step<Y>* step_in_force_at(const RingBuffer<Y>& cache, std::size_t k, Duration ws) {
    if (k < cache.size() && cache[k].timestamp == ws) return &cache[k];
    if (k > 0 && ws < cache[k - 1].valid_until) return &cache[k - 1];
    return nullptr;
}

}  // namespace detail

// The child's combined value over [ws, we] from the cache, or none. Outside
// the dirty part the cache is monotone, so the first step inside the window
// stands for all of them and a window costs two lookups.
template <bool IS_MAX, class Y>
std::optional<Y> window_value(const RingBuffer<Y>& cache, Duration ws, Duration we,
                              const EvalBounds& bounds) {
    using Alg = WindowAlgebra<Y, IS_MAX>;
    const std::size_t k = cache.count_before(ws);
    std::optional<Y> in_force;
    if (bounds.known_until >= ws) {
        if (const Step<Y>* s = detail::step_in_force_at(cache, k, ws)) in_force = s->value;
    }
    std::optional<Y> inside;
    if (k < cache.size() && cache[k].timestamp <= we) {
        inside = cache[k].value;
        if (bounds.dirty_until && ws <= *bounds.dirty_until) {
            for (std::size_t i = k + 1; i < cache.size() && cache[i].timestamp <= we; ++i) {
                inside = Alg::combine(*inside, cache[i].value);
            }
        }
    }
    if (in_force && inside) return Alg::combine(*in_force, *inside);
    return in_force ? in_force : inside;
}

namespace detail {

// Removes the final prefix of n times from the queue and remembers the last.
inline void retire_final_prefix(EvalQueue& queue, std::size_t n, OptDuration& last_output_time) {
    if (n == 0) return;
    last_output_time = queue[n - 1];
    queue.drop_front(n);
}

// Delayed and eager passes: output each decided time at the front of the
// queue once, stopping at the first undecided one.
template <bool EAGER, bool IS_MAX, class Y>
void process_decided_times(EvalQueue& queue, const RingBuffer<Y>& cache, const EvalBounds& bounds,
                           OptDuration& last_output_time, StepList<Y>& out) {
    using Alg = WindowAlgebra<Y, IS_MAX>;
    std::size_t n = 0;
    for (; n < queue.size(); ++n) {
        const Duration t = queue[n];
        if (bounds.evaluate_before && t >= *bounds.evaluate_before) break;
        const Duration ws = add(t, bounds.interval.start);
        const Duration we = add(t, bounds.interval.end);
        const bool complete = window_complete(bounds, we);
        if constexpr (!EAGER) {
            if (!complete) break;
            const std::optional<Y> v = window_value<IS_MAX>(cache, ws, we, bounds);
            out.push_back(output_step(v.value_or(Alg::identity()), t));
        } else {
            const std::optional<Y> v = window_value<IS_MAX>(cache, ws, we, bounds);
            if (complete) {
                out.push_back(output_step(v.value_or(Alg::identity()), t));
            } else if (v && Alg::absorbing(*v)) {
                // Nothing the child outputs later can change an absorbed value.
                out.push_back(output_step(*v, t));
            } else {
                break;
            }
        }
    }
    retire_final_prefix(queue, n, last_output_time);
}

// v at s with each bound opened where the input it depends on is not known
// yet: the lower bound needs s + lower_reach, the upper s + upper_reach.
template <class Y>
Y widen(const Y& v, Duration s, const EvalBounds& bounds) {
    using Sem = RobustnessSemantics<Y>;
    const Duration lower_at = add(s, bounds.child_reach.lower_reach);
    const Duration upper_at = add(s, bounds.child_reach.upper_reach);
    // A NaN bound bounds nothing (the folds ignore it), and the values it
    // stands for may still become real ones.
    const bool lower_known = lower_at <= bounds.known_until && !Sem::lower_is_nan(v);
    const bool upper_known = upper_at <= bounds.known_until && !Sem::upper_is_nan(v);
    if (lower_known && upper_known) return v;
    if (lower_known) return Sem::disjunction(v, Sem::undetermined());
    if (upper_known) return Sem::conjunction(v, Sem::undetermined());
    return Sem::undetermined();
}

// Robustness-interval pass: every reached time is output, final when its
// window is complete, else provisionally from what is cached, with the bounds
// that unknown input could still move opened.
template <bool IS_MAX, class Y>
void process_provisional_times(EvalQueue& queue, const RingBuffer<Y>& cache,
                               const EvalBounds& bounds, OptDuration& last_output_time,
                               StepList<Y>& out) {
    using Sem = RobustnessSemantics<Y>;
    using Alg = WindowAlgebra<Y, IS_MAX>;
    std::size_t final_count = 0;  // completeness is monotone in t: a prefix
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const Duration t = queue[i];
        if (bounds.evaluate_before && t >= *bounds.evaluate_before) break;
        const Duration ws = add(t, bounds.interval.start);
        const Duration we = add(t, bounds.interval.end);
        const bool complete = window_complete(bounds, we);
        const std::size_t k = cache.count_before(ws);

        // Incomplete windows: whether a NaN value held beyond complete_until
        // takes part on the side the fold can move (the upper bound of a
        // maximum, the lower bound of a minimum). The folds ignore NaN, but
        // the child may still put a real value there.
        bool open_nan = false;
        const auto note_nan_held = [&](std::size_t j) {
            if (complete) return;
            const bool nan = IS_MAX ? Sem::upper_is_nan(cache[j].value)
                                    : Sem::lower_is_nan(cache[j].value);
            if (!nan) return;
            Duration held_until = cache[j].valid_until;
            if (j + 1 < cache.size()) held_until = std::min(held_until, cache[j + 1].timestamp);
            if (!window_complete(bounds, held_until)) open_nan = true;
        };
        std::optional<Y> in_force;
        if (ws <= bounds.known_until) {
            const Step<Y>* candidate = step_in_force_at(cache, k, ws);
            if (!window_complete(bounds, ws)) {
                in_force = candidate ? widen(candidate->value, ws, bounds) : Sem::undetermined();
            } else if (candidate) {
                in_force = candidate->value;
                note_nan_held(k < cache.size() && &cache[k] == candidate ? k : k - 1);
            }
        }
        std::optional<Y> fold;
        for (std::size_t j = k; j < cache.size() && cache[j].timestamp <= we; ++j) {
            fold = fold ? Alg::combine(*fold, cache[j].value) : cache[j].value;
            note_nan_held(j);
        }
        Y value = Alg::identity();
        if (in_force && fold) {
            value = Alg::combine(*in_force, *fold);
        } else if (in_force) {
            value = *in_force;
        } else if (fold) {
            value = *fold;
        }

        if (complete) {
            ++final_count;
            out.push_back(output_step(value, t));
        } else {
            Y provisional = Alg::combine(widen(value, we, bounds), value);
            if (open_nan) provisional = Alg::combine(provisional, Sem::undetermined());
            out.push_back(output_step(provisional, t));
        }
    }
    retire_final_prefix(queue, final_count, last_output_time);
}

}  // namespace detail

// One evaluation pass of the mode given by the flags; appends its output
// steps to `out`, removes the times output as final from the queue and
// records the last of them in `last_output_time`.
template <bool EAGER, bool ROSI, bool IS_MAX, class Y>
void process_eval_buffer(EvalQueue& queue, const RingBuffer<Y>& cache, const EvalBounds& bounds,
                         OptDuration& last_output_time, StepList<Y>& out) {
    if constexpr (ROSI) {
        detail::process_provisional_times<IS_MAX>(queue, cache, bounds, last_output_time, out);
    } else {
        detail::process_decided_times<EAGER, IS_MAX>(queue, cache, bounds, last_output_time, out);
    }
}

}  // namespace kavix
