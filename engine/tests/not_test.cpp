/*
 * Tests for the Not operator, which wraps a child operator and negates each step the child
 * produces. Each test builds a Not over an Atomic or scripted child and feeds samples through
 * update. It then checks the negated values and what Not reports from its child: text, signal
 * names, reach, lookahead, known_through, reset and cloning.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "operators/atomic_operators/atomic_operators.hpp"
#include "operators/not_operator/not_operator.hpp"
#include "support/scripted_operator.hpp"

namespace kavix {
namespace {

using testing::sample;
using testing::scripted;

constexpr double INF = std::numeric_limits<double>::infinity();

// EXPECT_EQ cannot tell 0.0 from -0.0, since they compare equal, so the sign bit is checked to
// prove the zero was negated. A NaN robustness must stay NaN after negation.
TEST(Not, negates_real_outputs_including_signed_zero_and_nan) {
    Not<double> op(
        std::make_unique<Atomic<double>>(Predicate::greater_than(intern("x"), 1), false));
    const auto zero = op.update(sample("x", 1, 0));
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_EQ(zero[0].value, 0.0);
    EXPECT_TRUE(std::signbit(zero[0].value));
    const auto nan = op.update(sample("x", std::nan(""), 1));
    ASSERT_EQ(nan.size(), 1u);
    EXPECT_TRUE(std::isnan(nan[0].value));
    // Steps are labelled "output" rather than with the input signal's name.
    EXPECT_EQ(nan[0].signal, "output");
}

// Linear interpolation from -1 at t=0 to 1 at t=2 passes 0 at t=1, and the child's crossing step
// lands at Duration{1, 1}, one second and one nanosecond.
TEST(Not, inverts_every_child_step_and_leaves_earlier_list_entries_alone) {
    Not<bool> op(std::make_unique<Atomic<bool>>(Predicate::greater_than(intern("x"), 0), true));
    StepList<bool> out;
    // This overload appends to out instead of replacing it, so the step from the first call must
    // keep its value through the second call.
    op.update(sample("x", -1, 0), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].value);
    // The interpolating child adds a crossing step; only the new steps flip.
    op.update(sample("x", 1, 2), out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].value);
    EXPECT_EQ(out[1].timestamp, (Duration{1, 1}));
    EXPECT_FALSE(out[1].value);
    EXPECT_FALSE(out[2].value);
}

// The scripted child lets the test set reach, known_through and lookahead directly. Negating
// [-INF, 0.5] gives [-0.5, INF]: each bound is negated and the two swap so the lower bound stays
// first. Reach swaps its two ends, the other two values pass through unchanged, and reset reaches
// the child exactly once.
TEST(Not, swaps_interval_bounds_and_reach_and_passes_known_through) {
    auto [child, script] = scripted<RobustnessInterval>();
    script->then({{0, RobustnessInterval{-INF, 0.5}}});
    script->reach = Reach{Duration::from_secs(1), Duration::from_secs(3)};
    script->known_through = Duration::from_secs(7);
    script->lookahead = Duration::from_secs(4);
    Not<RobustnessInterval> op(std::move(child));
    const auto out = op.update(sample("x", 0, 0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].value, (RobustnessInterval{-0.5, INF}));
    EXPECT_EQ(op.reach(), (Reach{Duration::from_secs(3), Duration::from_secs(1)}));
    EXPECT_EQ(op.known_through(), Duration::from_secs(7));
    EXPECT_EQ(op.get_max_lookahead(), Duration::from_secs(4));
    op.reset();
    EXPECT_EQ(script->resets, 1);
}

// The text is "¬" followed by the child's text in parentheses. The clone must work on its own: x =
// 2 makes x > 1 true, so the copy yields false.
TEST(Not, text_size_signals_and_copy) {
    Not<bool> op(std::make_unique<Atomic<bool>>(Predicate::greater_than(intern("x"), 1), false));
    EXPECT_EQ(op.to_string(), "\u00ac(x > 1)");
    EXPECT_EQ(op.total_size(), 68u);
    EXPECT_EQ(op.get_max_lookahead(), Duration::ZERO);
    EXPECT_EQ(op.reach(), (Reach{Duration::ZERO, Duration::ZERO}));
    const NameSet names = op.get_signal_identifiers();
    EXPECT_EQ(names.size(), 1u);
    EXPECT_TRUE(names.contains(intern("x")));
    auto copy = op.clone_box();
    EXPECT_EQ(copy->to_string(), "\u00ac(x > 1)");
    const auto out = copy->update(sample("x", 2, 0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].value);
}

}  // namespace
}  // namespace kavix
