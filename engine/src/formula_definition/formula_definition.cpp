/*
 * Builds, copies, prints and frees formula trees whose nodes own their left and right operands.
 * Factory functions make leaves for comparisons and constants, and inner nodes for connectives and
 * temporal operators. Each inner node records a depth one above its deeper operand. The
 * destructor, clone, fmt and collect_signals each run as a loop over the heap or an explicit
 * vector instead of recursing, so the depth of a tree costs no call stack.
 */
#include "formula_definition/formula_definition.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/format.hpp"

namespace kavix {

namespace {

// Only the kind is set here; the factories fill in the fields their kind uses.
FormulaPtr leaf(FormulaKind kind) {
    auto node = std::make_unique<FormulaDefinition>();
    node->kind = kind;
    return node;
}

FormulaPtr inner(FormulaKind kind, FormulaPtr left, FormulaPtr right) {
    auto node = leaf(kind);
    // A missing operand counts as depth 0. For example, operands of depths 0 and 2 give 3, and a
    // Not is one above its single operand.
    node->depth = 1 + std::max(left ? left->depth : 0u, right ? right->depth : 0u);
    node->left = std::move(left);
    node->right = std::move(right);
    return node;
}

// Releases a subtree by rotating left operands up into the right spine and
// dropping each node once it has no left operand. Every dropped node has no
// operands left, so its own destructor does no work: no recursion, no
// allocation, linear time.
void release_iteratively(FormulaPtr node) {
    // Take A with leaf operands B and C. B is rotated above A: A.left takes B's empty right, and
    // B.right takes A. Then B, A and C are dropped in turn, as each has no left operand.
    while (node) {
        if (node->left) {
            FormulaPtr top = std::move(node->left);
            node->left = std::move(top->right);
            top->right = std::move(node);
            node = std::move(top);
        } else {
            FormulaPtr next = std::move(node->right);
            // Assigning over node drops it after its right operand has been moved out, so its
            // destructor finds both operands empty.
            node = std::move(next);
        }
    }
}

}  // namespace

// Each operand subtree is released by the loop rather than by its nodes' destructors recursing.
FormulaDefinition::~FormulaDefinition() {
    if (left) release_iteratively(std::move(left));
    if (right) release_iteratively(std::move(right));
}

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
    // The single operand goes in left. With right empty, fmt closes the node right after that
    // operand.
    return inner(FormulaKind::Not, std::move(c), nullptr);
}
FormulaPtr FormulaDefinition::implies(FormulaPtr l, FormulaPtr r) {
    return inner(FormulaKind::Implies, std::move(l), std::move(r));
}
FormulaPtr FormulaDefinition::eventually(TimeInterval interval, FormulaPtr c) {
    // Temporal nodes keep their interval beside the operands. Eventually and globally use only
    // left.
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

namespace {

// Copies every field except the operands, which clone fills in.
FormulaPtr copy_fields(const FormulaDefinition& from) {
    auto node = std::make_unique<FormulaDefinition>();
    node->kind = from.kind;
    node->signal = from.signal;
    node->value = from.value;
    node->variable = from.variable;
    node->interval = from.interval;
    node->depth = from.depth;
    return node;
}

// The text a node writes before its first operand (stage 0), between its
// operands (stage 1) and after its last operand (stage 2). Leaves write their
// whole text at stage 0.
void append_node_text(std::string& out, const FormulaDefinition& f, int stage) {
    switch (f.kind) {
        case FormulaKind::GreaterThan:
        case FormulaKind::LessThan:
            out += f.signal.view();
            out += f.kind == FormulaKind::GreaterThan ? " > " : " < ";
            append_plain_real(out, f.value);
            return;
        case FormulaKind::GreaterThanVar:
        case FormulaKind::LessThanVar:
            out += f.signal.view();
            out += f.kind == FormulaKind::GreaterThanVar ? " > $" : " < $";
            out += f.variable.view();
            return;
        case FormulaKind::True:
            out += "True";
            return;
        case FormulaKind::False:
            out += "False";
            return;
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies:
            // Binary connectives bracket each operand, so two leaves give (left) op (right).
            if (stage == 1) {
                out += f.kind == FormulaKind::And  ? ") \u2227 ("
                       : f.kind == FormulaKind::Or ? ") v ("
                                                   : ") \u2192 (";
            } else {
                // Stage 0 opens the left bracket and stage 2 closes the right one.
                out += stage == 0 ? '(' : ')';
            }
            return;
        case FormulaKind::Not:
            out += stage == 0 ? "\u00ac(" : ")";
            return;
        case FormulaKind::Eventually:
        case FormulaKind::Globally:
            if (stage == 0) {
                // Stage 1 never reaches here, as fmt asks for it only when a right operand exists.
                out += f.kind == FormulaKind::Eventually ? 'F' : 'G';
                append_interval_text(out, f.interval);
                out += '(';
            } else {
                out += ')';
            }
            return;
        case FormulaKind::Until:
            // Until writes its interval between the operands: (a), then U and the interval text,
            // then (b).
            if (stage == 1) {
                out += ") U";
                append_interval_text(out, f.interval);
                out += " (";
            } else {
                out += stage == 0 ? '(' : ')';
            }
            return;
    }
}

bool is_leaf(const FormulaDefinition& f) { return !f.left && !f.right; }

}  // namespace

// Copies by an explicit stack rather than recursion. Leaves are copied whole by copy_fields, so
// only nodes with operands are queued.
FormulaPtr FormulaDefinition::clone() const {
    FormulaPtr root = copy_fields(*this);
    // Pairs of (original, its copy) whose operands are still to be copied.
    std::vector<std::pair<const FormulaDefinition*, FormulaDefinition*>> pending;
    pending.emplace_back(this, root.get());
    while (!pending.empty()) {
        // The pair is copied out before pop_back, so no reference to a removed element is kept.
        const auto [from, to] = pending.back();
        pending.pop_back();
        if (from->left) {
            to->left = copy_fields(*from->left);
            if (!is_leaf(*from->left)) pending.emplace_back(from->left.get(), to->left.get());
        }
        if (from->right) {
            to->right = copy_fields(*from->right);
            if (!is_leaf(*from->right)) pending.emplace_back(from->right.get(), to->right.get());
        }
    }
    return root;
}

// Writes the tree depth-first, with each node's stage text placed around its operands. For or_(x >
// $v, True) it writes (, then x > $v, then ) v ( and True, then ), giving (x > $v) v (True).
void FormulaDefinition::fmt(std::string& out) const {
    if (is_leaf(*this)) {
        append_node_text(out, *this, 0);
        return;
    }
    // Each frame is a node and the number of its operands written so far.
    struct Frame {
        const FormulaDefinition* node;
        int written;
    };
    std::vector<Frame> stack;
    stack.push_back({this, 0});
    append_node_text(out, *this, 0);
    while (!stack.empty()) {
        // Taken by reference so that ++written updates the frame. It is not used after push_back,
        // which may reallocate.
        Frame& top = stack.back();
        const FormulaDefinition* next = nullptr;
        // With written 0 the left operand is next. If left is empty, the node is closed straight
        // away.
        if (top.written == 0) {
            next = top.node->left.get();
        } else if (top.written == 1 && top.node->right) {
            append_node_text(out, *top.node, 1);
            next = top.node->right.get();
        }
        if (!next) {
            append_node_text(out, *top.node, 2);
            stack.pop_back();
            continue;
        }
        ++top.written;
        append_node_text(out, *next, 0);
        // Leaves are written whole at stage 0 and are never pushed.
        if (!is_leaf(*next)) stack.push_back({next, 0});
    }
}

std::string FormulaDefinition::to_string() const {
    std::string out;
    fmt(out);
    return out;
}

// Collects the signal of every comparison, variable comparisons included. Their variable names are
// not collected.
void collect_signals(const FormulaDefinition& d, NameSet& set) {
    std::vector<const FormulaDefinition*> pending{&d};
    while (!pending.empty()) {
        const FormulaDefinition* node = pending.back();
        pending.pop_back();
        switch (node->kind) {
            case FormulaKind::GreaterThan:
            case FormulaKind::LessThan:
            case FormulaKind::GreaterThanVar:
            case FormulaKind::LessThanVar:
                set.insert(node->signal);
                break;
            case FormulaKind::True:
            case FormulaKind::False:
                break;
            default:
                // Right first, so the left operand is visited first.
                if (node->right) pending.push_back(node->right.get());
                if (node->left) pending.push_back(node->left.get());
                break;
        }
    }
}

NameSet FormulaDefinition::get_signal_identifiers() const {
    NameSet set;
    collect_signals(*this, set);
    return set;
}

}  // namespace kavix
