#pragma once

#include <algorithm>

#include "ring_buffer/ring.hpp"
#include "ring_buffer/step.hpp"

namespace kavix {

// The time-ordered store of one input's steps. Timestamps are strictly
// increasing front to back; insert_step keeps each step's `valid_until` equal
// to the next step's timestamp (the last one open-ended), except where a step
// was appended with a finite `valid_until` of its own.
template <class T>
class RingBuffer {
public:
    Ring<Step<T>> steps;

    std::size_t size() const { return steps.size(); }
    bool empty() const { return steps.empty(); }
    std::size_t capacity() const { return steps.capacity(); }
    const Step<T>& operator[](std::size_t i) const { return steps[i]; }
    Step<T>& operator[](std::size_t i) { return steps[i]; }
    const Step<T>& front() const { return steps.front(); }
    const Step<T>& back() const { return steps.back(); }
    // See Ring::View.
    typename Ring<Step<T>>::View view() const { return steps.view(); }
    Step<T>& back() { return steps.back(); }
    void clear() { steps.clear(); }

    // Number of steps strictly earlier than t.
    std::size_t count_before(Duration t) const {
        return steps.partition_point([&](const Step<T>& s) { return s.timestamp < t; });
    }
    // Number of steps not after t.
    std::size_t count_not_after(Duration t) const {
        return steps.partition_point([&](const Step<T>& s) { return s.timestamp <= t; });
    }

    // A step after the last one, the usual case, goes last, closing the
    // validity of the one before unless that was closed already; an earlier
    // one goes in its place, and one at a stored time replaces its value.
    void insert_step(const Step<T>& step) {
        if (steps.empty()) {
            steps.push_back(step);
            return;
        }
        Step<T>& last = steps.back();
        if (step.timestamp > last.timestamp) {
            if (last.valid_until == Duration::MAX) last.valid_until = step.timestamp;
            steps.push_back(step);
            return;
        }
        insert_not_last(step);
    }

    // Overwrites the stored step at the same timestamp; false when none.
    bool update_step(const Step<T>& step) {
        if (steps.empty() || step.timestamp > steps.back().timestamp) return false;
        const std::size_t i = count_before(step.timestamp);
        Step<T>& at = steps[i];
        if (at.timestamp != step.timestamp) return false;
        at.timestamp = step.timestamp;
        at.signal = step.signal;
        at.value = step.value;
        return true;
    }

    // The step in force at t (timestamp <= t < valid_until), or nullptr.
    const Step<T>* zoh_at(Duration t) const {
        const std::size_t i = count_not_after(t);
        if (i == 0) return nullptr;
        const Step<T>& s = steps[i - 1];
        return t < s.valid_until ? &s : nullptr;
    }

    // Removes front steps strictly earlier than (last timestamp - window),
    // clamped at zero. The last step always stays. Costs one comparison plus
    // one per removed step.
    void prune(Duration window) {
        if (steps.empty()) return;
        const Duration cutoff = saturating_sub(steps.back().timestamp, window);
        while (steps.front().timestamp < cutoff) steps.pop_front();
    }

