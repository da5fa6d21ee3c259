/*
 * Exposes static builder methods on the Python class `Formula`. Each builder parses its fast-call
 * arguments against a fixed Signature, converts them, and wraps a newly built tree in a new object
 * through `new_formula`. Operands that are already `Formula` objects are read under shared use and
 * deep-copied with `clone`, so the new tree never shares nodes with them and never changes them.
 * Builders with operands check the resulting depth against the nesting limit before copying
 * anything, and temporal builders validate their window first. The str and repr slots render the
 * stored tree, and `spec()` joins the method table and the slots into the class description.
 */
#include "lib/formula.hpp"

#include <string>

#include "core/duration.hpp"
#include "core/format.hpp"
#include "interner/interner.hpp"

namespace kavix_python {

using kavix::FormulaDefinition;
using kavix::FormulaPtr;

// The tree is moved into the `Formula` record that `create` wraps as the new object.
PyObject* new_formula(FormulaPtr definition) {
    return PyClass<Formula>::create(Formula{std::move(definition)});
}

namespace {

using Operand = SharedUse<Formula>;

// The parameter name and the expected class name "Formula" are passed along for the error raised
// when `value` is not a Formula object.
Operand formula_argument(PyObject* value, const char* param) {
    return class_argument<Formula>(value, param, "Formula");
}

// Every builder refuses to make a tree deeper than the formula nesting limit.
// (Parsed flat chains can be deeper; copying, printing and releasing any tree
// is iterative, and the monitor refuses trees past the limit.)
void check_depth(std::uint32_t operand_depth) {
    // The new node sits one level above its deepest operand, so an operand of depth 3 is checked
    // as depth 4. Widening to size_t before adding keeps a depth of UINT32_MAX from wrapping to 0.
    if (kavix::formula_too_deep(std::size_t{operand_depth} + 1)) {
        raise(PyExc_ValueError, std::string(kavix::FORMULA_NESTING_TOO_DEEP));
    }
}

// Bounds become time values start first, so a bad start is reported before a
// bad end. A window that ends before it starts is refused as the parser
// refuses it: no operator can evaluate it.
kavix::TimeInterval interval_of(double start, double end) {
    const kavix::TimeInterval interval{kavix::duration_from_secs_f64(start),
                                       kavix::duration_from_secs_f64(end)};
    // Equal bounds pass. For example, start 2.0 and end 2.0 make a window of a single instant.
    if (interval.start > interval.end) {
        std::string message = "Invalid interval: start (";
        // The message shows the bounds after their conversion to durations and back to seconds,
        // which are the values the window would have held.
        kavix::append_plain_real(message, kavix::as_secs_f64(interval.start));
        message += ") > end (";
        kavix::append_plain_real(message, kavix::as_secs_f64(interval.end));
        message += ')';
        raise(PyExc_ValueError, message);
    }
    return interval;
}

using Comparison = FormulaPtr (*)(kavix::Name, double);
using VariableComparison = FormulaPtr (*)(kavix::Name, kavix::Name);
using Binary = FormulaPtr (*)(FormulaPtr, FormulaPtr);
using Temporal = FormulaPtr (*)(kavix::TimeInterval, FormulaPtr);

// The signal text is converted before the value, so a bad signal is reported even when the value
// is bad too.
template <Comparison BUILD>
PyObject* comparison(const Signature<2>& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse_fastcall(sig, args, nargs, kwnames);
        const std::string_view signal = text_argument(a[0], "signal");
        const double value = real_argument(a[1], "value");
        return new_formula(BUILD(kavix::intern(signal), value));
    });
}

// Both texts are converted before either is interned, so a bad variable raises before the signal
// name is interned.
template <VariableComparison BUILD>
PyObject* variable_comparison(const Signature<2>& sig, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse_fastcall(sig, args, nargs, kwnames);
        const std::string_view signal = text_argument(a[0], "signal");
        const std::string_view variable = text_argument(a[1], "variable");
        // Interning the signal into a local first fixes the order signal, then variable. Inside a
        // single call the order in which arguments are evaluated is unspecified.
        const kavix::Name signal_name = kavix::intern(signal);
        return new_formula(BUILD(signal_name, kavix::intern(variable)));
    });
}

