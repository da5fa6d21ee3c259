#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "core/mode.hpp"
#include "core/operator.hpp"
#include "core/semantics.hpp"
#include "formula_definition/time_interval.hpp"
#include "operators/unary_temporal_operators/eval_queue.hpp"
#include "operators/unary_temporal_operators/evaluation.hpp"
#include "operators/unary_temporal_operators/registration.hpp"
#include "operators/unary_temporal_operators/window_algebra.hpp"
#include "ring_buffer/decided_values.hpp"
#include "ring_buffer/known_values.hpp"
#include "ring_buffer/ring_buffer.hpp"

namespace kavix {

// Eventually (IS_MAX) and Globally over the window [a, b]: the output at t is
// the disjunction, respectively conjunction, of the child's output over
// [t + a, t + b]. Delayed (and eager over other value types than
// booleans): the child's steps wait in a monotone cache, the pending output
// times in an ascending queue. Robustness interval: the cache holds what the
// child states of its value (known_values.hpp), and every update restates
// this node's value from the first time not yet final on, window by window.
// Eager over booleans: the child's decided pieces decide this node's
// (decided_values.hpp).
template <class Y, bool EAGER, bool ROSI, bool IS_MAX>
class UnaryTemporalOperator final : public StlOperatorTrait<Y> {
    static_assert(valid_mode_flags<EAGER, ROSI>);
    using Queue = EvalQueue;
    using Alg = WindowAlgebra<Y, IS_MAX>;
    static constexpr bool DECIDES = EAGER && std::is_same_v<Y, bool>;

  public:
    using StlOperatorTrait<Y>::update;

    UnaryTemporalOperator(TimeInterval interval, StlOperatorAndSignalIdentifier<Y> child)
        : child_(std::move(child)),
          interval_(interval),
          max_lookahead_(add(interval.end, child_->get_max_lookahead())) {
        child_->set_reader(OutputReader::Parent);
    }

    UnaryTemporalOperator(const UnaryTemporalOperator& other)
        : child_(other.child_->clone_box()),
          interval_(other.interval_),
          max_lookahead_(other.max_lookahead_),
          child_sampled_(other.child_sampled_),
          child_through_(other.child_through_),
          child_known_(other.child_known_),
          first_time_(other.first_time_),
          last_output_time_(other.last_output_time_),
          dirty_until_(other.dirty_until_),
          idle_known_through_(other.idle_known_through_),
          child_is_constant_(other.child_is_constant_),
          restatement_(other.restatement_),
          given_(other.given_),
          decided_(other.decided_),
          cache_(other.cache_.clone()),
          eval_queue_(other.eval_queue_) {}
    UnaryTemporalOperator& operator=(const UnaryTemporalOperator&) = delete;

    std::unique_ptr<StlOperatorTrait<Y>> clone_box() const override {
        return std::make_unique<UnaryTemporalOperator>(*this);
    }

    void fmt(std::string& out) const override {
        out += IS_MAX ? 'F' : 'G';
        append_interval_text(out, interval_);
        out += '(';
        child_->fmt(out);
        out += ')';
    }

    NameSet get_signal_identifiers() override {
        NameSet names = child_->get_signal_identifiers();
        child_is_constant_ = names.empty();
        return names;
    }

    // The robustness-interval mode evaluates out of line: the frame that
    // recurses into the child then holds none of the evaluation's locals,
    // which would otherwise take stack once per formula level. The other
    // modes keep their cheaper update in one frame.
    void update(const Step<double>& step, StepList<Y>& out) override {
        child_steps_.clear();
        child_->update(step, child_steps_);
        if constexpr (ROSI) {
            update_restated(out);
        } else if constexpr (DECIDES) {
            update_decided(out);
        } else {
            evaluate(out);
        }
    }

    Duration get_max_lookahead() const override { return max_lookahead_; }

    Reach reach() const override {
        const Reach r = child_->reach();
        if constexpr (IS_MAX) {
            return {add(r.lower_reach, interval_.start), add(r.upper_reach, interval_.end)};
        } else {
            return {add(r.lower_reach, interval_.end), add(r.upper_reach, interval_.start)};
        }
    }

