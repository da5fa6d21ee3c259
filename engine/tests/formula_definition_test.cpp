/*
 * Tests FormulaDefinition trees: the canonical text each builder prints, the depth kept at each
 * node, the shared depth-limit check, collection of signal names and deep copies. Builders take
 * owned subtrees and return a FormulaPtr, so larger trees are grown by moving smaller ones in. The
 * last test grows trees of 300'000 levels in four shapes, and checks that printing, cloning,
 * signal collection and release all complete on them.
 */
#include "formula_definition/formula_definition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "interner/interner.hpp"

namespace kavix {
namespace {

using F = FormulaDefinition;

// Leaf builders take the signal as text and intern it.
FormulaPtr gt(std::string_view s, double v) { return F::greater_than(intern(s), v); }
FormulaPtr lt(std::string_view s, double v) { return F::less_than(intern(s), v); }
TimeInterval window(Duration a, Duration b) { return TimeInterval{a, b}; }

TEST(FormulaDefinition, canonical_text_of_every_kind) {
    const Duration half{0, 500'000'000};
    struct Case {
        FormulaPtr formula;
        std::string expected;
    };
    // Each operand of a binary or temporal node is parenthesized, so nested operators gain another
    // pair. Interval bounds print as plain seconds with trailing zeros dropped, and variable
    // thresholds get a $ prefix.
    Case cases[] = {
        {gt("x", 5.0), "x > 5"},
        {lt("x", 0.1), "x < 0.1"},
        {F::greater_than_var(intern("x"), intern("limit")), "x > $limit"},
        {F::less_than_var(intern("x"), intern("low")), "x < $low"},
        {F::true_(), "True"},
        {F::false_(), "False"},
        {F::and_(gt("a", 1), lt("b", 2)), "(a > 1) ∧ (b < 2)"},
        {F::or_(gt("a", 1), lt("b", 2)), "(a > 1) v (b < 2)"},
        {F::not_(lt("x", 5)), "¬(x < 5)"},
        {F::implies(gt("a", 0), F::or_(gt("b", 0), F::not_(lt("c", 1)))),
         "(a > 0) → ((b > 0) v (¬(c < 1)))"},
        {F::eventually(window(Duration{0, 0}, Duration{5, 0}), gt("x", 1)), "F[0, 5](x > 1)"},
        {F::globally(window(Duration{0, 0}, half), F::and_(gt("a", 1), lt("b", 2))),
         "G[0, 0.5]((a > 1) ∧ (b < 2))"},
        {F::until(window(Duration{1, 0}, Duration{2, 0}), gt("a", 1), gt("b", 0)),
         "(a > 1) U[1, 2] (b > 0)"},
        {F::eventually(window(Duration{0, 1}, Duration{90, 250'000'000}), F::true_()),
         "F[0.000000001, 90.25](True)"},
        // Plain reals: no exponent form, "-" on every negative value.
        {gt("x", -0.0), "x > -0"},
        {gt("x", 1e-7), "x > 0.0000001"},
        {gt("x", 1e16), "x > 10000000000000000"},
        {lt("x", -2.5), "x < -2.5"},
        {gt("x", std::numeric_limits<double>::infinity()), "x > inf"},
        {lt("x", -std::numeric_limits<double>::infinity()), "x < -inf"},
        {gt("x", std::nan("")), "x > NaN"},
        {gt("température", 20), "température > 20"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.formula->to_string(), c.expected);
}

TEST(FormulaDefinition, fmt_appends_to_the_text) {
    std::string out = "phi = ";
    // fmt appends to the given string rather than replacing it.
    F::not_(F::true_())->fmt(out);
    EXPECT_EQ(out, "phi = ¬(True)");
}

TEST(FormulaDefinition, builders_keep_the_depth) {
    struct Case {
        FormulaPtr formula;
        std::uint32_t depth;
    };
    // Depth counts nodes on the longest path, with leaves and constants at 1. Two negations over a
    // leaf give 3, and a binary node adds one to its deeper operand, so and_ over depths 3 and 1
    // gives 4.
    Case cases[] = {
        {gt("x", 1), 1},
        {F::not_(F::not_(gt("x", 1))), 3},
        {F::and_(F::not_(F::not_(gt("x", 1))), gt("y", 1)), 4},
        {F::or_(gt("y", 1), F::not_(F::not_(gt("x", 1)))), 4},
        {F::until(TimeInterval{}, gt("a", 1), F::eventually(TimeInterval{}, gt("b", 1))), 3},
        {F::implies(F::globally(TimeInterval{}, F::false_()), F::true_()), 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.formula->depth, c.depth) << c.formula->to_string();
        // The copy keeps the same depth.
        EXPECT_EQ(c.formula->clone()->depth, c.depth) << c.formula->to_string();
    }
}

TEST(FormulaDefinition, depth_check_is_shared_by_every_builder_of_trees) {
    // A depth equal to the limit is still allowed, and only one more is too deep.
    EXPECT_GE(MAX_FORMULA_DEPTH, 1000u);
    EXPECT_FALSE(formula_too_deep(1));
    EXPECT_FALSE(formula_too_deep(MAX_FORMULA_DEPTH));
    EXPECT_TRUE(formula_too_deep(MAX_FORMULA_DEPTH + std::size_t{1}));
    EXPECT_EQ(FORMULA_NESTING_TOO_DEEP, "Formula nesting too deep");

    auto deep = F::not_(F::not_(gt("x", 1)));
    auto leaf = gt("y", 1);
    // depth_over gives the depth a new node would have over its operands, one more than the
    // deepest, on whichever side it is.
    EXPECT_EQ(F::depth_over(*deep), 4u);
    EXPECT_EQ(F::depth_over(*leaf, *deep), 4u);
    EXPECT_EQ(F::depth_over(*deep, *leaf), 4u);
}

TEST(FormulaDefinition, signal_collection_skips_variables_and_constants) {
    // x > $y && (z < 1 || x < 2)
    auto formula =
        F::and_(F::greater_than_var(intern("x"), intern("y")), F::or_(lt("z", 1), lt("x", 2)));
    // Only the signal side of a comparison is collected. The variable y is not, and x, which
    // appears twice, is counted once.
    const NameSet signals = formula->get_signal_identifiers();
    EXPECT_EQ(signals.size(), 2u);
    EXPECT_TRUE(signals.contains(intern("x")));
    EXPECT_TRUE(signals.contains(intern("z")));
    EXPECT_FALSE(signals.contains(intern("y")));

    EXPECT_TRUE(F::true_()->get_signal_identifiers().empty());

    // Every operand of every kind is visited, and the set is added to.
    auto all = F::until(TimeInterval{},
                        F::eventually(TimeInterval{}, F::less_than_var(intern("a"), intern("v"))),
                        F::implies(F::globally(TimeInterval{}, F::not_(gt("b", 0))),
                                   F::or_(F::false_(), gt("c", 0))));
    NameSet set;
    set.insert(intern("pre"));
    // collect_signals adds to the given set instead of clearing it, so "pre" stays. The variable v
    // is skipped, leaving 4 names.
    collect_signals(*all, set);
    EXPECT_EQ(set.size(), 4u);
    for (auto name : {"pre", "a", "b", "c"}) EXPECT_TRUE(set.contains(intern(name))) << name;
}

TEST(FormulaDefinition, deep_copy_is_independent) {
    auto original = F::until(TimeInterval{Duration{1, 0}, Duration{2, 5}},
                             F::greater_than_var(intern("x"), intern("v")), F::not_(lt("y", -1.5)));
    const std::string text = original->to_string();
    FormulaPtr copy = original->clone();
    // No node pointer is shared with the original, so resetting the original leaves the copy
    // whole.
    EXPECT_NE(copy.get(), original.get());
    EXPECT_NE(copy->left.get(), original->left.get());
    EXPECT_NE(copy->right->left.get(), original->right->left.get());
    original.reset();
    EXPECT_EQ(copy->to_string(), text);
    EXPECT_EQ(copy->kind, FormulaKind::Until);
    EXPECT_EQ(copy->interval, (TimeInterval{Duration{1, 0}, Duration{2, 5}}));
    // The left operand is the variable comparison, whose variable field holds v.
    EXPECT_EQ(copy->left->variable, intern("v"));
}

// Trees far deeper than any stack could recurse over, built with the
// builders directly (which do not check the depth themselves).
TEST(FormulaDefinition, very_deep_trees_copy_print_collect_and_release) {
    const std::size_t n = 300'000;
    struct Shape {
        const char* name;
        FormulaPtr (*grow)(FormulaPtr tree, std::size_t i);
    };
    // The shapes deepen through the left operand, the right operand, a unary node, and alternating
    // binary and temporal nodes. This makes every walk handle each child position at great depth.
    const Shape shapes[] = {
        {"left spine", [](FormulaPtr t, std::size_t) { return F::and_(std::move(t), gt("a", 0)); }},
        {"right spine",
         [](FormulaPtr t, std::size_t) { return F::implies(gt("a", 0), std::move(t)); }},
        {"negations", [](FormulaPtr t, std::size_t) { return F::not_(std::move(t)); }},
        {"zigzag",
         [](FormulaPtr t, std::size_t i) {
             // Odd steps nest the tree on the left of until, and even steps inside globally on the
             // right of or, which adds two levels.
             return i % 2 ? F::until(TimeInterval{}, std::move(t), gt("a", 0))
                          : F::or_(lt("b", 0), F::globally(TimeInterval{}, std::move(t)));
         }},
    };
    for (const auto& shape : shapes) {
        FormulaPtr tree = gt("x", 1);
        for (std::size_t i = 0; i < n; ++i) tree = shape.grow(std::move(tree), i);
        // Each step adds at least one level over the starting leaf, so depth ends above n.
        EXPECT_GT(tree->depth, n) << shape.name;

        const std::string text = tree->to_string();
        EXPECT_NE(text.find("x > 1"), std::string::npos) << shape.name;
        FormulaPtr copy = tree->clone();
        EXPECT_EQ(copy->depth, tree->depth) << shape.name;
        // Resetting the original releases the whole deep tree, and the copy must still print the
        // same text afterwards.
        tree.reset();
        EXPECT_EQ(copy->to_string(), text) << shape.name;
        EXPECT_TRUE(copy->get_signal_identifiers().contains(intern("x"))) << shape.name;
    }
}

}  // namespace
}  // namespace kavix
