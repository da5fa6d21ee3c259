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
#include "ring_buffer/decided_values.hpp"
#include "ring_buffer/known_values.hpp"
#include "ring_buffer/ring_buffer.hpp"

namespace kavix {

namespace detail::until_support {

// True when no later breakpoint of a delayed or robustness-interval sweep can
// change the accumulated value: every later candidate is at most the running
// left minimum (a conjunction with it, undetermined parts included), and that
// minimum already lies strictly below the accumulated value (for booleans:
// the minimum is false or the accumulated value is true). NaN never decides,
// so the NaN-ignoring folds keep their exact results.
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
// interval (ROSI) and eager (EAGER). The delayed and eager modes queue the
// times to evaluate; the robustness-interval mode restates its value from
// the first time not yet final on, at every time where it can change
// (known_values.hpp). Eager over booleans: the sides' decided pieces decide
// this node's (decided_values.hpp); eager over other value types queues
// times as the delayed mode does.
template <class Y, bool EAGER, bool ROSI>
class Until final : public StlOperatorTrait<Y> {
    static_assert(valid_mode_flags<EAGER, ROSI>);
    using S = RobustnessSemantics<Y>;
    using Queue = EvalQueue;
    static constexpr bool DECIDES = EAGER && std::is_same_v<Y, bool>;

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
          right_cache_(right_cache ? std::move(*right_cache) : RingBuffer<Y>{}) {
        left_->set_reader(OutputReader::Parent);
        right_->set_reader(OutputReader::Parent);
    }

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
          left_through_(other.left_through_),
          right_through_(other.right_through_),
          first_time_(other.first_time_),
          last_output_time_(other.last_output_time_),
          left_cache_(other.left_cache_.clone()),
          right_cache_(other.right_cache_.clone()),
          eval_queue_(other.eval_queue_),
          restatement_(other.restatement_),
          fed_(other.fed_),
          given_(other.given_),
          decided_(other.decided_),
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
        if constexpr (ROSI) {
            update_restated(out);
            return;
        } else if constexpr (DECIDES) {
            update_decided(out);
            return;
        }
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
        queue_candidates(frontier);
        if (left_cache_.empty() || right_cache_.empty()) return;

