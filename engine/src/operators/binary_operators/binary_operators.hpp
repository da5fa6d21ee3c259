#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/duration.hpp"
#include "core/mode.hpp"
#include "core/name_set.hpp"
#include "core/operator.hpp"
#include "core/semantics.hpp"
#include "ring_buffer/decided_values.hpp"
#include "ring_buffer/known_values.hpp"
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

// Inserts t into the ascending times before the first later one. Out of line:
// it is rare, and the flattened update need not carry it.
[[gnu::noinline]] inline void insert_in_order(Ring<Duration>& times, Duration t) {
    times.insert(times.partition_point([&](Duration p) { return p < t; }), t);
}

// A routing set's membership test without hashing for the usual handful of
// names: up to FEW names are also kept in a small array and compared in turn
// (interned names mostly match by address). Larger sets ask the set itself.
class RoutingTest {
  public:
    void assign(const NameSet& names) {
        count = names.size();
        if (count > FEW) return;
        std::size_t i = 0;
        for (Name n : names) few[i++] = n;
    }

    // An empty routing set lets every step through.
    bool lets_through(const NameSet& names, Name signal) const {
        if (count == 0) return true;
        if (count > FEW) return names.contains(signal);
        for (std::size_t i = 0; i < count; ++i) {
            if (few[i] == signal) return true;
        }
        return false;
    }

  private:
    static constexpr std::size_t FEW = 4;
    std::array<Name, FEW> few{};
    std::size_t count = 0;
};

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
            detail::insert_in_order(pending_eager, t);
        }
    }
    // Nothing pending at or before the settled time is the usual case.
    if (last_output_time && !pending_eager.empty() && pending_eager.front() <= *last_output_time) {
        const Duration settled = *last_output_time;
        pending_eager.drop_front(
            pending_eager.partition_point([&](Duration p) { return p <= settled; }));
    }
}

// Conjunction and disjunction of two child operators, in the three modes:
// delayed (only final values, in time order), eager (final values as soon as
// an absorbing operand decides them) and robustness interval (the interval
// the samples allow at every time not yet final, restated in each update).
// The delayed mode has one update cycle, which eager nodes over other value
// types than booleans share, with their own merge, output filter and
// last-output bookkeeping; the robustness-interval mode combines the two
// sides' values at every time where either changes (known_values.hpp), and
// the eager mode over booleans their decided pieces (decided_values.hpp).
template <class Y, bool EAGER, bool ROSI, BinaryKind KIND>
class BinaryOperator final : public StlOperatorTrait<Y> {
    static_assert(valid_mode_flags<EAGER, ROSI>);
    using S = RobustnessSemantics<Y>;
    using Algebra = detail::BinaryAlgebra<Y, KIND>;
    static constexpr bool DECIDES = EAGER && std::is_same_v<Y, bool>;

    // One operand: its child, what reaches it, how far it is known, and the
    // cache of its steps that later merges can still need.
    struct Side {
        explicit Side(StlOperatorAndSignalIdentifier<Y> child_)
            : child(std::move(child_)), lookahead(child->get_max_lookahead()) {}

        // Everything learned from input except the cache, and the routing set.
        void copy_state(const Side& other) {
            signals = other.signals;
            route = other.route;
            through = other.through;
            constant = other.constant;
            fed = other.fed;
            latest_output = other.latest_output;
            watermark = other.watermark;
            sampled = other.sampled;
            merged = other.merged;
            walked_ahead = other.walked_ahead;
            walked_watermark = other.walked_watermark;
            verdicts = other.verdicts;
        }

        void reset() {
            cache.clear();
            through.reset();
            fed = false;
            latest_output.reset();
            watermark.reset();
            sampled.reset();
            merged = 0;
            walked_ahead = 0;
            walked_watermark.reset();
            if constexpr (DECIDES) verdicts.reset();
        }

