/*
 * Checks the scripted test operator: an update returns the next scripted list as outputs on signal
 * "output", an update with no lists left returns nothing, every input is recorded in received, and
 * known_through reports the value set on the script.
 */
#include <gtest/gtest.h>

#include "support/scripted_operator.hpp"

namespace kavix::testing {
namespace {

TEST(ScriptedOperator, pops_one_list_per_update_and_records_inputs) {
    auto [child, script] = scripted<double>();
    script->then({{1, 0.5}, {2, 1.5}});
    script->known_through = Duration::from_secs(1);
    auto first = child->update(sample("x", 3, 1));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].timestamp, Duration::from_secs(2));
    EXPECT_EQ(first[1].signal, "output");
    EXPECT_TRUE(child->update(sample("x", 4, 2)).empty());
    EXPECT_EQ(script->received.size(), 2u);
    EXPECT_EQ(child->known_through(), Duration::from_secs(1));
}

}  // namespace
}  // namespace kavix::testing
