#include "formula_definition/formula_definition.hpp"

#include <algorithm>

#include "core/format.hpp"

namespace kavix {

namespace {

FormulaPtr leaf(FormulaKind kind) {
    auto node = std::make_unique<FormulaDefinition>();
    node->kind = kind;
    return node;
}

FormulaPtr inner(FormulaKind kind, FormulaPtr left, FormulaPtr right) {
    auto node = leaf(kind);
    node->depth = 1 + std::max(left ? left->depth : 0u, right ? right->depth : 0u);
    node->left = std::move(left);
    node->right = std::move(right);
    return node;
}

}  // namespace

FormulaDefinition::~FormulaDefinition() = default;

FormulaPtr FormulaDefinition::greater_than(Name signal, double value) {
    auto node = leaf(FormulaKind::GreaterThan);
    node->signal = signal;
    node->value = value;
    return node;
}
FormulaPtr FormulaDefinition::less_than(Name signal, double value) {
    auto node = leaf(FormulaKind::LessThan);
    node->signal = signal;
    node->value = value;
    return node;
}
FormulaPtr FormulaDefinition::greater_than_var(Name signal, Name variable) {
    auto node = leaf(FormulaKind::GreaterThanVar);
    node->signal = signal;
    node->variable = variable;
    return node;
}
FormulaPtr FormulaDefinition::less_than_var(Name signal, Name variable) {
    auto node = leaf(FormulaKind::LessThanVar);
    node->signal = signal;
    node->variable = variable;
    return node;
}
FormulaPtr FormulaDefinition::true_() { return leaf(FormulaKind::True); }
FormulaPtr FormulaDefinition::false_() { return leaf(FormulaKind::False); }
FormulaPtr FormulaDefinition::and_(FormulaPtr l, FormulaPtr r) {
    return inner(FormulaKind::And, std::move(l), std::move(r));
}
FormulaPtr FormulaDefinition::or_(FormulaPtr l, FormulaPtr r) {
    return inner(FormulaKind::Or, std::move(l), std::move(r));
}
FormulaPtr FormulaDefinition::not_(FormulaPtr c) {
    return inner(FormulaKind::Not, std::move(c), nullptr);
}
FormulaPtr FormulaDefinition::implies(FormulaPtr l, FormulaPtr r) {
    return inner(FormulaKind::Implies, std::move(l), std::move(r));
}
FormulaPtr FormulaDefinition::eventually(TimeInterval interval, FormulaPtr c) {
    auto node = inner(FormulaKind::Eventually, std::move(c), nullptr);
    node->interval = interval;
    return node;
}
FormulaPtr FormulaDefinition::globally(TimeInterval interval, FormulaPtr c) {
    auto node = inner(FormulaKind::Globally, std::move(c), nullptr);
    node->interval = interval;
    return node;
}
FormulaPtr FormulaDefinition::until(TimeInterval interval, FormulaPtr l, FormulaPtr r) {
    auto node = inner(FormulaKind::Until, std::move(l), std::move(r));
    node->interval = interval;
    return node;
}

FormulaPtr FormulaDefinition::clone() const {
    auto node = std::make_unique<FormulaDefinition>();
    node->kind = kind;
    node->signal = signal;
    node->value = value;
    node->variable = variable;
    node->interval = interval;
    node->depth = depth;
    if (left) node->left = left->clone();
    if (right) node->right = right->clone();
    return node;
}

void FormulaDefinition::fmt(std::string& out) const {
    auto bounds = [&] {
        out += '[';
        append_plain_real(out, as_secs_f64(interval.start));
        out += ", ";
        append_plain_real(out, as_secs_f64(interval.end));
        out += ']';
    };
    auto paren = [&](const FormulaDefinition& f) {
        out += '(';
        f.fmt(out);
        out += ')';
    };
    switch (kind) {
        case FormulaKind::GreaterThan:
        case FormulaKind::LessThan:
            out += signal.view();
            out += kind == FormulaKind::GreaterThan ? " > " : " < ";
            append_plain_real(out, value);
            break;
        case FormulaKind::GreaterThanVar:
        case FormulaKind::LessThanVar:
            out += signal.view();
            out += kind == FormulaKind::GreaterThanVar ? " > $" : " < $";
            out += variable.view();
            break;
        case FormulaKind::True: out += "True"; break;
        case FormulaKind::False: out += "False"; break;
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies:
            paren(*left);
            out += kind == FormulaKind::And ? " \u2227 " : kind == FormulaKind::Or ? " v " : " \u2192 ";
            paren(*right);
            break;
        case FormulaKind::Not:
            out += "\u00ac";
            paren(*left);
            break;
        case FormulaKind::Eventually:
        case FormulaKind::Globally:
            out += kind == FormulaKind::Eventually ? 'F' : 'G';
            bounds();
            paren(*left);
            break;
        case FormulaKind::Until:
            paren(*left);
            out += " U";
            bounds();
            out += ' ';
            paren(*right);
            break;
    }
}

std::string FormulaDefinition::to_string() const {
    std::string out;
    fmt(out);
    return out;
}

void collect_signals(const FormulaDefinition& d, NameSet& set) {
    switch (d.kind) {
        case FormulaKind::GreaterThan:
        case FormulaKind::LessThan:
        case FormulaKind::GreaterThanVar:
        case FormulaKind::LessThanVar: set.insert(d.signal); break;
        case FormulaKind::True:
        case FormulaKind::False: break;
        default:
            if (d.left) collect_signals(*d.left, set);
            if (d.right) collect_signals(*d.right, set);
            break;
    }
}

NameSet FormulaDefinition::get_signal_identifiers() const {
    NameSet set;
    collect_signals(*this, set);
    return set;
}

}  // namespace kavix