        StlOperatorAndSignalIdentifier<Y> child;
        NameSet signals;
        detail::RoutingTest route;
        // Robustness-interval mode: the child's values_through after its
        // update, and whether it reads no signal (known once the routing
        // sets are filled).
        OptDuration through;
        // Robustness-interval mode: where the child's value changed in the
        // current update.
        OptDuration changed;
        bool constant = false;
        // Whether the child has taken a step since construction or reset.
        bool fed = false;
        // The child's lookahead: a constant of its subtree, asked once.
        Duration lookahead;
        // The latest time the child has output, before capping by its
        // known_through.
        OptDuration latest_output;
        OptDuration watermark;
        // Robustness-interval mode: the child's sampled_through after its update.
        OptDuration sampled;
        RingBuffer<Y> cache;
        // Delayed and eager modes: how many cached steps lie at or before
        // last_output_time, where the next merge starts. Steps are cached only
        // after that time and pruned only from the front, so the count
        // follows both without a search.
        std::size_t merged = 0;
        // Eager mode: how many cached steps after the merged ones lie at or
        // before the operator's walked_through, and the watermark of the
        // merge that walked through it. Counted from the merged steps, this
        // follows the pruning of steps at or before last_output_time.
        std::size_t walked_ahead = 0;
        OptDuration walked_watermark;
        // The child's outputs of the current update, reused on every update.
        StepList<Y> outputs;
        // Eager mode over booleans: what the child has decided.
        [[no_unique_address]] std::conditional_t<DECIDES, ChildVerdicts, NoVerdicts> verdicts;
    };

    // A side's walk through its cache in one merge: the next step, and the
    // step held at the current time. The step held before the walk's first
    // time is looked up only when a time asks for it; most times a side has
    // a step of its own there, or is not asked at all.
    struct Walk {
        Walk(const RingBuffer<Y>& cache_, std::size_t start)
            : cache(cache_), index(start), next(start < cache_.size() ? &cache_[start] : nullptr) {}

        // Passes the next step, which becomes the one held.
        void pass() {
            held = next;
            next = ++index < cache.size() ? &cache[index] : nullptr;
        }

        const Step<Y>* held_step() const {
            if (held != nullptr) return held;
            return index > 0 ? &cache[index - 1] : nullptr;
        }

        const RingBuffer<Y>& cache;
        // Steps passed, counted from the cache's front.
        std::size_t index;
        const Step<Y>* next;
        // The last step passed; none before the first.
        const Step<Y>* held = nullptr;
    };

  public:
    BinaryOperator(StlOperatorAndSignalIdentifier<Y> left_,
                   StlOperatorAndSignalIdentifier<Y> right_,
                   std::optional<RingBuffer<Y>> left_cache_ = std::nullopt,
                   std::optional<RingBuffer<Y>> right_cache_ = std::nullopt)
        : left(std::move(left_)),
          right(std::move(right_)),
          max_lookahead(std::max(left.lookahead, right.lookahead)),
          output(output_name()) {
        if (left_cache_) left.cache = std::move(*left_cache_);
        if (right_cache_) right.cache = std::move(*right_cache_);
        left.child->set_reader(OutputReader::Parent);
        right.child->set_reader(OutputReader::Parent);
    }

    std::unique_ptr<StlOperatorTrait<Y>> clone_box() const override {
        auto left_copy = left.child->clone_box();
        auto right_copy = right.child->clone_box();
        auto copy = std::make_unique<BinaryOperator>(std::move(left_copy), std::move(right_copy),
                                                     left.cache.clone(), right.cache.clone());
        copy->left.copy_state(left);
        copy->right.copy_state(right);
        copy->last_output_time = last_output_time;
        copy->pending_eager = pending_eager;
        copy->walked_through = walked_through;
        copy->restatement = restatement;
        copy->given = given;
        copy->decided = decided;
        return copy;
    }