    // Back to the state after construction; the buffers keep their capacity.
    void reset() override {
        cache_.clear();
        eval_queue_.clear();
        child_sampled_.reset();
        child_through_.reset();
        child_known_.reset();
        first_time_.reset();
        last_output_time_.reset();
        dirty_until_.reset();
        idle_known_through_.reset();
        restatement_.reset();
        given_.clear();
        if constexpr (DECIDES) decided_.reset();
        window_.forget();
        child_->reset();
    }

    // Eager: the output is complete through the last output, as far as the
    // child's horizon less b allows. It is also complete through the child's
    // horizon less b whenever no queued time comes before that: a later
    // child step queues no time earlier than it. A node whose value stays
    // the same outputs nothing, so the last output alone would hold its
    // parent back behind the delayed monitor.
    OptDuration known_through() const override {
        if constexpr (EAGER && !DECIDES) {
            const Duration p = last_output_time_.value_or(Duration::ZERO);
            const OptDuration c = child_->known_through();
            const Duration by_last_output = c ? std::min(saturating_sub(*c, interval_.end), p) : p;
            if (cache_.empty()) return by_last_output;
            const Duration through = c ? *c : cache_.back().timestamp;
            return std::max(
                by_last_output,
                detail::decided_before(eval_queue_, saturating_sub(through, interval_.end)));
        } else {
            return std::nullopt;
        }
    }

    OptDuration sampled_through() const override {
        if constexpr (ROSI) return child_sampled_;
        if constexpr (DECIDES) return child_->sampled_through();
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
        std::size_t eager = 0;
        if constexpr (DECIDES) eager = decided_.size();
        return 124 + cache_.capacity() * RobustnessSemantics<Y>::STEP_SIZE +
               queue_size(eval_queue_) + given_.capacity() * EVAL_QUEUE_SLOT_SIZE + window_.size() +
               suffixes_.size() + eager + child_->total_size();
    }

    // Read-only views for inspection.
    const RingBuffer<Y>& cache() const { return cache_; }
    const Queue& eval_queue() const { return eval_queue_; }
    OptDuration last_output_time() const { return last_output_time_; }

  private:
    // Delayed and eager: takes the child's new steps (in child_steps_) into
    // the cache and the queue, evaluates and prunes.
    [[gnu::always_inline]] void evaluate(StepList<Y>& out) {
        const OptDuration k = child_->known_through();
        // With no new child step and the child's known_through as it was,
        // both passes and the prune would start from the state the last full
        // update left and change nothing.
        if (child_steps_.empty() && idle_known_through_ && *idle_known_through_ == k) return;
        idle_known_through_.reset();  // set again only once this update completes

        first_pass(k, out);
        register_sub_steps<IS_MAX>(cache_, eval_queue_, child_steps_, interval_, first_time_,
                                   last_output_time_, k, dirty_until_, child_known_);
        const Duration h2 = second_pass(k, out);
        prune(h2);
        // Eager: how far the child's output is complete, for the next update.
        if constexpr (EAGER) {
            if (!cache_.empty()) child_known_ = h2;
        }
        idle_known_through_ = k;
    }

    EvalBounds bounds(Duration horizon, OptDuration evaluate_before) const {
        return EvalBounds{horizon, horizon, evaluate_before, dirty_until_, interval_};
    }

    // Decides what the cache already holds before the new steps are
    // registered, up to the first new step.
    void first_pass(OptDuration k, StepList<Y>& out) {
        if (child_steps_.empty()) return;
        const Duration s0 = child_steps_.front().timestamp;
        const OptDuration evaluate_before = checked_sub(s0, max_lookahead_);
        if (!evaluate_before) return;
        // The pass would stop at once at a front not earlier than the bound.
        if (eval_queue_.empty() || eval_queue_.front() >= *evaluate_before) return;
        const Duration h1 = k && *k < s0 ? *k : s0;
        detail::run_eval_pass<EAGER, IS_MAX>(eval_queue_, cache_, bounds(h1, evaluate_before),
                                             last_output_time_, out);
    }