    // A copy whose capacity equals its length.
    RingBuffer clone() const { return RingBuffer(*this); }

private:
    // insert_step of a step not after the last one: rare, with a search and
    // moves, so it stays out of line and the usual path stays small.
    [[gnu::noinline]] void insert_not_last(const Step<T>& step) {
        const std::size_t i = count_before(step.timestamp);
        Step<T>& at = steps[i];
        if (at.timestamp == step.timestamp) {
            at.signal = step.signal;
            at.value = step.value;
            return;
        }
        if (i > 0) {
            Step<T>& prev = steps[i - 1];
            prev.valid_until = std::min(prev.valid_until, step.timestamp);
        }
        Step<T> copy = step;
        copy.valid_until = at.timestamp;
        steps.insert(i, copy);
    }
};

// Whether guarded_prune(buffer, window, guard) removes the front step: it is
// older than newest - window and is not the step in force at the guard (a
// later step starts at or before the guard, or it has expired by then). The
// last step always stays. Tested cheapest first: mostly the front is the
// step in force at the guard.
template <class T>
bool guarded_prune_would_remove(const RingBuffer<T>& buffer, Duration window, Duration guard) {
    if (buffer.size() < 2) return false;
    const Step<T>& first = buffer.front();
    return first.timestamp < guard && (buffer[1].timestamp <= guard || first.valid_until <= guard) &&
           first.timestamp < saturating_sub(buffer.back().timestamp, window);
}

namespace detail {
template <class T>
[[gnu::noinline]] void guarded_prune_loop(RingBuffer<T>& buffer, Duration window, Duration guard) {
    while (guarded_prune_would_remove(buffer, window, guard)) buffer.steps.pop_front();
}
}  // namespace detail

// Prunes with `window`, but keeps the step in force at `guard`: removes
// exactly the steps strictly earlier than the earlier of that step's time
// (or the guard itself when none is in force) and last - window. Scans from
// the front, so it costs one test plus one per removed step. Mostly the
// front is not older than the guard and nothing goes: that test is inline,
// the scan out of line.
template <class T>
inline void guarded_prune(RingBuffer<T>& buffer, Duration window, Duration guard) {
    if (buffer.size() < 2 || !(buffer.front().timestamp < guard)) return;
    detail::guarded_prune_loop(buffer, window, guard);
}

namespace detail {

// Searches over a buffer's steps by a predicate `before` that holds on a
// prefix of them (a time bound): the number of steps it holds for.

// The answer, given that it lies in [lo, hi]: a binary search.
template <class Buffer, class Before>
std::size_t bisect(const Buffer& buffer, std::size_t lo, std::size_t hi, Before before) {
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (before(buffer[mid])) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The answer, knowing that the first `from` steps satisfy `before`: the
// searches of successive times slide forward, so the answer is usually at
// or just after `from`. The search looks there first, then gallops on in
// doubling strides and halves the last one, so that a far jump costs no
// more than about two binary searches.
template <class Buffer, class Before>
std::size_t gallop_from(const Buffer& buffer, std::size_t from, Before before) {
    const std::size_t n = buffer.size();
    std::size_t lo = from;  // every step before lo satisfies `before`
    std::size_t hi = n;
    for (std::size_t stride = 1;; stride *= 2) {
        const std::size_t probe = lo + stride - 1;
        if (probe >= n) break;
        if (!before(buffer[probe])) {
            hi = probe;
            break;
        }
        lo = probe + 1;
    }
    return bisect(buffer, lo, hi, before);
}
template <class Buffer, class Before>
[[gnu::always_inline]] inline std::size_t count_from(const Buffer& buffer, std::size_t from,
                                                     Before before) {
    if (from == buffer.size() || !before(buffer[from])) return from;
    if (from + 1 == buffer.size() || !before(buffer[from + 1])) return from + 1;
    return gallop_from(buffer, from + 2, before);
}

// The answer for a prefix that may end near either end of the buffer,
// knowing that the first `from` steps satisfy `before`: probes on from
// there and back from the last step in turns, in doubling strides, then
// halves the span left, so the cost follows the log of the distance to the
// nearer end.
template <class T, class Before>
std::size_t count_near_an_end(const RingBuffer<T>& buffer, std::size_t from, Before before) {
    const std::size_t n = buffer.size();
    std::size_t lo = from;  // every step before lo satisfies `before`
    std::size_t hi = n;     // no step from hi on does
    for (std::size_t stride = 1; lo < hi && stride <= n; stride *= 2) {
        const std::size_t front = from + stride - 1;
        if (front >= hi) break;
        if (!before(buffer[front])) {
            hi = front;
            break;
        }
        lo = std::max(lo, front + 1);
        const std::size_t back = n - stride;
        if (back < lo) break;
        if (before(buffer[back])) {
            lo = back + 1;
            break;
        }
        hi = std::min(hi, back);
    }
    return bisect(buffer, lo, hi, before);
}

// count_before(t) and count_not_after(t) of the buffer, searched from `from`.
template <class T>
[[gnu::always_inline]] inline std::size_t count_before_from(const RingBuffer<T>& buffer,
                                                            std::size_t from, Duration t) {
    return count_from(buffer, from, [t](const Step<T>& s) { return s.timestamp < t; });
}
// count_before(t) of the buffer for a t near either end; the answers 0 and
// 1 are looked at first, in line.
template <class T>
[[gnu::always_inline]] inline std::size_t count_before_near_an_end(const RingBuffer<T>& buffer,
                                                                   Duration t) {
    const auto before = [t](const Step<T>& s) { return s.timestamp < t; };
    if (buffer.empty() || !before(buffer[0])) return 0;
    if (buffer.size() == 1 || !before(buffer[1])) return 1;
    return count_near_an_end(buffer, 2, before);
}
template <class T>
[[gnu::always_inline]] inline std::size_t count_not_after_from(const RingBuffer<T>& buffer,
                                                               std::size_t from, Duration t) {
    return count_from(buffer, from, [t](const Step<T>& s) { return s.timestamp <= t; });
}

}  // namespace detail

}  // namespace kavix
