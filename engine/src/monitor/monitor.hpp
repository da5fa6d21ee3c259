#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/operator.hpp"
#include "core/robustness_interval.hpp"
#include "core/tree_stack.hpp"
#include "core/variables.hpp"
#include "formula_definition/formula_definition.hpp"
#include "monitor/monitor_output.hpp"
#include "monitor/monitor_settings.hpp"
#include "synchronizer/synchronizer.hpp"

namespace kavix {

template <class Y>
class StlMonitorBuilder;
template <class Y>
class BuildResult;

// The online monitor of one formula, with outputs of type Y: bool for the
// qualitative semantics, double for DelayedQuantitative, RobustnessInterval
// for RobustnessInterval. Built by `StlMonitor<Y>::builder()...build()`.
//
//     auto built = StlMonitor<double>::builder().formula(std::move(f)).build();
//     if (!built) report(built.error());
//     StlMonitor<double> monitor = std::move(built).value();
//     MonitorOutput<double> out = monitor.process_step(Step<double>{intern("x"), 1.0, t});
template <class Y>
class StlMonitor {
public:
    using Value = Y;

    static StlMonitorBuilder<Y> builder();

    // Assembles a monitor from its parts; `build` is the checked way to get one.
    // `depth` is that of the formula the root was built from: every call that
    // walks the tree first checks that the thread's stack has room for it.
    StlMonitor(StlOperatorAndSignalIdentifier<Y> root, Synchronizer synchronizer,
               OptDuration start_time, Variables variables, Algorithm algorithm,
               Semantics semantics, std::uint32_t depth = 1);

    StlMonitor(StlMonitor&&) = default;
    StlMonitor& operator=(StlMonitor&&) = default;

    // Feeds one sample. An out-of-order sample gives the warning line and an
    // output with no evaluations. An internal fault from the root stops the
    // call; steps it had not yet fed stay queued and go first next time.
    // On a thread whose stack has no room left for the tree, nothing is fed:
    // "not enough stack left to update a formula {depth} levels deep".
    MonitorOutput<Y> process_step(const Step<double>& step);
    // Feeds the steps sorted stably by timestamp, as one output.
    MonitorOutput<Y> update_batch(std::span<const Step<double>> steps);
    // The same, filling `out`, which must be empty (default-constructed), in
    // place: for a caller that keeps the output where it was made.
    void process_step(const Step<double>& step, MonitorOutput<Y>& out);
    void update_batch(std::span<const Step<double>> steps, MonitorOutput<Y>& out);
    // Back to the state after build: operator state, times seen and queued
    // steps are forgotten, initial values are armed again.
    void reset();

    // Configuration text (heading, specification, options, temporal depth and
    // the variables of the store), every line ending in a newline.
    void fmt(std::string& out) const;
    std::string to_string() const;

    // The root operator's text form.
    std::string specification() const {
        require_tree_stack("print");
        return root_->to_string();
    }
    // The root operator's lookahead (the temporal depth).
    Duration get_max_lookahead() const {
        require_tree_stack("inspect");
        return root_->get_max_lookahead();
    }
    // The signals the formula reads (asks the root; needs exclusive use).
    NameSet get_signal_identifiers() {
        require_tree_stack("inspect");
        return root_->get_signal_identifiers();
    }

    const StlOperatorTrait<Y>& root() const { return *root_; }
    const Synchronizer& synchronizer() const { return synchronizer_; }
    OptDuration start_time() const { return start_time_; }
    const Variables& variables() const { return variables_; }
    Algorithm algorithm() const { return algorithm_; }
    Semantics semantics() const { return semantics_; }
    SignalInterpolation signal_interpolation() const {
        return synchronizer_.signal_interpolation;
    }

private:
    void process_into(const Step<double>& step,
                      typename MonitorOutput<Y>::EvaluationList& evaluations);
    // The stack check of a call that walks the tree, once per call: the
    // operators themselves recurse unchecked.
    void require_tree_stack(const char* action) const {
        if (stack_room() < tree_stack_) [[unlikely]] {
            fail_tree_stack(action, depth_);
        }
    }
    // Feeds one released step to the root and appends its evaluation.
    void feed(const Step<double>& sync_step,
              typename MonitorOutput<Y>::EvaluationList& evaluations);
    // Robustness interval: the outputs of one step (monitor.cpp).
    void give_pending_intervals(SyncStepResult<Y>& result);
    void give_single_interval(SyncStepResult<Y>& result);
    void give_final_intervals(SyncStepResult<Y>& result);