    Duration second_pass(OptDuration k, StepList<Y>& out) {
        Duration h2 = cache_.empty() ? Duration::ZERO : cache_.back().timestamp;
        if (k && *k < h2) h2 = *k;
        // An eager child's output is complete through its known_through also
        // beyond its last step, which then holds.
        if constexpr (EAGER) {
            if (k && !cache_.empty()) h2 = *k;
        }
        detail::run_eval_pass<EAGER, IS_MAX>(eval_queue_, cache_, bounds(h2, std::nullopt),
                                             last_output_time_, out);
        return h2;
    }

    // Keeps the step in force at the start of the earliest window that can
    // still be evaluated, and at least max_lookahead of history. With nothing
    // pending the next windows start after p, so p alone guards; a guard of
    // zero there would keep every step of a zero-length window's cache.
    // Delayed and eager children output final values only, so every cached
    // step is final there.
    void prune(Duration h2) {
        const Duration w = saturating_sub(interval_.end, interval_.start);
        const Duration p = saturating_sub(h2, w);
        const Duration guard = eval_queue_.empty() ? p : std::min(p, eval_queue_.front());
        guarded_prune(cache_, max_lookahead_, guard);
    }

    // Robustness interval: takes the child's restatement and restates this
    // node's value. Out of line, so that the frame that recurses into the
    // child holds none of its locals, which would take stack once per
    // formula level.
    [[gnu::noinline]] void update_restated(StepList<Y>& out) {
        if (!child_steps_.empty() && !first_time_) first_time_ = child_steps_.front().timestamp;
        if (child_is_constant_) {
            output_constant(out);
            return;
        }
        window_.forget_from(cache_base_ + take_restatement(cache_, child_steps_));
        child_sampled_ = child_->sampled_through();
        const OptDuration through_before = child_through_;
        child_through_ = child_->values_through();
        // A window ending at or after where the child changed can change.
        OptDuration changed = changed_from(child_steps_, through_before, child_through_);
        if (changed) changed = saturating_sub(*changed, interval_.end);
        const std::size_t first_new = out.size();
        try {
            restate(out, changed, final_through(child_sampled_, max_lookahead_));
        } catch (...) {
            // A fault stops the update: nothing evaluated in it is delivered.
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(first_new), out.end());
            throw;
        }
        last_output_time_ = restatement_.settled();
        // The next restatement starts after the settled time: the child's
        // output times there are its own, and its windows start later.
        cache_base_ += drop_before_step_at(cache_, restatement_.from());
    }

    // A child that reads no signal has one value at every time, and so has
    // this node.
    void output_constant(StepList<Y>& out) {
        take_constant_steps(cache_, child_steps_);
        if (!cache_.empty()) {
            output_constant_window(out, {&child_steps_}, interval_, *first_time_,
                                   cache_.back().value, output_name(), given_, max_lookahead_);
        }
        keep_latest_step(cache_);
    }

    // The times where this node's value can change, from `from` on: t with
    // t + a or t + b at a time where the child's value changes (its steps,
    // and just after its values_through), and the output times: the child's
    // own and those it gives t + a and t + b. Then the span the last
    // restatement must be replaced over. None before the first child step.
    class Times {
      public:
        Times(const RingBuffer<Y>& cache, const TimeInterval& interval, Duration from,
              OptDuration unknown_from, OptDuration restated_through) {
            // With a = 0 the offset a covers the offset zero, with a = b the
            // offset b adds nothing.
            if (interval.start != Duration::ZERO) {
                times_.cursors[0] = ShiftedTimes<Y>(cache, Duration::ZERO, from, true);
            }
            times_.cursors[1] = ShiftedTimes<Y>(cache, interval.start, from, false);
            if (interval.end != interval.start) {
                times_.cursors[2] = ShiftedTimes<Y>(cache, interval.end, from, false);
            }
            if (unknown_from) {
                times_.extra.add(checked_sub(*unknown_from, interval.start), from);
                times_.extra.add(checked_sub(*unknown_from, interval.end), from);
            }
            times_.extra.add(from, from);
            times_.extra.add(restated_through, from);
        }