    void fmt(std::string& out) const override {
        out += '(';
        left.child->fmt(out);
        out += ')';
        out += Algebra::SYMBOL;
        out += '(';
        right.child->fmt(out);
        out += ')';
    }

    NameSet get_signal_identifiers() override {
        NameSet result;
        left.signals.insert_all(left.child->get_signal_identifiers());
        right.signals.insert_all(right.child->get_signal_identifiers());
        left.route.assign(left.signals);
        right.route.assign(right.signals);
        left.constant = left.signals.empty();
        right.constant = right.signals.empty();
        result.insert_all(left.signals);
        result.insert_all(right.signals);
        return result;
    }

    using StlOperatorTrait<Y>::update;
    // Flattened: the helpers below run on every sample, and the compiler's
    // inlining budget for a file holding many instantiations would otherwise
    // leave some of them as calls.
    [[gnu::flatten]] void update(const Step<double>& step, StepList<Y>& out) override {
        if constexpr (ROSI) {
            update_restated(step, out);
            return;
        } else if constexpr (DECIDES) {
            update_decided(step, out);
            return;
        }
        take_child_output(step, left);
        take_child_output(step, right);

        // The watermarks stay as they are for the rest of the update.
        const OptDuration common = common_watermark();
        const std::size_t first = out.size();
        merge(out, common);
        const OptDuration settled_by_filter = filter_outputs(out, first, common);
        prune_caches(common);
        record_last_output(out, first, common, settled_by_filter);
    }

    Duration get_max_lookahead() const override { return max_lookahead; }

    // The wider of the sides' reaches.
    Reach reach() const override { return widest(left.child->reach(), right.child->reach()); }

    void reset() override {
        left.reset();
        right.reset();
        pending_eager.clear();
        last_output_time.reset();
        walked_through.reset();
        restatement.reset();
        given.clear();
        if constexpr (DECIDES) decided.reset();
        left.child->reset();
        right.child->reset();
    }

    // Eager: output is complete through the common watermark, and only
    // through zero while either side is still unknown.
    OptDuration known_through() const override {
        if constexpr (EAGER && !DECIDES) {
            return common_watermark().value_or(Duration::ZERO);
        } else {
            return std::nullopt;
        }
    }

    OptDuration sampled_through() const override {
        if constexpr (ROSI || DECIDES) {
            if (left.sampled && right.sampled) return std::min(*left.sampled, *right.sampled);
        }
        return std::nullopt;
    }

    OptDuration values_through() const override {
        if constexpr (ROSI || DECIDES) return Duration::MAX;
        return std::nullopt;
    }

    void set_reader(OutputReader reader) override {
        if constexpr (DECIDES) decided.own.set_reader(reader);
        (void)reader;
    }

    std::size_t total_size() const override {
        std::size_t size = 176;
        size += left.child->total_size();
        size += right.child->total_size();
        size += (left.cache.capacity() + right.cache.capacity()) * S::STEP_SIZE;
        size += (pending_eager.capacity() + given.capacity()) * 12;
        if constexpr (DECIDES) {
            size += left.verdicts.size() + right.verdicts.size() + decided.size();
        }
        size += (left.signals.capacity() + right.signals.capacity()) * 9;
        return size;
    }

  private:
    static Reach widest(Reach l, Reach r) {
        return Reach{std::max(l.lower_reach, r.lower_reach),
                     std::max(l.upper_reach, r.upper_reach), l.nan_seen || r.nan_seen};
    }

    // Robustness interval: takes each side's restatement, then restates this
    // node's value from where the last update's stopped being final. A side
    // that reads no signal holds nothing back: its value is known at every
    // time. Over two such sides the node's value is one constant too, output
    // once for each new output time.
    void update_restated(const Step<double>& step, StepList<Y>& out) {
        take_restated(step, left);
        take_restated(step, right);
        if (left.constant && right.constant) {
            output_constant(out);
            return;
        }
        OptDuration sampled = left.constant    ? right.sampled
                              : right.constant ? left.sampled
                              : left.sampled && right.sampled
                                  ? OptDuration(std::min(*left.sampled, *right.sampled))
                                  : std::nullopt;
        restate(out, earlier_of(left.changed, right.changed),
                sampled ? final_through(*sampled, max_lookahead) : std::nullopt);
        const Duration kept_from = restatement.from();
        drop_before_step_at(left.cache, kept_from);
        drop_before_step_at(right.cache, kept_from);
    }