    OptDuration start_time_;
    Synchronizer synchronizer_;
    StlOperatorAndSignalIdentifier<Y> root_;
    // The root's lookahead, fixed when it is built: read at every step.
    Duration root_lookahead_;
    // The name of the root's steps at output times, looked up once.
    Name output_;
    // Robustness interval with a root whose output steps are final as given
    // (StlOperatorTrait::gives_final_steps): no time is ever pending.
    bool final_intervals_;
    Variables variables_;
    Algorithm algorithm_;
    Semantics semantics_;
    std::uint32_t depth_;
    // The room a walk needs, margin included, kept for the per-sample check.
    std::size_t tree_stack_;
    // Reused across calls so that feeding does not allocate for them.
    StepList<Y> root_outputs_;
    // Robustness interval: the root's output times not yet final that have a
    // finite bound, ascending, each with its latest interval, from
    // pending_head_ on; the ones before it were final and given last time.
    std::vector<Step<Y>> pending_;
    std::size_t pending_head_ = 0;
    std::vector<const Step<double>*> batch_order_;
};

// Either a built monitor or the message that says why none was built.
template <class Y>
class BuildResult {
public:
    explicit BuildResult(StlMonitor<Y> monitor) : content_(std::move(monitor)) {}
    explicit BuildResult(std::string message) : content_(std::move(message)) {}

    bool ok() const { return content_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    StlMonitor<Y>& value() & { return std::get<0>(content_); }
    StlMonitor<Y>&& value() && { return std::get<0>(std::move(content_)); }
    // Only when not ok().
    const std::string& error() const { return std::get<1>(content_); }

private:
    std::variant<StlMonitor<Y>, std::string> content_;
};

// Gathers a monitor's formula and options; `build` checks them in a fixed
// order. Setters chain: on a temporary each returns the builder by value, on
// a named builder a reference to it.
template <class Y>
class StlMonitorBuilder {
public:
    StlMonitorBuilder() = default;

    StlMonitorBuilder& formula(FormulaPtr definition) & {
        definition_ = std::move(definition);
        return *this;
    }
    StlMonitorBuilder& algorithm(Algorithm algorithm) & {
        algorithm_ = algorithm;
        return *this;
    }
    // The store that variable predicates read, shared with every holder.
    StlMonitorBuilder& variables(Variables variables) & {
        variables_ = std::move(variables);
        return *this;
    }
    StlMonitorBuilder& signal_interpolation(SignalInterpolation interpolation) & {
        signal_interpolation_ = interpolation;
        return *this;
    }
    StlMonitorBuilder& semantics(Semantics semantics) & {
        semantics_ = semantics;
        return *this;
    }
    // Adds the pairs in order; the last value given for a name wins, and
    // values from earlier calls stay.
    StlMonitorBuilder& initialize_signals(std::span<const std::pair<Name, double>> values) & {
        for (const auto& [name, value] : values) initial_values_.insert_or_assign(name, value);
        return *this;
    }
    StlMonitorBuilder& initialize_signal(Name signal, double value) & {
        initial_values_.insert_or_assign(signal, value);
        return *this;
    }
    // Every signal without an initial value starts at 0.0.
    StlMonitorBuilder& initialize_signals_to_zero() & {
        zero_fill_ = true;
        return *this;
    }

    StlMonitorBuilder formula(FormulaPtr definition) && {
        return std::move(formula(std::move(definition)));
    }
    StlMonitorBuilder algorithm(Algorithm a) && { return std::move(algorithm(a)); }
    StlMonitorBuilder variables(Variables v) && { return std::move(variables(std::move(v))); }
    StlMonitorBuilder signal_interpolation(SignalInterpolation i) && {
        return std::move(signal_interpolation(i));
    }
    StlMonitorBuilder semantics(Semantics s) && { return std::move(semantics(s)); }
    StlMonitorBuilder initialize_signals(std::span<const std::pair<Name, double>> values) && {
        return std::move(initialize_signals(values));
    }
    StlMonitorBuilder initialize_signal(Name signal, double value) && {
        return std::move(initialize_signal(signal, value));
    }
    StlMonitorBuilder initialize_signals_to_zero() && {
        return std::move(initialize_signals_to_zero());
    }

    // Consumes the builder. Fails with one of five fixed messages; internal
    // faults (overflowing lookaheads, variables under the naive algorithm)
    // propagate as InternalFault.
    BuildResult<Y> build() &&;

private:
    FormulaPtr definition_;
    Variables variables_;
    std::map<Name, double> initial_values_;
    Algorithm algorithm_ = Algorithm::Incremental;
    SignalInterpolation signal_interpolation_ = SignalInterpolation::ZeroOrderHold;
    bool zero_fill_ = false;
    Semantics semantics_ = Semantics::DelayedQuantitative;
};

}  // namespace kavix
