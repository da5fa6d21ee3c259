#pragma once

// What the eager mode knows of a boolean node's value: the pieces of time
// where the samples so far decide it, true or false; everywhere else it is
// unknown (three-valued logic). Knowledge only grows: a decided piece keeps
// its value for good, so each update hands on only what it newly decides.
//
// An eager node's update appends, in time order, steps of three names:
//   "output"   an output time of the node whose verdict is decided now, for
//              the first time: the monitor gives these, and nothing else;
//   "pending"  an output time of the node whose verdict is still to come;
//   "between"  a piece decided now that starts at no new output time.
// A step says its value holds on [timestamp, valid_until); a step with
// valid_until equal to its timestamp says nothing of the value (a pending
// time, or a time decided by an earlier piece). A leaf's steps are
// open-ended instead, and hold as known_values.hpp says: until the next
// step, no further than its values_through. ChildVerdicts reads both.
//
//     ChildVerdicts side;                 // in the parent, per child
//     side.take(child_steps, child->values_through(), on_fresh, on_time);
//     Verdicts own;                       // the node's own knowledge
//     own.decide(s, e, true);             // [s, e) is true
//     own.announce(t);                    // t is an output time
//     own.emit(out);                      // this update's steps

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/duration.hpp"
#include "core/operator.hpp"
#include "interner/interner.hpp"
#include "ring_buffer/known_values.hpp"
#include "ring_buffer/ring.hpp"

