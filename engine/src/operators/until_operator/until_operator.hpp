#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/duration.hpp"
#include "core/format.hpp"
#include "core/mode.hpp"
#include "core/name_set.hpp"
#include "core/operator.hpp"
#include "core/robustness_interval.hpp"
#include "core/semantics.hpp"
#include "formula_definition/time_interval.hpp"
#include "operators/unary_temporal_operators/eval_queue.hpp"
#include "ring_buffer/ring_buffer.hpp"

namespace kavix {

namespace detail::until_support {

// True when no later breakpoint of a delayed or robustness-interval sweep can
// change the accumulated value: every later candidate is at most the running
// left minimum (a conjunction with it, undetermined parts included), and that
// minimum already lies strictly below the accumulated value (for booleans:
// the minimum is false or the accumulated value is true). The widening of an
// incomplete time then cannot raise the value either. NaN never decides, so
// the NaN-ignoring folds keep their exact results.
inline bool sweep_decided(bool accumulated, bool left_minimum) {
    return accumulated || !left_minimum;
}
inline bool sweep_decided(double accumulated, double left_minimum) {
    return left_minimum < accumulated;
}
inline bool sweep_decided(const RobustnessInterval& accumulated,
                          const RobustnessInterval& left_minimum) {
    return left_minimum.lower < accumulated.lower && left_minimum.upper < accumulated.upper;
}

// Number of leading steps not after t, searched from the back: the cost
// grows with the log of the number of steps after t. The eager caches keep
// data from the frontier minus b on, while the times being decided lie near
// their back.
template <class Y>
std::size_t count_not_after_from_back(const RingBuffer<Y>& cache, Duration t) {
    std::size_t hi = cache.size();
    std::size_t step = 1;
    while (hi >= step && cache[hi - step].timestamp > t) {
        hi -= step;
        step *= 2;
    }
    return bisect(cache, hi >= step ? hi - step + 1 : 0, hi,
                  [t](const Step<Y>& s) { return s.timestamp <= t; });
}

// The step in force at t among the first `count` steps, which are those not
// after t (RingBuffer::zoh_at with the count already known).
template <class Y>
const Step<Y>* in_force(const RingBuffer<Y>& cache, std::size_t count, Duration t) {
    if (count == 0) return nullptr;
    const Step<Y>& s = cache[count - 1];
    return t < s.valid_until ? &s : nullptr;
}

}  // namespace detail::until_support

// phi U[a, b] psi: at an evaluation time tau, the disjunction over t' in
// [tau + a, tau + b] of the conjunction of psi at t' with the conjunction of
// phi over [tau, t'], both children read under zero-order hold. Written once
// over the output type and the mode flags: delayed (neither), robustness
// interval (ROSI) and eager (EAGER).
template <class Y, bool EAGER, bool ROSI>
class Until final : public StlOperatorTrait<Y> {
    static_assert(valid_mode_flags<EAGER, ROSI>);
    using S = RobustnessSemantics<Y>;
    // The robustness-interval mode keeps the interval given last for each
    // pending time beside it.
    using Queue = std::conditional_t<ROSI, GivenQueue<Y>, EvalQueue>;

public:
    using StlOperatorTrait<Y>::update;

    Until(TimeInterval interval, StlOperatorAndSignalIdentifier<Y> left,
          StlOperatorAndSignalIdentifier<Y> right,
          std::optional<RingBuffer<Y>> left_cache = std::nullopt,
          std::optional<RingBuffer<Y>> right_cache = std::nullopt)
        : left_(std::move(left)),
          right_(std::move(right)),
          interval_(interval),
          max_lookahead_(combined_lookahead(*left_, *right_, interval.end)),
          left_cache_(left_cache ? std::move(*left_cache) : RingBuffer<Y>{}),
          right_cache_(right_cache ? std::move(*right_cache) : RingBuffer<Y>{}) {}

    // Deep copy: children through clone_box, buffers allocated to their length.
    Until(const Until& other)
        : left_(other.left_->clone_box()),
          right_(other.right_->clone_box()),
          interval_(other.interval_),
          max_lookahead_(other.max_lookahead_),
          left_output_time_(other.left_output_time_),
          right_output_time_(other.right_output_time_),
          left_watermark_(other.left_watermark_),
          right_watermark_(other.right_watermark_),
          left_sampled_(other.left_sampled_),
          right_sampled_(other.right_sampled_),
          first_time_(other.first_time_),
          last_output_time_(other.last_output_time_),
          left_cache_(other.left_cache_.clone()),
          right_cache_(other.right_cache_.clone()),
          eval_queue_(other.eval_queue_),
          nan_seen_(other.nan_seen_),
          left_signals_(other.left_signals_),
          right_signals_(other.right_signals_),
          routes_(other.routes_),
          next_route_(other.next_route_) {}
    Until& operator=(const Until&) = delete;

    std::unique_ptr<StlOperatorTrait<Y>> clone_box() const override {
        return std::make_unique<Until>(*this);
    }

    void fmt(std::string& out) const override {
        out += '(';
        left_->fmt(out);
        out += ") U";
        append_interval_text(out, interval_);
        out += " (";
        right_->fmt(out);
        out += ')';
    }

