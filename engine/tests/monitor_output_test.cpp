/*
 * Tests MonitorOutput on its own, built directly from hand-made evaluations rather than through a
 * monitor. Its verdicts() merges the outputs of all evaluations in order. It keeps one value per
 * time, the last one given, and sorts the times in ascending order. Each verdict carries the input
 * sample's signal name and a valid_until of Duration::MAX. to_string() prints one "t=…: value"
 * line per verdict, or a fixed text when there is none. record_text() prints every evaluation and
 * every output, including evaluations with no outputs and times given twice.
 */
#include "monitor/monitor_output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/scripted_operator.hpp"

namespace kavix {
namespace {

using testing::sample;

// Builds one evaluation from a sync step and (seconds, value) pairs, keeping the pairs' order.
// Times go through duration_from_secs_f64 and values through output_step. The record text expected
// further down shows that these outputs carry the signal name "output".
template <class Y>
SyncStepResult<Y> evaluation(Step<double> sync_step, std::vector<std::pair<double, Y>> outputs) {
    SyncStepResult<Y> r{sync_step, {}};
    for (auto& [t, v] : outputs) r.outputs.push_back(output_step(v, duration_from_secs_f64(t)));
    return r;
}

// A default-built output and one that has an input but no evaluations print the same no-verdicts
// text. Only record_text tells them apart, by printing None or Some(step) for the input.
TEST(MonitorOutput, empty_output_has_no_verdicts_and_prints_so) {
    const MonitorOutput<double> empty;
    EXPECT_TRUE(empty.verdicts().empty());
    EXPECT_EQ(empty.to_string(), "No verdicts available");
    EXPECT_EQ(record_text(empty), "MonitorOutput { input: None, evaluations: [] }");

    MonitorOutput<bool> refused{sample("x", 1, 2), {}};
    EXPECT_EQ(refused.to_string(), "No verdicts available");
    EXPECT_EQ(record_text(refused),
              "MonitorOutput { input: Some(Step { signal: \"x\", value: 1.0, timestamp: 2s }), "
              "evaluations: [] }");

    // Evaluations whose outputs were all dropped add no verdict but stay in the record.
    MonitorOutput<bool> dropped{sample("x", 1, 2), {evaluation<bool>(sample("x", 1, 2), {})}};
    // An evaluation whose outputs list is empty contributes nothing to verdicts(), yet record_text
    // still lists it with "outputs: []".
    EXPECT_TRUE(dropped.verdicts().empty());
    EXPECT_EQ(record_text(dropped),
              "MonitorOutput { input: Some(Step { signal: \"x\", value: 1.0, timestamp: 2s }), "
              "evaluations: [SyncStepResult { sync_step: Step { signal: \"x\", value: 1.0, "
              "timestamp: 2s }, outputs: [] }] }");
}

TEST(MonitorOutput, verdicts_keep_the_last_value_per_time_in_ascending_order) {
    MonitorOutput<RobustnessInterval> out{
        sample("y", 5, 4),
        {evaluation<RobustnessInterval>(sample("x", 1, 1), {{2, {-1, 3}}, {1, {0, 1}}}),
         evaluation<RobustnessInterval>(sample("y", 5, 4),
                                        {{0.5, {-2, 2}}, {2, {0, 2}}, {2, {1, 2}}})}};
    const std::vector<Step<RobustnessInterval>> v = out.verdicts();
    ASSERT_EQ(v.size(), 3u);
    const double times[] = {0.5, 1, 2};
    const RobustnessInterval values[] = {{-2, 2}, {0, 1}, {1, 2}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(v[i].timestamp, duration_from_secs_f64(times[i]));
        EXPECT_EQ(v[i].value, values[i]);
        EXPECT_EQ(v[i].signal, intern("y"));
        EXPECT_EQ(v[i].valid_until, Duration::MAX);
    }
    EXPECT_EQ(out.to_string(),
              "t=500ms: RobustnessInterval(-2.0, 2.0)\nt=1s: RobustnessInterval(0.0, 1.0)\n"
              "t=2s: RobustnessInterval(1.0, 2.0)");
    // Both values for 2 s stay in the record text.
    const std::string record = record_text(out);
    EXPECT_NE(record.find("value: RobustnessInterval(0.0, 2.0), timestamp: 2s"), std::string::npos);
    EXPECT_NE(record.find("value: RobustnessInterval(1.0, 2.0), timestamp: 2s"), std::string::npos);
}

// The outputs are already ascending and never repeat a time across evaluations, so the verdicts
// are exactly all four outputs in order. The empty middle evaluation adds nothing.
TEST(MonitorOutput, verdicts_of_ascending_outputs_are_every_output_of_every_evaluation) {
    MonitorOutput<RobustnessInterval> out{
        sample("y", 5, 4),
        {evaluation<RobustnessInterval>(sample("x", 1, 1), {{0.5, {-1, 3}}, {1, {0, 1}}}),
         evaluation<RobustnessInterval>(sample("y", 5, 4), {}),
         evaluation<RobustnessInterval>(sample("y", 5, 4), {{2, {0, 2}}, {3, {1, 2}}})}};
    EXPECT_EQ(out.to_string(),
              "t=500ms: RobustnessInterval(-1.0, 3.0)\nt=1s: RobustnessInterval(0.0, 1.0)\n"
              "t=2s: RobustnessInterval(0.0, 2.0)\nt=3s: RobustnessInterval(1.0, 2.0)");
    for (const Step<RobustnessInterval>& v : out.verdicts()) {
        EXPECT_EQ(v.signal, intern("y"));
        EXPECT_EQ(v.valid_until, Duration::MAX);
    }
}

// With no input sample, the verdict's signal is whatever intern gives for an empty string.
TEST(MonitorOutput, verdicts_without_input_carry_the_empty_name) {
    MonitorOutput<bool> out{std::nullopt, {evaluation<bool>(sample("x", 1, 1), {{1, true}})}};
    ASSERT_EQ(out.verdicts().size(), 1u);
    EXPECT_EQ(out.verdicts()[0].signal, intern(""));
}

// Value formats: booleans print as true/false. Reals use the record form, with a trailing .0 on
// whole numbers, exponents for very small or large values, and NaN, -inf and -0.0 spelled out.
// Times print with their unit, from ns up to s.
TEST(MonitorOutput, verdict_texts_print_each_value_type_in_record_form) {
    const double inf = std::numeric_limits<double>::infinity();
    MonitorOutput<bool> booleans{
        sample("x", 0, 1.5), {evaluation<bool>(sample("x", 0, 1.5), {{0, true}, {1.5, false}})}};
    EXPECT_EQ(booleans.to_string(), "t=0ns: true\nt=1.5s: false");

    MonitorOutput<double> reals{
        sample("x", 0, 3),
        {evaluation<double>(sample("x", 0, 3), {{0.25, 1.0}, {1, 0.00001}, {2, -3}, {3, 1e16}}),
         evaluation<double>(sample("x", 0, 3), {{4, std::nan("")}, {5, -inf}, {6, -0.0}})}};
    EXPECT_EQ(reals.to_string(),
              "t=250ms: 1.0\nt=1s: 1e-5\nt=2s: -3.0\nt=3s: 1e16\nt=4s: NaN\nt=5s: -inf\n"
              "t=6s: -0.0");

    MonitorOutput<RobustnessInterval> intervals{
        sample("x", 0, 2),
        {evaluation<RobustnessInterval>(sample("x", 0, 2), {{2, {-inf, inf}}})}};
    EXPECT_EQ(intervals.to_string(), "t=2s: RobustnessInterval(-inf, inf)");
}

// The record lists evaluations in the order held. Steps print signal, value and timestamp, and
// record_text also prints a single SyncStepResult.
TEST(MonitorOutput, record_text_lists_every_evaluation_and_output) {
    MonitorOutput<bool> out{sample("x", 1.5, 1),
                            {evaluation<bool>(sample("y", 2, 0), {}),
                             evaluation<bool>(sample("x", 1.5, 1), {{0, true}, {1, false}})}};
    EXPECT_EQ(record_text(out),
              "MonitorOutput { input: Some(Step { signal: \"x\", value: 1.5, timestamp: 1s }), "
              "evaluations: [SyncStepResult { sync_step: Step { signal: \"y\", value: 2.0, "
              "timestamp: 0ns }, outputs: [] }, SyncStepResult { sync_step: Step { signal: \"x\", "
              "value: 1.5, timestamp: 1s }, outputs: [Step { signal: \"output\", value: true, "
              "timestamp: 0ns }, Step { signal: \"output\", value: false, timestamp: 1s }] }] }");
    EXPECT_EQ(record_text(out.evaluations[0]),
              "SyncStepResult { sync_step: Step { signal: \"y\", value: 2.0, timestamp: 0ns }, "
              "outputs: [] }");
}

}  // namespace
}  // namespace kavix