    // Every child takes the first step after construction or a reset, of
    // whatever signal: a constant in its subtree then states its value,
    // which holds for every time, before a step of a signal the subtree
    // reads comes.
    void take_restated(const Step<double>& step, Side& side) {
        side.outputs.clear();
        const OptDuration through_before = side.through;
        if (side.route.lets_through(side.signals, step.signal) || !side.fed) {
            side.fed = true;
            side.child->update(step, side.outputs);
            if (side.constant) {
                take_constant_steps(side.cache, side.outputs);
            } else {
                take_restatement(side.cache, side.outputs);
            }
        }
        side.sampled = side.child->sampled_through();
        side.through = side.child->values_through();
        side.changed = changed_from(side.outputs, through_before, side.through);
    }

    // Both sides constant: each time either side output now, with the one
    // value of the two, once.
    void output_constant(StepList<Y>& out) {
        Duration latest = Duration::ZERO;
        if (!left.cache.empty() && !right.cache.empty()) {
            const Y value = Algebra::combine(left.cache.back().value, right.cache.back().value);
            const StepList<Y>& l = left.outputs;
            const StepList<Y>& r = right.outputs;
            // Each list ascends: merged, a time both give is output once.
            std::size_t i = 0;
            std::size_t j = 0;
            while (i < l.size() || j < r.size()) {
                const bool from_left =
                    j == r.size() || (i < l.size() && l[i].timestamp <= r[j].timestamp);
                const Duration t = from_left ? l[i].timestamp : r[j].timestamp;
                if (from_left) ++i;
                if (j < r.size() && r[j].timestamp == t) ++j;
                latest = std::max(latest, t);
                if (given.take(t)) append_output(out, output, value, t);
            }
        }
        given.forget_before(saturating_sub(latest, max_lookahead));
        keep_latest_step(left.cache);
        keep_latest_step(right.cache);
    }

    // One side's walk for restate: `next` is the number of its cached steps
    // at or before the times passed so far.
    struct Reader {
        const Side& side;
        std::size_t next;

        bool at(Duration t) const {
            return next < side.cache.size() && side.cache[next].timestamp == t;
        }
        // Passes the step at t, if any; true when it marks an output time.
        bool pass(Duration t) {
            if (!at(t)) return false;
            return is_output_time(side.cache[next++]);
        }
        // The side's value at t, once its steps at t are passed.
        Y value(Duration t) const {
            const Step<Y>* held = step_holding_at(side.cache, next, t, side.through);
            return held ? held->value : S::undetermined();
        }
    };

    // The value at every time where either side's value changes, and at
    // every output time of either side, from where either side changed:
    // their cached steps, the times just after their values_through, and the
    // span the restatement must cover. Before a side's first step its value
    // is unknown.
    void restate(StepList<Y>& out, const OptDuration& changed, const OptDuration& final_now) {
        restatement.begin(out, changed);
        if (!restatement.start()) {
            restatement.finish(final_now);
            return;
        }
        const Duration from = *restatement.start();
        ExtraTimes<4> extra;
        extra.add(just_after(left.through), from);
        extra.add(just_after(right.through), from);
        extra.add(from, from);
        extra.add(restatement.restated_through(), from);
        Reader l{left, left.cache.count_before(from)};
        Reader r{right, right.cache.count_before(from)};
        for (;;) {
            OptDuration next;
            const auto consider = [&](Duration t) {
                if (!next || t < *next) next = t;
            };
            if (l.next < left.cache.size()) consider(left.cache[l.next].timestamp);
            if (r.next < right.cache.size()) consider(right.cache[r.next].timestamp);
            if (const Duration* x = extra.next()) consider(*x);
            if (!next) break;
            const Duration t = *next;
            extra.pass(t);
            const bool output_time = l.pass(t) | r.pass(t);
            restatement.state(t, Algebra::combine(l.value(t), r.value(t)), output_time);
        }
        restatement.finish(final_now);
    }

