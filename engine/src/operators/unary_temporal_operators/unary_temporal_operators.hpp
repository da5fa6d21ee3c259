#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/format.hpp"
#include "core/mode.hpp"
#include "core/operator.hpp"
#include "core/semantics.hpp"
#include "formula_definition/time_interval.hpp"
#include "operators/unary_temporal_operators/eval_queue.hpp"
#include "operators/unary_temporal_operators/evaluation.hpp"
#include "operators/unary_temporal_operators/registration.hpp"
#include "ring_buffer/ring_buffer.hpp"

namespace kavix {

// Eventually (IS_MAX) and Globally over the window [a, b]: the output at t is
// the disjunction, respectively conjunction, of the child's output over
// [t + a, t + b]. The child's steps wait in a monotone cache, the pending
// output times in an ascending queue.
template <class Y, bool EAGER, bool ROSI, bool IS_MAX>
class UnaryTemporalOperator final : public StlOperatorTrait<Y> {
    static_assert(valid_mode_flags<EAGER, ROSI>);
    // The robustness-interval mode keeps the interval given last for each
    // pending time beside it (see queue_for).
    using Queue = std::conditional_t<ROSI, GivenQueue<Y>, EvalQueue>;

  public:
    using StlOperatorTrait<Y>::update;

    UnaryTemporalOperator(TimeInterval interval, StlOperatorAndSignalIdentifier<Y> child)
        : child_(std::move(child)),
          interval_(interval),
          max_lookahead_(add(interval.end, child_->get_max_lookahead())),
          eval_queue_(queue_for(child_->get_max_lookahead())) {}

