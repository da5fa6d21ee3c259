#pragma once

#include <cstddef>

#include "core/duration.hpp"
#include "core/semantics.hpp"
#include "ring_buffer/ring.hpp"

namespace kavix {

// An evaluation queue: pending output times, strictly ascending. Bytes per
// queued time counted in total_size.
using EvalQueue = Ring<Duration>;
inline constexpr std::size_t EVAL_QUEUE_SLOT_SIZE = 12;

// Adds t at its place in the ascending queue unless already present.
template <class Queue>
void enqueue_eval(Queue& queue, Duration t) {
    if (queue.empty() || t > queue.back()) {
        queue.push_back(t);
        return;
    }
    if (t == queue.back() || t == queue.front()) return;
    const std::size_t i = queue.partition_point([&](Duration q) { return q < t; });
    if (queue[i] == t) return;
    queue.insert(i, t);
}

// Bytes counted in total_size for a queue.
inline std::size_t queue_size(const EvalQueue& queue) {
    return queue.capacity() * EVAL_QUEUE_SLOT_SIZE;
}

namespace detail {

// `through`, or less when a pending time comes earlier: every output time
// before the queue's front has been output. Zero when time zero is pending
// (no earlier time exists; zero is the floor of every known_through).
template <class Queue>
Duration decided_before(const Queue& queue, Duration through) {
    if (queue.empty() || through < queue.front()) return through;
    return checked_sub(queue.front(), Duration{0, 1}).value_or(Duration::ZERO);
}

}  // namespace detail

}  // namespace kavix