    // Eager over booleans: the value at t is decided where a side has the
    // absorbing value (false for And, true for Or), or where both sides are
    // decided. A side's new pieces are taken against what the other side
    // decided before them, the left side's first, then the right side's
    // against all the left side decided: a time both decide now comes from
    // the second. Output times: both sides' output times. Every child takes
    // the first step after construction or a reset, so that a constant
    // states its value from the start.
    void update_decided(const Step<double>& step, StepList<Y>& out) {
        const auto feed = [&](Side& side) {
            side.outputs.clear();
            if (side.route.lets_through(side.signals, step.signal) || !side.fed) {
                side.fed = true;
                side.child->update(step, side.outputs);
            }
        };
        feed(left);
        feed(right);
        decide_from_sides(out);
    }

    // Out of line, so that the frame that recurses into the children holds
    // none of its locals; flattened, so that the decided-piece helpers, which
    // run for every side step, are no calls (their rare paths stay out of
    // line).
    [[gnu::noinline, gnu::flatten]] void decide_from_sides(StepList<Y>& out) {
        if constexpr (DECIDES) {
            decided.own.set_constant(left.constant && right.constant);
            take_decided(left, right);
            take_decided(right, left);
            // One call of announce, so that it is inlined once.
            const auto announce = [&](Duration t) {
                const DecidedRun* l = left.verdicts.runs().at(t);
                const DecidedRun* by = l;
                if (!(l && Algebra::absorbs(l->value))) {
                    const DecidedRun* r = right.verdicts.runs().at(t);
                    by = r && (Algebra::absorbs(r->value) || l) ? r : nullptr;
                }
                decided.own.announce(t, by != nullptr, by != nullptr && by->value);
            };
            left.verdicts.for_each_output_time(left.outputs, announce);
            right.verdicts.for_each_output_time(right.outputs, announce);
            decided.own.emit(out);
            const OptDuration sampled = left.constant    ? right.sampled
                                        : right.constant ? left.sampled
                                        : left.sampled && right.sampled
                                            ? OptDuration(std::min(*left.sampled, *right.sampled))
                                            : std::nullopt;
            const OptDuration settled = final_through(sampled, max_lookahead);
            if (settled && decided.own.settle(*settled)) {
                const Duration kept_from = next_ns(*settled);
                left.verdicts.forget_before(kept_from);
                right.verdicts.forget_before(kept_from);
            }
        } else {
            (void)out;
        }
    }

    void take_decided(Side& side, const Side& other) {
        if constexpr (DECIDES) {
            side.sampled = side.child->sampled_through();
            if (side.outputs.empty()) return;
            side.verdicts.take(
                side.outputs, side.child->values_through(),
                [&](Duration s, Duration e, bool v, const DecidedRun&) {
                    // What this node newly decides there: the side's value
                    // where it absorbs, except where the other side already
                    // did; the other side's decided value elsewhere.
                    const DecidedRuns& o = other.verdicts.runs();
                    const bool absorbs = Algebra::absorbs(v);
                    Duration at = s;
                    for (std::size_t i = o.count_ending_by(s); i < o.size() && o[i].start < e;
                         ++i) {
                        const DecidedRun& r = o[i];
                        if (absorbs) {
                            if (!Algebra::absorbs(r.value)) continue;
                            if (at < r.start) decided.own.fresh(at, r.start, v);
                            at = std::max(at, r.end);
                        } else if (r.value == v) {
                            decided.own.fresh(std::max(s, r.start), std::min(e, r.end), v);
                        }
                    }
                    if (absorbs && at < e) decided.own.fresh(at, e, v);
                });
        } else {
            (void)side, (void)other;
        }
    }