        // The next time, with whether it is an output time; false when none
        // is left.
        [[gnu::always_inline]] bool next(Duration& t, bool& output_time) {
            return times_.next(t, output_time);
        }

        // The cursor at the offset a when its next time is the next one; else
        // null. Its times come before the horizon.
        ShiftedTimes<Y>* leading_at_start() {
            ShiftedTimes<Y>* c = times_.leader();
            return c == &times_.cursors[1] ? c : nullptr;
        }
        detail::TimeKey horizon() const { return times_.horizon(); }

      private:
        MergedTimes<Y, 3, 4> times_;
    };

    // The value at t: the fold of the child's values over [t + a, t + b],
    // those of the window's part after the child's values_through
    // undetermined. Both ends of the window move forward with t, and so do
    // the counts of the cached steps not after them, searched on from the
    // last ones. The window the last update left slides on while it can;
    // where it cannot (a step it holds changed), the windows are folded as
    // suffixes (SuffixFolds) rather than slid again from their start. Once
    // a window reaches past what is known, so do all the later ones, which
    // all end at the last known step.
    [[gnu::flatten]] void restate(StepList<Y>& out, const OptDuration& changed,
                                  const OptDuration& final_now) {
        restatement_.begin(out, changed);
        if (!restatement_.start()) {
            restatement_.finish(final_now);
            return;
        }
        const Duration from = *restatement_.start();
        const OptDuration unknown_from = just_after(child_through_);
        // The last time the child's value is known at; none: at none.
        const OptDuration known_through =
            unknown_from ? checked_sub(*unknown_from, ONE_NS) : child_through_;
        // The restatement reads the cache through views (Ring::View).
        cache_.steps.make_contiguous();
        Times times(cache_, interval_, from, unknown_from, restatement_.restated_through());
        const Y undetermined = RobustnessSemantics<Y>::undetermined();
        std::size_t first = 0;  // cached steps not after the window's start
        std::size_t last = 0;   // cached steps not after its end
        bool window_started = false;
        const std::size_t base = cache_base_;
        const auto steps = cache_.view();
        suffixes_.clear();
        // Before the first child step every time is skipped. The first time
        // is held in a local: the outputs written in the loop could alias
        // the member, which would be read again for every time.
        if (!first_time_) {
            restatement_.finish(final_now);
            return;
        }
        // The cached steps not after what is known.
        std::size_t known_end = 0;
        if (known_through) {
            known_end = steps.size() == 0 || steps[steps.size() - 1].timestamp <= *known_through
                            ? steps.size()
                            : cache_.count_not_after(*known_through);
        }
        // The last window start of a run whose windows end where the child
        // is known; none when no window does.
        const OptDuration known_run_end =
            known_through
                ? checked_sub(*known_through, saturating_sub(interval_.end, interval_.start))
                : std::nullopt;
        const Duration first_time = *first_time_;
        // Whether the windows are folded as suffixes where the window the
        // last update left could not slide on.
        bool folded = false;
        Duration t;
        bool output_time = false;
        while (times.next(t, output_time)) {
            if (t < first_time) continue;
            const Duration ws = add(t, interval_.start);
            // A window of an interval with its start after its end holds the
            // value at its start alone, as in the delayed mode.
            const Duration we = std::max(ws, add(t, interval_.end));
            if (!known_through || *known_through < ws) {
                restatement_.state(t, undetermined, output_time);
                continue;
            }
            first = count_not_after_in(steps, first, ws);
            if (first == 0) {
                restatement_.state(t, undetermined, output_time);
                continue;
            }
            const bool unknown = *known_through < we;
            last = unknown ? known_end : count_not_after_in(steps, std::max(first, last), we);
            // The window the last update left slides on to the first one of
            // this update, unless a step it holds changed or it lies past it.
            // It starts again, unless a step it held changed: a child that
            // restates its value inside the windows would change it again.
            if (!unknown && suffixes_.empty() && !folded) {
                if (window_started || window_.reaches(base + first - 1, base + last - 1) ||
                    !window_.held_step_changed()) {
                    if (!window_started && !window_.reaches(base + first - 1, base + last - 1)) {
                        window_.restart(base + first - 1);
                    }
                    window_started = true;
                    window_.slide(steps, base, base + first - 1, base + last - 1, true, true);
                    restatement_.state(t, window_.value(steps, base), output_time);
                    continue;
                }
                folded = true;
            }
            restatement_.state(t, suffixes_.fold(steps, first - 1, last, unknown), output_time);
            // The windows of the next times of the cursor at the offset a
            // start at their steps and hold the last known step too.
            if (last != known_end) continue;
            if (ShiftedTimes<Y>* c = times.leading_at_start()) {
                if (unknown) {
                    first = state_suffix_run<true>(*c, steps, *known_through, times.horizon());
                } else if (known_run_end) {
                    first = state_suffix_run<false>(*c, steps, *known_run_end, times.horizon());
                }
            }
        }
        if (folded) window_.folded_through(base + suffixes_.end());
        restatement_.finish(final_now);
    }

