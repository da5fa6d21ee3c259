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

// Robustness-interval mode: the pending times, each with the interval given
// last for it (undetermined until its first output). A later evaluation of a
// time can take other breakpoints of its operands (a value held from an
// earlier step, then a new step's own, looser value), so it is narrowed by
// what was given before: no interval is wider than an earlier one for its
// time. Offers what the queue helpers use of an EvalQueue, on the times.
//
// An owner whose outputs cannot widen keeps no intervals (keeps_given false):
// the times alone then.
template <class Y>
class GivenQueue {
  public:
    explicit GivenQueue(bool keeps_given = true) : keeps_given_(keeps_given) {}

    bool empty() const { return times_.empty(); }
    std::size_t size() const { return times_.size(); }
    std::size_t capacity() const { return times_.capacity(); }
    Duration operator[](std::size_t i) const { return times_[i]; }
    Duration front() const { return times_.front(); }
    Duration back() const { return times_.back(); }
    template <class Pred>
    std::size_t partition_point(Pred pred) const {
        return times_.partition_point(pred);
    }

    void push_back(Duration t) {
        times_.push_back(t);
        if (keeps_given_) given_.push_back(RobustnessSemantics<Y>::undetermined());
    }
    void insert(std::size_t i, Duration t) {
        times_.insert(i, t);
        if (keeps_given_) given_.insert(i, RobustnessSemantics<Y>::undetermined());
    }
    void drop_front(std::size_t n) {
        times_.drop_front(n);
        if (keeps_given_) given_.drop_front(n);
    }
    void clear() {
        times_.clear();
        given_.clear();
    }

    bool keeps_given() const { return keeps_given_; }
    // Narrows `value`, the new output for the i-th time, by the interval
    // given before for it, and keeps it as the one given.
    void narrow(std::size_t i, Y& value) {
        Y& given = given_[i];
        value = RobustnessSemantics<Y>::narrowed(given, value);
        given = value;
    }

    std::size_t given_capacity() const { return given_.capacity(); }
    const EvalQueue& times() const { return times_; }

  private:
    EvalQueue times_;
    Ring<Y> given_;
    bool keeps_given_;
};

// Bytes counted in total_size for a queue.
inline std::size_t queue_size(const EvalQueue& queue) {
    return queue.capacity() * EVAL_QUEUE_SLOT_SIZE;
}
template <class Y>
std::size_t queue_size(const GivenQueue<Y>& queue) {
    return queue.capacity() * EVAL_QUEUE_SLOT_SIZE + queue.given_capacity() * sizeof(Y);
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