    // Routes the step to the child when its routing set lets the signal
    // through (an empty set lets everything through), advances the side's
    // watermark and caches the child's new steps.
    //
    // The watermark is the latest time the child has output; an eager side
    // takes the child's current known_through instead, once the child has
    // output anything: an eager child may raise its known_through in an
    // update that outputs nothing, and its parent must follow at once. Only
    // eager nodes answer a known_through, so the other modes do not ask.
    void take_child_output(const Step<double>& step, Side& side) {
        if (side.route.lets_through(side.signals, step.signal)) {
            StepList<Y>& outputs = side.outputs;
            outputs.clear();
            side.child->update(step, outputs);
            if (!outputs.empty()) {
                const Duration latest = outputs.back().timestamp;
                if (!side.latest_output || *side.latest_output < latest) {
                    side.latest_output = latest;
                    if constexpr (!EAGER) side.watermark = latest;
                }
            }
            for (const Step<Y>& s : outputs) {
                if (!last_output_time || s.timestamp > *last_output_time) {
                    side.cache.insert_step(s);
                    // A step at or before the walked times changes what they hold.
                    if constexpr (EAGER) {
                        if (walked_through && s.timestamp <= *walked_through) {
                            walked_through.reset();
                        }
                    }
                }
            }
        }
        if constexpr (EAGER) {
            side.watermark = side.latest_output;
            if (const OptDuration known = side.child->known_through(); known && side.watermark) {
                // The child's output is complete through known_through, also
                // beyond its latest step, which then holds.
                side.watermark = *known;
            }
        }
    }

    OptDuration common_watermark() const {
        if (left.watermark && right.watermark) return std::min(*left.watermark, *right.watermark);
        return std::nullopt;
    }

    // A side's value at t. Eager mode: none beyond the side's watermark.
    // Otherwise the held step's value (zero-order hold).
    static bool side_value(const Walk& walk, Duration t, const OptDuration& watermark, Y& value) {
        if constexpr (EAGER) {
            if (!watermark || *watermark < t) return false;
        }
        (void)watermark;
        const Step<Y>* held = walk.held_step();
        if (held != nullptr && t < held->valid_until) {
            value = held->value;
            return true;
        }
        return false;
    }

    // Passes the earlier of the two next cached times, on each side that has
    // a step there, and returns it; at least one side has a next step.
    static Duration pass_next_time(Walk& l, Walk& r) {
        if (!r.next || (l.next && l.next->timestamp < r.next->timestamp)) {
            const Duration t = l.next->timestamp;
            l.pass();
            return t;
        }
        const Duration t = r.next->timestamp;
        if (l.next && l.next->timestamp == t) l.pass();
        r.pass();
        return t;
    }

    // Eager mode: whether the times the last merge walked through
    // (walked_through) would be decided as that merge decided them. They
    // would while no cached step at or before walked_through changed and
    // each watermark, looked at only up to walked_through, stands where that
    // merge saw it: a time's decision depends on nothing else. Those times
    // then hold nothing to output: what they output early is pending, so the
    // filter would drop it again, and a time both sides know made
    // last_output_time. The next merge can start behind them, so that while
    // one side is silent an update costs the same however many times the
    // other side has decided alone.
    bool walk_resumes() const {
        if (!walked_through) return false;
        const auto same_through = [t = *walked_through](OptDuration seen, OptDuration now) {
            if (!seen || !now) return seen.has_value() == now.has_value();
            return std::min(*seen, t) == std::min(*now, t);
        };
        return same_through(left.walked_watermark, left.watermark) &&
               same_through(right.walked_watermark, right.watermark);
    }