    NameSet get_signal_identifiers() override {
        left_signals_.insert_all(left_->get_signal_identifiers());
        right_signals_.insert_all(right_->get_signal_identifiers());
        routes_ = {};  // the sets may have grown
        NameSet names;
        names.insert_all(left_signals_);
        names.insert_all(right_signals_);
        return names;
    }

    void update(const Step<double>& step, StepList<Y>& out) override {
        route(step);
        // Eager: what each side had declared complete before this update. A
        // child step at or before it carries no news: an eager child outputs
        // each time once, so it is a constant's step for an input that came
        // late, whose value the cache already holds there.
        OptDuration left_known_before, right_known_before;
        if constexpr (EAGER) {
            if (!left_cache_.empty()) left_known_before = left_watermark_;
            if (!right_cache_.empty()) right_known_before = right_watermark_;
        }
        advance_watermarks();
        const Duration frontier = std::min(left_watermark_, right_watermark_);
        collected_.clear();
        if (!right_outputs_.empty()) {
            cache_outputs(right_outputs_, right_cache_, right_known_before);
        }
        if (!left_outputs_.empty()) cache_outputs(left_outputs_, left_cache_, left_known_before);
        if (collected_.size() > 1) sort_collected();
        if constexpr (ROSI) {
            // What the children have output up to the watermarks may still be
            // provisional: a late child step re-queues its windows unless
            // they were decided on final values.
            queue_candidates(revision_frontier());
        } else {
            queue_candidates(frontier);
        }
        if (left_cache_.empty() || right_cache_.empty()) return;

        retire_times_without_left_value();
        const std::size_t first_new = out.size();
        Evaluation evaluation;
        try {
            if constexpr (EAGER) {
                evaluation = evaluate_eager(step.timestamp, frontier, out);
            } else if constexpr (ROSI) {
                evaluation = evaluate_rosi(step.timestamp, out);
            } else {
                evaluation = evaluate_delayed(step.timestamp, out);
            }
        } catch (...) {
            // A fault stops the update: nothing evaluated in it is delivered.
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(first_new), out.end());
            throw;
        }
        if (evaluation.last_recorded) last_output_time_ = evaluation.last_recorded;
        prune(frontier);
        // The retired times are always the front of the queue.
        eval_queue_.drop_front(evaluation.retired);
    }

    Duration get_max_lookahead() const override { return max_lookahead_; }

    // A value held from an earlier output time s stands at t only while no
    // breakpoint can still appear in (s, t]. Its lower bound needs the
    // operands known through t + a (every candidate of s that left the window
    // is below the one at t + a); its upper bound needs the whole window
    // through t + b, where a right value may yet rise. Each side's own reach
    // comes on top.
    Reach reach() const override {
        const Reach l = left_->reach();
        const Reach r = right_->reach();
        if constexpr (ROSI) {
            if (nan_seen_ || l.nan_seen || r.nan_seen) return reach_after_nan(max_lookahead_);
        }
        const Duration x = std::max(std::max(l.lower_reach, l.upper_reach),
                                    std::max(r.lower_reach, r.upper_reach));
        return Reach{add(x, interval_.start), add(x, interval_.end)};
    }

    void reset() override {
        left_cache_.clear();
        right_cache_.clear();
        eval_queue_.clear();
        nan_seen_ = false;
        left_output_time_ = right_output_time_ = Duration::ZERO;
        left_watermark_ = right_watermark_ = Duration::ZERO;
        left_sampled_ = right_sampled_ = std::nullopt;
        first_time_ = last_output_time_ = std::nullopt;
        left_->reset();
        right_->reset();
    }

    // Eager only: the time through which every emitted value is final, held
    // back by b behind the children's own answers.
    OptDuration known_through() const override {
        if constexpr (!EAGER) {
            return std::nullopt;
        } else {
            const Duration prev = last_output_time_.value_or(Duration::ZERO);
            const OptDuration l = left_->known_through();
            const OptDuration r = right_->known_through();
            Duration by_last_output = prev;
            if (l || r) {
                const Duration m = std::min(l.value_or(Duration::MAX), r.value_or(Duration::MAX));
                by_last_output = std::min(saturating_sub(m, interval_.end), prev);
            }
            // Also complete through the frontier less b while no queued time
            // comes before it: a later child step queues no earlier time. A
            // node whose value stays the same outputs nothing, so the last
            // output alone would hold its parent back behind the delayed
            // monitor.
            if (left_cache_.empty() || right_cache_.empty()) return by_last_output;
            const Duration left_known = l ? *l : left_output_time_;
            const Duration right_known = r ? *r : right_output_time_;
            return std::max(by_last_output,
                            detail::decided_before(eval_queue_,
                                                   saturating_sub(std::min(left_known, right_known),
                                                                  interval_.end)));
        }
    }

    OptDuration sampled_through() const override {
        if constexpr (ROSI) {
            if (left_sampled_ && right_sampled_) return std::min(*left_sampled_, *right_sampled_);
        }
        return std::nullopt;
    }

