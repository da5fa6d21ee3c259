#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/name_set.hpp"
#include "ring_buffer/step.hpp"

namespace kavix {

// How far past an output's time the input must be known before its lower,
// respectively upper, bound is final.
//
// A NaN value is no value: the NaN-ignoring minimum and maximum skip it, so a
// node that combines a NaN held beyond what is final with a number gives
// that number, as if the NaN had to stay, while a later sample can still
// turn it into a number. No bound of a subtree's value held beyond what is
// final stands then: once a NaN has been output in a subtree since its last
// reset, `nan_seen` is set and both reaches are the subtree's lookahead, for
// that node and for every node above it.
struct Reach {
    Duration lower_reach;
    Duration upper_reach;
    bool nan_seen = false;
    friend bool operator==(const Reach&, const Reach&) = default;
};

// The reach of a node whose subtree has output a NaN (see Reach).
inline Reach reach_after_nan(Duration lookahead) { return Reach{lookahead, lookahead, true}; }

// The list an `update` appends its output steps to. Parents keep one per
// child and clear it before each call, so the hot path does not allocate.
template <class Out>
using StepList = std::vector<Step<Out>>;

// Appends an output step (open-ended) to a list. The reallocation, rare
// once a list has grown, stays out of line, so that a caller's usual path is
// a few stores and keeps few registers to save; the step goes in by
// push_back(const&), which the standard vector defines in its class and so
// is inlined where push_back(&&) calls out.
template <class Out>
[[gnu::noinline]] void append_output_growing(StepList<Out>& out, const Step<Out>& step) {
    out.push_back(step);
}
template <class Out>
[[gnu::always_inline]] inline void append_output(StepList<Out>& out, Name signal, const Out& value,
                                                 Duration timestamp) {
    const Step<Out> step{signal, value, timestamp, Duration::MAX};
    if (out.size() == out.capacity()) [[unlikely]] {
        append_output_growing(out, step);
        return;
    }
    out.push_back(step);
}

// How far a subtree's output is final in the robustness-interval mode, by the
// rule stated on StlOperatorTrait::sampled_through: through its
// sampled_through less its lookahead; none while nothing is.
inline OptDuration final_through(OptDuration sampled_through, Duration lookahead) {
    if (!sampled_through) return std::nullopt;
    return checked_sub(*sampled_through, lookahead);
}

// Eager mode over booleans: who reads a node's steps, which decides what
// they need to say (decided_values.hpp).
enum class OutputReader {
    // Anyone: each output time is named whenever its verdict is given or it
    // is announced pending.
    Anyone,
    // The monitor, which keeps the steps named "output" alone.
    Monitor,
    // An eager parent, which keeps the output times it was given: the
    // verdict of a time it was given pending needs no step of its own.
    Parent,
};

// The interface of every operator node (incremental operators and the naive
// root), over real input samples and the output value type `Out`. The virtual
// table keeps the operations in this order.
template <class Out>
class StlOperatorTrait {
public:
    using Output = Out;
    virtual ~StlOperatorTrait() = default;

    // Deep copy of the node and its whole subtree.
    virtual std::unique_ptr<StlOperatorTrait> clone_box() const = 0;
    // The node's text form (canonical formula text of the subtree).
    virtual void fmt(std::string& out) const = 0;
    // Names of the signals the subtree reads; And, Or and Until also add each
    // side's names to that side's routing set.
    virtual NameSet get_signal_identifiers() = 0;
    // Feeds one input step; appends the outputs that became available to
    // `out` (which it does not clear), each named "output" and open-ended.
    virtual void update(const Step<double>& step, StepList<Out>& out) = 0;
    virtual Duration get_max_lookahead() const = 0;
    virtual Reach reach() const = 0;
    // Forgets what was learned from input; keeps construction-time data and
    // the routing sets.
    virtual void reset() = 0;
    // The time through which output is final, inclusive; none by default.
    virtual OptDuration known_through() const { return std::nullopt; }
    // Bytes held by the subtree (capacities, not lengths).
    virtual std::size_t total_size() const = 0;
    // The time through which every signal the subtree reads has been
    // sampled: the earliest of their latest sample times (for a constant,
    // the latest step it has seen); none before that. Delayed and eager
    // nodes above the leaves answer none. In the robustness-interval mode a
    // node's output at t is final once t plus its lookahead is sampled.
    virtual OptDuration sampled_through() const = 0;
    // The robustness-interval and eager modes: the latest time for which the
    // node's open-ended output steps give a value (see known_values.hpp);
    // later, where no step of it says otherwise, its value is undetermined.
    // A leaf knows its signal through its latest sample, which is what it
    // answers by default; a constant knows its value for every time, and a
    // node of those modes states every change of its value as a step, the
    // unknown included, so both answer the largest time.
    virtual OptDuration values_through() const { return sampled_through(); }
    // Eager mode over booleans: who reads the node's steps (Anyone until
    // told). A node that passes its child's steps on passes this on too.
    virtual void set_reader(OutputReader) {}
    // The robustness-interval mode: whether each output step is final as it
    // is given, its time sampled by then (a leaf's), so that the monitor
    // need not ask sampled_through; false unless the node knows.
    virtual bool gives_final_steps() const { return false; }

    std::string to_string() const {
        std::string out;
        fmt(out);
        return out;
    }

    // Convenience for callers that want a fresh list.
    StepList<Out> update(const Step<double>& step) {
        StepList<Out> out;
        update(step, out);
        return out;
    }
};

// A node as its parent or the monitor holds it: exclusively owned.
template <class Out>
using StlOperatorAndSignalIdentifier = std::unique_ptr<StlOperatorTrait<Out>>;

}  // namespace kavix