    // One pass over both caches in time order, appending the merged steps.
    // Delayed and eager merges start behind the steps at or before
    // last_output_time (the sides' merged counts), an eager one behind the
    // times the last merge walked through when they stand as it left them.
    void merge(StepList<Y>& out, const OptDuration& common) {
        if constexpr (EAGER) {
            if (!left.watermark && !right.watermark) return;
        } else {
            if (!left.watermark || !right.watermark) return;
        }
        // Delayed stops at the earlier watermark; eager goes on to the later
        // one, where one side alone may decide.
        Duration bound;
        if constexpr (EAGER) {
            bound = !left.watermark    ? *right.watermark
                    : !right.watermark ? *left.watermark
                                       : std::max(*left.watermark, *right.watermark);
        } else {
            bound = *common;
        }
        std::size_t left_start = left.merged;
        std::size_t right_start = right.merged;
        if constexpr (EAGER) {
            if (walk_resumes()) {
                left_start += left.walked_ahead;
                right_start += right.walked_ahead;
            } else {
                walked_through.reset();
            }
        }
        Walk l(left.cache, left_start);
        Walk r(right.cache, right_start);
        // Eager: the time the walk stopped at undecided, if it did.
        OptDuration stopped_at;
        while (l.next || r.next) {
            const Duration t = pass_next_time(l, r);
            if (t > bound) {
                if constexpr (EAGER) stopped_at = t;
                break;
            }

            Y left_value{};
            Y right_value{};
            const bool has_left = side_value(l, t, left.watermark, left_value);
            const bool has_right = side_value(r, t, right.watermark, right_value);
            if (has_left && has_right) {
                append_output(out, output, Algebra::combine(left_value, right_value), t);
                // A time both sides know lies at or before the common
                // watermark; the latest such time merged becomes
                // last_output_time (record_last_output), and both walks have
                // passed every step up to it.
                left.merged = l.index;
                right.merged = r.index;
                continue;
            }
            if constexpr (EAGER) {
                // One side known alone beyond the common watermark decides t
                // only with the absorbing value; any other value leaves t and
                // everything after it open.
                if (has_left == has_right) continue;
                if (common && *common >= t) continue;
                if (!Algebra::absorbs(has_left ? left_value : right_value)) {
                    stopped_at = t;
                    break;
                }
                append_output(out, output, Algebra::absorbing(), t);
            }
        }
        if constexpr (EAGER) remember_walk(l, r, left_start, right_start, stopped_at);
    }

    // Eager: records how far this merge decided every time it walked, from
    // where the walks stand: behind the time they stopped at, if they did.
    // Every time both sides know is decided, so the merged steps are among
    // those walked. A walk that went only a few steps past them is not worth
    // resuming: the next merge walks them again, and most updates then keep
    // no record at all.
    void remember_walk(const Walk& l, const Walk& r, std::size_t left_start,
                       std::size_t right_start, const OptDuration& stopped_at) {
        std::size_t left_walked = l.index;
        std::size_t right_walked = r.index;
        if (stopped_at) {
            if (l.held != nullptr && l.held->timestamp == *stopped_at) --left_walked;
            if (r.held != nullptr && r.held->timestamp == *stopped_at) --right_walked;
        }
        // Walked nothing: what was resumed, if anything, still holds.
        if (left_walked == left_start && right_walked == right_start) return;
        const std::size_t left_ahead = left_walked - left.merged;
        const std::size_t right_ahead = right_walked - right.merged;
        if (left_ahead + right_ahead < RESUMED_FROM) {
            walked_through.reset();
            return;
        }
        // The latest time walked is the later of the two sides' last steps
        // walked.
        Duration through = Duration::ZERO;
        if (left_walked > 0) through = left.cache[left_walked - 1].timestamp;
        if (right_walked > 0) through = std::max(through, right.cache[right_walked - 1].timestamp);
        walked_through = through;
        left.walked_ahead = left_ahead;
        right.walked_ahead = right_ahead;
        left.walked_watermark = left.watermark;
        right.walked_watermark = right.watermark;
    }