    std::size_t total_size() const override {
        return sizeof(Until) +
               (left_cache_.capacity() + right_cache_.capacity()) * S::STEP_SIZE +
               queue_size(eval_queue_) +
               (left_signals_.capacity() + right_signals_.capacity()) * (sizeof(Name) + 1) +
               left_->total_size() + right_->total_size();
    }

    // Read access for owners and tests.
    Duration left_watermark() const { return left_watermark_; }
    Duration right_watermark() const { return right_watermark_; }
    OptDuration first_time() const { return first_time_; }
    OptDuration last_output_time() const { return last_output_time_; }
    const RingBuffer<Y>& left_cache() const { return left_cache_; }
    const RingBuffer<Y>& right_cache() const { return right_cache_; }
    const Queue& eval_queue() const { return eval_queue_; }
    const NameSet& left_signals() const { return left_signals_; }
    const NameSet& right_signals() const { return right_signals_; }

private:
    // What one evaluation loop hands back: how many front entries of the
    // queue received their last output, and the time to record as output.
    struct Evaluation {
        std::size_t retired = 0;
        OptDuration last_recorded;
    };

    // A child timestamp of this update; revised when it came in late.
    struct Collected {
        Duration time;
        bool revised;
    };

    // Which children a signal's steps go to; no record: an unused entry.
    struct Route {
        const detail::NameRecord* record = nullptr;
        bool left = false;
        bool right = false;
    };

    // A breakpoint of the robustness-interval sweeps: a distinct timestamp of
    // a cached step of either side, with what every sweep through it needs.
    struct Breakpoint {
        Duration time;
        const Step<Y>* left;       // the left step at `time`, or null
        const Step<Y>* last_left;  // the last left step at or before `time`
        const Step<Y>* holder;     // the last right step at or before `time`, or null
        Y right;                   // right_value(holder, time)
        // The stretch ending just before `time` is final on both sides.
        bool settled_before;
    };

    // One update's breakpoints in time order, merged from both caches on
    // demand. Every pending time is swept again at each update, and the
    // sweeps of neighbouring times cross mostly the same breakpoints: each
    // is merged and prepared once per update, a few at a time, so a sweep
    // that ends early leaves little merged in vain. A sweep starting past
    // all that is merged restarts the table there, by a search rather than
    // a walk. The caches do not change while it is in use; the store only
    // grows, so that an update does not allocate.
    class Breakpoints {
    public:
        Breakpoints(const RingBuffer<Y>& left, const RingBuffer<Y>& right,
                    std::vector<Breakpoint>& store, Duration settled_next)
            : left_(left), right_(right), store_(store), settled_next_(settled_next) {}

        std::size_t size() const { return size_; }
        const Breakpoint& operator[](std::size_t i) const { return store_[i]; }

        // Forgets what is merged and goes on with the first step after t,
        // which is later than everything merged so far.
        void restart(Duration t) {
            size_ = 0;
            next_left_ = detail::count_not_after_from(left_, next_left_, t);
            next_right_ = detail::count_not_after_from(right_, next_right_, t);
            last_left_ = next_left_ > 0 ? &left_[next_left_ - 1] : nullptr;
            holder_ = next_right_ > 0 ? &right_[next_right_ - 1] : nullptr;
            first_last_left_ = last_left_;
            first_holder_ = holder_;
        }

        // Whether breakpoint i exists, merging more when i is the next one.
        bool has(std::size_t i) { return i < size_ || extend(); }

        // The last left step, and the last right step, before breakpoint i:
        // at or before any time between breakpoints i - 1 and i.
        const Step<Y>* last_left_before(std::size_t i) const {
            return i > 0 ? store_[i - 1].last_left : first_last_left_;
        }
        const Step<Y>* holder_before(std::size_t i) const {
            return i > 0 ? store_[i - 1].holder : first_holder_;
        }

    private:
        static constexpr std::size_t BATCH = 8;

        // Merges up to BATCH more breakpoints; false when both caches are
        // through.
        bool extend() {
            if (store_.size() < size_ + BATCH) store_.resize(size_ + BATCH);
            const std::size_t left_size = left_.size();
            const std::size_t right_size = right_.size();
            const std::size_t first = size_;
            while (size_ - first < BATCH) {
                const Step<Y>* l = next_left_ < left_size ? &left_[next_left_] : nullptr;
                const Step<Y>* r = next_right_ < right_size ? &right_[next_right_] : nullptr;
                if (!l && !r) break;
                const Duration t =
                    !r || (l && l->timestamp < r->timestamp) ? l->timestamp : r->timestamp;
                const Step<Y>* at = nullptr;
                if (l && l->timestamp == t) {
                    at = last_left_ = l;
                    ++next_left_;
                }
                if (r && r->timestamp == t) {
                    holder_ = r;
                    ++next_right_;
                }
                store_[size_++] = Breakpoint{
                    t, at, last_left_, holder_, right_value(holder_, t), t <= settled_next_};
            }
            return size_ > first;
        }

