#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/duration.hpp"
#include "core/mode.hpp"
#include "core/name_set.hpp"
#include "core/operator.hpp"
#include "core/semantics.hpp"
#include "ring_buffer/ring.hpp"
#include "ring_buffer/ring_buffer.hpp"

namespace kavix {

enum class BinaryKind { And, Or };

namespace detail {

// The one place where And and Or differ: how two values combine, and which
// value settles the result on its own (eager mode).
template <class Y, BinaryKind KIND>
struct BinaryAlgebra;

template <class Y>
struct BinaryAlgebra<Y, BinaryKind::And> {
    using S = RobustnessSemantics<Y>;
    static constexpr const char* SYMBOL = " \u2227 ";
    static Y combine(const Y& left, const Y& right) { return S::conjunction(left, right); }
    static bool absorbs(const Y& v) { return S::absorbs_conjunction(v); }
    static constexpr Y absorbing() { return S::eventually_identity(); }
};

template <class Y>
struct BinaryAlgebra<Y, BinaryKind::Or> {
    using S = RobustnessSemantics<Y>;
    static constexpr const char* SYMBOL = " v ";
    static Y combine(const Y& left, const Y& right) { return S::disjunction(left, right); }
    static bool absorbs(const Y& v) { return S::absorbs_disjunction(v); }
    static constexpr Y absorbing() { return S::globally_identity(); }
};

inline OptDuration later_of(OptDuration a, Duration b) { return a ? std::max(*a, b) : b; }

}  // namespace detail

// Eager bookkeeping after an update's filtered outputs (ascending) are known.
// `last_output_time` becomes the latest time output at or before the common
// watermark; `settled_by_filter` is the latest such time that the filter
// dropped because it had already been output early, which settles it just
// the same. Times output beyond the common watermark (all of them while it
// is none) wait in `pending_eager` until `last_output_time` passes them.
// `pending_eager` is kept in time order, so that membership is a binary
// search: while one side lags, every update meets all of them again.
template <class Y>
void settle_eager_watermark(std::span<const Step<Y>> outputs, OptDuration common_watermark,
                            OptDuration settled_by_filter, OptDuration& last_output_time,
                            Ring<Duration>& pending_eager) {
    if (common_watermark) {
        for (auto it = outputs.rbegin(); it != outputs.rend(); ++it) {
            if (it->timestamp <= *common_watermark) {
                last_output_time = detail::later_of(last_output_time, it->timestamp);
                break;
            }
        }
        if (settled_by_filter) {
            last_output_time = detail::later_of(last_output_time, *settled_by_filter);
        }
    }
    for (const Step<Y>& s : outputs) {
        const Duration t = s.timestamp;
        if (common_watermark && t <= *common_watermark) continue;
        // Outputs are ascending, so this is nearly always an append.
        if (pending_eager.empty() || pending_eager.back() < t) {
            pending_eager.push_back(t);
        } else {
            pending_eager.insert(pending_eager.partition_point([&](Duration p) { return p < t; }),
                                 t);
        }
    }
    if (last_output_time) {
        const Duration settled = *last_output_time;
        pending_eager.drop_front(
            pending_eager.partition_point([&](Duration p) { return p <= settled; }));
    }
}

// Conjunction and disjunction of two child operators, in the three modes:
// delayed (only final values, in time order), eager (final values as soon as
// an absorbing operand decides them) and robustness interval (provisional
// values, output again as they narrow). One update cycle serves every mode;
// the merge, the output filter and the last-output bookkeeping are where the
// modes differ.
template <class Y, bool EAGER, bool ROSI, BinaryKind KIND>
class BinaryOperator final : public StlOperatorTrait<Y> {
    static_assert(valid_mode_flags<EAGER, ROSI>);
    using S = RobustnessSemantics<Y>;
    using Algebra = detail::BinaryAlgebra<Y, KIND>;

  public:
    BinaryOperator(StlOperatorAndSignalIdentifier<Y> left_,
                   StlOperatorAndSignalIdentifier<Y> right_,
                   std::optional<RingBuffer<Y>> left_cache_ = std::nullopt,
                   std::optional<RingBuffer<Y>> right_cache_ = std::nullopt)
        : left(std::move(left_)), right(std::move(right_)) {
        const Duration left_lookahead = left->get_max_lookahead();
        const Duration right_lookahead = right->get_max_lookahead();
        max_lookahead = std::max(left_lookahead, right_lookahead);
        if (left_cache_) left_cache = std::move(*left_cache_);
        if (right_cache_) right_cache = std::move(*right_cache_);
    }

