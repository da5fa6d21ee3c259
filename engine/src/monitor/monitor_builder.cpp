#include <utility>

#include "monitor/monitor.hpp"
#include "monitor/operator_factory.hpp"
#include "naive_operators/naive_operators.hpp"

namespace kavix {

template <class Y>
BuildResult<Y> StlMonitorBuilder<Y>::build() && {
    // The builder is consumed whatever the outcome.
    const FormulaPtr definition = std::move(definition_);
    Variables variables = std::exchange(variables_, Variables());
    std::map<Name, double> initial_values = std::move(initial_values_);
    initial_values_.clear();

    const auto failure = [](const char* message) { return BuildResult<Y>(std::string(message)); };
    if (!definition) return failure("Formula definition is required");

    // The semantics is checked before the algorithm.
    const bool naive = algorithm_ == Algorithm::Naive;
    if (signal_interpolation_ == SignalInterpolation::Linear) {
        if (semantics_ == Semantics::RobustnessInterval) {
            return failure(
                "Linear signal interpolation is not supported for RobustnessInterval. Use a "
                "qualitative semantics for linear interpolation or ZeroOrderHold otherwise");
        }
        if (semantics_ == Semantics::DelayedQuantitative) {
            return failure(
                "Linear signal interpolation is not supported for DelayedQuantitative. Use a "
                "qualitative semantics for linear interpolation or ZeroOrderHold otherwise.");
        }
        if (naive) {
            return failure("Linear signal interpolation is not supported by the Naive algorithm.");
        }
    } else if (naive && (semantics_ == Semantics::RobustnessInterval ||
                         semantics_ == Semantics::EagerQualitative)) {
        return failure("Naive algorithm does not support RoSI/Eager evaluation");
    }

    // Both algorithms evaluate recursively over the formula's depth. Texts
    // with long flat chains (a && b && ...) parse into trees of any depth, so
    // the monitor refuses trees deeper than the formula nesting limit rather
    // than run out of stack on a sample.
    // The same message where the thread's stack has no room for the walks
    // over a tree this deep: building it here, and feeding it later.
    if (formula_too_deep(definition->depth) ||
        !stack_has_room(tree_stack_need(definition->depth))) {
        return BuildResult<Y>(std::string(FORMULA_NESTING_TOO_DEEP));
    }

    StlOperatorAndSignalIdentifier<Y> root;
    if (naive) {
        root = build_naive_root<Y>(*definition);
    } else {
        root = build_incremental_operator<Y>(definition->clone(), semantics_, variables,
                                             signal_interpolation_);
        // Fills the routing sets of every And, Or and Until; until then they
        // pass every step to both sides.
        root->get_signal_identifiers();
    }

    Synchronizer synchronizer(signal_interpolation_);
    NameSet signals;
    collect_signals(*definition, signals);

    // Over fewer than two signals the initial values are ignored and the
    // first sample's time becomes the start time.
    OptDuration start_time;
    if (signals.size() >= 2) {
        if (zero_fill_) {
            for (Name signal : signals) initial_values.try_emplace(signal, 0.0);
        }
        for (Name signal : signals) {
            if (!initial_values.contains(signal)) {
                return failure(
                    "Every signal of a formula over more than one signal must be given an "
                    "initial value: use initialize_signal, initialize_signals, or "
                    "initialize_signals_to_zero.");
            }
        }
        synchronizer.set_initial_values(initial_values);
        if (!synchronizer.initial_values.empty()) start_time = Duration::ZERO;
    }

    return BuildResult<Y>(StlMonitor<Y>(std::move(root), std::move(synchronizer), start_time,
                                        std::move(variables), algorithm_, semantics_,
                                        definition->depth));
}

template BuildResult<bool> StlMonitorBuilder<bool>::build() &&;
template BuildResult<double> StlMonitorBuilder<double>::build() &&;
template BuildResult<RobustnessInterval> StlMonitorBuilder<RobustnessInterval>::build() &&;

}  // namespace kavix