    UnaryTemporalOperator(const UnaryTemporalOperator& other)
        : child_(other.child_->clone_box()),
          interval_(other.interval_),
          max_lookahead_(other.max_lookahead_),
          child_sampled_(other.child_sampled_),
          child_known_(other.child_known_),
          first_time_(other.first_time_),
          last_output_time_(other.last_output_time_),
          dirty_until_(other.dirty_until_),
          intact_from_(other.intact_from_),
          idle_known_through_(other.idle_known_through_),
          child_is_constant_(other.child_is_constant_),
          nan_seen_(other.nan_seen_),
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
            evaluate_out_of_line(out);
        } else {
            evaluate(out);
        }
    }

    Duration get_max_lookahead() const override { return max_lookahead_; }

    Reach reach() const override {
        const Reach r = child_->reach();
        if constexpr (ROSI) {
            if (nan_seen_ || r.nan_seen) return reach_after_nan(max_lookahead_);
        }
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
        child_known_.reset();
        first_time_.reset();
        last_output_time_.reset();
        dirty_until_.reset();
        intact_from_ = Duration::ZERO;
        idle_known_through_.reset();
        nan_seen_ = false;
        child_->reset();
    }

    // Eager: the output is complete through the last output, as far as the
    // child's horizon less b allows. It is also complete through the child's
    // horizon less b whenever no queued time comes before that: a later
    // child step queues no time earlier than it. A node whose value stays
    // the same outputs nothing, so the last output alone would hold its
    // parent back behind the delayed monitor.
    OptDuration known_through() const override {
        if constexpr (EAGER) {
            const Duration p = last_output_time_.value_or(Duration::ZERO);
            const OptDuration c = child_->known_through();
            const Duration by_last_output =
                c ? std::min(saturating_sub(*c, interval_.end), p) : p;
            if (cache_.empty()) return by_last_output;
            const Duration through = c ? *c : cache_.back().timestamp;
            return std::max(by_last_output, detail::decided_before(
                                                eval_queue_, saturating_sub(through, interval_.end)));
        } else {
            return std::nullopt;
        }
    }

    OptDuration sampled_through() const override {
        if constexpr (ROSI) return child_sampled_;
        return std::nullopt;
    }

    std::size_t total_size() const override {
        return 124 + cache_.capacity() * RobustnessSemantics<Y>::STEP_SIZE +
               queue_size(eval_queue_) + child_->total_size();
    }

    // Read-only views for inspection.
    const RingBuffer<Y>& cache() const { return cache_; }
    const Queue& eval_queue() const { return eval_queue_; }
    OptDuration last_output_time() const { return last_output_time_; }

  private:
    // Takes the child's new steps (in child_steps_) into the cache and the
    // queue, evaluates and prunes.
    [[gnu::always_inline]] void evaluate(StepList<Y>& out) {
        const OptDuration k = child_->known_through();
        // Delayed and eager: with no new child step and the child's
        // known_through as it was, both passes and the prune would start from
        // the state the last full update left and change nothing.
        if constexpr (!ROSI) {
            if (child_steps_.empty() && idle_known_through_ && *idle_known_through_ == k) return;
            idle_known_through_.reset();  // set again only once this update completes
        }
        // Only the robustness-interval mode reads the child's reach (for the
        // widening) and its sampled_through.
        Reach child_reach{};
        if constexpr (ROSI) {
            child_reach = child_->reach();
            child_sampled_ = child_->sampled_through();
            for (const Step<Y>& s : child_steps_) nan_seen_ = nan_seen_ || has_nan_bound(s.value);
        }

        first_pass(k, child_reach, out);
        // A constant child (one that reads no signal) has the same value at
        // every time, so its late steps can be evaluated from any data.
        OptDuration decided_through;
        if constexpr (ROSI) {
            if (!child_is_constant_) decided_through = last_output_time_;
        }
        register_sub_steps<IS_MAX>(cache_, eval_queue_, child_steps_, interval_, first_time_,
                                   last_output_time_, k, dirty_until_, decided_through,
                                   child_known_, ROSI ? &intact_from_ : nullptr);
        const Duration h2 = second_pass(k, child_reach, out);
        prune(h2);
        // Eager: how far the child's output is complete, for the next update.
        if constexpr (EAGER) {
            if (!cache_.empty()) child_known_ = h2;
        }
        if constexpr (!ROSI) idle_known_through_ = k;
    }

    [[gnu::noinline]] void evaluate_out_of_line(StepList<Y>& out) { evaluate(out); }

    // A child without lookahead outputs only final values, at times its input
    // has reached, and holds none beyond them (its reach is zero): a window
    // then only gains final values, and a bound opened where the child is
    // not known closes once it is. No output can widen, so the queue keeps
    // no given intervals for it.
    static Queue queue_for(Duration child_lookahead) {
        if constexpr (ROSI) {
            return Queue(child_lookahead > Duration::ZERO);
        } else {
            (void)child_lookahead;
            return Queue();
        }
    }

    // Robustness-interval mode: how far the child's values are final, by
    // its input: through its sampled_through minus its lookahead (none while
    // nothing is). The latest exact child step says less: a provisional
    // child can output an exact value ahead of a lagging signal, a later
    // sample of which can still put a new breakpoint before it. And every
    // node outputs the final value of each time within this horizon, which
    // its parent relies on, so a window is complete as soon as it lies
    // within it.
    OptDuration child_final_through() const {
        return final_through(child_sampled_, *checked_sub(max_lookahead_, interval_.end));
    }

    // The pass horizon counts as known only as far as the child's input is
    // sampled (its reach is measured from there), and in robustness-interval
    // mode a window is complete only where the child is final.
    EvalBounds bounds(Duration horizon, Reach child_reach, OptDuration evaluate_before) const {
        OptDuration complete = horizon;
        if constexpr (ROSI) {
            horizon = child_sampled_ ? std::min(horizon, *child_sampled_) : Duration::ZERO;
            const OptDuration final_through = child_final_through();
            complete =
                final_through ? OptDuration(std::min(horizon, *final_through)) : std::nullopt;
        }
        return EvalBounds{horizon, complete, child_reach, evaluate_before, dirty_until_, interval_};
    }

    // Decides what the cache already holds before the new steps are
    // registered, up to the first new step.
    void first_pass(OptDuration k, Reach child_reach, StepList<Y>& out) {
        if (child_steps_.empty()) return;
        const Duration s0 = child_steps_.front().timestamp;
        const OptDuration evaluate_before = checked_sub(s0, max_lookahead_);
        if (!evaluate_before) return;
        // The pass would stop at once at a front not earlier than the bound.
        if (eval_queue_.empty() || eval_queue_.front() >= *evaluate_before) return;
        const Duration h1 = k && *k < s0 ? *k : s0;
        detail::run_eval_pass<EAGER, ROSI, IS_MAX>(eval_queue_, cache_,
                                                   bounds(h1, child_reach, evaluate_before),
                                                   last_output_time_, out);
    }

    Duration second_pass(OptDuration k, Reach child_reach, StepList<Y>& out) {
        Duration h2 = cache_.empty() ? Duration::ZERO : cache_.back().timestamp;
        if (k && *k < h2) h2 = *k;
        // An eager child's output is complete through its known_through also
        // beyond its last step, which then holds.
        if constexpr (EAGER) {
            if (k && !cache_.empty()) h2 = *k;
        }
        detail::run_eval_pass<EAGER, ROSI, IS_MAX>(eval_queue_, cache_,
                                                   bounds(h2, child_reach, std::nullopt),
                                                   last_output_time_, out);
        return h2;
    }

    // Keeps the step in force at the start of the earliest window that can
    // still be evaluated, and at least max_lookahead of history. With nothing
    // pending the next windows start after p, so p alone guards; a guard of
    // zero there would keep every step of a zero-length window's cache.
    // Delayed and eager children output final values only, so every cached
    // step is final there; the robustness-interval mode judges that by the
    // child's sampled input.
    void prune(Duration h2) {
        OptDuration final_through = h2;
        if constexpr (ROSI) final_through = child_final_through();
        const Duration z = final_through ? std::min(h2, *final_through) : Duration::ZERO;
        const Duration w = saturating_sub(interval_.end, interval_.start);
        const Duration p = saturating_sub(z, w);
        Duration guard = eval_queue_.empty() ? p : std::min(p, eval_queue_.front());
        if constexpr (ROSI) {
            // A robustness-interval child still outputs new times up to its
            // lookahead behind its newest one, and the windows they queue
            // start up to max_lookahead back: keep the step in force there.
            if (!cache_.empty()) {
                guard = std::min(guard, saturating_sub(cache_.back().timestamp, max_lookahead_));
            }
        }
        guarded_prune(cache_, max_lookahead_, guard);
    }

    StlOperatorAndSignalIdentifier<Y> child_;
    TimeInterval interval_;
    Duration max_lookahead_;
    // Robustness-interval mode: the child's sampled_through after its update.
    OptDuration child_sampled_;
    // Eager mode: how far the child's output was complete after the last
    // update (the second pass's horizon); a later child step at or before it
    // queues nothing.
    OptDuration child_known_;
    OptDuration first_time_;
    OptDuration last_output_time_;
    OptDuration dirty_until_;
    // Robustness-interval mode: the earliest window start from which a
    // window already output as final still has all its data in the cache
    // (dominated steps dropped before it).
    Duration intact_from_ = Duration::ZERO;
    // Delayed and eager modes: the child's known_through seen by the last
    // update that ran to its end; none while no update has (or one faulted).
    std::optional<OptDuration> idle_known_through_;
    // Whether the child reads no signal; known once get_signal_identifiers
    // has been asked.
    bool child_is_constant_ = false;
    // Robustness-interval mode: the child output a NaN since the last reset.
    bool nan_seen_ = false;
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