    std::unique_ptr<StlOperatorTrait<Y>> clone_box() const override {
        auto left_copy = left->clone_box();
        auto right_copy = right->clone_box();
        auto copy = std::make_unique<BinaryOperator>(std::move(left_copy), std::move(right_copy),
                                                     left_cache.clone(), right_cache.clone());
        copy->left_watermark = left_watermark;
        copy->right_watermark = right_watermark;
        copy->left_latest_output = left_latest_output;
        copy->right_latest_output = right_latest_output;
        copy->left_sampled = left_sampled;
        copy->right_sampled = right_sampled;
        copy->last_output_time = last_output_time;
        copy->pending_eager = pending_eager;
        copy->left_signals = left_signals;
        copy->right_signals = right_signals;
        return copy;
    }

    void fmt(std::string& out) const override {
        out += '(';
        left->fmt(out);
        out += ')';
        out += Algebra::SYMBOL;
        out += '(';
        right->fmt(out);
        out += ')';
    }

    NameSet get_signal_identifiers() override {
        NameSet result;
        left_signals.insert_all(left->get_signal_identifiers());
        right_signals.insert_all(right->get_signal_identifiers());
        result.insert_all(left_signals);
        result.insert_all(right_signals);
        return result;
    }

    using StlOperatorTrait<Y>::update;
    void update(const Step<double>& step, StepList<Y>& out) override {
        take_child_output(step, *left, left_signals, left_output, left_latest_output,
                          left_watermark, left_sampled, left_cache);
        take_child_output(step, *right, right_signals, right_output, right_latest_output,
                          right_watermark, right_sampled, right_cache);
        // Only the robustness-interval merge uses the lookaheads; every mode asks.
        const Duration left_lookahead = left->get_max_lookahead();
        const Duration right_lookahead = right->get_max_lookahead();

        const std::size_t first = out.size();
        merge(out, left_lookahead, right_lookahead);
        const OptDuration settled_by_filter = filter_outputs(out, first);
        prune_caches();
        record_last_output(out, first, settled_by_filter);
    }

    Duration get_max_lookahead() const override { return max_lookahead; }

    Reach reach() const override {
        const Reach l = left->reach();
        const Reach r = right->reach();
        return Reach{std::max(l.lower_reach, r.lower_reach),
                     std::max(l.upper_reach, r.upper_reach)};
    }

    void reset() override {
        left_cache.clear();
        right_cache.clear();
        pending_eager.clear();
        last_output_time.reset();
        left_watermark.reset();
        right_watermark.reset();
        left_latest_output.reset();
        right_latest_output.reset();
        left_sampled.reset();
        right_sampled.reset();
        left->reset();
        right->reset();
    }

    // Eager: output is complete through the common watermark, and only
    // through zero while either side is still unknown.
    OptDuration known_through() const override {
        if constexpr (EAGER) {
            return common_watermark().value_or(Duration::ZERO);
        } else {
            return std::nullopt;
        }
    }

    OptDuration sampled_through() const override {
        if constexpr (ROSI) {
            if (left_sampled && right_sampled) return std::min(*left_sampled, *right_sampled);
        }
        return std::nullopt;
    }

    std::size_t total_size() const override {
        std::size_t size = 176;
        size += left->total_size();
        size += right->total_size();
        size += (left_cache.capacity() + right_cache.capacity()) * S::STEP_SIZE;
        size += pending_eager.capacity() * 12;
        size += (left_signals.capacity() + right_signals.capacity()) * 9;
        return size;
    }

