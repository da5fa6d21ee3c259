#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/duration.hpp"
#include "core/name_set.hpp"
#include "core/operator.hpp"
#include "core/semantics.hpp"
#include "core/tree_stack.hpp"
#include "formula_definition/formula_definition.hpp"
#include "formula_definition/time_interval.hpp"
#include "ring_buffer/ring_buffer.hpp"

namespace kavix {

// The eleven kinds of node of the naive formula tree, in this order. Unlike
// FormulaDefinition there are no variable comparisons, and implication stays
// a kind of its own.
enum class StlOperatorKind : std::uint8_t {
    Not,
    And,
    Or,
    Globally,
    Eventually,
    Until,
    Implies,
    True,
    False,
    GreaterThan,
    LessThan,
};

// The formula as the naive evaluator keeps it: a plain, immutable value,
// copied deeply. Fields a kind does not use keep their defaults; one-operand
// kinds (Not, Eventually, Globally) hold their operand in `left`.
struct StlOperator {
    StlOperatorKind kind = StlOperatorKind::True;
    Name signal;            // GreaterThan, LessThan
    double value = 0.0;     // GreaterThan, LessThan
    TimeInterval interval;  // Globally, Eventually, Until
    std::unique_ptr<StlOperator> left;
    std::unique_ptr<StlOperator> right;

    const StlOperator& child() const { return *left; }

    StlOperator clone() const;
    // Canonical formula text, the same as that of the definition it was
    // built from.
    void fmt(std::string& out) const;
    std::string to_string() const;
    // How far past an evaluation time the samples must reach; walks the tree
    // on every call. Faults with "overflow when adding durations".
    Duration get_max_lookahead() const;
    // The number of nodes times the node record size.
    std::size_t total_size() const;
};

// Converts a formula definition into the naive tree, depth-first, left
// operand first. A variable comparison anywhere is an internal fault.
StlOperator build_naive_formula(const FormulaDefinition& definition);

// Adds the signal of every comparison of the tree to `set`.
void collect_signals(const StlOperator& tree, NameSet& set);

namespace detail {

// The value of `node` at time `t` from the stored samples alone, or none when
// they do not determine it. Comparisons read only a sample of their own
// signal timestamped exactly `t`; temporal windows range over the sample
// times in [t + start, t + end].
template <class Y>
std::optional<Y> naive_value(const StlOperator& node, const RingBuffer<double>& samples,
                             Duration t);

template <class Y>
std::optional<Y> naive_comparison(const StlOperator& node, const RingBuffer<double>& samples,
                                  Duration t) {
    using S = RobustnessSemantics<Y>;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Step<double>& s = samples[i];
        if (s.timestamp != t || !(s.signal == node.signal)) continue;
        if (node.kind == StlOperatorKind::GreaterThan) {
            return S::atomic_greater_than(s.value, node.value);
        }
        return S::atomic_less_than(s.value, node.value);
    }
    return std::nullopt;
}

// Eventually and Globally: a fold of the child over the window's members.
template <class Y>
std::optional<Y> naive_window_fold(const StlOperator& node, const RingBuffer<double>& samples,
                                   Duration window_start, Duration window_end) {
    using S = RobustnessSemantics<Y>;
    const bool eventually = node.kind == StlOperatorKind::Eventually;
    Y acc = eventually ? S::eventually_identity() : S::globally_identity();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Duration at = samples[i].timestamp;
        if (at < window_start || at > window_end) continue;
        const std::optional<Y> v = naive_value<Y>(node.child(), samples, at);
        if (!v) return std::nullopt;
        acc = eventually ? S::disjunction(acc, *v) : S::conjunction(acc, *v);
    }
    return acc;
}

// Until: the supremum over the member times t' of min(right at t', infimum
// of left over the sample times in [t, t']).
template <class Y>
std::optional<Y> eval_until(const StlOperator& node, const RingBuffer<double>& samples, Duration t,
                            Duration window_start, Duration window_end) {
    using S = RobustnessSemantics<Y>;
    Y acc = S::eventually_identity();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Duration at = samples[i].timestamp;
        if (at < window_start || at > window_end) continue;
        const std::optional<Y> r = naive_value<Y>(*node.right, samples, at);
        Y left_min = S::globally_identity();
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const Duration q = samples[k].timestamp;
            if (q < t || q > at) continue;
            const std::optional<Y> v = naive_value<Y>(*node.left, samples, q);
            if (!v) return std::nullopt;
            left_min = S::conjunction(left_min, *v);
        }
        if (!r) return std::nullopt;
        acc = S::disjunction(acc, S::conjunction(*r, left_min));
    }
    return acc;
}

