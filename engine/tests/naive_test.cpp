/*
 * Tests the naive evaluator. build_naive_formula turns a FormulaDefinition into an StlOperator
 * tree, and StlFormula<Y> wraps that tree as a root. The root stores every sample in a ring buffer
 * in arrival order. Each update evaluates the time that lies the lookahead before the sample's
 * time, outputs each time at most once, and prunes stored samples older than the evaluated time.
 * The tests cover the tree's text, its lookahead, signal set and size, and values in real, boolean
 * and interval form. They also cover signed-zero ties, pruning, overflow faults, reset and deep
 * copies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/internal_fault.hpp"
#include "naive_operators/naive_operators.hpp"
#include "support/scripted_operator.hpp"

namespace kavix {
namespace {

using testing::sample;
using F = FormulaDefinition;

// The value of an eventually or a supremum whose window has no members; its negation is the value
// of a globally over no members.
constexpr double INF = std::numeric_limits<double>::infinity();

// Seconds as a Duration, allowing fractions.
Duration secs(double s) { return duration_from_secs_f64(s); }
TimeInterval window(double a, double b) { return TimeInterval{secs(a), secs(b)}; }

// Shorthand builders for definitions, so the test cases read close to the formula text.
FormulaPtr gt(const char* s, double c) { return F::greater_than(intern(s), c); }
FormulaPtr lt(const char* s, double c) { return F::less_than(intern(s), c); }
FormulaPtr gt_var(const char* s, const char* v) {
    return F::greater_than_var(intern(s), intern(v));
}
FormulaPtr ev(double a, double b, FormulaPtr c) {
    return F::eventually(window(a, b), std::move(c));
}
FormulaPtr al(double a, double b, FormulaPtr c) { return F::globally(window(a, b), std::move(c)); }
FormulaPtr until(double a, double b, FormulaPtr l, FormulaPtr r) {
    return F::until(window(a, b), std::move(l), std::move(r));
}

struct Sample {
    const char* signal;
    double value;
    double at;
};

template <class Y>
using Outputs = std::vector<std::pair<double, Y>>;

// Feeds the samples in turn and returns each update's outputs.
template <class Y>
std::vector<Outputs<Y>> feed(StlFormula<Y>& root, const std::vector<Sample>& trace) {
    std::vector<Outputs<Y>> all;
    for (const Sample& s : trace) {
        Outputs<Y> outs;
        for (const Step<Y>& o : root.update(sample(s.signal, s.value, s.at))) {
            EXPECT_EQ(o.signal, output_name());
            EXPECT_EQ(o.valid_until, Duration::MAX);
            outs.emplace_back(as_secs_f64(o.timestamp), o.value);
        }
        all.push_back(outs);
    }
    return all;
}

// Times in buffer order, which is arrival order and not necessarily time order.
std::vector<double> stored_times(const RingBuffer<double>& samples) {
    std::vector<double> out;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        out.push_back(as_secs_f64(samples[i].timestamp));
    }
    return out;
}

std::vector<Name> names(std::initializer_list<const char*> texts) {
    std::vector<Name> out;
    for (const char* t : texts) out.push_back(intern(t));
    return out;
}

// A set comparison that ignores order: the sizes must match and every expected name must be in the
// set.
bool same_names(const NameSet& set, const std::vector<Name>& expected) {
    if (set.size() != expected.size()) return false;
    for (Name n : expected) {
        if (!set.contains(n)) return false;
    }
    return true;
}

// The exact message of the fault raised when a variable comparison is found.
const char* const VARIABLE_FAULT =
    "Variable predicates are not supported in the naive algorithm. Use Algorithm::Incremental "
    "instead.";

// ---------------------------------------------------------------------------
// The tree and its builder

TEST(NaiveTree, text_matches_the_definition_it_was_built_from) {
    struct Case {
        FormulaPtr definition;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({ev(0.25, 1.5, gt("x", 0)), "F[0.25, 1.5](x > 0)"});
    cases.push_back({al(0, 5, lt("x", 2.5)), "G[0, 5](x < 2.5)"});
    // A negative zero constant prints as -0.
    cases.push_back({gt("x", -0.0), "x > -0"});
    // Implication prints as an arrow, conjunction as a wedge, negation as a hook and disjunction
    // as v, with every operand in parentheses.
    cases.push_back({F::implies(gt("x", 1), lt("y", 2)), "(x > 1) \u2192 (y < 2)"});
    cases.push_back({F::or_(F::true_(), F::not_(F::false_())), "(True) v (\u00ac(False))"});
    cases.push_back({until(1, 4, gt("x", 0), F::and_(lt("y", 1), gt("z", 3))),
                     "(x > 0) U[1, 4] ((y < 1) \u2227 (z > 3))"});
    for (const Case& c : cases) {
        const StlOperator tree = build_naive_formula(*c.definition);
        EXPECT_EQ(tree.to_string(), c.text);
        // The tree's text matches the definition's own text in every case.
        EXPECT_EQ(tree.to_string(), c.definition->to_string());
        EXPECT_EQ(tree.clone().to_string(), c.text);
        // Wrapping the tree in a root does not change the text.
        EXPECT_EQ(StlFormula<double>(tree.clone()).to_string(), c.text);
    }
}

TEST(NaiveTree, implication_stays_a_node_of_its_own_with_operands_in_order) {
    // Implication is not rewritten into a negation and a disjunction, and its operands keep their
    // sides.
    const StlOperator tree = build_naive_formula(*F::implies(gt("x", 1), lt("y", 2)));
    EXPECT_EQ(tree.kind, StlOperatorKind::Implies);
    EXPECT_EQ(tree.left->kind, StlOperatorKind::GreaterThan);
    EXPECT_EQ(tree.left->signal, intern("x"));
    EXPECT_EQ(tree.right->kind, StlOperatorKind::LessThan);
    EXPECT_EQ(tree.right->value, 2.0);
}

TEST(NaiveTree, variable_comparison_anywhere_is_an_internal_fault) {
    std::vector<FormulaPtr> cases;
    cases.push_back(gt_var("x", "v"));
    cases.push_back(F::less_than_var(intern("x"), intern("v")));
    cases.push_back(
        F::and_(gt("a", 0), F::and_(gt("b", 0), F::and_(gt("c", 0), gt_var("d", "v")))));
    cases.push_back(until(0, 1, F::not_(gt_var("x", "v")), gt("y", 0)));
    cases.push_back(ev(0, 1, F::implies(F::true_(), gt_var("x", "v"))));
    for (const FormulaPtr& d : cases) {
        // A variable comparison faults at any nesting depth, including under not, and, until and
        // implies.
        try {
            build_naive_formula(*d);
            ADD_FAILURE() << d->to_string() << " was converted";
        } catch (const InternalFault& fault) {
            EXPECT_STREQ(fault.what(), VARIABLE_FAULT);
        }
    }
    // The root builder faults the same way.
    EXPECT_THROW(build_naive_root<bool>(*gt_var("x", "v")), InternalFault);
    // The same shapes with only constant comparisons build without a fault.
    EXPECT_NO_THROW(build_naive_formula(*until(0, 1, F::not_(gt("x", 0)), ev(0, 1, F::false_()))));
}

// A temporal operator adds its interval end to its operand's lookahead, and a node with two
// operands takes the larger. For example, until(1, 4, x, F[0, 2] y) gives 4 + 2 = 6, and F[0, 2]
// and G[1, 7] give max(2, 7) = 7.
TEST(NaiveTree, lookahead_adds_interval_ends_along_the_deepest_path) {
    struct Case {
        FormulaPtr definition;
        double lookahead;
    };
    std::vector<Case> cases;
    cases.push_back({F::true_(), 0});
    cases.push_back({gt("x", 0), 0});
    cases.push_back({ev(2, 5, gt("x", 0)), 5});
    cases.push_back({al(0, 1, ev(0, 2, gt("x", 0))), 3});
    cases.push_back({until(1, 4, gt("x", 0), ev(0, 2, lt("y", 1))), 6});
    cases.push_back({until(1, 4, ev(0, 3, gt("x", 0)), lt("y", 1)), 7});
    cases.push_back({F::not_(ev(0, 3, gt("x", 0))), 3});
    cases.push_back({F::and_(ev(0, 2, gt("x", 0)), al(1, 7, lt("y", 0))), 7});
    cases.push_back({F::implies(al(0, 0.5, gt("x", 0)), F::false_()), 0.5});
    for (const Case& c : cases) {
        const StlOperator tree = build_naive_formula(*c.definition);
        EXPECT_EQ(tree.get_max_lookahead(), secs(c.lookahead)) << tree.to_string();
        StlFormula<double> root(tree.clone());
        // Both ends of the reach equal the lookahead, and nothing is known through any time before
        // samples arrive.
        EXPECT_EQ(root.reach(), (Reach{secs(c.lookahead), secs(c.lookahead)}));
        EXPECT_EQ(root.known_through(), std::nullopt);
    }
}

TEST(NaiveTree, lookahead_overflow_faults_at_first_update_not_at_build) {
    // Each end is 2^63 seconds, so the nested lookahead of 2^64 seconds cannot be held in a
    // Duration.
    const TimeInterval huge{Duration::ZERO, Duration{std::uint64_t{1} << 63, 0}};
    auto definition = F::globally(huge, F::eventually(huge, gt("x", 0)));
    StlFormula<double> root(build_naive_formula(*definition));  // no fault yet
    try {
        // The lookahead sum is computed only when the first update needs it, which raises the
        // overflow fault there.
        root.update(sample("x", 1, 0));
        ADD_FAILURE() << "no fault";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "overflow when adding durations");
    }
    EXPECT_EQ(root.samples.size(), 1u);  // the sample stays stored
}

TEST(NaiveTree, signal_collection_holds_each_compared_signal_once) {
    struct Case {
        FormulaPtr definition;
        std::vector<Name> signals;
    };
    std::vector<Case> cases;
    // x is compared twice but appears once; constants add no signal.
    cases.push_back({until(0, 1, gt("x", 0), F::and_(lt("y", 0), lt("x", 5))), names({"x", "y"})});
    cases.push_back({F::true_(), {}});
    cases.push_back({F::not_(F::false_()), {}});
    cases.push_back({F::implies(ev(0, 1, gt("a", 0)), al(0, 1, F::or_(gt("b", 1), gt("a", 2)))),
                     names({"a", "b"})});
    for (const Case& c : cases) {
        StlFormula<bool> root(build_naive_formula(*c.definition));
        EXPECT_TRUE(same_names(root.get_signal_identifiers(), c.signals))
            << c.definition->to_string();
    }
}

TEST(NaiveTree, size_counts_nodes_and_stored_sample_capacity) {
    // A tree's size is the node size times its node count.
    constexpr std::size_t NODE = sizeof(StlOperator);
    EXPECT_EQ(build_naive_formula(*gt("x", 0)).total_size(), NODE);
    // and, gt, not and lt make 4 nodes; until, true, eventually and gt make 4 more.
    EXPECT_EQ(build_naive_formula(*F::and_(gt("x", 0), F::not_(lt("y", 1)))).total_size(),
              4 * NODE);
    EXPECT_EQ(build_naive_formula(*until(0, 1, F::true_(), ev(0, 1, gt("x", 0)))).total_size(),
              4 * NODE);

    StlFormula<double> root(build_naive_formula(*ev(0, 10, gt("x", 0))));
    const std::size_t empty = root.total_size();
    // A fresh root counts itself and its 2 nodes, with no sample storage yet.
    EXPECT_EQ(empty, sizeof(StlFormula<double>) + 2 * NODE);
    // The lookahead of 10 s keeps all five samples from being pruned, so the buffer grows to a
    // capacity of 8.
    for (int i = 0; i < 5; ++i) root.update(sample("x", 1, i));
    EXPECT_EQ(root.total_size(), empty + 8 * sizeof(Step<double>));  // capacity 4, then 8
    root.reset();
    EXPECT_EQ(root.total_size(), empty + 8 * sizeof(Step<double>));  // storage kept
}

// ---------------------------------------------------------------------------
// Evaluation

TEST(NaiveEvaluation, real_values_per_update) {
    struct Case {
        const char* name;
        FormulaPtr definition;
        std::vector<Sample> trace;
        std::vector<Outputs<double>> expected;
    };
    std::vector<Case> cases;
    // A greater-than gives the sample minus the constant: 3 - 0 = 3.
    cases.push_back({"comparison without lookahead",
                     gt("x", 0),
                     {{"x", 3, 0}, {"x", -1, 1}, {"x", 2, 2}},
                     {{{0, 3}}, {{1, -1}}, {{2, 2}}}});
    // A less-than gives the constant minus the sample: 2 - 3 = -1 and 2 - (-1) = 3.
    cases.push_back({"less-than", lt("x", 2), {{"x", 3, 0}, {"x", -1, 1}}, {{{0, -1}}, {{1, 3}}}});
    // With a lookahead of 2 s, the update at 2 s evaluates 0 s as max(1, 5, 2) = 5, and the one at
    // 3 s evaluates 1 s as max(5, 2, 0) = 5.
    cases.push_back({"eventually waits for its lookahead",
                     ev(0, 2, gt("x", 0)),
                     {{"x", 1, 0}, {"x", 5, 1}, {"x", 2, 2}, {"x", 0, 3}},
                     {{}, {}, {{0, 5}}, {{1, 5}}}});
    // The update at 5 s evaluates 4 s, whose window [4, 5] holds only the sample at 5 s, so the 7
    // at 0 s does not count.
    cases.push_back({"globally takes only members of the window",
                     al(0, 1, gt("x", 0)),
                     {{"x", 7, 0}, {"x", -2, 5}},
                     {{}, {{4, -2}}}});
    // At 0 s the value is min(3, 1, 2) = 1; at 1 s it is min(1, 2, 4) = 1.
    cases.push_back({"globally minimum over the window",
                     al(0, 2, gt("x", 1)),
                     {{"x", 4, 0}, {"x", 2, 1}, {"x", 3, 2}, {"x", 5, 3}},
                     {{}, {}, {{0, 1}}, {{1, 1}}}});
    // The window of 0 s is [1, 2], which excludes the 9 at 0 s, so the value is max(1, 2) = 2; at
    // 1 s it is max(2, 3) = 3.
    cases.push_back({"window with an offset start",
                     ev(1, 2, gt("x", 0)),
                     {{"x", 9, 0}, {"x", 1, 1}, {"x", 2, 2}, {"x", 3, 3}},
                     {{}, {}, {{0, 2}}, {{1, 3}}}});
    // The outer lookahead is 12 s. The outer window of 0 s holds only the sample at 0 s, and the
    // inner window [1, 2] of that time has no sample, so its value is -INF.
    cases.push_back({"inner window without members gives the identity",
                     ev(0, 10, ev(1, 2, gt("x", 0))),
                     {{"x", 5, 0}, {"x", 5, 12}},
                     {{}, {{0, -INF}}}});
    // true is +INF and not false is +INF, so the conjunction is +INF; a sample of any signal
    // triggers the evaluation.
    cases.push_back({"constants ignore samples",
                     F::and_(F::true_(), F::not_(F::false_())),
                     {{"z", 0, 0}},
                     {{{0, INF}}}});
    // Negation flips the sign: -(4 - 1) = -3.
    cases.push_back({"negation", F::not_(gt("x", 1)), {{"x", 4, 0}}, {{{0, -3}}}});
    // The update at x alone gives nothing, because y has no sample at 0 s yet; then max(3, -1) =
    // 3.
    cases.push_back({"disjunction", F::or_(gt("x", 1), gt("y", 1)),
                     {{"x", 4, 0}, {"y", 0, 0}}, {{}, {{0, 3}}}});
    // At 0 s the value is max(-3, -1) = -1; at 1 s it is max(-(-1), -6) = 1.
    cases.push_back({"implication is not-left or right",
                     F::implies(gt("x", 1), gt("y", 1)),
                     {{"x", 4, 0}, {"y", 0, 0}, {"x", 0, 1}, {"y", -5, 1}},
                     {{}, {{0, -1}}, {}, {{1, 1}}}});
    // x - 0 is NaN, and the minimum with y's 2 yields 2, so the NaN operand drops out of the
    // conjunction.
    cases.push_back({"NaN conjunction operand is ignored",
                     F::and_(gt("x", 0), gt("y", 0)),
                     {{"x", NAN, 0}, {"y", 2, 0}},
                     {{}, {{0, 2}}}});
    // Until over [0, 2] at 0: t'=0 gives min(r0=-1, l0=3) = -1; t'=1 gives
    // min(r1=4, min(l0, l1=2)) = 2; t'=2 gives min(r2=9, min(3, 2, l2=-6)).
    cases.push_back({"until: supremum of right against running left minimum",
                     until(0, 2, gt("a", 0), gt("b", 0)),
                     {{"a", 3, 0}, {"b", -1, 0}, {"a", 2, 1}, {"b", 4, 1}, {"a", -6, 2},
                      {"b", 9, 2}},
                     {{}, {}, {}, {}, {}, {{0, 2}}}});
    // The left minimum starts at the evaluation time, not at the window start.
    cases.push_back({"until: left range starts at the evaluation time",
                     until(1, 1, gt("a", 0), gt("b", 0)),
                     {{"a", -4, 0}, {"b", 8, 0}, {"a", 5, 1}, {"b", 7, 1}},
                     {{}, {}, {}, {{0, -4}}}});
    // A window whose start exceeds its end has no members: globally gives +INF, eventually and
    // until give -INF, and min(+INF, -INF) = -INF.
    cases.push_back({"start after end: no members",
                     F::and_(al(2, 1, gt("x", 0)), F::or_(ev(2, 1, gt("x", 0)),
                                                           until(2, 1, gt("x", 0), gt("x", 0)))),
                     {{"x", 1, 0}, {"x", 1, 1}},
                     {{}, {{0, -INF}}}});
    for (Case& c : cases) {
        StlFormula<double> root(build_naive_formula(*c.definition));
        EXPECT_EQ(feed(root, c.trace), c.expected) << c.name;
    }
}

TEST(NaiveEvaluation, boolean_values_per_update) {
    struct Case {
        const char* name;
        FormulaPtr definition;
        std::vector<Sample> trace;
        std::vector<Outputs<bool>> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"comparison",
                     gt("x", 0),
                     {{"x", 3, 0}, {"x", -1, 1}},
                     {{{0, true}}, {{1, false}}}});
    // The empty inner window yields false, the boolean counterpart of -INF.
    cases.push_back({"inner window without members is false",
                     ev(0, 10, ev(1, 2, gt("x", 0))),
                     {{"x", 5, 0}, {"x", 5, 12}},
                     {{}, {{0, false}}}});
    // NaN > 0 is false, which makes the conjunction false.
    cases.push_back({"NaN compares false",
                     F::and_(gt("x", 0), gt("y", 0)),
                     {{"x", NAN, 0}, {"y", 2, 0}},
                     {{}, {{0, false}}}});
    // At 1 s both 1 and 2 are below 5; at 2 s the window of 1 s contains 9.
    cases.push_back({"globally", al(0, 1, lt("x", 5)),
                     {{"x", 1, 0}, {"x", 2, 1}, {"x", 9, 2}},
                     {{}, {{0, true}}, {{1, false}}}});
    // Right holds at 1 s while left holds on [0, 1], so the until holds at 0 s even though both
    // fail at 2 s.
    cases.push_back({"until holds once right holds",
                     until(0, 2, gt("a", 0), gt("b", 0)),
                     {{"a", 1, 0}, {"b", -1, 0}, {"a", 1, 1}, {"b", 1, 1}, {"a", -1, 2},
                      {"b", -1, 2}},
                     {{}, {}, {}, {}, {}, {{0, true}}}});
    // Right first holds at 1 s, but left is already false at 1 s, and at 0 s right is false.
    cases.push_back({"until fails when left breaks first",
                     until(0, 2, gt("a", 0), gt("b", 0)),
                     {{"a", 1, 0}, {"b", -1, 0}, {"a", -1, 1}, {"b", 1, 1}, {"a", 1, 2},
                      {"b", 1, 2}},
                     {{}, {}, {}, {}, {}, {{0, false}}}});
    // A globally over no members is true.
    cases.push_back({"start after end: globally true",
                     al(3, 1, gt("x", 0)), {{"x", -1, 0}, {"x", -1, 1}}, {{}, {{0, true}}}});
    for (Case& c : cases) {
        StlFormula<bool> root(build_naive_formula(*c.definition));
        EXPECT_EQ(feed(root, c.trace), c.expected) << c.name;
    }
}

TEST(NaiveEvaluation, ties_between_signed_zeros_go_to_the_later_operand) {
    // Folds combine as (accumulated, member) and two-operand kinds as
    // (left, right); on equal values the second operand wins, so the sign of
    // a zero result shows the operand order.
    struct Case {
        const char* name;
        FormulaPtr definition;
        std::vector<Sample> trace;
        bool negative;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"eventually, -0 last", ev(0, 1, gt("x", 0)), {{"x", 0.0, 0}, {"x", -0.0, 1}}, true});
    cases.push_back(
        {"eventually, +0 last", ev(0, 1, gt("x", 0)), {{"x", -0.0, 0}, {"x", 0.0, 1}}, false});
    cases.push_back(
        {"globally, -0 last", al(0, 1, gt("x", 0)), {{"x", 0.0, 0}, {"x", -0.0, 1}}, true});
    cases.push_back(
        {"globally, +0 last", al(0, 1, gt("x", 0)), {{"x", -0.0, 0}, {"x", 0.0, 1}}, false});
    cases.push_back(
        {"and, right -0", F::and_(gt("x", 0), gt("y", 0)), {{"x", 0.0, 0}, {"y", -0.0, 0}}, true});
    cases.push_back(
        {"and, right +0", F::and_(gt("x", 0), gt("y", 0)), {{"x", -0.0, 0}, {"y", 0.0, 0}}, false});
    cases.push_back(
        {"or, right -0", F::or_(gt("x", 0), gt("y", 0)), {{"x", 0.0, 0}, {"y", -0.0, 0}}, true});
    cases.push_back(
        {"or, right +0", F::or_(gt("x", 0), gt("y", 0)), {{"x", -0.0, 0}, {"y", 0.0, 0}}, false});
    // The negated left of -0 is +0 and of +0 is -0.
    cases.push_back({"implies, right -0",
                     F::implies(gt("x", 0), gt("y", 0)),
                     {{"x", -0.0, 0}, {"y", -0.0, 0}},
                     true});
    cases.push_back({"implies, right +0",
                     F::implies(gt("x", 0), gt("y", 0)),
                     {{"x", 0.0, 0}, {"y", 0.0, 0}},
                     false});
    // One member: min(right, left minimum), then the supremum from -inf.
    cases.push_back({"until, left -0",
                     until(0, 0, gt("a", 0), gt("b", 0)),
                     {{"a", -0.0, 0}, {"b", 0.0, 0}},
                     true});
    cases.push_back({"until, left +0",
                     until(0, 0, gt("a", 0), gt("b", 0)),
                     {{"a", 0.0, 0}, {"b", -0.0, 0}},
                     false});
    cases.push_back({"until supremum, -0 last",
                     until(0, 1, F::true_(), gt("b", 0)),
                     {{"b", 0.0, 0}, {"b", -0.0, 1}},
                     true});
    cases.push_back({"until supremum, +0 last",
                     until(0, 1, F::true_(), gt("b", 0)),
                     {{"b", -0.0, 0}, {"b", 0.0, 1}},
                     false});
    for (Case& c : cases) {
        StlFormula<double> root(build_naive_formula(*c.definition));
        const std::vector<Outputs<double>> all = feed(root, c.trace);
        // The final update must output exactly one value, a zero whose sign is then checked.
        ASSERT_EQ(all.back().size(), 1u) << c.name;
        const double v = all.back()[0].second;
        EXPECT_EQ(v, 0.0) << c.name;
        EXPECT_EQ(std::signbit(v), c.negative) << c.name;
    }
}

TEST(NaiveEvaluation, interval_instance_evaluates_with_the_same_rules) {
    // Never built by the monitor, but the same code serves robustness intervals.
    StlFormula<RobustnessInterval> root(
        build_naive_formula(*F::implies(gt("x", 1), al(0, 1, lt("y", 0)))));
    const std::vector<Outputs<RobustnessInterval>> all =
        feed(root, {{"x", 4, 0}, {"y", -2, 0}, {"x", 0, 1}, {"y", 5, 1}});
    ASSERT_EQ(all.back().size(), 1u);
    // not(x > 1) at 0 is -3; G[0, 1](y < 0) at 0 is min(2, -5).
    EXPECT_EQ(all.back()[0].second.lower, -3.0);
    EXPECT_EQ(all.back()[0].second.upper, -3.0);
    // Four nodes, plus four stored samples that fill an initial capacity of 4.
    EXPECT_EQ(root.total_size(), sizeof(StlFormula<RobustnessInterval>) + 4 * sizeof(Step<double>) +
                                     4 * sizeof(StlOperator));
}

TEST(NaiveEvaluation, comparisons_need_a_sample_exactly_at_the_time) {
    // x and y at different times never meet: no output at 1 s or at 1.5 s.
    StlFormula<double> root(build_naive_formula(*F::and_(gt("x", 0), gt("y", 0))));
    // The update at y at 1.5 s evaluates 1.5 s, where x has no sample, so it outputs nothing.
    EXPECT_EQ(feed(root, {{"x", 1, 0}, {"y", 2, 0}, {"x", 3, 1}, {"y", 4, 1.5}}),
              (std::vector<Outputs<double>>{{}, {{0, 1}}, {}, {}}));

    // A sample of another signal inside the window leaves x > 0 without a
    // value at that member time.
    StlFormula<double> windowed(build_naive_formula(*ev(0, 2, gt("x", 0))));
    // The update at 2 s evaluates 0 s; the member time 1.5 s comes from z, and the missing x value
    // there leaves the whole window without a value.
    EXPECT_EQ(feed(windowed, {{"x", 1, 0}, {"x", 1, 1}, {"z", 0, 1.5}, {"x", 1, 2}}),
              (std::vector<Outputs<double>>{{}, {}, {}, {}}));
}

TEST(NaiveEvaluation, each_time_is_output_at_most_once_and_retried_until_it_has_a_value) {
    StlFormula<double> root(build_naive_formula(*F::and_(gt("x", 0), gt("y", 0))));
    // x at 0 gives nothing yet, so y at 0 evaluates 0 s again and outputs it;
    // a third signal at 0 s then finds the time already output.
    EXPECT_EQ(feed(root, {{"x", 1, 0}, {"y", 2, 0}, {"z", 9, 0}}),
              (std::vector<Outputs<double>>{{}, {{0, 1}}, {}}));
    EXPECT_EQ(root.last_output_time, secs(0));
    // The z sample is stored even though its time was already output.
    EXPECT_EQ(root.samples.size(), 3u);  // the repeat neither evaluated nor pruned
    // x at 1 s evaluates 1 s, but y has no sample there, so nothing is output.
    EXPECT_EQ(feed(root, {{"x", 5, 1}}), (std::vector<Outputs<double>>{{}}));
    EXPECT_EQ(root.last_output_time, secs(0));  // a time without value is not recorded
}

TEST(NaiveEvaluation, pruning_keeps_samples_from_the_evaluation_time_on) {
    StlFormula<double> single(build_naive_formula(*gt("x", 0)));
    for (double at : {0.0, 1.0, 2.0}) {
        single.update(sample("x", 1, at));
        // With zero lookahead the evaluated time is the sample's own time, so each update keeps
        // only the newest sample.
        EXPECT_EQ(stored_times(single.samples), std::vector<double>{at});
    }

    StlFormula<double> windowed(build_naive_formula(*ev(0, 2, gt("x", 0))));
    feed(windowed, {{"x", 1, 0}, {"x", 5, 1}, {"x", 2, 2}});
    EXPECT_EQ(stored_times(windowed.samples), (std::vector<double>{0, 1, 2}));
    feed(windowed, {{"x", 0, 3}});
    // The update at 3 s evaluates 1 s and drops the sample at 0 s.
    EXPECT_EQ(stored_times(windowed.samples), (std::vector<double>{1, 2, 3}));
    // The closed validity of stored samples follows arrival order.
    EXPECT_EQ(windowed.samples[0].valid_until, secs(2));
    EXPECT_EQ(windowed.samples.back().valid_until, Duration::MAX);
}

TEST(NaiveEvaluation, pruning_stops_at_the_first_sample_not_older_than_the_cutoff) {
    // Arrival order is not time order across signals: y at 1 s arrives after
    // x at 3 s and stays until everything stored before it has gone.
    StlFormula<double> root(build_naive_formula(*ev(0, 1, gt("x", 0))));
    feed(root, {{"x", 1, 0}, {"x", 1, 3}, {"y", 1, 1}, {"x", 1, 4}});
    // At x at 4 s the front sample (3 s) is not older than the evaluated 3 s, so pruning stops
    // there and y at 1 s stays behind it.
    EXPECT_EQ(stored_times(root.samples), (std::vector<double>{3, 1, 4}));
    // Only a later arrival closes the newest sample's validity.
    EXPECT_EQ(root.samples[0].valid_until, Duration::MAX);
    // The sample at 3 s stays open, while y at 1 s is closed at 4 s.
    EXPECT_EQ(root.samples[1].valid_until, secs(4));
    feed(root, {{"x", 1, 5}});
    // x at 5 s evaluates 4 s: both 3 s and 1 s are now at the front and older, so they are
    // dropped.
    EXPECT_EQ(stored_times(root.samples), (std::vector<double>{4, 5}));
}

TEST(NaiveEvaluation, late_sample_never_evaluates_a_time_before_the_last_pruning) {
    // x is -5 at 6 s and 7 s, so G[0, 2](x > 0) at 6 s is -5. Once pruning at
    // 8 s has dropped those samples, y arriving late at 8 s would evaluate
    // 6 s from what is left (and give 1); it must give nothing instead.
    auto definition = F::and_(al(0, 2, gt("x", 0)), ev(0, 2, gt("y", 0)));
    StlFormula<double> root(build_naive_formula(*definition));
    const double xs[] = {1, 1, 1, 1, 1, 1, -5, -5, 3, 3, 3};
    std::vector<Sample> trace{{"y", 1, 0}};
    for (int i = 0; i <= 10; ++i) trace.push_back({"x", xs[i], double(i)});
    // y was sampled only at 0 s, so no time in this trace has a value for the eventually operand.
    for (const Outputs<double>& outs : feed(root, trace)) EXPECT_TRUE(outs.empty());
    // The last update, at 10 s, evaluated 8 s and pruned everything before it.
    ASSERT_EQ(root.prune_cutoff, secs(8));

    // A copy refuses the late time too.
    auto copy = root.clone_box();
    // y at 8 s would evaluate 6 s, which is below the cutoff, so the copy outputs nothing.
    EXPECT_TRUE(copy->update(sample("y", 1, 8)).empty());
    EXPECT_EQ(feed(root, {{"y", 1, 8}}), (std::vector<Outputs<double>>{{}}));
    EXPECT_EQ(root.last_output_time, std::nullopt);
    // Times from the cutoff on are evaluated as before.
    EXPECT_EQ(feed(root, {{"y", 1, 9}, {"y", 1, 10}}),
              (std::vector<Outputs<double>>{{}, {{8, 1}}}));
}

TEST(NaiveEvaluation, window_start_overflow_faults_and_keeps_state) {
    // The start is the largest whole second count with an end of zero, so the window is reversed
    // and the lookahead is zero.
    const TimeInterval reversed{Duration{UINT64_MAX, 0}, Duration::ZERO};
    StlFormula<double> root(build_naive_formula(*F::eventually(reversed, gt("x", 0))));
    feed(root, {{"x", 1, 0}});  // 0 + start still fits
    ASSERT_EQ(root.last_output_time, secs(0));
    try {
        // Adding 1 s to the start overflows, which raises the fault.
        root.update(sample("x", 1, 1));
        ADD_FAILURE() << "no fault";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "overflow when adding durations");
    }
    EXPECT_EQ(root.last_output_time, secs(0));
    // The sample at 1 s was stored before the fault, and no output time was recorded.
    EXPECT_EQ(stored_times(root.samples), (std::vector<double>{0, 1}));
}

// ---------------------------------------------------------------------------
// Reset and deep copy

TEST(NaiveRoot, reset_returns_to_the_state_at_creation) {
    StlFormula<double> root(build_naive_formula(*ev(0, 1, gt("x", 0))));
    const std::vector<Sample> trace{{"x", 1, 0}, {"x", 2, 1}, {"x", 3, 2}};
    const auto first = feed(root, trace);
    // The lookahead of 1 s holds back the first output until the sample at 1 s arrives.
    EXPECT_EQ(first, (std::vector<Outputs<double>>{{}, {{0, 2}}, {{1, 3}}}));
    root.reset();
    // Reset clears the samples, the last output time and the prune cutoff, but keeps the tree.
    EXPECT_TRUE(root.samples.empty());
    EXPECT_EQ(root.last_output_time, std::nullopt);
    EXPECT_EQ(root.prune_cutoff, std::nullopt);
    EXPECT_EQ(root.to_string(), "F[0, 1](x > 0)");
    // The same times are output again, and the first waits for the lookahead.
    EXPECT_EQ(feed(root, trace), first);
}

TEST(NaiveRoot, clone_is_independent_of_its_source) {
    auto root = build_naive_root<double>(*ev(0, 2, gt("x", 0)));
    feed(static_cast<StlFormula<double>&>(*root), {{"x", 1, 0}, {"x", 4, 1}, {"x", 2, 2}});
    auto copy = root->clone_box();
    auto& source = static_cast<StlFormula<double>&>(*root);
    auto& cloned = static_cast<StlFormula<double>&>(*copy);
    EXPECT_EQ(cloned.to_string(), source.to_string());
    EXPECT_EQ(cloned.last_output_time, source.last_output_time);
    EXPECT_EQ(stored_times(cloned.samples), stored_times(source.samples));
    // The copy holds no spare capacity.
    EXPECT_EQ(cloned.samples.capacity(), cloned.samples.size());

    // Both continue alike; then changing one leaves the other untouched.
    EXPECT_EQ(feed(cloned, {{"x", 0, 3}}), feed(source, {{"x", 0, 3}}));
    source.reset();
    // The clone evaluates 2 s from 2, 0 and 7, giving 7, unaffected by the source's reset.
    EXPECT_EQ(feed(cloned, {{"x", 7, 4}}), (std::vector<Outputs<double>>{{{2, 7}}}));
    EXPECT_TRUE(source.samples.empty());
}

TEST(NaiveRoot, update_appends_to_the_callers_list) {
    StlFormula<double> root(build_naive_formula(*gt("x", 0)));
    StepList<double> out;
    // update appends to the caller's list without clearing it, so two calls leave two outputs.
    root.update(sample("x", 1, 0), out);
    root.update(sample("x", 2, 1), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].timestamp, secs(0));
    EXPECT_EQ(out[1].value, 2.0);
}

}  // namespace
}  // namespace kavix