    // After a time whose window holds the cache's suffix through the last
    // known step: the times the cursor at the offset a gives next, before
    // the horizon, while their windows start at or before `last_start` and
    // before the suffixes' split. The window of the time of the cached step
    // at position p starts at that step, so its value is the fold of the
    // suffix from p, with the undetermined value after it where the window
    // reaches past what is known (UNKNOWN). A time whose window would end
    // past the largest time is left to the caller, which faults there.
    // Returns the count of cached steps not after the last window's start.
    template <bool UNKNOWN, class Steps>
    std::size_t state_suffix_run(ShiftedTimes<Y>& c, const Steps& steps, Duration last_start,
                                 detail::TimeKey horizon) {
        const Duration a = interval_.start;
        // The last step time of the run: before the horizon plus a, not
        // after last_start, and with its time plus b not past the largest
        // time.
        detail::TimeKey last = detail::time_key(last_start);
        if (horizon != detail::NO_TIME) {
            last =
                std::min(last, detail::time_key(saturating_add(detail::key_time(horizon), a)) - 1);
        }
        const Duration room = *checked_sub(Duration::MAX, interval_.end);
        last = std::min(last, detail::time_key(saturating_add(room, a)));
        // Inside the run lie neither the restatement's start nor the last
        // time the update before gave: both are single times, at or after
        // the horizon.
        const Duration last_time = detail::key_time(last);
        const detail::NameRecord* between = between_name().record();
        std::size_t p = c.position();
        const std::size_t end = suffixes_.split();
        // One loop, instantiated for the folds read as stored and as combined.
        const auto state_run = [&](auto value_at) {
            for (; p < end; ++p) {
                const Step<Y>& s = steps[p];
                if (last_time < s.timestamp) break;
                restatement_.state_inside(detail::sub_not_after(s.timestamp, a), value_at(p),
                                          s.signal.record() != between);
            }
        };
        if (suffixes_.read_as_stored(UNKNOWN)) {
            state_run([&](std::size_t i) { return suffixes_.stored(i); });
        } else {
            state_run([&](std::size_t i) { return suffixes_.at(i, UNKNOWN); });
        }
        if (p != c.position()) c.pass_to(p);
        return p;
    }

