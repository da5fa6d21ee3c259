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
// What a node's steps must say depends on their reader (OutputReader): the
// monitor needs the "output" steps alone, and an eager parent, which keeps
// the output times it was given, no "output" step for a time it was given
// pending (the piece that decides it says its value).
//
//     ChildVerdicts side;                 // in the parent, per child
//     side.take(child_steps, child->values_through(), on_fresh, on_time);
//     Verdicts own;                       // the node's own knowledge
//     own.decide(s, e, true);             // [s, e) is true
//     own.announce(t);                    // t is an output time
//     own.emit(out);                      // this update's steps

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "core/duration.hpp"
#include "core/operator.hpp"
#include "interner/interner.hpp"
#include "ring_buffer/known_values.hpp"
#include "ring_buffer/sliding_list.hpp"

namespace kavix {

// A piece of decided value: `value` holds on [start, end).
struct DecidedRun {
    Duration start;
    Duration end;
    bool value = false;
};

// The time 1 ns after t; the largest time stays.
inline Duration next_ns(Duration t) {
    if (t.nanos + 1 < Duration::NANOS_PER_SEC) return Duration{t.secs, t.nanos + 1};
    if (t == Duration::MAX) return t;
    return Duration{t.secs + 1, 0};
}

// t moved back by d, an unbounded end staying unbounded; none before zero.
inline OptDuration earlier_end(Duration t, Duration d) {
    if (t == Duration::MAX) return t;
    return checked_sub(t, d);
}

namespace detail {

// Number of leading elements for which pred holds (a prefix), searched from
// both ends at once with doubling steps: the eager structures are met near
// their latest times, and near their earliest ones (a window's start).
template <class List, class Pred>
std::size_t count_from_ends(const List& list, Pred pred) {
    // Pred holds before lo and fails from hi on; the steps double.
    std::size_t lo = 0;
    std::size_t hi = list.size();
    for (std::size_t step = 1;; step *= 2) {
        if (hi - lo <= step) break;
        const std::size_t back = hi - step;
        if (pred(list[back])) {
            lo = back + 1;
            break;
        }
        hi = back;
        if (hi - lo <= step) break;
        const std::size_t front = lo + step - 1;
        if (!pred(list[front])) {
            hi = front;
            break;
        }
        lo = front + 1;
    }
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (pred(list[mid])) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Appends to a vector in line; the rare growth goes out of line. (A
// push_back of a temporary calls out of line.)
template <class T>
[[gnu::noinline]] void append_growing(std::vector<T>& list, const T& item) {
    list.push_back(item);
}
template <class T>
[[gnu::always_inline]] inline void append(std::vector<T>& list, const T& item) {
    if (list.size() == list.capacity()) [[unlikely]] {
        append_growing(list, item);
        return;
    }
    list.push_back(item);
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
    void clear() {
        runs_.clear();
        solid_from_ = Duration::MAX;
    }

    // Number of runs that end at or before t; the others end after it.
    std::size_t count_ending_by(Duration t) const {
        const std::size_t n = runs_.size();
        // Mostly t lies in or after the last run.
        if (n == 0 || runs_[n - 1].end <= t) return n;
        if (n == 1 || runs_[n - 2].end <= t) return n - 1;
        if (n == 2 || runs_[n - 3].end <= t) return n - 2;
        return detail::count_from_ends(runs_, [t](const DecidedRun& r) { return r.end <= t; });
    }

    // The run holding t; null where the value is unknown. In line: most
    // times lie in or after the last run.
    [[gnu::always_inline]] const DecidedRun* at(Duration t) const {
        if (runs_.empty()) return nullptr;
        const DecidedRun& last = runs_.back();
        if (last.start <= t) return t < last.end ? &last : nullptr;
        return before_last_at(t);
    }

    // Decides [s, e) as v, and calls fresh(g0, g1, run) for each part of it
    // that was unknown, once that part is in, with the run that then holds
    // it. A part already decided keeps its value: a sound source never
    // contradicts it.
    template <class Fresh>
    [[gnu::always_inline]] void add(Duration s, Duration e, bool v, Fresh&& fresh) {
        if (!(s < e)) return;
        // One call of fresh, so that it is inlined once.
        const DecidedRun* run;
        if (!runs_.empty() && runs_.back().end == s) {
            // Most pieces go on from the end of the last run.
            DecidedRun& last = runs_.back();
            if (last.value == v) {
                last.end = e;
                run = &last;
            } else {
                runs_.push_back(DecidedRun{s, e, v});
                run = &runs_.back();
            }
        } else if (!runs_.empty() && solid_from_ <= s && runs_.back().start <= e) {
            // Others reach past the last run, over what is decided before it.
            DecidedRun& last = runs_.back();
            const Duration end = last.end;
            if (e <= end) return;
            s = std::max(s, end);
            if (s == end && last.value == v) {
                last.end = e;
                run = &last;
            } else {
                if (s != end) solid_from_ = s;
                runs_.push_back(DecidedRun{s, e, v});
                run = &runs_.back();
            }
        } else {
            add_across(s, e, v, fresh);
            return;
        }
        fresh(s, e, *run);
    }

    // Forgets the runs that end at or before t, but the last: the next
    // piece most often continues it.
    void forget_before(Duration t) {
        const DecidedRun* first = runs_.begin();
        const DecidedRun* r = first;
        while (r + 1 < runs_.end() && r->end <= t) ++r;
        runs_.drop_front(static_cast<std::size_t>(r - first));
        if (runs_.empty()) {
            solid_from_ = Duration::MAX;
        } else if (solid_from_ < runs_.front().start) {
            solid_from_ = runs_.front().start;
        }
    }

  private:
    // add over runs that it may fall between. Rarer, so out of line.
    template <class Fresh>
    [[gnu::noinline]] void add_across(Duration s, Duration e, bool v, Fresh& fresh) {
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
            fresh(at, gap_end, runs_[i]);
        }
    }

    [[gnu::noinline]] const DecidedRun* before_last_at(Duration t) const {
        const std::size_t i = count_ending_by(t);
        return i < runs_.size() && runs_[i].start <= t ? &runs_[i] : nullptr;
    }

    // Puts [g0, g1) before run i (which starts at or after g1), merged with
    // touching runs of its value; returns the index of the run holding it.
    [[gnu::noinline]] std::size_t place(std::size_t i, Duration g0, Duration g1, bool v) {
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
        // A run after the last one opens a gap, unless it touches it.
        if (i + 1 == runs_.size() && !(i > 0 && runs_[i - 1].end == g0)) solid_from_ = g0;
        if (runs_.size() == 1) solid_from_ = g0;
        return i;
    }

    SlidingList<DecidedRun> runs_;
    // Everything from here (or the first run, if later) to the end of the
    // last run is decided, without a gap; MAX while there is no run.
    Duration solid_from_ = Duration::MAX;
};

// A parent's knowledge of one child's value, from the child's steps.
class ChildVerdicts {
  public:
    const DecidedRuns& runs() const { return runs_; }

    // Takes one update's steps (ascending) and the child's values_through
    // after it: fresh(s, e, v, run) for each piece newly decided, in, with
    // the run that holds it then. The output times the steps name come from
    // for_each_output_time.
    template <class Fresh>
    [[gnu::always_inline]] void take(const StepList<bool>& steps, OptDuration through,
                                     Fresh&& fresh) {
        // A leaf that reads a signal knows it only through its latest sample.
        const bool leaf = through && *through != Duration::MAX;
        // Touching pieces of one value go in as one.
        DecidedRun* const few = few_.data();
        std::size_t count = 0;
        const auto decide = [&](Duration s, Duration e, bool v) {
            if (!(s < e)) return;
            DecidedRun* last = count == 0   ? nullptr
                               : count <= 2 ? &few[count - 1]
                                            : &pieces_.back();
            if (last != nullptr && last->end == s && last->value == v) {
                last->end = e;
                return;
            }
            if (count < 2) {
                few[count++] = DecidedRun{s, e, v};
                return;
            }
            if (count == 2) {
                pieces_.clear();
                detail::append(pieces_, few[0]);
                detail::append(pieces_, few[1]);
            }
            detail::append(pieces_, DecidedRun{s, e, v});
            ++count;
        };
        for (const Step<bool>& s : steps) {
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
            const Duration end = next_ns(*through);
            if (open_from_ < end) {
                decide(open_from_, end, open_value_);
                open_from_ = end;
            }
        }
        const DecidedRun* pieces = count <= 2 ? few : pieces_.data();
        for (std::size_t i = 0; i < count; ++i) {
            const DecidedRun& p = pieces[i];
            runs_.add(p.start, p.end, p.value,
                      [&](Duration g0, Duration g1, const DecidedRun& run) {
                          fresh(g0, g1, p.value, run);
                      });
        }
    }

    // Calls f(t) for each output time the steps name, in their order (a
    // time may come again, once pending and once decided).
    template <class F>
    [[gnu::always_inline]] void for_each_output_time(const StepList<bool>& steps, F&& f) const {
        for (const Step<bool>& s : steps) {
            if (s.signal.record() != between_) f(s.timestamp);
        }
    }

    void forget_before(Duration t) {
        if (runs_.size() > 1 && runs_[0].end <= t) runs_.forget_before(t);
    }
    void reset() {
        runs_.clear();
        open_ = false;
    }
    std::size_t size() const {
        return (runs_.capacity() + pieces_.capacity()) * sizeof(DecidedRun);
    }

  private:
    DecidedRuns runs_;
    // The pieces of the current update: mostly one or two, which stay in
    // few_; more go to pieces_, the first two included.
    std::array<DecidedRun, 2> few_;
    std::vector<DecidedRun> pieces_;
    // The record of the name that marks no output time, looked up once.
    const detail::NameRecord* between_ = between_name().record();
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

    // [s, e) is v (only its part after the settled time is kept); what was
    // unknown there is fresh.
    [[gnu::always_inline]] void decide(Duration s, Duration e, bool v) {
        if (s < floor_) s = floor_;
        runs_.add(s, e, v, [&](Duration g0, Duration g1, const DecidedRun&) {
            // The parts add hands on are not empty and start at s or later,
            // which is not before the floor: fresh need not clamp them.
            if (g0 < floor_ || !(g0 < g1)) __builtin_unreachable();
            fresh(g0, g1, v);
        });
    }

    // [s, e) is v, and was unknown: a node that derives what it newly
    // decides from its children's pieces alone keeps no runs of its own.
    [[gnu::always_inline]] void fresh(Duration s, Duration e, bool v) {
        if (s < floor_) s = floor_;
        if (!(s < e)) return;
        if (!fresh_.empty() && s < fresh_.back().start) fresh_unsorted_ = true;
        detail::append(fresh_, DecidedRun{s, e, v});
        // The pending output times there are decided now. A parent that
        // keeps the times it was given learns their verdicts from the piece.
        if (parent_keeps_times()) return;
        if (times_.empty() || times_.back().time < s) return;
        for (std::size_t i = first_not_before(s); i < times_.size() && times_[i].time < e; ++i) {
            if (!times_[i].decided) {
                times_[i].decided = true;
                add_event(times_[i].time, true, v);
            }
        }
    }

    // t is an output time of the node: given once, now if it is decided,
    // else as pending until a piece decides it. Announced after the
    // update's decisions, so that "pending" means undecided by them. A time
    // given before is found again without a look at its value.
    [[gnu::always_inline]] void announce(Duration t) {
        if (t < floor_) {
            if (constant_) given_below_floor(t, runs_.at(t));
            return;
        }
        if (times_.empty() || times_.back().time < t) {
            const DecidedRun* r = runs_.at(t);
            times_.push_back(OutputTime{t, r != nullptr});
            if (r != nullptr || reader_ != OutputReader::Monitor) {
                add_event(t, r != nullptr, r != nullptr && r->value);
            }
            return;
        }
        const std::size_t i = position_of(t);
        if (times_[i].time == t) return;
        const DecidedRun* r = runs_.at(t);
        insert_time(i, OutputTime{t, r != nullptr});
        if (r != nullptr || reader_ != OutputReader::Monitor) {
            add_event(t, r != nullptr, r != nullptr && r->value);
        }
    }
    [[gnu::always_inline]] void announce(Duration t, bool decided, bool value) {
        if (t < floor_) {
            if (constant_ && decided) add_event(t, true, value);
            return;
        }
        if (times_.empty() || times_.back().time < t) {
            times_.push_back(OutputTime{t, decided});
        } else {
            const std::size_t i = position_of(t);
            if (times_[i].time == t) return;
            insert_time(i, OutputTime{t, decided});
        }
        if (decided || reader_ != OutputReader::Monitor) add_event(t, decided, value);
    }

    // Whether the node's children read no signal.
    void set_constant(bool constant) { constant_ = constant; }
    // Who reads the node's steps: the monitor needs no pending time and no
    // piece between output times, an eager parent no verdict of a time it
    // was given pending.
    void set_reader(OutputReader reader) { reader_ = reader; }

    // Appends the update's steps in time order: each fresh piece, split at
    // the output times it decides, then the times decided or announced
    // outside the fresh pieces.
    void emit(StepList<bool>& out);

    // Every output time at or before t is decided and given: all of it, and
    // whatever comes for those times later, is forgotten. Returns whether
    // the settled time moved on; while it stands, what the children hold
    // before it was forgotten already (nothing new comes for final times).
    bool settle(Duration t) {
        const Duration floor = next_ns(t);
        if (floor <= floor_) return false;
        floor_ = floor;
        if (runs_.size() > 1 && runs_[0].end <= floor) runs_.forget_before(floor);
        const OutputTime* first = times_.begin();
        const OutputTime* o = first;
        while (o != times_.end() && o->time < floor) ++o;
        if (o != first) times_.drop_front(static_cast<std::size_t>(o - first));
        return true;
    }

    void reset() {
        runs_.clear();
        times_.clear();
        fresh_.clear();
        events_.clear();
        fresh_unsorted_ = false;
        events_unsorted_ = false;
        floor_ = Duration::ZERO;
    }

    std::size_t size() const {
        return runs_.capacity() * sizeof(DecidedRun) + times_.capacity() * sizeof(OutputTime) +
               fresh_.capacity() * sizeof(DecidedRun) + events_.capacity() * sizeof(Event);
    }

  private:
    struct OutputTime {
        Duration time;
        bool decided = false;
    };
    // An output time of this update: decided now (with its value), or
    // announced pending.
    struct Event {
        Duration time;
        bool decided = false;
        bool value = false;
    };

    // Over children that read no signal a time can come again below the
    // settled time, and each one is named.
    bool parent_keeps_times() const { return reader_ == OutputReader::Parent && !constant_; }

    // The number of output times before s, the last one not before it: a
    // fresh piece mostly holds the latest few.
    [[gnu::always_inline]] std::size_t first_not_before(Duration s) const {
        const std::size_t n = times_.size();
        if (n < 2 || times_[n - 2].time < s) return n - 1;
        if (n < 3 || times_[n - 3].time < s) return n - 2;
        return detail::count_from_ends(times_, [s](const OutputTime& o) { return o.time < s; });
    }

    // The number of output times before t, the last one not before it. A
    // time given again is mostly the latest one, or, shifted back by a
    // window's end, the earliest.
    [[gnu::always_inline]] std::size_t position_of(Duration t) const {
        const std::size_t last = times_.size() - 1;
        if (times_[last].time == t) return last;
        if (!(times_.front().time < t)) return 0;
        return detail::count_from_ends(times_, [t](const OutputTime& o) { return o.time < t; });
    }

    // A time before the latest one: rare, so out of line.
    [[gnu::noinline]] void insert_time(std::size_t i, const OutputTime& o) { times_.insert(i, o); }

    [[gnu::always_inline]] void add_event(Duration t, bool decided, bool value) {
        if (!events_.empty() && t < events_.back().time) events_unsorted_ = true;
        detail::append(events_, Event{t, decided, value});
    }

    // Puts this update's news in time order; they mostly come in it.
    [[gnu::noinline]] void sort_news() {
        if (fresh_unsorted_) {
            std::sort(fresh_.begin(), fresh_.end(),
                      [](const DecidedRun& p, const DecidedRun& q) { return p.start < q.start; });
        }
        if (events_unsorted_) {
            std::sort(events_.begin(), events_.end(),
                      [](const Event& p, const Event& q) { return p.time < q.time; });
        }
        fresh_unsorted_ = false;
        events_unsorted_ = false;
    }

    // Over children that read no signal the settled time is no horizon: a
    // step of a signal lagging behind brings a time before it, whose value
    // is known for good, and it is given as it comes.
    void given_below_floor(Duration t, const DecidedRun* r) {
        if (r != nullptr) add_event(t, true, r->value);
    }

    DecidedRuns runs_;
    SlidingList<OutputTime> times_;
    // This update's news, and whether each list came out of time order.
    std::vector<DecidedRun> fresh_;
    std::vector<Event> events_;
    bool fresh_unsorted_ = false;
    bool events_unsorted_ = false;
    // 1 ns after the settled time (zero before any): nothing before it is
    // kept or taken.
    Duration floor_ = Duration::ZERO;
    bool constant_ = false;
    OutputReader reader_ = OutputReader::Anyone;
    // The names of the steps, looked up once.
    Name output_ = output_name();
    Name between_ = between_name();
    Name pending_ = pending_name();
};

inline void Verdicts::emit(StepList<bool>& out) {
    if (fresh_.empty() && events_.empty()) return;
    if (fresh_unsorted_ || events_unsorted_) sort_news();
    // The monitor keeps the steps named "output" alone; the others are left
    // out, and those it keeps are as they would be among them.
    const bool all = reader_ != OutputReader::Monitor;
    const std::size_t n = events_.size();
    std::size_t j = 0;
    // A time no fresh piece holds: decided by an earlier one, or pending.
    const auto alone = [&](const Event& e) {
        if (e.decided || all) {
            detail::append(out,
                           Step<bool>{e.decided ? output_ : pending_, e.value, e.time, e.time});
        }
    };
    for (const DecidedRun& piece : fresh_) {
        while (j < n && events_[j].time < piece.start) alone(events_[j++]);
        Duration at = piece.start;
        bool named = false;
        if (j < n && events_[j].time == at) {
            named = true;
            ++j;
        }
        for (; j < n && events_[j].time < piece.end; ++j) {
            if (named || all) {
                detail::append(
                    out, Step<bool>{named ? output_ : between_, piece.value, at, events_[j].time});
            }
            at = events_[j].time;
            named = true;
        }
        if (named || all) {
            detail::append(out, Step<bool>{named ? output_ : between_, piece.value, at, piece.end});
        }
    }
    for (; j < n; ++j) alone(events_[j]);
    fresh_.clear();
    events_.clear();
}

// The state of the eager mode where a node's instance has none (the other
// modes, and eager nodes over other value types).
struct NoVerdicts {};

}  // namespace kavix
