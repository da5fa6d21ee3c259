#pragma once

#include "core/duration.hpp"
#include "ring_buffer/ring.hpp"

namespace kavix {

// An evaluation queue: pending output times, strictly ascending. Bytes per
// queued time counted in total_size.
using EvalQueue = Ring<Duration>;
inline constexpr std::size_t EVAL_QUEUE_SLOT_SIZE = 12;

// Adds t at its place in the ascending queue unless already present.
inline void enqueue_eval(EvalQueue& queue, Duration t) {
    if (queue.empty() || t > queue.back()) {
        queue.push_back(t);
        return;
    }
    if (t == queue.back() || t == queue.front()) return;
    const std::size_t i = queue.partition_point([&](Duration q) { return q < t; });
    if (queue[i] == t) return;
    queue.insert(i, t);
}

// Robustness-interval mode: the interval given last for each pending time
// that has been output, ascending by time, a subset of the queue's times.
// A later evaluation of the time can take other breakpoints of its operands
// (a value held from an earlier step, then a new step's own, looser value),
// so it is narrowed by what was given before: no interval is wider than an
// earlier one for its time.
template <class Y>
struct GivenValue {
    Duration time;
    Y value;
};
template <class Y>
using GivenValues = Ring<GivenValue<Y>>;

namespace detail {

// Narrows `value`, the new output for the pending time t, by the interval
// given before for t and keeps it as the one given. `at` is the position in
// `given` where the entries at or after t start; it moves past t.
template <class Y, class Narrow>
[[gnu::always_inline]] inline void narrow_by_given(GivenValues<Y>& given, std::size_t& at,
                                                   Duration t, Y& value, Narrow narrow) {
    while (at < given.size() && given[at].time < t) ++at;
    if (at < given.size() && given[at].time == t) {
        value = narrow(given[at].value, value);
        given[at].value = value;
    } else if (at == given.size()) {
        given.push_back(GivenValue<Y>{t, value});
    } else {
        given.insert(at, GivenValue<Y>{t, value});
    }
    ++at;
}

// Forgets the given values of times that have left the front of the queue.
template <class Y>
inline void drop_given_before_queue(GivenValues<Y>& given, const EvalQueue& queue) {
    std::size_t n = 0;
    while (n < given.size() && (queue.empty() || given[n].time < queue.front())) ++n;
    given.drop_front(n);
}

// `through`, or less when a pending time comes earlier: every output time
// before the queue's front has been output. Zero when time zero is pending
// (no earlier time exists; zero is the floor of every known_through).
inline Duration decided_before(const EvalQueue& queue, Duration through) {
    if (queue.empty() || through < queue.front()) return through;
    return checked_sub(queue.front(), Duration{0, 1}).value_or(Duration::ZERO);
}

}  // namespace detail

}  // namespace kavix