        const RingBuffer<Y>& left_;
        const RingBuffer<Y>& right_;
        std::vector<Breakpoint>& store_;
        Duration settled_next_;
        std::size_t size_ = 0;
        std::size_t next_left_ = 0;
        std::size_t next_right_ = 0;
        const Step<Y>* last_left_ = nullptr;
        const Step<Y>* holder_ = nullptr;
        const Step<Y>* first_last_left_ = nullptr;
        const Step<Y>* first_holder_ = nullptr;
    };

    static Duration combined_lookahead(const StlOperatorTrait<Y>& left,
                                       const StlOperatorTrait<Y>& right, Duration end) {
        const Duration l = left.get_max_lookahead();
        const Duration r = right.get_max_lookahead();
        return add(std::max(l, r), end);
    }

    // A step goes to a child whose routing set is empty or names its signal.
    void route(const Step<double>& step) {
        left_outputs_.clear();
        right_outputs_.clear();
        const Route r = route_of(step.signal);
        if (r.left) left_->update(step, left_outputs_);
        if (r.right) right_->update(step, right_outputs_);
    }

    // The routing of the last two signals seen is remembered, so that the
    // sets are not probed for every sample. Names are interned and never
    // freed, so a record stands for one text for good; a name interned on
    // another thread has a record of its own and is merely looked up anew.
    Route route_of(Name signal) {
        const detail::NameRecord* record = signal.record();
        for (const Route& r : routes_) {
            if (r.record == record) return r;
        }
        Route& r = routes_[next_route_];
        next_route_ ^= 1;
        r.record = record;
        r.left = left_signals_.empty() || left_signals_.contains(signal);
        r.right = right_signals_.empty() || right_signals_.contains(signal);
        return r;
    }

    // Each side keeps its latest output time uncapped; the watermark is that
    // time capped afresh by the child's current known_through, so a child
    // whose known_through rises without output does not hold this node back.
    void advance_watermarks() {
        if (!left_outputs_.empty()) {
            left_output_time_ = std::max(left_output_time_, left_outputs_.back().timestamp);
        }
        if (!right_outputs_.empty()) {
            right_output_time_ = std::max(right_output_time_, right_outputs_.back().timestamp);
        }
        const OptDuration left_known = left_->known_through();
        // Eager: a child's output is complete through its known_through, also
        // beyond its latest step, which then holds.
        const auto capped = [](Duration latest, OptDuration known) {
            if (!known) return latest;
            return EAGER ? *known : std::min(latest, *known);
        };
        left_watermark_ = capped(left_output_time_, left_known);
        const OptDuration right_known = right_->known_through();
        right_watermark_ = capped(right_output_time_, right_known);
        if constexpr (ROSI) {
            left_sampled_ = left_->sampled_through();
            right_sampled_ = right_->sampled_through();
        }
    }

    void cache_outputs(const StepList<Y>& outputs, RingBuffer<Y>& cache, OptDuration known_before) {
        for (const Step<Y>& s : outputs) {
            if constexpr (ROSI) nan_seen_ = nan_seen_ || has_nan_bound(s.value);
            const bool late = !cache.empty() && s.timestamp < cache.back().timestamp;
            cache.insert_step(s);
            if (known_before && s.timestamp <= *known_before) continue;
            collected_.push_back(Collected{s.timestamp, late});
        }
    }

