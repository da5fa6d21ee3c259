/*
 * Checks what the StlMonitor builder accepts and refuses. It covers which mixes of semantics,
 * algorithm and signal interpolation build or fail with an exact message, the configuration text,
 * initial signal values, the rewritten tree and its lookahead, a shared variable store, and faults
 * thrown during build or processing. The helpers parse text into a formula and drive a build from
 * a table row, with build_outcome choosing the output type that the semantics pairs with. Monitors
 * are fed through sample steps and inspected through their evaluations, verdicts and synchronizer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/internal_fault.hpp"
#include "monitor/monitor.hpp"
#include "parser/parser.hpp"
#include "support/scripted_operator.hpp"

namespace kavix {
namespace {

using testing::sample;

FormulaPtr parse(const char* text) {
    auto parsed = parse_formula_text(text);
    // A parse failure is recorded together with its text but does not stop the test.
    EXPECT_TRUE(parsed.ok()) << text;
    return std::move(parsed).value();
}

struct Options {
    Semantics semantics;
    Algorithm algorithm;
    SignalInterpolation interpolation;
};

// Builds with the output type that the semantics pairs with; "" on success,
// else the message. `configuration` receives the built monitor's text.
template <class Y>
std::string build_with(FormulaPtr f, Options o, std::string* configuration) {
    auto builder = StlMonitor<Y>::builder();
    // Leaving the formula unset when f is null is how the tests reach the missing-formula error.
    if (f) builder.formula(std::move(f));
    auto built = std::move(builder)
                     .algorithm(o.algorithm)
                     .semantics(o.semantics)
                     .signal_interpolation(o.interpolation)
                     .build();
    // On failure the error message itself becomes the result, so tables can compare it directly.
    if (!built) return built.error();
    if (configuration) *configuration = built.value().to_string();
    return "";
}

std::string build_outcome(FormulaPtr f, Options o, std::string* configuration = nullptr) {
    // RobustnessInterval builds with RobustnessInterval outputs, DelayedQuantitative builds with
    // double, and each remaining semantics builds with bool.
    switch (o.semantics) {
        case Semantics::RobustnessInterval:
            return build_with<RobustnessInterval>(std::move(f), o, configuration);
        case Semantics::DelayedQuantitative:
            return build_with<double>(std::move(f), o, configuration);
        default:
            return build_with<bool>(std::move(f), o, configuration);
    }
}

// Expected messages are compared in full, so each must match the builder's text character for
// character.
const char* const LINEAR_RI =
    "Linear signal interpolation is not supported for RobustnessInterval. Use a qualitative "
    "semantics for linear interpolation or ZeroOrderHold otherwise";
const char* const LINEAR_DQ =
    "Linear signal interpolation is not supported for DelayedQuantitative. Use a qualitative "
    "semantics for linear interpolation or ZeroOrderHold otherwise.";
const char* const LINEAR_NAIVE =
    "Linear signal interpolation is not supported by the Naive algorithm.";
const char* const NAIVE_RI_EAGER = "Naive algorithm does not support RoSI/Eager evaluation";
const char* const NEEDS_INITIAL =
    "Every signal of a formula over more than one signal must be given an initial value: use "
    "initialize_signal, initialize_signals, or initialize_signals_to_zero.";

constexpr Semantics ALL_SEMANTICS[] = {Semantics::RobustnessInterval,
                                       Semantics::DelayedQuantitative,
                                       Semantics::DelayedQualitative, Semantics::EagerQualitative};

TEST(StlMonitorBuilder, every_option_combination_builds_or_fails_with_its_message) {
    using A = Algorithm;
    using I = SignalInterpolation;
    using S = Semantics;
    struct Case {
        I interpolation;
        S semantics;
        A algorithm;
        const char* message;  // "" when it builds
    };
    // Linear interpolation fails under RobustnessInterval and DelayedQuantitative with either
    // algorithm, and under the qualitative semantics only with Naive. With ZeroOrderHold, Naive
    // refuses RobustnessInterval and EagerQualitative. Where two rules apply, as with Linear,
    // RobustnessInterval and Naive together, the table expects the semantics' message.
    const Case cases[] = {
        {I::Linear, S::RobustnessInterval, A::Incremental, LINEAR_RI},
        {I::Linear, S::RobustnessInterval, A::Naive, LINEAR_RI},
        {I::Linear, S::DelayedQuantitative, A::Incremental, LINEAR_DQ},
        {I::Linear, S::DelayedQuantitative, A::Naive, LINEAR_DQ},
        {I::Linear, S::DelayedQualitative, A::Naive, LINEAR_NAIVE},
        {I::Linear, S::EagerQualitative, A::Naive, LINEAR_NAIVE},
        {I::Linear, S::DelayedQualitative, A::Incremental, ""},
        {I::Linear, S::EagerQualitative, A::Incremental, ""},
        {I::ZeroOrderHold, S::RobustnessInterval, A::Incremental, ""},
        {I::ZeroOrderHold, S::DelayedQuantitative, A::Incremental, ""},
        {I::ZeroOrderHold, S::DelayedQualitative, A::Incremental, ""},
        {I::ZeroOrderHold, S::EagerQualitative, A::Incremental, ""},
        {I::ZeroOrderHold, S::DelayedQuantitative, A::Naive, ""},
        {I::ZeroOrderHold, S::DelayedQualitative, A::Naive, ""},
        {I::ZeroOrderHold, S::RobustnessInterval, A::Naive, NAIVE_RI_EAGER},
        {I::ZeroOrderHold, S::EagerQualitative, A::Naive, NAIVE_RI_EAGER},
    };
    for (const Case& c : cases) {
        const Options o{c.semantics, c.algorithm, c.interpolation};
        SCOPED_TRACE(std::string(enum_name(c.interpolation)) + " " +
                     std::string(enum_name(c.semantics)) + " " +
                     std::string(enum_name(c.algorithm)));
        std::string configuration;
        // F[0, 2.5] looks 2.5 s ahead, which is the temporal depth the configuration text reports.
        EXPECT_EQ(build_outcome(parse("F[0, 2.5](x > 0.5)"), o, &configuration), c.message);
        // An empty message marks a case that builds, and only then is there a configuration to
        // check.
        if (*c.message == '\0') {
            EXPECT_EQ(configuration, "STL Monitor Configuration:\n"
                                     "  Specification: F[0, 2.5](x > 0.5)\n"
                                     "  Algorithm: " +
                                         std::string(enum_name(c.algorithm)) +
                                         "\n  Semantics: " + std::string(enum_name(c.semantics)) +
                                         "\n  Signal interpolation: " +
                                         std::string(enum_name(c.interpolation)) +
                                         "\n  Temporal Depth: 2.5s\n");
        }
        // Without a formula that check comes first, whatever the options.
        EXPECT_EQ(build_outcome(nullptr, o), "Formula definition is required");
    }
}

TEST(StlMonitorBuilder, other_output_types_build_whatever_the_semantics_selects) {
    // The output type and the semantics are chosen separately: each of bool, double and
    // RobustnessInterval builds under all four semantics.
    for (Semantics s : ALL_SEMANTICS) {
        SCOPED_TRACE(std::string(enum_name(s)));
        const Options o{s, Algorithm::Incremental, SignalInterpolation::ZeroOrderHold};
        EXPECT_EQ(build_with<bool>(parse("x > 0"), o, nullptr), "");
        EXPECT_EQ(build_with<double>(parse("x > 0"), o, nullptr), "");
        EXPECT_EQ(build_with<RobustnessInterval>(parse("x > 0"), o, nullptr), "");
    }
}

TEST(StlMonitorBuilder, linear_interpolation_reaches_comparisons_with_constants_and_variables) {
    // The variable form, with c set to 0, must behave like the constant form, so that linear
    // interpolation is shown to reach both kinds of comparison.
    for (const char* text : {"x > 0", "x > $c"}) {
        for (SignalInterpolation i :
             {SignalInterpolation::ZeroOrderHold, SignalInterpolation::Linear}) {
            SCOPED_TRACE(std::string(text) + " " + std::string(enum_name(i)));
            Variables store;
            store.set("c", 0);
            auto monitor = StlMonitor<bool>::builder()
                               .formula(parse(text))
                               .semantics(Semantics::DelayedQualitative)
                               .signal_interpolation(i)
                               .variables(store)
                               .build()
                               .value();
            // Samples x = -1 at 0 s and x = 1 at 2 s; joined linearly, x crosses 0 at 1 s, and
            // only Linear reports that crossing.
            monitor.process_step(sample("x", -1, 0));
            const auto out = monitor.process_step(sample("x", 1, 2));
            std::vector<double> times;
            // Gathers the timestamps of every output of every evaluation made for the second
            // sample.
            for (const auto& e : out.evaluations) {
                for (const auto& s : e.outputs) times.push_back(as_secs_f64(s.timestamp));
            }
            if (i == SignalInterpolation::Linear) {
                // A step at the threshold crossing, then the sample's own.
                ASSERT_EQ(times.size(), 2u);
                EXPECT_NEAR(times[0], 1.0, 1e-6);
                EXPECT_EQ(times[1], 2.0);
            } else {
                EXPECT_EQ(times, (std::vector<double>{2}));
            }
        }
    }
}

// One table row: the formula, the initial values in the order given, whether missing signals are
// zero-filled and the expected error. On success it also gives the values expected in the
// synchronizer and whether the start time is set to zero.
struct InitialCase {
    const char* name;
    const char* formula;
    std::vector<std::pair<const char*, double>> initial;  // in call order
    bool zero_fill;
    const char* message;
    std::map<std::string, double> injected;  // the synchronizer's map
    bool starts_at_zero;
};

TEST(StlMonitorBuilder, initial_values_apply_to_formulas_over_two_or_more_signals) {
    // Initial values matter only for formulas that read two or more signals: one signal, no
    // signal, or one signal plus a variable ignores them and injects nothing. Otherwise every
    // signal needs a value unless zero-filling supplies 0.0 for the missing ones. Values for
    // signals the formula never reads are kept, and a later value for a name replaces an earlier
    // one.
    const std::vector<InitialCase> cases = {
        {"one signal ignores every initial value", "G[0, 1](x > 0)", {{"x", 1}, {"y", 2}}, true,
         "", {}, false},
        {"no signal at all", "true", {{"x", 1}}, true, "", {}, false},
        {"a variable's name is not a signal", "(x > 0) && (x < $y)", {{"x", 1}}, false, "", {},
         false},
        {"a missing value without zero-filling fails", "(x > 0) && (y < 1)", {{"x", 1}}, false,
         NEEDS_INITIAL, {}, false},
        {"zero-filling gives the missing signals 0.0", "(x > 0) && (y < 1)", {{"x", 2}}, true, "",
         {{"x", 2}, {"y", 0}}, true},
        {"values given for unread signals are kept", "(x > 0) U[0, 1] (y < 1)",
         {{"z", 5}, {"y", 3}, {"x", 4}}, false, "", {{"x", 4}, {"y", 3}, {"z", 5}}, true},
        {"the last value for a name wins", "(x > 0) || (y < 1)",
         {{"x", 1}, {"y", 2}, {"x", 7}}, false, "", {{"x", 7}, {"y", 2}}, true},
    };
    for (const InitialCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto builder = StlMonitor<double>::builder().formula(parse(c.formula));
        // Spread over calls: initialize_signals merges with earlier calls.
        std::vector<std::pair<Name, double>> first, second;
        // Even positions go to one initialize_signals call and odd ones to single
        // initialize_signal calls after it. So {z, y, x} gives first = {z, x} and second = {y},
        // while {x 1, y 2, x 7} puts both x values in the one call, where 7 wins.
        for (std::size_t i = 0; i < c.initial.size(); ++i) {
            (i % 2 == 0 ? first : second)
                .emplace_back(intern(c.initial[i].first), c.initial[i].second);
        }
        builder.initialize_signals(first);
        for (const auto& [n, v] : second) builder.initialize_signal(n, v);
        // Zero-filling comes after the explicit values; the zero-filling row shows x keeping 2
        // while only the missing y becomes 0.
        if (c.zero_fill) builder.initialize_signals_to_zero();
        auto built = std::move(builder).build();
        if (*c.message != '\0') {
            ASSERT_FALSE(built.ok());
            EXPECT_EQ(built.error(), c.message);
            continue;
        }
        ASSERT_TRUE(built.ok()) << built.error();
        const StlMonitor<double>& m = built.value();
        std::map<std::string, double> injected;
        for (const auto& [n, v] : m.synchronizer().initial_values) {
            // Keys become strings so that the result compares with the table's plain map.
            injected[std::string(n.view())] = v;
        }
        EXPECT_EQ(injected, c.injected);
        // The start time is zero exactly when initial values were injected, and unset otherwise.
        EXPECT_EQ(m.start_time(), c.starts_at_zero ? OptDuration(Duration::ZERO) : OptDuration());
    }
}

TEST(StlMonitorBuilder, initialize_signals_merges_successive_calls_and_keeps_the_last_value) {
    // x appears twice in one call, where the later 2.0 wins, and y comes from a second call merged
    // with the first.
    const std::vector<std::pair<Name, double>> a = {{intern("x"), 1.0}, {intern("x"), 2.0}};
    const std::vector<std::pair<Name, double>> b = {{intern("y"), 3.0}};
    auto m = StlMonitor<double>::builder()
                 .formula(parse("(x > 0) && (y > 0)"))
                 .initialize_signals(a)
                 .initialize_signals(b)
                 .build()
                 .value();
    const std::map<Name, double> expected = {{intern("x"), 2.0}, {intern("y"), 3.0}};
    EXPECT_EQ(m.synchronizer().initial_values, expected);
    // Before any step is processed, the pending values still equal the full set.
    EXPECT_EQ(m.synchronizer().pending_initial_values, expected);
}

TEST(StlMonitorBuilder, incremental_tree_spells_implication_as_a_disjunction_and_naive_keeps_it) {
    struct Case {
        const char* formula;
        Algorithm algorithm;
        const char* specification;
        double depth;
    };
    // Incremental rewrites an implication as the negated premise or the conclusion, while Naive
    // prints the arrow. Depth adds nested bounds and takes the larger of siblings: G[0, 2] over
    // F[1, 3] is 2 + 3 = 5, U[1, 4] over F[0, 2] is 6, and F[0, 3] beside G[0.25, 0.5] is 3.
    const Case cases[] = {
        {"(x > 1) -> (y < 2)", Algorithm::Incremental, "(¬(x > 1)) v (y < 2)", 0},
        {"(x > 1) -> (y < 2)", Algorithm::Naive, "(x > 1) → (y < 2)", 0},
        {"G[0, 2](F[1, 3](x > 0))", Algorithm::Incremental, "G[0, 2](F[1, 3](x > 0))", 5},
        {"(x > 0) U[1, 4] (F[0, 2](y > 0))", Algorithm::Incremental,
         "(x > 0) U[1, 4] (F[0, 2](y > 0))", 6},
        {"(x > 0) U[1, 4] (F[0, 2](y > 0))", Algorithm::Naive, "(x > 0) U[1, 4] (F[0, 2](y > 0))",
         6},
        {"!(F[0, 3](x > 0)) && G[0.25, 0.5](true)", Algorithm::Incremental,
         "(¬(F[0, 3](x > 0))) ∧ (G[0.25, 0.5](True))", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        // Zero-filled initial values let the formulas over x and y build.
        auto m = StlMonitor<double>::builder()
                     .formula(parse(c.formula))
                     .algorithm(c.algorithm)
                     .initialize_signals_to_zero()
                     .build()
                     .value();
        EXPECT_EQ(m.specification(), c.specification);
        EXPECT_EQ(m.get_max_lookahead(), duration_from_secs_f64(c.depth));
        EXPECT_EQ(m.algorithm(), c.algorithm);
    }
}

TEST(StlMonitorBuilder, semantics_sets_the_mode_of_every_flagged_node) {
    // Each formula is decided by its top node at the first sample, before
    // its lookahead has passed: an eager node says so at once, a
    // robustness-interval node gives a provisional interval, a delayed node
    // waits for the lookahead.
    struct Case {
        const char* formula;
        double x;
    };
    // Each x decides the top node at once. F and || are true with x = 1, and G and && are false
    // with x = -1. The implication is true because x < 0 fails, and the until is true because x >
    // 0 already holds. So the verdict equals x > 0 in every case.
    const Case cases[] = {
        {"F[0, 5](x > 0)", 1},
        {"G[0, 5](x > 0)", -1},
        {"(x > 0) && F[0, 5](x > 0)", -1},
        {"(x > 0) || G[0, 5](x > 0)", 1},
        {"(x < 0) -> G[0, 5](x > 0)", 1},
        {"(x < 5) U[0, 5] (x > 0)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        const Step<double> first = sample("x", c.x, 0);
        auto eager = StlMonitor<bool>::builder()
                         .formula(parse(c.formula))
                         .semantics(Semantics::EagerQualitative)
                         .build()
                         .value();
        const auto decided = eager.process_step(first).verdicts();
        ASSERT_EQ(decided.size(), 1u);
        EXPECT_EQ(decided[0].timestamp, Duration::ZERO);
        EXPECT_EQ(decided[0].value, c.x > 0);

        auto rosi = StlMonitor<RobustnessInterval>::builder()
                        .formula(parse(c.formula))
                        .semantics(Semantics::RobustnessInterval)
                        .build()
                        .value();
        const auto provisional = rosi.process_step(first).verdicts();
        ASSERT_FALSE(provisional.empty());
        EXPECT_EQ(provisional[0].timestamp, Duration::ZERO);

        for (Semantics s : {Semantics::DelayedQualitative, Semantics::DelayedQuantitative}) {
            auto delayed = StlMonitor<double>::builder()
                               .formula(parse(c.formula))
                               .semantics(s)
                               .build()
                               .value();
            // The delayed semantics give no verdict at 0 s, since the 5 s lookahead has not
            // passed.
            EXPECT_TRUE(delayed.process_step(first).verdicts().empty());
        }
    }
}

TEST(StlMonitorBuilder, lookaheads_beyond_the_largest_time_fault_during_build) {
    // Each bound is UINT64_MAX / 2 + 1, so nesting F under G sums the lookahead to UINT64_MAX + 1,
    // one past what a 64-bit count holds.
    const Duration half{UINT64_MAX / 2 + 1, 0};
    auto f = FormulaDefinition::globally(
        TimeInterval{Duration::ZERO, half},
        FormulaDefinition::eventually(TimeInterval{Duration::ZERO, half},
                                      FormulaDefinition::greater_than(intern("x"), 0)));
    // The overflow surfaces as a thrown InternalFault, not as a build error result.
    try {
        (void)StlMonitor<double>::builder().formula(std::move(f)).build();
        FAIL() << "no fault";
    } catch (const InternalFault& e) {
        EXPECT_STREQ(e.what(), "overflow when adding durations");
    }
}

TEST(StlMonitorBuilder, naive_algorithm_refuses_variable_comparisons_with_a_fault) {
    // The variable comparison is refused both at the top of the formula and when buried inside
    // nested conjunctions.
    for (const char* text : {"x > $a", "(x > 0) && ((y < 1) && (z < $b))"}) {
        try {
            (void)StlMonitor<bool>::builder()
                .formula(parse(text))
                .algorithm(Algorithm::Naive)
                .semantics(Semantics::DelayedQualitative)
                .initialize_signals_to_zero()
                .build();
            // ADD_FAILURE rather than FAIL, so the loop still tries the second formula.
            ADD_FAILURE() << "no fault for " << text;
        } catch (const InternalFault& e) {
            EXPECT_STREQ(e.what(),
                         "Variable predicates are not supported in the naive algorithm. Use "
                         "Algorithm::Incremental instead.");
        }
    }
}

TEST(StlMonitorBuilder, the_store_is_shared_with_the_predicates_and_the_configuration_text) {
    Variables store;
    store.set("a", 0);
    auto m =
        StlMonitor<double>::builder().formula(parse("x > $a")).variables(store).build().value();
    // The monitor holds the very store it was given, not a copy of it.
    EXPECT_TRUE(m.variables().same_store(store));
    // With a = 0, the robustness of x > $a at x = 3 is 3; after a becomes 1 it is 2, because a is
    // read at evaluation time.
    EXPECT_EQ(m.process_step(sample("x", 3, 0)).evaluations[0].outputs[0].value, 3);
    store.set("a", 1);  // seen by the next evaluation
    EXPECT_EQ(m.process_step(sample("x", 3, 1)).evaluations[0].outputs[0].value, 2);
    // The configuration text lists each variable with its current value.
    EXPECT_NE(m.to_string().find("  Variables:\n    $a = 1\n"), std::string::npos);

    // Without a store of its own a monitor gets a fresh one.
    auto other = StlMonitor<double>::builder().formula(parse("x > 0")).build().value();
    EXPECT_FALSE(other.variables().same_store(store));
    EXPECT_TRUE(other.variables().is_empty());
}

TEST(StlMonitorBuilder, a_missing_variable_faults_the_call_and_the_monitor_goes_on_afterwards) {
    Variables store;
    // Zero-filled initial values make the first call evaluate x > $a, which faults while a is
    // missing from the store.
    auto m = StlMonitor<double>::builder()
                 .formula(parse("(x > $a) && (y < 1)"))
                 .variables(store)
                 .initialize_signals_to_zero()
                 .build()
                 .value();
    try {
        m.process_step(sample("y", 0, 1));
        FAIL() << "no fault";
    } catch (const InternalFault& e) {
        EXPECT_STREQ(e.what(), "Variable 'a' not found in context");
    }
    // The start time was set even though the call faulted.
    EXPECT_EQ(m.start_time(), Duration::ZERO);
    // The injected x at zero faulted; y at zero and y at 1 s stayed queued
    // and are fed first by the next call.
    store.set("a", 0.5);
    const MonitorOutput<double> out = m.process_step(sample("x", 2, 2));
    ASSERT_EQ(out.evaluations.size(), 3u);
    EXPECT_EQ(record_text(out.evaluations[0].sync_step),
              "Step { signal: \"y\", value: 0.0, timestamp: 0ns }");
    EXPECT_EQ(record_text(out.evaluations[1].sync_step),
              "Step { signal: \"y\", value: 0.0, timestamp: 1s }");
    EXPECT_EQ(record_text(out.evaluations[2].sync_step),
              "Step { signal: \"x\", value: 2.0, timestamp: 2s }");
}

TEST(StlMonitorBuilder, build_consumes_the_builder) {
    auto builder = StlMonitor<double>::builder().formula(parse("x > 0"));
    EXPECT_TRUE(std::move(builder).build().ok());
    // A second build on the moved-from builder finds no formula, so the first build took the
    // builder's contents.
    EXPECT_EQ(std::move(builder).build().error(), "Formula definition is required");
}

}  // namespace
}  // namespace kavix