template <class Y>
std::optional<Y> naive_value(const StlOperator& node, const RingBuffer<double>& samples,
                             Duration t) {
    using S = RobustnessSemantics<Y>;
    switch (node.kind) {
        case StlOperatorKind::GreaterThan:
        case StlOperatorKind::LessThan: return naive_comparison<Y>(node, samples, t);
        case StlOperatorKind::True: return S::globally_identity();
        case StlOperatorKind::False: return S::eventually_identity();
        case StlOperatorKind::Not: {
            const std::optional<Y> v = naive_value<Y>(node.child(), samples, t);
            if (!v) return std::nullopt;
            return S::negation(*v);
        }
        case StlOperatorKind::And:
        case StlOperatorKind::Or:
        case StlOperatorKind::Implies: {
            // Both operands are always evaluated, left first.
            const std::optional<Y> l = naive_value<Y>(*node.left, samples, t);
            const std::optional<Y> r = naive_value<Y>(*node.right, samples, t);
            if (!l || !r) return std::nullopt;
            if (node.kind == StlOperatorKind::And) return S::conjunction(*l, *r);
            if (node.kind == StlOperatorKind::Or) return S::disjunction(*l, *r);
            return S::disjunction(S::negation(*l), *r);
        }
        case StlOperatorKind::Globally:
        case StlOperatorKind::Eventually:
        case StlOperatorKind::Until: {
            const Duration window_start = add(t, node.interval.start);
            const Duration window_end = add(t, node.interval.end);
            // The window must be covered by the most recent arrival (a sample
            // exactly at its end is enough).
            if (samples.empty() || samples.back().timestamp < window_end) return std::nullopt;
            if (node.kind == StlOperatorKind::Until) {
                return eval_until<Y>(node, samples, t, window_start, window_end);
            }
            return naive_window_fold<Y>(node, samples, window_start, window_end);
        }
    }
    return std::nullopt;
}

}  // namespace detail

// The output step of `node` at time `t` computed from `samples` alone, or none
// when the samples do not determine it.
template <class Y>
std::optional<Step<Y>> robustness_naive(const StlOperator& node, const RingBuffer<double>& samples,
                                        Duration t) {
    const std::optional<Y> v = detail::naive_value<Y>(node, samples, t);
    if (!v) return std::nullopt;
    return output_step(*v, t);
}

// The root of a monitor with the naive algorithm: it stores every sample of
// every signal in arrival order and, after each one, evaluates the whole tree
// afresh at the sample's time minus the lookahead, at most once per time, then
// drops the stored samples older than that time.
template <class Y>
class StlFormula final : public StlOperatorTrait<Y> {
public:
    // Evaluation time of the last update that produced an output.
    OptDuration last_output_time;
    StlOperator tree;
    // Every sample not yet pruned, in arrival order (not sorted across signals).
    RingBuffer<double> samples;
    // The cutoff of the last pruning. Samples earlier than it may be gone, so
    // an earlier time (from a late-arriving sample) is never evaluated: its
    // windows would miss members and give a wrong value.
    OptDuration prune_cutoff;
    // Levels of the formula the tree was built from, for the stack check of
    // a copy (the one walk of this root that no monitor call checks first).
    std::uint32_t depth = 1;

    explicit StlFormula(StlOperator formula) : tree(std::move(formula)) {}

    using StlOperatorTrait<Y>::update;

    // Faults with "not enough stack left to copy a formula {depth} levels
    // deep" on a thread whose stack has no room for the copy.
    std::unique_ptr<StlOperatorTrait<Y>> clone_box() const override {
        if (!stack_has_room(tree_stack_need(depth))) fail_tree_stack("copy", depth);
        auto copy = std::make_unique<StlFormula>(tree.clone());
        copy->depth = depth;
        copy->last_output_time = last_output_time;
        copy->samples = samples.clone();
        copy->prune_cutoff = prune_cutoff;
        return copy;
    }

    void fmt(std::string& out) const override { tree.fmt(out); }

    NameSet get_signal_identifiers() override {
        NameSet set;
        collect_signals(tree, set);
        return set;
    }

    void update(const Step<double>& step, StepList<Y>& out) override {
        store_sample(step);
        const OptDuration t = checked_sub(step.timestamp, tree.get_max_lookahead());
        if (!t) return;
        if (prune_cutoff && *t < *prune_cutoff) return;
        if (last_output_time == *t) return;
        std::optional<Step<Y>> r = robustness_naive<Y>(tree, samples, *t);
        if (r) last_output_time = *t;
        prune_before(*t);
        if (r) out.push_back(*r);
    }

    Duration get_max_lookahead() const override { return tree.get_max_lookahead(); }

    Reach reach() const override {
        const Duration lookahead = tree.get_max_lookahead();
        return Reach{lookahead, lookahead};
    }

    void reset() override {
        samples.clear();
        last_output_time.reset();
        prune_cutoff.reset();
    }

    std::size_t total_size() const override {
        return sizeof(StlFormula) + samples.capacity() * sizeof(Step<double>) + tree.total_size();
    }
    // The naive root is never a child, and only delayed monitors use it.
    OptDuration sampled_through() const override { return std::nullopt; }

private:
    void store_sample(const Step<double>& step) {
        if (!samples.empty()) {
            Step<double>& last = samples.back();
            if (last.valid_until == Duration::MAX && last.timestamp < step.timestamp) {
                last.valid_until = step.timestamp;
            }
        }
        samples.steps.push_back(step);
    }

    // Drops front samples earlier than `cutoff`, stopping at the first one that
    // is not: the store is in arrival order, so no binary search.
    void prune_before(Duration cutoff) {
        std::size_t n = 0;
        while (n < samples.size() && samples[n].timestamp < cutoff) ++n;
        samples.steps.drop_front(n);
        prune_cutoff = cutoff;
    }
};

// The naive root for a formula definition; the monitor's entry point for the
// naive algorithm. Faults for variable comparisons.
template <class Y>
StlOperatorAndSignalIdentifier<Y> build_naive_root(const FormulaDefinition& definition) {
    auto root = std::make_unique<StlFormula<Y>>(build_naive_formula(definition));
    root->depth = definition.depth;
    return root;
}

}  // namespace kavix