    // Eager over booleans: the value at t is decided where the child's is on
    // the window [t + a, t + b] (to the end a window with a > b holds): by
    // the absorbing value (false for G, true for F) anywhere in it, which
    // widens each such piece [p, q) of the child to [p - b, q - a), or by
    // the other value all over it, which narrows each run [P, Q) of it to
    // [P - a, Q - b). Output times as in the delayed mode: each child output
    // time t gives t, t - a and t - b, from the first child step on.
    // Flattened: the decided-piece helpers run for every child step, and the
    // compiler would leave some of them as calls; their rare paths stay out
    // of line.
    [[gnu::noinline, gnu::flatten]] void update_decided(StepList<Y>& out) {
        if (!child_steps_.empty() && !first_time_) first_time_ = child_steps_.front().timestamp;
        const Duration a = interval_.start;
        const Duration b = std::max(interval_.start, interval_.end);
        // With a = 0 the offset a is the time itself, with a = b the offset b
        // adds nothing.
        const bool start_apart = interval_.start != Duration::ZERO;
        const bool end_apart = interval_.end != interval_.start;
        decided_.own.set_constant(child_is_constant_);
        decided_.child.take(
            child_steps_, child_->values_through(),
            [&](Duration p, Duration q, bool v, const DecidedRun& run) {
                const bool absorbing = v == IS_MAX;
                const OptDuration e = absorbing ? (start_apart ? earlier_end(q, a) : q)
                                                : earlier_end(run.end, b);
                if (!e) return;
                decided_.own.decide(absorbing      ? saturating_sub(p, b)
                                    : start_apart ? saturating_sub(run.start, a)
                                                  : run.start,
                                    *e, v);
            });
        const auto announce_before = [&](Duration t, Duration offset) {
            const OptDuration x = checked_sub(t, offset);
            if (x && *x >= *first_time_) decided_.own.announce(*x);
        };
        decided_.child.for_each_output_time(child_steps_, [&](Duration t) {
            decided_.own.announce(t);
            if (start_apart) announce_before(t, interval_.start);
            if (end_apart) announce_before(t, interval_.end);
        });
        decided_.own.emit(out);
        // A window after the settled time starts after it plus a.
        const OptDuration settled = final_through(child_->sampled_through(), max_lookahead_);
        if (settled && decided_.own.settle(*settled)) {
            decided_.child.forget_before(
                next_ns(start_apart ? saturating_add(*settled, a) : *settled));
        }
    }

    struct Decided {
        ChildVerdicts child;
        Verdicts own;
        void reset() {
            child.reset();
            own.reset();
        }
        std::size_t size() const { return child.size() + own.size(); }
    };

    StlOperatorAndSignalIdentifier<Y> child_;
    TimeInterval interval_;
    Duration max_lookahead_;
    // Robustness-interval mode: the child's sampled_through and
    // values_through after its update.
    OptDuration child_sampled_;
    OptDuration child_through_;
    // Eager mode: how far the child's output was complete after the last
    // update (the second pass's horizon); a later child step at or before it
    // queues nothing.
    OptDuration child_known_;
    OptDuration first_time_;
    OptDuration last_output_time_;
    OptDuration dirty_until_;
    // Delayed and eager modes: the child's known_through seen by the last
    // update that ran to its end; none while no update has (or one faulted).
    std::optional<OptDuration> idle_known_through_;
    // Whether the child reads no signal; known once get_signal_identifiers
    // has been asked.
    bool child_is_constant_ = false;
    // Robustness-interval mode: how far this node's value is final, and
    // where its last restatement must be replaced from.
    Restatement<Y> restatement_;
    // Over a constant child, the times given.
    GivenTimes given_;
    [[no_unique_address]] std::conditional_t<DECIDES, Decided, NoVerdicts> decided_;
    // Robustness-interval mode: the window of the last complete window
    // folded, which the next update slides on from, and the position of the
    // cache's front step among all it ever held.
    SlidingWindow<Y, IS_MAX> window_;
    std::size_t cache_base_ = 0;
    SuffixFolds<Y, IS_MAX> suffixes_;
    RingBuffer<Y> cache_;
    Queue eval_queue_;
    // The child's outputs of the current update (reused, no per-step allocation).
    StepList<Y> child_steps_;
};

template <class Y, bool EAGER, bool ROSI>
using Eventually = UnaryTemporalOperator<Y, EAGER, ROSI, true>;
template <class Y, bool EAGER, bool ROSI>
using Globally = UnaryTemporalOperator<Y, EAGER, ROSI, false>;

}  // namespace kavix
