/*
 * Checks that building refuses a formula nested deeper than MAX_FORMULA_DEPTH with a nesting
 * error, under both algorithms and every incremental semantics. A chain exactly at the limit must
 * still build and run.
 */
#include <gtest/gtest.h>

#include <string>

#include "monitor/monitor.hpp"
#include "parser/parser.hpp"

namespace kavix {
namespace {

// Joins operands copies of x > 0 with &&, so chain(3) is "x > 0 && x > 0 && x > 0"; an operands
// value of 1 or less gives one comparison.
std::string chain(int operands) {
    std::string text = "x > 0";
    for (int i = 1; i < operands; ++i) text += " && x > 0";
    return text;
}

template <class Y>
BuildResult<Y> build(const std::string& text, Algorithm algorithm, Semantics semantics) {
    auto parsed = parse_formula_text(text);
    EXPECT_TRUE(parsed.ok());
    return StlMonitor<Y>::builder()
        .formula(std::move(parsed).value())
        .algorithm(algorithm)
        .semantics(semantics)
        .build();
}

// A flat chain parses into a tree as deep as it is long; evaluating it
// recurses over that depth, so a monitor takes it only up to the limit.
TEST(MonitorDepth, chains_deeper_than_the_nesting_limit_are_refused_for_both_algorithms) {
    for (Algorithm algorithm : {Algorithm::Incremental, Algorithm::Naive}) {
        auto refused = build<double>(chain(MAX_FORMULA_DEPTH + 1), algorithm,
                                     Semantics::DelayedQuantitative);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "Formula nesting too deep");
        // A chain far past the limit gets the same error.
        auto refused_far = build<bool>(chain(50'000), algorithm, Semantics::DelayedQualitative);
        ASSERT_FALSE(refused_far.ok());
        EXPECT_EQ(refused_far.error(), "Formula nesting too deep");

        auto built = build<double>(chain(MAX_FORMULA_DEPTH), algorithm,
                                   Semantics::DelayedQuantitative);
        ASSERT_TRUE(built.ok()) << built.error();
        StlMonitor<double> monitor = std::move(built).value();
        const Name x = intern("x");
        for (int i = 0; i < 3; ++i) {
            // x = 2 at 0, 1 and 2 s makes every conjunct true; with no temporal operator, each
            // step yields one verdict.
            auto out = monitor.process_step(Step<double>{x, 2.0, Duration::from_secs(i)});
            ASSERT_EQ(out.verdicts().size(), 1u);
        }
    }
}

TEST(MonitorDepth, the_limit_holds_in_every_incremental_semantics) {
    const std::string text = chain(MAX_FORMULA_DEPTH + 1);
    // RobustnessInterval and EagerQualitative both refuse a chain one past the limit, and
    // EagerQualitative accepts a chain at the limit itself.
    EXPECT_FALSE(build<RobustnessInterval>(text, Algorithm::Incremental,
                                           Semantics::RobustnessInterval).ok());
    EXPECT_FALSE(build<bool>(text, Algorithm::Incremental, Semantics::EagerQualitative).ok());
    EXPECT_TRUE(build<bool>(chain(MAX_FORMULA_DEPTH), Algorithm::Incremental,
                            Semantics::EagerQualitative).ok());
}

}  // namespace
}  // namespace kavix