    // Ascending, one entry per time; a time is revised when any of its steps was.
    // Mostly one child outputs one step, and what is already strictly
    // ascending is left as it is.
    void sort_collected() {
        bool ascending = true;
        for (std::size_t i = 1; i < collected_.size() && ascending; ++i) {
            ascending = collected_[i - 1].time < collected_[i].time;
        }
        if (ascending) return;
        std::sort(collected_.begin(), collected_.end(),
                  [](const Collected& x, const Collected& y) { return x.time < y.time; });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < collected_.size(); ++i) {
            if (kept > 0 && collected_[kept - 1].time == collected_[i].time) {
                collected_[kept - 1].revised |= collected_[i].revised;
            } else {
                collected_[kept++] = collected_[i];
            }
        }
        collected_.resize(kept);
    }

    // Every child time t may change the values at t, t - a and t - b. A
    // window ending at or before `decided_through` was decided on what the
    // children output there (none: no window was). Considering the same
    // time twice in a row changes nothing, so t - a is skipped when a = 0
    // and t - b when b = a.
    void queue_candidates(OptDuration decided_through) {
        const bool start_apart = interval_.start != Duration::ZERO;
        const bool end_apart = interval_.end != interval_.start;
        for (const Collected& c : collected_) {
            if (!first_time_) first_time_ = c.time;
            consider_candidate(c.time, c.revised, decided_through);
            if (start_apart) {
                if (const OptDuration t = checked_sub(c.time, interval_.start)) {
                    consider_candidate(*t, c.revised, decided_through);
                }
            }
            if (end_apart) {
                if (const OptDuration t = checked_sub(c.time, interval_.end)) {
                    consider_candidate(*t, c.revised, decided_through);
                }
            }
        }
    }

    // New times after the last output are queued; a late child step also
    // re-queues a time whose window reaches past what was decided.
    void consider_candidate(Duration candidate, bool revised, OptDuration decided_through) {
        // The window end is added first, so that its overflow faults whether
        // or not the candidate is taken.
        bool reaches_past_decided = false;
        if (revised) [[unlikely]] {
            const Duration window_end = add(candidate, interval_.end);
            reaches_past_decided = !decided_through || *decided_through < window_end;
        }
        if (candidate < *first_time_) return;
        if (reaches_past_decided || !last_output_time_ || candidate > *last_output_time_) {
            enqueue(candidate);
        }
    }

    // enqueue_eval with its common cases first: the newest time is appended,
    // and a time at either end of the queue is there already.
    void enqueue(Duration t) {
        if (eval_queue_.empty() || t > eval_queue_.back()) {
            eval_queue_.push_back(t);
        } else if (t != eval_queue_.back() && t != eval_queue_.front()) {
            enqueue_eval(eval_queue_, t);
        }
    }

    // A queued time before the left side's first cached step, while the left
    // side is known through it, can never get a left value: the left child
    // emits nothing earlier once it is known that far. Such times are dropped
    // without output; otherwise they would block every later time for good.
    void retire_times_without_left_value() {
        const Duration first_left = left_cache_.front().timestamp;
        std::size_t n = 0;
        while (n < eval_queue_.size() && eval_queue_[n] < first_left &&
               eval_queue_[n] <= left_watermark_) {
            ++n;
        }
        eval_queue_.drop_front(n);
    }

    // Where the sweep of a pending time starts: the number of steps not
    // after t. The times of one evaluation ascend, so after the first each
    // search gallops on from the previous answer; the first starts from the
    // end of the cache where the mode's pending times lie (the back for
    // eager, the front otherwise), so no search costs more than the log of
    // the distance it covers.
    static std::size_t position(const RingBuffer<Y>& cache, Duration t, std::size_t previous,
                                bool first) {
        if constexpr (EAGER) {
            if (first) return detail::until_support::count_not_after_from_back(cache, t);
        }
        return detail::count_not_after_from(cache, previous, t);
    }

    // Walks the breakpoints of one window, ta <= end: ta, then every distinct
    // timestamp of a cached step of either side in (ta, end], ascending.
    // `next_left` counts the left steps not after tau, `next_right` the right
    // steps not after ta. Before each breakpoint t', `fold_left` takes every
    // left step in (tau, t'] not yet taken, and the right holder becomes the
    // last right step at or before t'. `visit(t', holder, next)` gets the
    // next breakpoint (null after the last) and returns false to end the
    // sweep.
    template <class FoldLeft, class Visit>
    void sweep(std::size_t next_left, std::size_t next_right, Duration ta, Duration end,
               FoldLeft&& fold_left, Visit&& visit) const {
        const std::size_t left_size = left_cache_.size();
        const std::size_t right_size = right_cache_.size();
        while (next_left < left_size && left_cache_[next_left].timestamp <= ta) {
            fold_left(left_cache_[next_left++]);
        }
        const Step<Y>* holder = next_right > 0 ? &right_cache_[next_right - 1] : nullptr;
        Duration point = ta;
        for (;;) {
            // Every step not after the point is taken, so the next breakpoint
            // is the earlier of the two sides' next steps, and only steps at
            // that time are taken on the way to it (timestamps are strictly
            // increasing).
            const Step<Y>* left_next = next_left < left_size ? &left_cache_[next_left] : nullptr;
            const Step<Y>* right_next =
                next_right < right_size ? &right_cache_[next_right] : nullptr;
            const Duration* next = left_next ? &left_next->timestamp : nullptr;
            if (right_next && (!next || right_next->timestamp < *next)) {
                next = &right_next->timestamp;
            }
            if (next && *next > end) next = nullptr;
            if (!visit(point, holder, next) || !next) return;
            point = *next;
            if (left_next && left_next->timestamp == point) {
                fold_left(*left_next);
                ++next_left;
            }
            if (right_next && right_next->timestamp == point) {
                holder = right_next;
                ++next_right;
            }
        }
    }

    // The right holder's value at t', or the bottom value where no right
    // value is in force: no value there means the right side never holds.
    static Y right_value(const Step<Y>* holder, Duration point) {
        return holder && point < holder->valid_until ? holder->value : S::eventually_identity();
    }

    // Delayed: a time is evaluated once both sides are known through its
    // window end, and that output is final.
    Evaluation evaluate_delayed(Duration now, StepList<Y>& out) const {
        Evaluation evaluation;
        std::size_t left_at = 0, right_at = 0;
        for (std::size_t q = 0; q < eval_queue_.size(); ++q) {
            const Duration tau = eval_queue_[q];
            const Duration ta = add(tau, interval_.start);
            const Duration tb = add(tau, interval_.end);
            if (tb > left_watermark_ || tb > right_watermark_ || tau > left_watermark_) break;
            left_at = position(left_cache_, tau, left_at, q == 0);
            const Step<Y>* held = detail::until_support::in_force(left_cache_, left_at, tau);
            if (held == nullptr) break;
            const Duration end = std::min(tb, now);
            if (ta > end) break;
            right_at = position(right_cache_, ta, right_at, q == 0);

            Y left_minimum = held->value;
            std::optional<Y> accumulated;
            sweep(
                left_at, right_at, ta, end,
                [&](const Step<Y>& s) { left_minimum = S::conjunction(left_minimum, s.value); },
                [&](Duration point, const Step<Y>* holder, const Duration*) {
                    const Y candidate = S::conjunction(left_minimum, right_value(holder, point));
                    accumulated = accumulated ? S::disjunction(*accumulated, candidate) : candidate;
                    return !detail::until_support::sweep_decided(*accumulated, left_minimum);
                });
            out.push_back(output_step(*accumulated, tau));
            ++evaluation.retired;
            evaluation.last_recorded = tau;
        }
        return evaluation;
    }

    // The value a side contributes at t from its step in force there: kept
    // when the step lies at t or t is within the side's horizon of final
    // values, else only the bounds that stand at t: those whose reach past t
    // the side's input has been sampled through.
    static Y held_value(const Step<Y>& step, Duration t, OptDuration horizon, const Reach& reach,
                        OptDuration sampled) {
        if (!(step.timestamp < t && !within(t, horizon))) return step.value;
        return held_bounds(step, t, reach, sampled);
    }
    // A step held from before t, beyond the horizon: the bounds that stand.
    static Y held_bounds(const Step<Y>& step, Duration t, const Reach& reach, OptDuration sampled) {
        const Duration lower_end = add(t, reach.lower_reach);
        const Duration upper_end = add(t, reach.upper_reach);
        // A NaN bound bounds nothing (the folds ignore it), and the value it
        // stands for may still become a real one.
        const bool lower_final = within(lower_end, sampled) && !S::lower_is_nan(step.value);
        const bool upper_final = within(upper_end, sampled) && !S::upper_is_nan(step.value);
        if (lower_final && upper_final) return step.value;
        if (lower_final) return S::disjunction(step.value, S::undetermined());
        if (upper_final) return S::conjunction(step.value, S::undetermined());
        return S::undetermined();
    }

    // t is not later than an optional horizon; none is earlier than every time.
    static bool within(Duration t, OptDuration horizon) { return horizon && t <= *horizon; }

    // How far a side's buffered values are final, for the robustness-interval
    // evaluation: by its input, through its sampled_through minus the child's
    // lookahead, and no further than the watermark (none while nothing is).
    // The latest exact step says less: a child outputs provisional values
    // ahead of a lagging signal, and even an exact one can be revised by a
    // breakpoint that a later sample of that signal puts before it. Every
    // node outputs the final value of each time within this horizon, which
    // its parent relies on.
    OptDuration final_horizon(Duration watermark, OptDuration sampled,
                              const StlOperatorTrait<Y>& child) const {
        const OptDuration by_input = final_through(sampled, child.get_max_lookahead());
        if (!by_input) return std::nullopt;
        return std::min(watermark, *by_input);
    }

    // Windows ending at or before it have been decided on final values of
    // both sides.
    OptDuration revision_frontier() const {
        const OptDuration l = final_horizon(left_watermark_, left_sampled_, *left_);
        const OptDuration r = final_horizon(right_watermark_, right_sampled_, *right_);
        if (!l || !r) return std::nullopt;
        return std::min(*l, *r);
    }

    // Robustness interval: every reachable time gets its current value, with
    // unknown parts undetermined; it stays queued until its window is
    // complete, i.e. within both sides' horizons of final values.
    //
    // Soundness: each candidate stands for the stretch of the window from its
    // breakpoint to the next, on which neither side has a cached step but
    // either may still get one. The left part is the running minimum of what
    // is cached, which bounds the true minimum from above everywhere and is
    // exact within the left horizon. A candidate takes its lower bound as it
    // stands at the breakpoint and its upper bound as it stands at the end of
    // the stretch, so a right value that may still rise later in the stretch
    // (a sample of the right side may yet come there) lifts the candidate to
    // the left minimum, and a left side unknown there lifts it to the right
    // value. The sweep runs to the window end over every cached step, also
    // steps later than the current sample: signals arrive in any order, and
    // a side may be known far ahead.
    Evaluation evaluate_rosi(Duration now, StepList<Y>& out) {
        const OptDuration left_horizon = final_horizon(left_watermark_, left_sampled_, *left_);
        const OptDuration right_horizon = final_horizon(right_watermark_, right_sampled_, *right_);
        const Reach left_reach = left_->reach();
        const Reach right_reach = right_->reach();
        // The latest time this node has heard of; a window starting after it
        // has no breakpoint yet.
        const Duration present = std::max({now, left_watermark_, right_watermark_});
        constexpr Duration one_ns{0, 1};
        // A stretch ending at or before both horizons and the right watermark
        // is final: its candidate is the one at its breakpoint, made of the
        // plain values there, as in the delayed mode. Most stretches of a
        // window are such. A stretch ends one nanosecond before the next
        // breakpoint, so the test is on that one (zero: none is, since every
        // next breakpoint is later than zero).
        Duration settled_next = Duration::ZERO;
        if (left_horizon && right_horizon) {
            const Duration settled = std::min({*left_horizon, *right_horizon, right_watermark_});
            settled_next = settled == Duration::MAX ? settled : add(settled, one_ns);
        }
        // Every output of the update carries this name (as output_step gives).
        const Name output = output_name();
        Breakpoints table(left_cache_, right_cache_, breakpoints_, settled_next);
        // The first breakpoint later than the pending time.
        std::size_t after_tau = 0;
        Evaluation evaluation;
        for (std::size_t q = 0; q < eval_queue_.size(); ++q) {
            const Duration tau = eval_queue_[q];
            const Duration ta = add(tau, interval_.start);
            const Duration tb = add(tau, interval_.end);
            const bool complete = within(tb, left_horizon) && within(tb, right_horizon);
            if (tau > left_watermark_) break;
            while (after_tau < table.size() && table[after_tau].time <= tau) ++after_tau;
            if (after_tau == table.size()) {
                table.restart(tau);
                after_tau = 0;
            }
            const Step<Y>* held = table.last_left_before(after_tau);
            if (held == nullptr || !(tau < held->valid_until)) break;

            Y left_minimum = held_value(*held, tau, left_horizon, left_reach, left_sampled_);
            const Duration end = std::min(tb, present);
            if (ta > end) break;
            // Left steps in (tau, ta] come before the first breakpoint, ta.
            std::size_t k = after_tau;
            while (table.has(k) && table[k].time <= ta) {
                if (const Step<Y>* l = table[k].left) {
                    left_minimum = S::conjunction(left_minimum, l->value);
                }
                ++k;
            }
            // The breakpoint being visited and, from k on, the ones after it.
            Duration point = ta;
            const Step<Y>* holder = table.holder_before(k);
            Y right_here = right_value(holder, ta);
            std::optional<Y> accumulated;
            for (;;) {
                const bool more = table.has(k) && table[k].time <= end;
                Y candidate;
                if (more && table[k].settled_before) {
                    candidate = S::conjunction(left_minimum, right_here);
                } else {
                    const Duration* next = more ? &table[k].time : nullptr;
                    candidate = rosi_candidate(point, holder, next, tb, left_minimum, left_horizon,
                                               right_horizon, right_reach);
                }
                accumulated = accumulated ? S::disjunction(*accumulated, candidate) : candidate;
                if (detail::until_support::sweep_decided(*accumulated, left_minimum) || !more) {
                    break;
                }
                const Breakpoint& b = table[k++];
                if (b.left) left_minimum = S::conjunction(left_minimum, b.left->value);
                point = b.time;
                holder = b.holder;
                right_here = b.right;
            }

            Y value = *accumulated;
            if (complete && evaluation.retired == q) {
                ++evaluation.retired;
                evaluation.last_recorded = tau;
            } else if (!within(add(tb, right_reach.upper_reach), right_sampled_)) {
                // The right side may still rise beyond what is sampled: the
                // value can reach up to the left minimum.
                value = S::disjunction(value, S::conjunction(left_minimum, S::undetermined()));
            }
            if constexpr (ROSI) eval_queue_.narrow(q, value);
            out.push_back(Step<Y>{output, value, tau, Duration::MAX});
        }
        return evaluation;
    }

    // The candidate of the stretch from `point` to the next breakpoint (or
    // to tb after the last), with parts not final taken as they may still
    // be: the lower bound as it stands at the breakpoint, the upper bound as
    // it stands at the end of the stretch.
    Y rosi_candidate(Duration point, const Step<Y>* holder, const Duration* next, Duration tb,
                     const Y& left_minimum, OptDuration left_horizon, OptDuration right_horizon,
                     const Reach& right_reach) const {
        constexpr Duration one_ns{0, 1};
        const auto left_part = [&](Duration t) {
            return within(t, left_horizon) ? left_minimum
                                           : S::conjunction(left_minimum, S::undetermined());
        };
        // Through the right watermark a missing right value is known to be
        // missing (bottom), as in the delayed mode.
        const auto right_part = [&](Duration t) {
            if (t > right_watermark_) return S::undetermined();
            if (holder == nullptr || !(point < holder->valid_until)) {
                return S::eventually_identity();
            }
            return held_value(*holder, t, right_horizon, right_reach, right_sampled_);
        };
        const Duration stretch_end = next ? *checked_sub(*next, one_ns) : tb;
        // Within both horizons the stretch is final throughout, and its end
        // gives the breakpoint's value again.
        const bool final_stretch = within(stretch_end, left_horizon) &&
                                   within(stretch_end, right_horizon) &&
                                   stretch_end <= right_watermark_;
        const Y at_point = S::conjunction(left_part(point), right_part(point));
        if (final_stretch) return at_point;
        return S::disjunction(at_point,
                              S::conjunction(left_part(stretch_end), right_part(stretch_end)));
    }

    // Eager: a time is emitted as soon as its value is decided, by the left
    // side falling to bottom or the accumulated value reaching top, often
    // before its window is seen in full; it leaves the queue when emitted.
    Evaluation evaluate_eager(Duration now, Duration frontier, StepList<Y>& out) const {
        Evaluation evaluation;
        std::size_t left_at = 0, right_at = 0;
        for (std::size_t q = 0; q < eval_queue_.size(); ++q) {
            const Duration tau = eval_queue_[q];
            const Duration ta = add(tau, interval_.start);
            const Duration tb = add(tau, interval_.end);
            const bool complete = tb <= left_watermark_ && tb <= right_watermark_;
            if (tau > left_watermark_) break;
            left_at = position(left_cache_, tau, left_at, q == 0);
            const Step<Y>* held = detail::until_support::in_force(left_cache_, left_at, tau);
            if (held == nullptr) break;

            Y left_minimum = held->value;
            std::optional<Y> accumulated;
            OptDuration bottom_time;
            if (S::absorbs_conjunction(left_minimum)) bottom_time = tau;
            const bool early_eligible = frontier >= tau;
            std::optional<Y> early;
            const Duration end = std::min(tb, now);
            // Nothing visited: undecided.
            if (ta > end) break;
            right_at = position(right_cache_, ta, right_at, q == 0);
            sweep(
                left_at, right_at, ta, end,
                [&](const Step<Y>& s) {
                    left_minimum = S::conjunction(left_minimum, s.value);
                    if (!bottom_time && S::absorbs_conjunction(left_minimum)) {
                        bottom_time = s.timestamp;
                    }
                },
                [&](Duration point, const Step<Y>* holder, const Duration*) {
                    // The left side at bottom fixes every later candidate. The
                    // earlier ones must be known too: either there are none
                    // (bottom before the window starts) or the bottom step,
                    // and so every breakpoint before it, lies within both
                    // watermarks. A left step beyond the left watermark is a
                    // final value at its own time, but the left side before
                    // it is not known yet, nor is the right side there.
                    if (bottom_time && early_eligible &&
                        (*bottom_time < ta ||
                         (*bottom_time <= right_watermark_ && *bottom_time <= left_watermark_))) {
                        early = accumulated ? S::disjunction(*accumulated, S::eventually_identity())
                                            : S::eventually_identity();
                        return false;
                    }
                    // A part beyond its side's watermark counts as bottom, as
                    // false does for booleans: the real minimum would ignore
                    // NaN and let the other part alone reach top.
                    const Y left_part =
                        point <= left_watermark_ ? left_minimum : S::eventually_identity();
                    const Y right_part = point <= right_watermark_ ? right_value(holder, point)
                                                                   : S::eventually_identity();
                    const Y candidate = S::conjunction(left_part, right_part);
                    accumulated = accumulated ? S::disjunction(*accumulated, candidate) : candidate;
                    return true;
                });

            Y value;
            if (early) {
                value = *early;
            } else if (accumulated && complete) {
                value = *accumulated;
            } else if (accumulated && S::absorbs_disjunction(*accumulated)) {
                value = S::globally_identity();
            } else {
                break;
            }
            out.push_back(output_step(value, tau));
            ++evaluation.retired;
            evaluation.last_recorded = tau;
        }
        return evaluation;
    }

    // Both caches keep what the queue front and the last output still need.
    // Eager: an emitted time can be far ahead of the frontier, and a child
    // step later than its side's watermark can still come late and queue
    // windows from the frontier minus b on: their data stays too.
    void prune(Duration frontier) {
        Duration guard = last_output_time_.value_or(Duration::ZERO);
        if (!eval_queue_.empty()) guard = std::min(guard, eval_queue_.front());
        if constexpr (EAGER) guard = std::min(guard, saturating_sub(frontier, interval_.end));
        (void)frontier;
        guarded_prune(left_cache_, max_lookahead_, guard);
        guarded_prune(right_cache_, max_lookahead_, guard);
    }

    StlOperatorAndSignalIdentifier<Y> left_;
    StlOperatorAndSignalIdentifier<Y> right_;
    TimeInterval interval_;
    Duration max_lookahead_;
    // Latest output time per side, before capping by known_through.
    Duration left_output_time_ = Duration::ZERO;
    Duration right_output_time_ = Duration::ZERO;
    Duration left_watermark_ = Duration::ZERO;
    Duration right_watermark_ = Duration::ZERO;
    // Robustness-interval mode: each child's sampled_through after its update.
    OptDuration left_sampled_;
    OptDuration right_sampled_;
    OptDuration first_time_;
    OptDuration last_output_time_;
    RingBuffer<Y> left_cache_;
    RingBuffer<Y> right_cache_;
    Queue eval_queue_;
    // Robustness-interval mode: a child output a NaN since the last reset.
    bool nan_seen_ = false;
    NameSet left_signals_;
    NameSet right_signals_;
    std::array<Route, 2> routes_{};
    std::size_t next_route_ = 0;  // the entry a new signal replaces
    // Per-update scratch, kept so that an update does not allocate.
    StepList<Y> left_outputs_;
    StepList<Y> right_outputs_;
    std::vector<Collected> collected_;
    std::vector<Breakpoint> breakpoints_;
};

extern template class Until<bool, false, false>;
extern template class Until<bool, true, false>;
extern template class Until<bool, false, true>;
extern template class Until<double, false, false>;
extern template class Until<double, true, false>;
extern template class Until<double, false, true>;
extern template class Until<RobustnessInterval, false, false>;
extern template class Until<RobustnessInterval, true, false>;
extern template class Until<RobustnessInterval, false, true>;

}  // namespace kavix