        retire_times_without_left_value();
        const std::size_t first_new = out.size();
        Evaluation evaluation;
        try {
            if constexpr (EAGER) {
                evaluation = evaluate_eager(step.timestamp, frontier, out);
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
        const Duration x = std::max(std::max(l.lower_reach, l.upper_reach),
                                    std::max(r.lower_reach, r.upper_reach));
        return Reach{add(x, interval_.start), add(x, interval_.end)};
    }

    void reset() override {
        left_cache_.clear();
        right_cache_.clear();
        eval_queue_.clear();
        restatement_.reset();
        fed_ = false;
        given_.clear();
        if constexpr (DECIDES) decided_.reset();
        left_output_time_ = right_output_time_ = Duration::ZERO;
        left_watermark_ = right_watermark_ = Duration::ZERO;
        left_sampled_ = right_sampled_ = std::nullopt;
        left_through_ = right_through_ = std::nullopt;
        first_time_ = last_output_time_ = std::nullopt;
        forget_breakpoints();
        left_->reset();
        right_->reset();
    }

    // Eager only: the time through which every emitted value is final, held
    // back by b behind the children's own answers.
    OptDuration known_through() const override {
        if constexpr (!EAGER || DECIDES) {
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
            return std::max(
                by_last_output,
                detail::decided_before(
                    eval_queue_, saturating_sub(std::min(left_known, right_known), interval_.end)));
        }
    }

    OptDuration sampled_through() const override {
        if constexpr (ROSI) {
            if (left_sampled_ && right_sampled_) return std::min(*left_sampled_, *right_sampled_);
        }
        if constexpr (DECIDES) {
            const OptDuration l = left_->sampled_through();
            const OptDuration r = right_->sampled_through();
            if (l && r) return std::min(*l, *r);
        }
        return std::nullopt;
    }

    OptDuration values_through() const override {
        if constexpr (ROSI || DECIDES) return Duration::MAX;
        return std::nullopt;
    }

    void set_reader(OutputReader reader) override {
        if constexpr (DECIDES) decided_.own.set_reader(reader);
        (void)reader;
    }

    std::size_t total_size() const override {
        return sizeof(Until) + (left_cache_.capacity() + right_cache_.capacity()) * S::STEP_SIZE +
               queue_size(eval_queue_) + given_.capacity() * sizeof(Duration) + decided_size() +
               (left_signals_.capacity() + right_signals_.capacity()) * (sizeof(Name) + 1) +
               breakpoints_.capacity() * sizeof(Breakpoint) + left_->total_size() +
               right_->total_size();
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

    static Duration combined_lookahead(const StlOperatorTrait<Y>& left,
                                       const StlOperatorTrait<Y>& right, Duration end) {
        const Duration l = left.get_max_lookahead();
        const Duration r = right.get_max_lookahead();
        return add(std::max(l, r), end);
    }

    // A step goes to a child whose routing set is empty or names its signal.
    // Robustness interval: every child also takes the first step after
    // construction or a reset, of whatever signal: a constant in its subtree
    // then states its value, which holds for every time, before a step of a
    // signal the subtree reads comes.
    void route(const Step<double>& step) {
        left_outputs_.clear();
        right_outputs_.clear();
        const Route r = route_of(step.signal);
        bool first = false;
        if constexpr (ROSI || DECIDES) {
            first = !fed_;
            fed_ = true;
        }
        if (r.left || first) left_->update(step, left_outputs_);
        if (r.right || first) right_->update(step, right_outputs_);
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
    }

    void cache_outputs(const StepList<Y>& outputs, RingBuffer<Y>& cache, OptDuration known_before) {
        for (const Step<Y>& s : outputs) {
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

    // Robustness interval: takes both sides' restatements and restates this
    // node's value from where the last update's stopped being final. The
    // next one's times start after the settled time, and so do both sides'
    // output times that it gives again.
    [[gnu::noinline]] void update_restated(StepList<Y>& out) {
        if (!first_time_) {
            if (!left_outputs_.empty()) first_time_ = left_outputs_.front().timestamp;
            if (!right_outputs_.empty() &&
                (!first_time_ || right_outputs_.front().timestamp < *first_time_)) {
                first_time_ = right_outputs_.front().timestamp;
            }
        }
        // A side that reads no signal has one value at every time, outputs
        // it once for each of its output times and holds nothing back.
        const bool left_constant = left_signals_.empty();
        const bool right_constant = right_signals_.empty();
        breakpoints_change_at(earliest_time(left_outputs_, left_constant));
        breakpoints_change_at(earliest_time(right_outputs_, right_constant));
        if (left_constant) {
            take_constant_steps(left_cache_, left_outputs_);
        } else {
            take_restatement(left_cache_, left_outputs_);
        }
        if (right_constant) {
            take_constant_steps(right_cache_, right_outputs_);
        } else {
            take_restatement(right_cache_, right_outputs_);
        }
        if (left_constant && right_constant) {
            forget_breakpoints();
            output_constant(out);
            return;
        }
        left_sampled_ = left_->sampled_through();
        right_sampled_ = right_->sampled_through();
        const OptDuration left_before = left_through_;
        const OptDuration right_before = right_through_;
        left_through_ = left_->values_through();
        right_through_ = right_->values_through();
        if (left_through_ != left_before) {
            breakpoints_change_at(just_after(left_before));
            breakpoints_change_at(just_after(left_through_));
        }
        if (right_through_ != right_before) {
            breakpoints_change_at(just_after(right_before));
            breakpoints_change_at(just_after(right_through_));
        }
        // A window ending at or after where either side changed can change.
        OptDuration changed =
            earlier_of(changed_from(left_outputs_, left_before, left_through_),
                       changed_from(right_outputs_, right_before, right_through_));
        if (changed) changed = saturating_sub(*changed, interval_.end);
        const OptDuration sampled = left_constant    ? right_sampled_
                                    : right_constant ? left_sampled_
                                    : left_sampled_ && right_sampled_
                                        ? OptDuration(std::min(*left_sampled_, *right_sampled_))
                                        : std::nullopt;
        const std::size_t first_new = out.size();
        try {
            restate(out, changed, sampled ? final_through(*sampled, max_lookahead_) : std::nullopt);
        } catch (...) {
            // A fault stops the update: nothing evaluated in it is delivered.
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(first_new), out.end());
            throw;
        }
        last_output_time_ = restatement_.settled();
        const Duration from = restatement_.from();
        drop_before_step_at(left_cache_, from);
        drop_before_step_at(right_cache_, from);
    }

    // Both sides constant: so is this node's value, the conjunction of the
    // two (each window's every candidate). An empty window (its start after
    // its end) has no value.
    void output_constant(StepList<Y>& out) {
        if (!left_cache_.empty() && !right_cache_.empty() && interval_.start <= interval_.end) {
            output_constant_window(
                out, {&left_outputs_, &right_outputs_}, interval_, *first_time_,
                S::conjunction(left_cache_.back().value, right_cache_.back().value), output_name(),
                given_, max_lookahead_);
        }
        keep_latest_step(left_cache_);
        keep_latest_step(right_cache_);
    }

    // The times where this node's value can change, from `from` on: where
    // either side's value changes (its steps, and just after its
    // values_through) at t, t + a or t + b, the right side's only at the
    // last two, and the output times among them; then the span the last
    // restatement must be replaced over.
    class Times {
      public:
        Times(const RingBuffer<Y>& left, const RingBuffer<Y>& right, const TimeInterval& interval,
              Duration from, OptDuration left_unknown, OptDuration right_unknown,
              OptDuration restated_through) {
            // The right side counts at t itself only for its output times;
            // with a = 0 the offset a covers the offset zero, with a = b the
            // offset b adds nothing.
            const Duration offsets[3] = {Duration::ZERO, interval.start, interval.end};
            const bool used[3] = {true, interval.start != Duration::ZERO,
                                  interval.end != interval.start};
            for (std::size_t k = 0; k < 3; ++k) {
                if (!used[k]) continue;
                times_.cursors[k] = ShiftedTimes<Y>(left, offsets[k], from, false);
                times_.cursors[3 + k] = ShiftedTimes<Y>(right, offsets[k], from, k == 0 && used[1]);
            }
            for (const Duration offset : offsets) {
                if (left_unknown) times_.extra.add(checked_sub(*left_unknown, offset), from);
            }
            for (const Duration offset : {interval.start, interval.end}) {
                if (right_unknown) times_.extra.add(checked_sub(*right_unknown, offset), from);
            }
            times_.extra.add(from, from);
            times_.extra.add(restated_through, from);
        }

        // The next time, with whether it is an output time; false when none
        // is left.
        [[gnu::always_inline]] bool next(Duration& t, bool& output_time) {
            return times_.next(t, output_time);
        }

      private:
        MergedTimes<Y, 6, 8> times_;
    };

    void restate(StepList<Y>& out, const OptDuration& changed, const OptDuration& final_now) {
        restatement_.begin(out, changed);
        if (!restatement_.start()) {
            restatement_.finish(final_now);
            return;
        }
        const Duration from = *restatement_.start();
        const OptDuration left_unknown = just_after(left_through_);
        const OptDuration right_unknown = just_after(right_through_);
        // The restatement reads the caches through views (Ring::View).
        left_cache_.steps.make_contiguous();
        right_cache_.steps.make_contiguous();
        Times times(left_cache_, right_cache_, interval_, from, left_unknown, right_unknown,
                    restatement_.restated_through());
        collect_breakpoints(from, left_unknown, right_unknown);
        // The counts of the cached steps not after tau and not after
        // tau + a, and of the breakpoints not after tau + a: all only grow
        // with tau, so each is searched on from the last one.
        Cursors cursors{left_cache_.view(), right_cache_.view(), 0, 0, breakpoints_head_};
        // Before the first step every time is skipped. The first time is
        // held in a local: the outputs written in the loop could alias the
        // member, which would be read again for every time.
        if (!first_time_) {
            restatement_.finish(final_now);
            return;
        }
        const Duration first_time = *first_time_;
        Duration tau;
        bool output_time = false;
        while (times.next(tau, output_time)) {
            if (tau < first_time) continue;
            Y value;
            if (!restated_value(tau, left_unknown, right_unknown, cursors, value)) continue;
            restatement_.state(tau, value, output_time);
        }
        restatement_.finish(final_now);
    }

    // Where restated_value starts its sweep in each cache, carried from one
    // time to the next.
    struct Cursors {
        typename Ring<Step<Y>>::View left;
        typename Ring<Step<Y>>::View right;
        std::size_t left_at;        // left steps not after the last tau
        std::size_t right_at;       // right steps not after the last tau + a
        std::size_t breakpoint_at;  // breakpoints not after the last tau + a
    };

    // The times from `from` on where either side's value changes: their
    // steps and where their unknown parts start, ascending, each once, with
    // what a sweep over t' needs there. They serve the sweeps of all the
    // times of a restatement. What a breakpoint holds depends on its time
    // alone, not on where the restatement starts, so those of the last
    // restatement before where either side changed since are kept, and only
    // the rest are collected anew: mostly the few at the newest samples.
    void collect_breakpoints(Duration from, const OptDuration& left_unknown,
                             const OptDuration& right_unknown) {
        const detail::TimeKey from_key = detail::time_key(from);
        detail::TimeKey start = from_key;
        std::size_t head = 0;
        if (breakpoints_from_ <= from_key) {
            head = breakpoints_head_;
            while (head < breakpoints_.size() &&
                   detail::time_key(breakpoints_[head].timestamp) < from_key) {
                ++head;
            }
            start = std::max(from_key, breakpoints_changed_);
            while (breakpoints_.size() > head &&
                   !(detail::time_key(breakpoints_.back().timestamp) < start)) {
                breakpoints_.pop_back();
            }
            // The dropped ones go once they outnumber the kept ones, so
            // that each is moved at most once on average.
            if (head > breakpoints_.size() - head) {
                breakpoints_.erase(breakpoints_.begin(),
                                   breakpoints_.begin() + static_cast<std::ptrdiff_t>(head));
                head = 0;
            }
        } else {
            breakpoints_.clear();
        }
        breakpoints_head_ = head;
        // Kept as none until complete, should collecting them fault.
        breakpoints_from_ = detail::NO_TIME;
        append_breakpoints(detail::key_time(start), left_unknown, right_unknown);
        breakpoints_from_ = from_key;
        breakpoints_changed_ = detail::NO_TIME;
    }

    // Where a side's cached steps change in an update: from its earliest new
    // step on. A constant side's come in any order.
    static OptDuration earliest_time(const StepList<Y>& steps, bool constant) {
        if (steps.empty()) return std::nullopt;
        if (!constant) return steps.front().timestamp;
        Duration t = steps.front().timestamp;
        for (const Step<Y>& s : steps) t = std::min(t, s.timestamp);
        return t;
    }
    // The kept breakpoints at t and after may no longer hold.
    void breakpoints_change_at(const OptDuration& t) {
        if (t) breakpoints_changed_ = std::min(breakpoints_changed_, detail::time_key(*t));
    }
    void forget_breakpoints() {
        breakpoints_.clear();
        breakpoints_head_ = 0;
        breakpoints_from_ = detail::NO_TIME;
    }

    // collect_breakpoints from `from` on, after the kept ones.
    void append_breakpoints(Duration from, const OptDuration& left_unknown,
                            const OptDuration& right_unknown) {
        using detail::NO_TIME;
        using detail::time_key;
        const auto left = left_cache_.view();
        const auto right = right_cache_.view();
        const std::size_t left_size = left.size();
        const std::size_t right_size = right.size();
        std::size_t l = detail::count_before_near_an_end(left_cache_, from);
        std::size_t r = detail::count_before_near_an_end(right_cache_, from);
        // The next time of each kind as a key, the largest once none is
        // left: a left step, a right step, and each side's unknown part
        // while it starts ahead.
        const auto left_key = [&] { return l < left_size ? time_key(left[l].timestamp) : NO_TIME; };
        const auto right_key = [&] {
            return r < right_size ? time_key(right[r].timestamp) : NO_TIME;
        };
        detail::TimeKey next_left = left_key();
        detail::TimeKey next_right = right_key();
        detail::TimeKey left_unknown_ahead =
            left_unknown && *left_unknown >= from ? time_key(*left_unknown) : NO_TIME;
        detail::TimeKey right_unknown_ahead =
            right_unknown && *right_unknown >= from ? time_key(*right_unknown) : NO_TIME;
        const detail::TimeKey right_unknown_from =
            right_unknown ? time_key(*right_unknown) : NO_TIME;
        // The value of the last right step not after the time.
        Y right_value = r > 0 ? right[r - 1].value : S::undetermined();
        for (;;) {
            const detail::TimeKey t = std::min(next_left, next_right);
            const detail::TimeKey unknown = std::min(left_unknown_ahead, right_unknown_ahead);
            if (t < unknown) {
                // A step of either side or both, before either unknown part
                // starts ahead.
                const bool left_step = next_left == t;
                const Y left_value = left_step ? left[l].value : S::undetermined();
                if (left_step) {
                    ++l;
                    next_left = left_key();
                }
                while (next_right <= t) {
                    right_value = right[r++].value;
                    next_right = right_key();
                }
                breakpoints_.emplace_back(
                    detail::key_time(t), left_value,
                    r > 0 && !(right_unknown_from <= t) ? right_value : S::undetermined(),
                    left_step, false);
                continue;
            }
            if (unknown == NO_TIME) break;
            Breakpoint b{detail::key_time(unknown), S::undetermined(), S::undetermined(), false,
                         false};
            if (next_left == unknown) {
                b.left_step = true;
                b.left_value = left[l++].value;
                next_left = left_key();
            }
            while (next_right <= unknown) {
                right_value = right[r++].value;
                next_right = right_key();
            }
            if (left_unknown_ahead == unknown) {
                b.left_unknown_starts = true;
                left_unknown_ahead = NO_TIME;
            }
            if (right_unknown_ahead == unknown) right_unknown_ahead = NO_TIME;
            if (r > 0 && !(right_unknown_from <= unknown)) b.right_value = right_value;
            breakpoints_.push_back(b);
        }
    }

    // The value at tau: the disjunction over t' in [tau + a, tau + b] of
    // the right side's value at t' with the conjunction of the left side's
    // over [tau, t'], each side undetermined from just after its
    // values_through on, and before its first step. Both sides' values only
    // change at their steps and there, so those are the t' visited. False
    // when the window is empty (its start after its end): no value then, as
    // in the delayed mode.
    [[gnu::always_inline]] bool restated_value(Duration tau, const OptDuration& left_unknown,
                                               const OptDuration& right_unknown, Cursors& cursors,
                                               Y& value) const {
        const Duration ta = add(tau, interval_.start);
        const Duration tb = add(tau, interval_.end);
        if (tb < ta) return false;
        // Copies, so that the sweep keeps them in registers.
        const auto left = cursors.left;
        const auto right = cursors.right;
        const std::size_t left_size = left.size();
        const bool left_unknown_set = left_unknown.has_value();
        const bool right_unknown_set = right_unknown.has_value();
        const Duration left_unknown_from = left_unknown.value_or(Duration::MAX);
        const Duration right_unknown_from = right_unknown.value_or(Duration::MAX);
        std::size_t l = cursors.left_at = count_not_after_in(left, cursors.left_at, tau);
        bool left_unknown_taken = left_unknown_set && left_unknown_from <= tau;
        Y left_minimum = l == 0 || left_unknown_taken ? S::undetermined() : left[l - 1].value;
        // The left side's steps in (tau, t'], and its unknown part once t'
        // reaches it. Afterwards the next left step lies after t.
        const auto fold_left_through = [&](Duration t) {
            for (; l < left_size && left[l].timestamp <= t; ++l) {
                left_minimum = S::conjunction(left_minimum, left[l].value);
            }
            if (!left_unknown_taken && left_unknown_set && left_unknown_from <= t) {
                left_minimum = S::conjunction(left_minimum, S::undetermined());
                left_unknown_taken = true;
            }
        };
        std::size_t r = cursors.right_at = count_not_after_in(right, cursors.right_at, ta);
        fold_left_through(ta);
        // The first point, ta, then the breakpoints after it through tb.
        const Y right_value = r == 0 || (right_unknown_set && right_unknown_from <= ta)
                                  ? S::undetermined()
                                  : right[r - 1].value;
        Y accumulated = S::conjunction(left_minimum, right_value);
        if (detail::until_support::sweep_decided(accumulated, left_minimum)) {
            value = accumulated;
            return true;
        }
        const Breakpoint* point = breakpoints_.data();
        const std::size_t at = cursors.breakpoint_at =
            count_not_after_in(breakpoints_, cursors.breakpoint_at, ta);
        const Breakpoint* const end = point + breakpoints_.size();
        for (point += at; point != end && !(tb < point->timestamp); ++point) {
            if (point->left_step) left_minimum = S::conjunction(left_minimum, point->left_value);
            if (point->left_unknown_starts && !left_unknown_taken) {
                left_minimum = S::conjunction(left_minimum, S::undetermined());
                left_unknown_taken = true;
            }
            const Y candidate = S::conjunction(left_minimum, point->right_value);
            accumulated = S::disjunction(accumulated, candidate);
            if (detail::until_support::sweep_decided(accumulated, left_minimum)) break;
        }
        value = accumulated;
        return true;
    }

    // Eager over booleans. With f(t) the first time from t on where the left
    // side is false, the value at t is
    //   true  where the right side is true at some t' in [t + a, t + b] with
    //         the left side true on all of [t, t'];
    //   false where the right side is false on all of [t + a, t + b], or on
    //         [t + a, f(t)), past which no t' can help.
    // Each side's new pieces decide from the other side's runs (the left
    // side's first, against the right side as it was, then the right
    // side's, against all the left side knows), one range per pair of runs:
    // - right true on [p, q), left true on [A, B): true on
    //   [max(A, p - b), min(q, B) - a);
    // - left true now on [A, B) (a run that grew): the same over each right
    //   true run [P, Q) that it can now reach, [max(A, P - b), min(Q, B) - a);
    // - left false on [p, q): false on [C - a, q), where the right side is
    //   false on [C, p) (C = p where it is not false just before p);
    // - right false on [C, D) (a run that grew): false on [C - a, D - b),
    //   and on [C - a, min(D - a, E + 1)) with E the latest time at or
    //   before D where the left side is false.
    // Output times as in the delayed mode: each side's output time t gives
    // t, t - a and t - b, from the first one on. Out of line, so that the
    // frame that recurses into the children holds none of its locals;
    // flattened, so that the decided-piece helpers, which run for every side
    // step, are no calls (their rare paths stay out of line).
    [[gnu::noinline, gnu::flatten]] void update_decided(StepList<Y>& out) {
        if constexpr (DECIDES) {
            // An empty window (its start after its end) has no value, as in
            // the delayed mode.
            if (interval_.end < interval_.start) return;
            decided_.own.set_constant(left_signals_.empty() && right_signals_.empty());
            if (!left_outputs_.empty()) {
                decided_.left.take(left_outputs_, left_->values_through(),
                                   [&](Duration p, Duration q, bool v, const DecidedRun& run) {
                                       take_left(p, q, v, run);
                                   });
            }
            if (!right_outputs_.empty()) {
                decided_.right.take(right_outputs_, right_->values_through(),
                                    [&](Duration p, Duration q, bool v, const DecidedRun& run) {
                                        take_right(p, q, v, run);
                                    });
            }
            if (!first_time_) {
                const auto earliest = [&](Duration t) {
                    if (!first_time_ || t < *first_time_) first_time_ = t;
                };
                decided_.left.for_each_output_time(left_outputs_, earliest);
                decided_.right.for_each_output_time(right_outputs_, earliest);
            }
            // With a = 0 the offset a is the time itself, with a = b the
            // offset b adds nothing.
            const bool start_apart = interval_.start != Duration::ZERO;
            const bool end_apart = interval_.end != interval_.start;
            const auto announce_before = [&](Duration t, Duration offset) {
                const OptDuration x = checked_sub(t, offset);
                if (x && *x >= *first_time_) decided_.own.announce(*x);
            };
            const auto announce = [&](Duration t) {
                decided_.own.announce(t);
                if (start_apart) announce_before(t, interval_.start);
                if (end_apart) announce_before(t, interval_.end);
            };
            decided_.left.for_each_output_time(left_outputs_, announce);
            decided_.right.for_each_output_time(right_outputs_, announce);
            decided_.own.emit(out);
            settle_decided();
        } else {
            (void)out;
        }
    }

    // Decides true the times [s, e - a).
    void true_until(Duration s, Duration e) {
        if constexpr (DECIDES) {
            if (const OptDuration end = earlier_end(e, interval_.start)) {
                decided_.own.decide(s, *end, true);
            }
        }
    }

    // A piece [p, q) of the left side newly decided as v, which `run` of
    // that side now holds. Out of line and flattened, as take_right: each is
    // met from one side's pieces, and inlined there with all its decisions
    // it would make update_decided several times larger for little gain.
    [[gnu::noinline, gnu::flatten]] void take_left(Duration p, Duration q, bool v,
                                                   const DecidedRun& run) {
        if constexpr (DECIDES) {
            const Duration a = interval_.start;
            const Duration b = interval_.end;
            const DecidedRuns& right = decided_.right.runs();
            if (v) {
                const Duration from = run.start;
                const Duration to = run.end;
                // A witness t' with [t, t'] meeting [p, q) lies before q + b.
                const Duration reach = std::min(to, next_ns(saturating_add(q, b)));
                for (std::size_t i = right.count_ending_by(p);
                     i < right.size() && right[i].start < reach; ++i) {
                    if (right[i].value) {
                        true_until(std::max(from, saturating_sub(right[i].start, b)),
                                   std::min(right[i].end, to));
                    }
                }
            } else {
                Duration c = p;
                if (p > Duration::ZERO) {
                    const DecidedRun* before = right.at(*checked_sub(p, ONE_NS));
                    if (before != nullptr && !before->value) c = before->start;
                }
                decided_.own.decide(saturating_sub(c, a), q, false);
            }
        } else {
            (void)p, (void)q, (void)v, (void)run;
        }
    }

    // A piece [p, q) of the right side newly decided as v, which `run` of
    // that side now holds.
    [[gnu::noinline, gnu::flatten]] void take_right(Duration p, Duration q, bool v,
                                                    const DecidedRun& run) {
        if constexpr (DECIDES) {
            const Duration a = interval_.start;
            const Duration b = interval_.end;
            const DecidedRuns& left = decided_.left.runs();
            if (v) {
                for (std::size_t i = left.count_ending_by(p); i < left.size() && left[i].start < q;
                     ++i) {
                    if (left[i].value) {
                        true_until(std::max(left[i].start, saturating_sub(p, b)),
                                   std::min(q, left[i].end));
                    }
                }
                return;
            }
            const Duration c = run.start;
            const Duration d = run.end;
            const Duration from = saturating_sub(c, a);
            OptDuration to = earlier_end(d, b);
            // E + 1: the end of the left side's latest false piece at or
            // before D, searched back no further than where it could count.
            OptDuration after_left_false;
            std::size_t i = left.count_ending_by(d);
            if (i < left.size() && left[i].start <= d && !left[i].value) {
                after_left_false = next_ns(d);
            }
            while (!after_left_false && i > 0 && left[i - 1].end > from) {
                --i;
                if (!left[i].value) after_left_false = left[i].end;
            }
            if (after_left_false) {
                const OptDuration through_left = earlier_end(d, a);
                if (through_left) {
                    const Duration x = std::min(*through_left, *after_left_false);
                    if (!to || *to < x) to = x;
                }
            }
            if (to) decided_.own.decide(from, *to, false);
        } else {
            (void)p, (void)q, (void)v, (void)run;
        }
    }

    // What is final is forgotten: the left side's runs from the settled
    // time on are needed, the right side's from a later.
    void settle_decided() {
        if constexpr (DECIDES) {
            const OptDuration l = left_->sampled_through();
            const OptDuration r = right_->sampled_through();
            const bool left_constant = left_signals_.empty();
            const bool right_constant = right_signals_.empty();
            const OptDuration sampled = left_constant    ? r
                                        : right_constant ? l
                                        : l && r         ? OptDuration(std::min(*l, *r))
                                                         : std::nullopt;
            const OptDuration settled = final_through(sampled, max_lookahead_);
            if (!settled || !decided_.own.settle(*settled)) return;
            const Duration kept_from = next_ns(*settled);
            decided_.left.forget_before(kept_from);
            decided_.right.forget_before(saturating_add(kept_from, interval_.start));
        }
    }

    std::size_t decided_size() const {
        if constexpr (DECIDES) {
            return decided_.left.size() + decided_.right.size() + decided_.own.size();
        }
        return 0;
    }

    struct Decided {
        ChildVerdicts left;
        ChildVerdicts right;
        Verdicts own;
        void reset() {
            left.reset();
            right.reset();
            own.reset();
        }
    };

    StlOperatorAndSignalIdentifier<Y> left_;
    StlOperatorAndSignalIdentifier<Y> right_;
    TimeInterval interval_;
    Duration max_lookahead_;
    // Latest output time per side, before capping by known_through.
    Duration left_output_time_ = Duration::ZERO;
    Duration right_output_time_ = Duration::ZERO;
    Duration left_watermark_ = Duration::ZERO;
    Duration right_watermark_ = Duration::ZERO;
    // Robustness-interval mode: each child's sampled_through and
    // values_through after its update.
    OptDuration left_sampled_;
    OptDuration right_sampled_;
    OptDuration left_through_;
    OptDuration right_through_;
    OptDuration first_time_;
    OptDuration last_output_time_;
    RingBuffer<Y> left_cache_;
    RingBuffer<Y> right_cache_;
    Queue eval_queue_;
    // Robustness-interval mode: how far this node's value is final, and
    // where its last restatement must be replaced from; whether the children
    // have taken a step since construction or reset.
    Restatement<Y> restatement_;
    bool fed_ = false;
    // Over two constant sides, the times given.
    GivenTimes given_;
    [[no_unique_address]] std::conditional_t<DECIDES, Decided, NoVerdicts> decided_;
    NameSet left_signals_;
    NameSet right_signals_;
    std::array<Route, 2> routes_{};
    std::size_t next_route_ = 0;  // the entry a new signal replaces
    // Per-update scratch, kept so that an update does not allocate.
    StepList<Y> left_outputs_;
    StepList<Y> right_outputs_;
    std::vector<Collected> collected_;
    // Robustness-interval mode: a point where either side's value changes,
    // for the sweeps of the restatements: the left step at it, if any,
    // whether the left side's unknown part starts there, and the right
    // side's value there.
    struct Breakpoint {
        Duration timestamp;
        Y left_value;
        Y right_value;
        bool left_step;
        bool left_unknown_starts;
    };
    std::vector<Breakpoint> breakpoints_;
    // Those from position breakpoints_head_ on are all the breakpoints from
    // the time of key breakpoints_from_ on (none kept: NO_TIME); those
    // before breakpoints_changed_ still hold.
    std::size_t breakpoints_head_ = 0;
    detail::TimeKey breakpoints_from_ = detail::NO_TIME;
    detail::TimeKey breakpoints_changed_ = detail::NO_TIME;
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
