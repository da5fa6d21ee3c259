#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/name_set.hpp"
#include "formula_definition/time_interval.hpp"
#include "interner/interner.hpp"

namespace kavix {

// The thirteen kinds of formula node, in this order.
enum class FormulaKind : std::uint8_t {
    GreaterThan,
    LessThan,
    GreaterThanVar,
    LessThanVar,
    True,
    False,
    And,
    Or,
    Not,
    Implies,
    Eventually,
    Globally,
    Until,
};

class FormulaDefinition;
using FormulaPtr = std::unique_ptr<FormulaDefinition>;

// The deepest formula a builder may make and the most nesting levels the
// parser accepts: the operator trees built from a formula, and the parser
// itself, recurse once per level. A parse at the limit through parentheses,
// the costliest level, takes about 0.8 MiB of stack (2.7 MiB with the
// address sanitizer), well inside the usual 8 MiB thread stack. On a smaller
// stack the parser and the monitor check the room left and refuse sooner,
// with the same error (core/stack_room.hpp).
inline constexpr std::uint32_t MAX_FORMULA_DEPTH = 1000;
inline constexpr std::string_view FORMULA_NESTING_TOO_DEEP = "Formula nesting too deep";

// The one depth check: true when a formula `depth` levels deep (a leaf counts
// one) passes the limit and must be refused with FORMULA_NESTING_TOO_DEEP.
constexpr bool formula_too_deep(std::size_t depth) { return depth > MAX_FORMULA_DEPTH; }

// The syntax tree of a formula: a plain value, deep-copied by every consumer.
// Fields a kind does not use keep their defaults. One-operand kinds (Not,
// Eventually, Globally) hold their operand in `left` (see `child()`).
class FormulaDefinition {
  public:
    FormulaKind kind = FormulaKind::True;
    Name signal;            // comparisons
    double value = 0.0;     // GreaterThan, LessThan
    Name variable;          // GreaterThanVar, LessThanVar
    TimeInterval interval;  // Eventually, Globally, Until
    FormulaPtr left;
    FormulaPtr right;
    // Nodes on the longest path from this node to a leaf, this node included.
    std::uint32_t depth = 1;

    const FormulaDefinition& child() const { return *left; }

    // The `depth` of a node built over these operands.
    static std::size_t depth_over(const FormulaDefinition& operand) {
        return std::size_t{1} + operand.depth;
    }
    static std::size_t depth_over(const FormulaDefinition& left, const FormulaDefinition& right) {
        return std::size_t{1} + std::max(left.depth, right.depth);
    }

    static FormulaPtr greater_than(Name signal, double value);
    static FormulaPtr less_than(Name signal, double value);
    static FormulaPtr greater_than_var(Name signal, Name variable);
    static FormulaPtr less_than_var(Name signal, Name variable);
    static FormulaPtr true_();
    static FormulaPtr false_();
    static FormulaPtr and_(FormulaPtr left, FormulaPtr right);
    static FormulaPtr or_(FormulaPtr left, FormulaPtr right);
    static FormulaPtr not_(FormulaPtr child);
    static FormulaPtr implies(FormulaPtr left, FormulaPtr right);
    static FormulaPtr eventually(TimeInterval interval, FormulaPtr child);
    static FormulaPtr globally(TimeInterval interval, FormulaPtr child);
    static FormulaPtr until(TimeInterval interval, FormulaPtr left, FormulaPtr right);

    FormulaDefinition() = default;
    // Releases the subtrees without recursion, so any depth is safe.
    ~FormulaDefinition();
    FormulaDefinition(const FormulaDefinition&) = delete;
    FormulaDefinition& operator=(const FormulaDefinition&) = delete;

    // Deep copy. Copy, text form and signal collection walk the tree with an
    // explicit stack, so a long chain cannot exhaust the call stack.
    FormulaPtr clone() const;
    // Canonical text: "(a > 1) ∧ (b < 2)", "F[0, 0.5](x > 0)", ...
    void fmt(std::string& out) const;
    std::string to_string() const;
    // A new set with the signal of every comparison (variables excluded).
    NameSet get_signal_identifiers() const;
};

// Adds the signal of every comparison node of the tree to `set`.
void collect_signals(const FormulaDefinition& definition, NameSet& set);

}  // namespace kavix
