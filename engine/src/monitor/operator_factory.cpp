/*
 * Builds the incremental operator tree for a formula definition by a recursive walk that gives one
 * node per definition node, except that implication becomes an Or over a Not of the left operand.
 * build_incremental_operator turns the semantics into two compile-time flags: EAGER for
 * EagerQualitative, ROSI for RobustnessInterval, and both off for the delayed semantics. A
 * temporary OperatorFactory then carries those flags, the interpolation choice and a reference to
 * the variables through the walk. The recursion goes as deep as the formula, so the caller checks
 * the depth and the stack before building.
 */
#include "monitor/operator_factory.hpp"

#include <memory>

#include "core/internal_fault.hpp"
#include "operators/atomic_operators/atomic_operators.hpp"
#include "operators/binary_operators/binary_operators.hpp"
#include "operators/not_operator/not_operator.hpp"
#include "operators/unary_temporal_operators/unary_temporal_operators.hpp"
#include "operators/until_operator/until_operator.hpp"

namespace kavix {
namespace {

// One tree's construction: the flags are fixed for the whole tree, so they
// are template parameters here rather than a run-time choice per node.
template <class Y, bool EAGER, bool ROSI>
class OperatorFactory {
public:
    // Only a reference to `variables` is kept, so the factory must not outlive the Variables it
    // was given, which here is the by-value parameter of build_incremental_operator.
    OperatorFactory(const Variables& variables, bool linear)
        : variables_(variables), linear_(linear) {}

    // Operands are built left before right, each with its whole subtree, and
    // only then the node itself.
    StlOperatorAndSignalIdentifier<Y> build(const FormulaDefinition& node) const {
        switch (node.kind) {
            case FormulaKind::GreaterThan:
                return comparison(Predicate::greater_than(node.signal, node.value));
            case FormulaKind::LessThan:
                return comparison(Predicate::less_than(node.signal, node.value));
            case FormulaKind::GreaterThanVar:
                // Variable comparisons name their variable and are handed the factory's variables;
                // the fixed kinds above take the constant node.value instead.
                return comparison(
                    Predicate::greater_than_var(node.signal, node.variable, variables_));
            case FormulaKind::LessThanVar:
                return comparison(Predicate::less_than_var(node.signal, node.variable, variables_));
            case FormulaKind::True:
                // True and False are constants, so they are built with interpolation off even
                // under Linear; only comparisons receive linear_.
                return std::make_unique<Atomic<Y>>(Predicate::true_(), false);
            case FormulaKind::False:
                return std::make_unique<Atomic<Y>>(Predicate::false_(), false);
            case FormulaKind::And: {
                // The named locals fix the order: the whole left subtree is built before the right
                // one, which passing both build calls straight into make_unique would not
                // guarantee.
                auto left = build(*node.left);
                auto right = build(*node.right);
                return std::make_unique<And<Y, EAGER, ROSI>>(std::move(left), std::move(right));
            }
            case FormulaKind::Or: {
                auto left = build(*node.left);
                auto right = build(*node.right);
                return std::make_unique<Or<Y, EAGER, ROSI>>(std::move(left), std::move(right));
            }
            case FormulaKind::Not:
                return std::make_unique<Not<Y>>(build(node.child()));
            case FormulaKind::Implies: {
                // Implication has no node of its own: a -> b becomes Or(Not(a), b), so it gets
                // Or's mode flags.
                auto left = std::make_unique<Not<Y>>(build(*node.left));
                auto right = build(*node.right);
                return std::make_unique<Or<Y, EAGER, ROSI>>(std::move(left), std::move(right));
            }
            case FormulaKind::Eventually:
                return std::make_unique<Eventually<Y, EAGER, ROSI>>(node.interval,
                                                                    build(node.child()));
            case FormulaKind::Globally:
                return std::make_unique<Globally<Y, EAGER, ROSI>>(node.interval,
                                                                  build(node.child()));
            case FormulaKind::Until: {
                auto left = build(*node.left);
                auto right = build(*node.right);
                return std::make_unique<Until<Y, EAGER, ROSI>>(node.interval, std::move(left),
                                                               std::move(right));
            }
        }
        // Reached only when kind holds a value outside the enumerators, since every listed case
        // returns.
        throw InternalFault("unknown formula kind");
    }

private:
    StlOperatorAndSignalIdentifier<Y> comparison(Predicate predicate) const {
        return std::make_unique<Atomic<Y>>(std::move(predicate), linear_);
    }

    const Variables& variables_;
    bool linear_;
};

template <class Y, bool EAGER, bool ROSI>
StlOperatorAndSignalIdentifier<Y> build_tree(const FormulaDefinition& definition,
                                             const Variables& variables, bool linear) {
    return OperatorFactory<Y, EAGER, ROSI>(variables, linear).build(definition);
}

}  // namespace

template <class Y>
StlOperatorAndSignalIdentifier<Y> build_incremental_operator(
    FormulaPtr definition, Semantics semantics, Variables variables,
    SignalInterpolation signal_interpolation) {
    const bool linear = signal_interpolation == SignalInterpolation::Linear;
    // For example, DelayedQualitative leaves the switch and builds with EAGER and ROSI both false,
    // as does DelayedQuantitative and any value outside the enumerators; the output type Y is
    // fixed by the caller, not by this switch.
    switch (semantics) {
        case Semantics::RobustnessInterval:
            return build_tree<Y, false, true>(*definition, variables, linear);
        case Semantics::EagerQualitative:
            return build_tree<Y, true, false>(*definition, variables, linear);
        case Semantics::DelayedQuantitative:
        case Semantics::DelayedQualitative:
            break;
    }
    return build_tree<Y, false, false>(*definition, variables, linear);
}

// Explicit instantiations for the three output types that the header declares extern; any other Y
// has no definition to link against.
template StlOperatorAndSignalIdentifier<bool> build_incremental_operator<bool>(
    FormulaPtr, Semantics, Variables, SignalInterpolation);
template StlOperatorAndSignalIdentifier<double> build_incremental_operator<double>(
    FormulaPtr, Semantics, Variables, SignalInterpolation);
template StlOperatorAndSignalIdentifier<RobustnessInterval>
build_incremental_operator<RobustnessInterval>(FormulaPtr, Semantics, Variables,
                                               SignalInterpolation);

}  // namespace kavix