    // Eager: drops the steps already output early (their times wait in
    // pending_eager). Returns the latest dropped time at or before the common
    // watermark. The delayed merge produces nothing at or before
    // last_output_time, and robustness-interval mode keeps every step.
    OptDuration filter_outputs(StepList<Y>& out, std::size_t first, const OptDuration& common) {
        OptDuration settled;
        if constexpr (EAGER) {
            if (pending_eager.empty() || out.size() == first) return settled;
            // Outputs beyond every pending time, as those of a walk that
            // resumed behind them, meet none of them.
            if (pending_eager.back() < out[first].timestamp) return settled;
            // Both the outputs and the pending times ascend: one walk over each.
            std::size_t p =
                pending_eager.partition_point([&](Duration d) { return d < out[first].timestamp; });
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
    // force at the earlier watermark minus the lookahead.
    void prune_caches(const OptDuration& common) {
        Duration cutoff = Duration::ZERO;
        if (common) {
            cutoff = max_lookahead == Duration::ZERO ? *common
                                                     : saturating_sub(*common, max_lookahead);
        }
        prune_cache(left, cutoff);
        prune_cache(right, cutoff);
    }

    // guarded_prune keeps the step in force at the cutoff and everything
    // after it; the merged count loses the steps it removes. Should it
    // remove one after them, the times walked through are forgotten and the
    // next merge starts behind last_output_time.
    void prune_cache(Side& side, Duration cutoff) {
        RingBuffer<Y>& cache = side.cache;
        const std::size_t size = cache.size();
        guarded_prune(cache, max_lookahead, cutoff);
        const std::size_t removed = size - cache.size();
        if constexpr (EAGER) {
            if (removed > side.merged) walked_through.reset();
        }
        side.merged -= std::min(side.merged, removed);
    }

    void record_last_output(const StepList<Y>& out, std::size_t first, const OptDuration& common,
                            OptDuration settled_by_filter) {
        if constexpr (EAGER) {
            // With nothing output or dropped, nothing changes: the last call
            // left nothing pending at or before last_output_time.
            if (out.size() == first && !settled_by_filter) return;
            settle_eager_watermark<Y>(
                std::span<const Step<Y>>(out.data() + first, out.size() - first), common,
                settled_by_filter, last_output_time, pending_eager);
        } else {
            if (out.size() > first) last_output_time = out.back().timestamp;
        }
        (void)settled_by_filter;
    }

    Side left;
    Side right;
    Duration max_lookahead;
    // The name of every output step, interned once.
    Name output;
    OptDuration last_output_time;
    Ring<Duration> pending_eager;
    // Eager mode: the latest time a merge decided with every time before it
    // (see walk_resumes), when that merge walked at least RESUMED_FROM steps
    // past the merged ones; none otherwise, or when it no longer holds.
    OptDuration walked_through;
    static constexpr std::size_t RESUMED_FROM = 16;
    // Robustness-interval mode: how far this node's value is final, and
    // where its last restatement must be replaced from; over two constant
    // sides, the times given.
    Restatement<Y> restatement;
    GivenTimes given;
    // Eager mode over booleans: this node's own decided values and output
    // times.
    struct Decided {
        Verdicts own;
        void reset() { own.reset(); }
        std::size_t size() const { return own.size(); }
    };
    [[no_unique_address]] std::conditional_t<DECIDES, Decided, NoVerdicts> decided;
};

template <class Y, bool EAGER, bool ROSI>
using And = BinaryOperator<Y, EAGER, ROSI, BinaryKind::And>;

template <class Y, bool EAGER, bool ROSI>
using Or = BinaryOperator<Y, EAGER, ROSI, BinaryKind::Or>;

}  // namespace kavix
