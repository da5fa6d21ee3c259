/*
 * Converts a formula definition into the naive evaluator's plain tree and implements the tree's
 * recursive walks: deep copy, canonical text, lookahead, memory size and signal collection. Each
 * walk recurses into left before right, so its stack use follows the formula's depth. The
 * one-operand kinds are reached through child(), which reads left.
 */
#include "naive_operators/naive_operators.hpp"

#include <algorithm>

#include "core/format.hpp"
#include "core/internal_fault.hpp"

namespace kavix {

namespace {

// Moves a built subtree onto the heap so that it can hang from a parent's left or right pointer.
std::unique_ptr<StlOperator> boxed(StlOperator node) {
    return std::make_unique<StlOperator>(std::move(node));
}

// A node whose other fields keep their defaults, used for the constant kinds.
StlOperator leaf(StlOperatorKind kind) {
    StlOperator node;
    node.kind = kind;
    return node;
}

}  // namespace

StlOperator build_naive_formula(const FormulaDefinition& d) {
    StlOperator node;
    switch (d.kind) {
        case FormulaKind::GreaterThan:
        case FormulaKind::LessThan:
            node.kind = d.kind == FormulaKind::GreaterThan ? StlOperatorKind::GreaterThan
                                                           : StlOperatorKind::LessThan;
            node.signal = d.signal;
            node.value = d.value;
            return node;
        case FormulaKind::GreaterThanVar:
        case FormulaKind::LessThanVar:
            // The naive tree has no variable kinds, so a variable comparison at any depth aborts
            // the whole conversion with an internal fault.
            throw InternalFault(
                "Variable predicates are not supported in the naive algorithm. Use "
                "Algorithm::Incremental instead.");
        case FormulaKind::True: return leaf(StlOperatorKind::True);
        case FormulaKind::False: return leaf(StlOperatorKind::False);
        case FormulaKind::Not:
            node.kind = StlOperatorKind::Not;
            node.left = boxed(build_naive_formula(d.child()));
            return node;
        case FormulaKind::Eventually:
        case FormulaKind::Globally:
            node.kind = d.kind == FormulaKind::Eventually ? StlOperatorKind::Eventually
                                                          : StlOperatorKind::Globally;
            node.interval = d.interval;
            node.left = boxed(build_naive_formula(d.child()));
            return node;
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies:
        case FormulaKind::Until:
            // Unlike the incremental tree, implication stays a kind of its own here and is
            // evaluated as the disjunction of the negated left with the right.
            node.kind = d.kind == FormulaKind::And       ? StlOperatorKind::And
                        : d.kind == FormulaKind::Or      ? StlOperatorKind::Or
                        : d.kind == FormulaKind::Implies ? StlOperatorKind::Implies
                                                         : StlOperatorKind::Until;
            // The interval is copied for all four two-operand kinds, but only Until reads it in
            // the text, the lookahead and the evaluation.
            node.interval = d.interval;
            node.left = boxed(build_naive_formula(*d.left));
            node.right = boxed(build_naive_formula(*d.right));
            return node;
    }
    // Reached only for a kind outside the enumerators, since every case above returns or throws.
    throw InternalFault("unknown formula kind");
}

StlOperator StlOperator::clone() const {
    StlOperator copy;
    copy.kind = kind;
    copy.signal = signal;
    copy.value = value;
    copy.interval = interval;
    // Operands are copied recursively, so the copy shares no nodes with the original and either
    // one may be destroyed on its own.
    if (left) copy.left = boxed(left->clone());
    if (right) copy.right = boxed(right->clone());
    return copy;
}

void StlOperator::fmt(std::string& out) const {
    // Every operand is wrapped in parentheses whatever its kind, so the text never depends on
    // operator precedence.
    auto paren = [&](const StlOperator& operand) {
        out += '(';
        operand.fmt(out);
        out += ')';
    };
    switch (kind) {
        case StlOperatorKind::Not:
            out += "\u00ac";
            paren(child());
            break;
        case StlOperatorKind::And:
        case StlOperatorKind::Or:
        case StlOperatorKind::Implies:
            paren(*left);
            out += kind == StlOperatorKind::And  ? " \u2227 "
                   : kind == StlOperatorKind::Or ? " v "
                                                 : " \u2192 ";
            paren(*right);
            break;
        case StlOperatorKind::Globally:
        case StlOperatorKind::Eventually:
            out += kind == StlOperatorKind::Eventually ? 'F' : 'G';
            append_interval_text(out, interval);
            paren(child());
            break;
        case StlOperatorKind::Until:
            paren(*left);
            out += " U";
            append_interval_text(out, interval);
            out += ' ';
            paren(*right);
            break;
        case StlOperatorKind::True: out += "True"; break;
        case StlOperatorKind::False: out += "False"; break;
        case StlOperatorKind::GreaterThan:
        case StlOperatorKind::LessThan:
            out += signal.view();
            out += kind == StlOperatorKind::GreaterThan ? " > " : " < ";
            append_plain_real(out, value);
            break;
    }
}

std::string StlOperator::to_string() const {
    std::string out;
    fmt(out);
    return out;
}

// Temporal kinds add their interval end to what their operands need. For example, G[0,5](F[0,2](x
// > 1)) needs 5 + (2 + 0) = 7, and an Until whose operands need 3 and 1 adds its end to 3.
Duration StlOperator::get_max_lookahead() const {
    switch (kind) {
        case StlOperatorKind::True:
        case StlOperatorKind::False:
        case StlOperatorKind::GreaterThan:
        case StlOperatorKind::LessThan: return Duration::ZERO;
        case StlOperatorKind::Not: return child().get_max_lookahead();
        case StlOperatorKind::And:
        case StlOperatorKind::Or:
        case StlOperatorKind::Implies: {
            const Duration l = left->get_max_lookahead();
            return std::max(l, right->get_max_lookahead());
        }
        case StlOperatorKind::Globally:
        case StlOperatorKind::Eventually:
            // add faults on overflow, so a huge interval end fails here rather than giving a small
            // lookahead.
            return add(interval.end, child().get_max_lookahead());
        case StlOperatorKind::Until: {
            const Duration l = left->get_max_lookahead();
            return add(interval.end, std::max(l, right->get_max_lookahead()));
        }
    }
    // Only a kind outside the enumerators reaches this line.
    return Duration::ZERO;
}

// The root's own record is counted too, so a single comparison is one sizeof(StlOperator) and a &&
// b is three.
std::size_t StlOperator::total_size() const {
    std::size_t size = sizeof(StlOperator);
    if (left) size += left->total_size();
    if (right) size += right->total_size();
    return size;
}

// Signals come only from comparisons. Every other kind with operands recurses into left and then
// right, and the constants add nothing.
void collect_signals(const StlOperator& tree, NameSet& set) {
    switch (tree.kind) {
        case StlOperatorKind::GreaterThan:
        case StlOperatorKind::LessThan: set.insert(tree.signal); break;
        case StlOperatorKind::True:
        case StlOperatorKind::False: break;
        default:
            if (tree.left) collect_signals(*tree.left, set);
            if (tree.right) collect_signals(*tree.right, set);
            break;
    }
}

}  // namespace kavix