  private:
    // Routes the step to the child when its routing set lets the signal
    // through (an empty set lets everything through), advances the side's
    // watermark and caches the child's new steps.
    //
    // The watermark is recomputed at every update from the latest time the
    // child has output, capped by the child's current known_through: an eager
    // child may raise its known_through in an update that outputs nothing,
    // and its parent must follow at once.
    void take_child_output(const Step<double>& step, StlOperatorTrait<Y>& child,
                           const NameSet& signals, StepList<Y>& output, OptDuration& latest_output,
                           OptDuration& watermark, OptDuration& sampled, RingBuffer<Y>& cache) {
        output.clear();
        if (signals.empty() || signals.contains(step.signal)) child.update(step, output);
        if (!output.empty()) {
            latest_output = detail::later_of(latest_output, output.back().timestamp);
        }
        watermark = latest_output;
        if (const OptDuration known = child.known_through(); known && watermark) {
            // Eager: the child's output is complete through known_through,
            // also beyond its latest step, which then holds.
            watermark = EAGER ? *known : std::min(*watermark, *known);
        }
        if constexpr (ROSI) sampled = child.sampled_through();
        (void)sampled;
        for (const Step<Y>& s : output) {
            // Robustness-interval children refine a time they output before,
            // so the time of the last merge's first output is taken again.
            bool taken;
            if constexpr (ROSI) {
                taken = !last_output_time || s.timestamp >= *last_output_time;
            } else {
                taken = !last_output_time || s.timestamp > *last_output_time;
            }
            if (taken && !cache.update_step(s)) cache.insert_step(s);
        }
    }

    OptDuration common_watermark() const {
        if (left_watermark && right_watermark) return std::min(*left_watermark, *right_watermark);
        return std::nullopt;
    }

    // A side's value at t. Robustness-interval mode: undetermined while the
    // child may still change its output at t, that is until its input is
    // sampled through t plus its lookahead. How far the child has output
    // says nothing here: an until child outputs provisional values up to its
    // left side while its right side lags, and a child's new breakpoints can
    // appear between values it output before. Eager mode: none beyond the
    // side's watermark. Otherwise the held step's value (zero-order hold).
    static bool side_value(const Step<Y>* held, Duration t, const OptDuration& watermark,
                           const OptDuration& sampled, Duration lookahead, Y& value) {
        if constexpr (ROSI) {
            if (!sampled || add(t, lookahead) > *sampled) {
                value = S::undetermined();
                return true;
            }
        } else if constexpr (EAGER) {
            if (!watermark || *watermark < t) return false;
        }
        (void)lookahead;
        (void)sampled;
        if (held != nullptr && t < held->valid_until) {
            value = held->value;
            return true;
        }
        return false;
    }

    // One pass over both caches in time order, appending the merged steps.
    // Delayed and eager merges start behind the steps at or before
    // last_output_time (found by bisection); the robustness-interval merge
    // walks the whole caches.
    void merge(StepList<Y>& out, Duration left_lookahead, Duration right_lookahead) const {
        if constexpr (EAGER) {
            if (!left_watermark && !right_watermark) return;
        } else {
            if (!left_watermark || !right_watermark) return;
        }
        const OptDuration common = common_watermark();
        // Delayed and robustness interval stop at the earlier watermark; eager
        // goes on to the later one, where one side alone may decide.
        Duration bound;
        if constexpr (EAGER) {
            bound = !left_watermark    ? *right_watermark
                    : !right_watermark ? *left_watermark
                                       : std::max(*left_watermark, *right_watermark);
        } else {
            bound = *common;
        }

        std::size_t li = 0;
        std::size_t ri = 0;
        if constexpr (!ROSI) {
            if (last_output_time) {
                li = left_cache.count_not_after(*last_output_time);
                ri = right_cache.count_not_after(*last_output_time);
            }
        }
        const Step<Y>* left_held = li > 0 ? &left_cache[li - 1] : nullptr;
        const Step<Y>* right_held = ri > 0 ? &right_cache[ri - 1] : nullptr;
        const std::size_t left_end = left_cache.size();
        const std::size_t right_end = right_cache.size();
        const Name output = output_name();

        while (li < left_end || ri < right_end) {
            const Duration t = li == left_end ? right_cache[ri].timestamp
                               : ri == right_end
                                   ? left_cache[li].timestamp
                                   : std::min(left_cache[li].timestamp, right_cache[ri].timestamp);
            if (li < left_end && left_cache[li].timestamp == t) left_held = &left_cache[li++];
            if (ri < right_end && right_cache[ri].timestamp == t) right_held = &right_cache[ri++];
            if (t > bound) break;

            Y left_value{};
            Y right_value{};
            const bool has_left = side_value(left_held, t, left_watermark, left_sampled,
                                             left_lookahead, left_value);
            const bool has_right = side_value(right_held, t, right_watermark, right_sampled,
                                              right_lookahead, right_value);
            if (has_left && has_right) {
                out.push_back(
                    Step<Y>{output, Algebra::combine(left_value, right_value), t, Duration::MAX});
                continue;
            }
            if constexpr (EAGER) {
                // One side known alone beyond the common watermark decides t
                // only with the absorbing value; any other value leaves t and
                // everything after it open.
                if (has_left == has_right) continue;
                if (common && *common >= t) continue;
                if (!Algebra::absorbs(has_left ? left_value : right_value)) break;
                out.push_back(Step<Y>{output, Algebra::absorbing(), t, Duration::MAX});
            }
        }
    }

