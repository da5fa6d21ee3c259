#pragma once

#include "core/operator.hpp"
#include "core/robustness_interval.hpp"
#include "core/variables.hpp"
#include "formula_definition/formula_definition.hpp"
#include "monitor/monitor_settings.hpp"

namespace kavix {

// Turns a formula into the tree of incremental operators with outputs of type
// Y. Implication becomes Or(Not(a), b); the semantics gives every And, Or,
// Eventually, Globally and Until the same mode flags; each variable comparison
// keeps its own handle on `variables`; comparisons interpolate under Linear.
// The routing sets stay empty until the root is asked for its signals.
// Faults with "overflow when adding durations" when lookaheads overflow.
template <class Y>
StlOperatorAndSignalIdentifier<Y> build_incremental_operator(
    FormulaPtr definition, Semantics semantics, Variables variables,
    SignalInterpolation signal_interpolation);

extern template StlOperatorAndSignalIdentifier<bool> build_incremental_operator<bool>(
    FormulaPtr, Semantics, Variables, SignalInterpolation);
extern template StlOperatorAndSignalIdentifier<double> build_incremental_operator<double>(
    FormulaPtr, Semantics, Variables, SignalInterpolation);
extern template StlOperatorAndSignalIdentifier<RobustnessInterval>
build_incremental_operator<RobustnessInterval>(FormulaPtr, Semantics, Variables,
                                               SignalInterpolation);

}  // namespace kavix