template <FormulaPtr (*BUILD)()>
PyObject* constant(const Signature<0>& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    return guarded([&] {
        // The result is discarded; the parse only refuses any argument that is given.
        parse_fastcall(sig, args, nargs, kwnames);
        return new_formula(BUILD());
    });
}

template <Binary BUILD>
PyObject* binary(const Signature<2>& sig, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse_fastcall(sig, args, nargs, kwnames);
        const Operand left = formula_argument(a[0], "left");
        const Operand right = formula_argument(a[1], "right");
        // Only the deeper operand matters. Depths 2 and 5 are checked as 6.
        check_depth(std::max(left->definition->depth, right->definition->depth));
        // Copying the left tree into a local first means it is cloned before the right one. Within
        // the call the two clones could be made in either order.
        FormulaPtr left_copy = left->definition->clone();
        return new_formula(BUILD(std::move(left_copy), right->definition->clone()));
    });
}

// Start, end and child are all converted before the window is checked, so a child of the wrong
// class is reported before a reversed window. The depth check comes last.
template <Temporal BUILD>
PyObject* temporal(const Signature<3>& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse_fastcall(sig, args, nargs, kwnames);
        const double start = real_argument(a[0], "start");
        const double end = real_argument(a[1], "end");
        const Operand child = formula_argument(a[2], "child");
        const kavix::TimeInterval interval = interval_of(start, end);
        check_depth(child->definition->depth);
        return new_formula(BUILD(interval, child->definition->clone()));
    });
}

// Each name is used in error messages, and the order of the parameter names fixes which positional
// argument fills which slot.
constexpr Signature<2> GT{"Formula.gt", {"signal", "value"}};
constexpr Signature<2> LT{"Formula.lt", {"signal", "value"}};
constexpr Signature<0> TRUE_{"Formula.true_", {}};
constexpr Signature<0> FALSE_{"Formula.false_", {}};
constexpr Signature<2> GT_VAR{"Formula.gt_var", {"signal", "variable"}};
constexpr Signature<2> LT_VAR{"Formula.lt_var", {"signal", "variable"}};
constexpr Signature<2> AND{"Formula.and_", {"left", "right"}};
constexpr Signature<2> OR{"Formula.or_", {"left", "right"}};
constexpr Signature<1> NOT{"Formula.not_", {"child"}};
constexpr Signature<2> IMPLIES{"Formula.implies", {"left", "right"}};
constexpr Signature<3> ALWAYS{"Formula.always", {"start", "end", "child"}};
constexpr Signature<3> EVENTUALLY{"Formula.eventually", {"start", "end", "child"}};
constexpr Signature<4> UNTIL{"Formula.until", {"start", "end", "left", "right"}};