namespace kavix {

// A piece of decided value: `value` holds on [start, end).
struct DecidedRun {
    Duration start;
    Duration end;
    bool value = false;
};

// t moved back by d, an unbounded end staying unbounded; none before zero.
inline OptDuration earlier_end(Duration t, Duration d) {
    if (t == Duration::MAX) return t;
    return checked_sub(t, d);
}

namespace detail {

// Number of leading elements for which pred holds (a prefix), searched from
// the back: the eager structures are mostly met near their latest times.
template <class T, class Pred>
std::size_t count_from_back(const Ring<T>& ring, Pred pred) {
    std::size_t hi = ring.size();
    std::size_t step = 1;
    while (hi >= step && !pred(ring[hi - step])) {
        hi -= step;
        step *= 2;
    }
    std::size_t lo = hi >= step ? hi - step + 1 : 0;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (pred(ring[mid])) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace detail

// The decided pieces of one value over time, ascending and disjoint; two
// touching pieces of the same value are one.
class DecidedRuns {
  public:
    std::size_t size() const { return runs_.size(); }
    bool empty() const { return runs_.empty(); }
    const DecidedRun& operator[](std::size_t i) const { return runs_[i]; }
    std::size_t capacity() const { return runs_.capacity(); }
    void clear() { runs_.clear(); }

    // Number of runs that end at or before t; the others end after it.
    std::size_t count_ending_by(Duration t) const {
        return detail::count_from_back(runs_, [t](const DecidedRun& r) { return r.end <= t; });
    }

    // The run holding t; null where the value is unknown.
    const DecidedRun* at(Duration t) const {
        const std::size_t i = count_ending_by(t);
        return i < runs_.size() && runs_[i].start <= t ? &runs_[i] : nullptr;
    }

    // Decides [s, e) as v, and calls fresh(g0, g1) for each part of it that
    // was unknown, once that part is in. A part already decided keeps its
    // value: a sound source never contradicts it.
    template <class Fresh>
    void add(Duration s, Duration e, bool v, Fresh&& fresh) {
        std::size_t i = count_ending_by(s);
        Duration at = s;
        while (at < e) {
            if (i < runs_.size() && runs_[i].start <= at) {
                at = runs_[i].end;
                ++i;
                continue;
            }
            const Duration gap_end = i < runs_.size() ? std::min(e, runs_[i].start) : e;
            i = place(i, at, gap_end, v);
            fresh(at, gap_end);
        }
    }

    // Forgets the runs that end at or before t.
    void forget_before(Duration t) {
        std::size_t n = 0;
        while (n < runs_.size() && runs_[n].end <= t) ++n;
        runs_.drop_front(n);
    }

  private:
    // Puts [g0, g1) before run i (which starts at or after g1), merged with
    // touching runs of its value; returns the index of the run holding it.
    std::size_t place(std::size_t i, Duration g0, Duration g1, bool v) {
        const bool with_left = i > 0 && runs_[i - 1].end == g0 && runs_[i - 1].value == v;
        const bool with_right = i < runs_.size() && runs_[i].start == g1 && runs_[i].value == v;
        if (with_left && with_right) {
            runs_[i - 1].end = runs_[i].end;
            runs_.erase(i);
            return i - 1;
        }
        if (with_left) {
            runs_[i - 1].end = g1;
            return i - 1;
        }
        if (with_right) {
            runs_[i].start = g0;
            return i;
        }
        runs_.insert(i, DecidedRun{g0, g1, v});
        return i;
    }

    Ring<DecidedRun> runs_;
};

// A parent's knowledge of one child's value, from the child's steps.
class ChildVerdicts {
  public:
    const DecidedRuns& runs() const { return runs_; }

    // Takes one update's steps (ascending) and the child's values_through
    // after it: fresh(s, e, v) for each piece newly decided, in, and time(t)
    // for each output time the steps name (a time may come again, once
    // pending and once decided).
    template <class Fresh, class Time>
    void take(const StepList<bool>& steps, OptDuration through, Fresh&& fresh, Time&& time) {
        // A leaf that reads a signal knows it only through its latest sample.
        const bool leaf = through && *through != Duration::MAX;
        const auto decide = [&](Duration s, Duration e, bool v) {
            runs_.add(s, e, v, [&](Duration g0, Duration g1) { fresh(g0, g1, v); });
        };
        for (const Step<bool>& s : steps) {
            if (s.signal.record() != between_name().record()) time(s.timestamp);
            if (leaf && s.valid_until == Duration::MAX) {
                // The held value reaches this step.
                if (open_) decide(open_from_, s.timestamp, open_value_);
                open_ = true;
                open_value_ = s.value;
                open_from_ = s.timestamp;
            } else {
                decide(s.timestamp, s.valid_until, s.value);
            }
        }
        if (open_ && leaf) {
            const Duration end = saturating_add(*through, ONE_NS);
            if (open_from_ < end) {
                decide(open_from_, end, open_value_);
                open_from_ = end;
            }
        }
    }

    void forget_before(Duration t) { runs_.forget_before(t); }
    void reset() {
        runs_.clear();
        open_ = false;
    }
    std::size_t size() const { return runs_.capacity() * sizeof(DecidedRun); }

  private:
    DecidedRuns runs_;
    // A leaf's latest step: its value holds from open_from_ on until the
    // next step, as far as the leaf knows its signal.
    bool open_ = false;
    bool open_value_ = false;
    Duration open_from_;
};

// One eager node's own knowledge: its decided pieces and its output times
// after the settled time, and what the current update newly decided.
class Verdicts {
  public:
    const DecidedRuns& runs() const { return runs_; }

    // [s, e) is v (only its part after the settled time is kept). The
    // pending output times there are decided now.
    void decide(Duration s, Duration e, bool v) {
        if (floor_ && s < *floor_) s = *floor_;
        runs_.add(s, e, v, [&](Duration g0, Duration g1) {
            fresh_.push_back(DecidedRun{g0, g1, v});
            std::size_t i = detail::count_from_back(
                times_, [g0](const OutputTime& o) { return o.time < g0; });
            for (; i < times_.size() && times_[i].time < g1; ++i) {
                if (!times_[i].decided) {
                    times_[i].decided = true;
                    decided_now_.push_back(times_[i].time);
                }
            }
        });
    }

    // t is an output time of the node: given once, now if it is decided,
    // else as pending until a piece decides it. Announced after the
    // update's decisions, so that "pending" means undecided by them.
    void announce(Duration t) {
        if (floor_ && t < *floor_) return;
        const std::size_t i =
            detail::count_from_back(times_, [t](const OutputTime& o) { return o.time < t; });
        if (i < times_.size() && times_[i].time == t) return;
        const bool decided = runs_.at(t) != nullptr;
        if (i == times_.size()) {
            times_.push_back(OutputTime{t, decided});
        } else {
            times_.insert(i, OutputTime{t, decided});
        }
        (decided ? decided_now_ : pending_now_).push_back(t);
    }

    // Appends the update's steps in time order: each fresh piece, split at
    // the output times it decides, then the times decided or announced
    // outside the fresh pieces.
    void emit(StepList<bool>& out);

    // Every output time at or before t is decided and given: all of it, and
    // whatever comes for those times later, is forgotten.
    void settle(Duration t) {
        const Duration floor = saturating_add(t, ONE_NS);
        if (floor_ && floor <= *floor_) return;
        floor_ = floor;
        runs_.forget_before(floor);
        times_.drop_front(detail::count_from_back(
            times_, [floor](const OutputTime& o) { return o.time < floor; }));
    }

    void reset() {
        runs_.clear();
        times_.clear();
        fresh_.clear();
        decided_now_.clear();
        pending_now_.clear();
        floor_.reset();
    }

    std::size_t size() const {
        return runs_.capacity() * sizeof(DecidedRun) + times_.capacity() * sizeof(OutputTime) +
               fresh_.capacity() * sizeof(DecidedRun) +
               (decided_now_.capacity() + pending_now_.capacity()) * sizeof(Duration);
    }

  private:
    struct OutputTime {
        Duration time;
        bool decided = false;
    };

    DecidedRuns runs_;
    Ring<OutputTime> times_;
    // This update's news.
    std::vector<DecidedRun> fresh_;
    std::vector<Duration> decided_now_;
    std::vector<Duration> pending_now_;
    // 1 ns after the settled time: nothing before it is kept or taken.
    OptDuration floor_;
};

inline void Verdicts::emit(StepList<bool>& out) {
    const auto by_start = [](const DecidedRun& p, const DecidedRun& q) { return p.start < q.start; };
    if (!std::is_sorted(fresh_.begin(), fresh_.end(), by_start)) {
        std::sort(fresh_.begin(), fresh_.end(), by_start);
    }
    if (!std::is_sorted(decided_now_.begin(), decided_now_.end())) {
        std::sort(decided_now_.begin(), decided_now_.end());
    }
    if (!std::is_sorted(pending_now_.begin(), pending_now_.end())) {
        std::sort(pending_now_.begin(), pending_now_.end());
    }
    const Name output = output_name();
    const Name between = between_name();
    const Name pending = pending_name();
    std::size_t j = 0;  // decided_now_
    std::size_t k = 0;  // pending_now_
    // The times before t that no fresh piece holds.
    const auto times_before = [&](Duration t, bool all) {
        for (;;) {
            const bool d = j < decided_now_.size() && (all || decided_now_[j] < t);
            const bool p = k < pending_now_.size() && (all || pending_now_[k] < t);
            if (!d && !p) return;
            if (d && (!p || decided_now_[j] < pending_now_[k])) {
                const Duration at = decided_now_[j++];
                if (const DecidedRun* r = runs_.at(at)) {
                    out.push_back(Step<bool>{output, r->value, at, at});
                }
            } else {
                const Duration at = pending_now_[k++];
                out.push_back(Step<bool>{pending, false, at, at});
            }
        }
    };
    for (const DecidedRun& piece : fresh_) {
        times_before(piece.start, false);
        Duration at = piece.start;
        bool at_output = j < decided_now_.size() && decided_now_[j] == at;
        if (at_output) ++j;
        for (;;) {
            const bool split = j < decided_now_.size() && decided_now_[j] < piece.end;
            const Duration next = split ? decided_now_[j] : piece.end;
            out.push_back(Step<bool>{at_output ? output : between, piece.value, at, next});
            if (!split) break;
            at = next;
            at_output = true;
            ++j;
        }
    }
    times_before(Duration::MAX, true);
    fresh_.clear();
    decided_now_.clear();
    pending_now_.clear();
}

// The state of the eager mode where a node's instance has none (the other
// modes, and eager nodes over other value types).
struct NoVerdicts {};

}  // namespace kavix