    // Eager: drops the steps already output early (their times wait in
    // pending_eager). Returns the latest dropped time at or before the common
    // watermark. The delayed merge produces nothing at or before
    // last_output_time, and robustness-interval mode keeps every step.
    OptDuration filter_outputs(StepList<Y>& out, std::size_t first) {
        OptDuration settled;
        if constexpr (EAGER) {
            if (pending_eager.empty() || out.size() == first) return settled;
            const OptDuration common = common_watermark();
            // Both the outputs and the pending times ascend: one walk over each.
            std::size_t p = pending_eager.partition_point(
                [&](Duration d) { return d < out[first].timestamp; });
            std::size_t kept = first;
            for (std::size_t i = first; i < out.size(); ++i) {
                const Duration t = out[i].timestamp;
                while (p < pending_eager.size() && pending_eager[p] < t) ++p;
                if (p < pending_eager.size() && pending_eager[p] == t) {
                    if (common && t <= *common) settled = t;
                } else {
                    if (kept != i) out[kept] = out[i];
                    ++kept;
                }
            }
            out.resize(kept);
        }
        (void)out;
        (void)first;
        return settled;
    }

    // Keeps what later merges can still need: the steps from the one in
    // force at the earlier watermark minus the lookahead. A robustness-
    // interval merge outputs every cached time again, and the last output of
    // a time must be final: there the cutoff also stays behind what the
    // sampled input makes final on both sides.
    void prune_caches() {
        Duration cutoff = Duration::ZERO;
        if (const OptDuration common = common_watermark()) {
            Duration through = *common;
            if constexpr (ROSI) {
                through = left_sampled && right_sampled
                              ? std::min({through, *left_sampled, *right_sampled})
                              : Duration::ZERO;
            }
            cutoff = saturating_sub(through, max_lookahead);
        }
        prune_cache(left_cache, cutoff);
        prune_cache(right_cache, cutoff);
    }

    // guarded_prune keeps the step in force at the cutoff and everything
    // after it, so while the second step lies after the cutoff and the first
    // is still valid there, there is nothing to remove; the check spares the
    // searches on most updates.
    void prune_cache(RingBuffer<Y>& cache, Duration cutoff) const {
        if (cache.size() < 2 || (cache[1].timestamp > cutoff && cutoff < cache[0].valid_until)) {
            return;
        }
        guarded_prune(cache, max_lookahead, cutoff);
    }

    void record_last_output(const StepList<Y>& out, std::size_t first,
                            OptDuration settled_by_filter) {
        if constexpr (EAGER) {
            settle_eager_watermark<Y>(
                std::span<const Step<Y>>(out.data() + first, out.size() - first),
                common_watermark(), settled_by_filter, last_output_time, pending_eager);
        } else if constexpr (ROSI) {
            if (out.size() > first) last_output_time = out[first].timestamp;
        } else {
            if (out.size() > first) last_output_time = out.back().timestamp;
        }
        (void)settled_by_filter;
    }

    StlOperatorAndSignalIdentifier<Y> left;
    StlOperatorAndSignalIdentifier<Y> right;
    Duration max_lookahead;
    OptDuration left_watermark;
    OptDuration right_watermark;
    OptDuration last_output_time;
    RingBuffer<Y> left_cache;
    RingBuffer<Y> right_cache;
    Ring<Duration> pending_eager;
    NameSet left_signals;
    NameSet right_signals;
    // The latest time each child has output, before capping by its
    // known_through.
    OptDuration left_latest_output;
    OptDuration right_latest_output;
    // Robustness-interval mode: each child's sampled_through after its update.
    OptDuration left_sampled;
    OptDuration right_sampled;
    // Per-child output lists, reused on every update.
    StepList<Y> left_output;
    StepList<Y> right_output;
};

template <class Y, bool EAGER, bool ROSI>
using And = BinaryOperator<Y, EAGER, ROSI, BinaryKind::And>;

template <class Y, bool EAGER, bool ROSI>
using Or = BinaryOperator<Y, EAGER, ROSI, BinaryKind::Or>;

}  // namespace kavix