// Every builder below is a static method, so its first parameter carries no instance and is
// ignored.
PyObject* gt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return comparison<&FormulaDefinition::greater_than>(GT, args, nargs, kwnames);
}
PyObject* lt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return comparison<&FormulaDefinition::less_than>(LT, args, nargs, kwnames);
}
PyObject* true_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return constant<&FormulaDefinition::true_>(TRUE_, args, nargs, kwnames);
}
PyObject* false_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return constant<&FormulaDefinition::false_>(FALSE_, args, nargs, kwnames);
}
PyObject* gt_var(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return variable_comparison<&FormulaDefinition::greater_than_var>(GT_VAR, args, nargs, kwnames);
}
PyObject* lt_var(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return variable_comparison<&FormulaDefinition::less_than_var>(LT_VAR, args, nargs, kwnames);
}
PyObject* and_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binary<&FormulaDefinition::and_>(AND, args, nargs, kwnames);
}
PyObject* or_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binary<&FormulaDefinition::or_>(OR, args, nargs, kwnames);
}
// A single operand needs no `std::max`, so `not_` is written out rather than sharing the binary
// template.
PyObject* not_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse_fastcall(NOT, args, nargs, kwnames);
        const Operand child = formula_argument(a[0], "child");
        check_depth(child->definition->depth);
        return new_formula(FormulaDefinition::not_(child->definition->clone()));
    });
}
PyObject* implies(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binary<&FormulaDefinition::implies>(IMPLIES, args, nargs, kwnames);
}
PyObject* always(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return temporal<&FormulaDefinition::globally>(ALWAYS, args, nargs, kwnames);
}
PyObject* eventually(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return temporal<&FormulaDefinition::eventually>(EVENTUALLY, args, nargs, kwnames);
}
// Until converts in the same order as the temporal builders: window bounds, then both operands,
// then the window check, then the depth of the deeper operand.
PyObject* until(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse_fastcall(UNTIL, args, nargs, kwnames);
        const double start = real_argument(a[0], "start");
        const double end = real_argument(a[1], "end");
        const Operand left = formula_argument(a[2], "left");
        const Operand right = formula_argument(a[3], "right");
        const kavix::TimeInterval interval = interval_of(start, end);
        check_depth(std::max(left->definition->depth, right->definition->depth));
        // The left copy is made first for the same reason as in `binary`.
        FormulaPtr left_copy = left->definition->clone();
        return new_formula(
            FormulaDefinition::until(interval, std::move(left_copy), right->definition->clone()));
    });
}

PyObject* formula_str(PyObject* self) {
    return guarded([&] {
        const SharedUse<Formula> formula(self);
        return new_text(formula->definition->to_string());
    });
}

// The engine's debug text is wrapped in parentheses; a tree printing as T gives "Formula(T)".
PyObject* formula_repr(PyObject* self) {
    return guarded([&] {
        const SharedUse<Formula> formula(self);
        std::string text = "Formula(";
        formula->definition->fmt(text);
        text += ')';
        return new_text(text);
    });
}

// METH_STATIC lets each builder be called on the class itself, for example `Formula.gt('x', 0.5)`.
constexpr int BUILDER = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// Each docstring starts with a "name(args)\n--\n\n" text signature that CPython exposes as the
// builder's signature. The all-null row ends the table.
PyMethodDef METHODS[] = {
    {"gt", fastcall_method(gt), BUILDER, "gt(signal, value)\n--\n\n"},
    {"lt", fastcall_method(lt), BUILDER, "lt(signal, value)\n--\n\n"},
    {"true_", fastcall_method(true_), BUILDER, "true_()\n--\n\n"},
    {"false_", fastcall_method(false_), BUILDER, "false_()\n--\n\n"},
    {"gt_var", fastcall_method(gt_var), BUILDER, "gt_var(signal, variable)\n--\n\n"},
    {"lt_var", fastcall_method(lt_var), BUILDER, "lt_var(signal, variable)\n--\n\n"},
    {"and_", fastcall_method(and_), BUILDER, "and_(left, right)\n--\n\n"},
    {"or_", fastcall_method(or_), BUILDER, "or_(left, right)\n--\n\n"},
    {"not_", fastcall_method(not_), BUILDER, "not_(child)\n--\n\n"},
    {"implies", fastcall_method(implies), BUILDER, "implies(left, right)\n--\n\n"},
    {"always", fastcall_method(always), BUILDER, "always(start, end, child)\n--\n\n"},
    {"eventually", fastcall_method(eventually), BUILDER, "eventually(start, end, child)\n--\n\n"},
    {"until", fastcall_method(until), BUILDER, "until(start, end, left, right)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The description is built once, on the first call, and the same object is returned afterwards.
const ClassSpec& Formula::spec() {
    static const ClassSpec spec{
        .name = "Formula",
        .methods = METHODS,
        .str = formula_str,
        .repr = formula_repr,
    };
    return spec;
}

}  // namespace kavix_python
