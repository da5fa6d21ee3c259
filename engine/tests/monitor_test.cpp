#include "monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/internal_fault.hpp"
#include "support/scripted_operator.hpp"

namespace kavix {
namespace {

using testing::sample;
using testing::Script;

// A monitor around a scripted root; with initial values it starts at zero,
// as a built monitor over two or more signals does.
template <class Y>
std::pair<StlMonitor<Y>, std::shared_ptr<Script<Y>>> scripted_monitor(
    std::vector<std::pair<Name, double>> initial = {}, Variables variables = Variables()) {
    // The script handle is shared with the root, so the test can still queue answers and read what
    // the root received after the monitor has taken ownership of the root.
    auto [root, script] = testing::scripted<Y>();
    Synchronizer sync;
    if (!initial.empty()) sync.set_initial_values(initial);
    // With injected values the start is fixed at zero up front; without them it stays empty until
    // the first sample sets it.
    OptDuration start = initial.empty() ? OptDuration() : OptDuration(Duration::ZERO);
    return {StlMonitor<Y>(std::move(root), std::move(sync), start, std::move(variables),
                          Algorithm::Incremental, Semantics::DelayedQuantitative),
            script};
}

// Seconds of each output of one evaluation, in the order the root gave them.
std::vector<double> output_times(const SyncStepResult<double>& r) {
    std::vector<double> out;
    for (const auto& s : r.outputs) out.push_back(as_secs_f64(s.timestamp));
    return out;
}

// Signal name and time in seconds of each step the root received, in arrival order, so a test can
// check routing and sorting.
std::vector<std::pair<std::string, double>> fed(const Script<double>& script) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& s : script.received) {
        out.emplace_back(s.signal.view(), as_secs_f64(s.timestamp));
    }
    return out;
}

TEST(StlMonitor, first_sample_sets_the_start_time_and_earlier_outputs_are_dropped) {
    auto [monitor, script] = scripted_monitor<double>();
    EXPECT_FALSE(monitor.start_time().has_value());
    // The queued answer has three outputs. The one at 9.5 s lies before the start of 10 s that
    // this sample sets, so only 10 s and 11 s survive.
    script->then({{9.5, 1}, {10, 2}, {11, 3}});
    const MonitorOutput<double> out = monitor.process_step(sample("x", 1, 10));
    EXPECT_EQ(monitor.start_time(), Duration::from_secs(10));
    ASSERT_EQ(out.evaluations.size(), 1u);
    EXPECT_EQ(output_times(out.evaluations[0]), (std::vector<double>{10, 11}));
    // A later step does not move the start time.
    script->then({{9, 1}, {12, 2}});
    // The output at 9 s is still before the start fixed by the first step, so only 12 s remains.
    EXPECT_EQ(output_times(monitor.process_step(sample("x", 1, 12)).evaluations[0]),
              (std::vector<double>{12}));
    EXPECT_EQ(monitor.start_time(), Duration::from_secs(10));
}

TEST(StlMonitor, injected_initial_values_come_first_and_nothing_is_dropped_from_zero) {
    // The initial values are given as y then x, but the evaluations below show x first, so the
    // injection order is not the order of this list.
    auto [monitor, script] = scripted_monitor<double>({{intern("y"), 2}, {intern("x"), 1}});
    // One queued answer per root update: 0 s for the injected x, nothing for the injected y, then
    // 0.5 s for the real sample.
    script->then({{0, 5}});
    script->then({});
    script->then({{0.5, 6}});
    const MonitorOutput<double> out = monitor.process_step(sample("x", 3, 1));
    EXPECT_EQ(monitor.start_time(), Duration::ZERO);
    ASSERT_EQ(out.evaluations.size(), 3u);
    EXPECT_EQ(record_text(out.evaluations[0].sync_step),
              "Step { signal: \"x\", value: 1.0, timestamp: 0ns }");
    EXPECT_EQ(record_text(out.evaluations[1].sync_step),
              "Step { signal: \"y\", value: 2.0, timestamp: 0ns }");
    EXPECT_EQ(record_text(out.evaluations[2].sync_step),
              "Step { signal: \"x\", value: 3.0, timestamp: 1s }");
    EXPECT_EQ(output_times(out.evaluations[0]), (std::vector<double>{0}));
    EXPECT_TRUE(out.evaluations[1].outputs.empty());
    // The output at 0 s is kept because the start is zero, not the time of the first real sample.
    EXPECT_EQ(output_times(out.evaluations[2]), (std::vector<double>{0.5}));
    EXPECT_EQ(record_text(*out.input), "Step { signal: \"x\", value: 3.0, timestamp: 1s }");
}

TEST(StlMonitor, refused_sample_is_the_input_of_an_output_without_evaluations) {
    auto [monitor, script] = scripted_monitor<double>();
    monitor.process_step(sample("x", 1, 2));
    ::testing::internal::CaptureStderr();
    // Sample at 1 s after one at 2 s: it is refused, printed as a warning, and never reaches the
    // root.
    const MonitorOutput<double> out = monitor.process_step(sample("x", 7, 1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: Ignoring step for signal 'x' at 1s. Timestamp must be strictly increasing "
              "(last: 2s).\n");
    ASSERT_TRUE(out.input.has_value());
    EXPECT_EQ(out.input->value, 7);
    EXPECT_TRUE(out.evaluations.empty());
    // Only the first sample reached the root.
    EXPECT_EQ(script->received.size(), 1u);
}

struct BatchCase {
    const char* name;
    std::vector<std::tuple<const char*, double, double>> batch;  // signal, value, secs
    // Signal and second of each step the root should receive, in the expected order.
    std::vector<std::pair<std::string, double>> fed;
    std::string input;  // record text, "" for none
    std::string warnings;
};

TEST(StlMonitor, batches_are_sorted_stably_by_time_and_concatenated) {
    const std::vector<BatchCase> cases = {
        {"later step given first", {{"x", 1, 2}, {"x", 2, 1}}, {{"x", 1}, {"x", 2}},
         "Step { signal: \"x\", value: 1.0, timestamp: 2s }", ""},
        {"equal times keep their given order whatever the signals",
         {{"y", 1, 1}, {"x", 2, 1}, {"a", 3, 0.5}, {"z", 4, 1}},
         {{"a", 0.5}, {"y", 1}, {"x", 1}, {"z", 1}},
         "Step { signal: \"z\", value: 4.0, timestamp: 1s }", ""},
        {"a repeated time of one signal: the first is taken, the second refused",
         {{"x", 1, 3}, {"x", 2, 3}}, {{"x", 3}},
         "Step { signal: \"x\", value: 2.0, timestamp: 3s }",
         "Warning: Ignoring step for signal 'x' at 3s. Timestamp must be strictly increasing "
         "(last: 3s).\n"},
        {"empty batch", {}, {}, "", ""},
    };
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto [monitor, script] = scripted_monitor<double>();
        std::vector<Step<double>> batch;
        for (auto [s, v, t] : c.batch) {
            batch.push_back(sample(s, v, t));
            // One queued answer per given step, each an output at the step's own time, so every
            // step that is fed yields exactly one output.
            script->then({{t, v}});
        }
        // A copy of the batch, used to check afterwards that its values are unchanged.
        const std::vector<Step<double>> given = batch;
        ::testing::internal::CaptureStderr();
        const MonitorOutput<double> out = monitor.update_batch(batch);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings);
        EXPECT_EQ(fed(*script), c.fed);
        // The input is the last step of the time-sorted batch, even when that step is refused, as
        // in the repeated-time case.
        EXPECT_EQ(out.input ? record_text(*out.input) : "", c.input);
        // One evaluation per step fed, each with the output the root gave for it.
        ASSERT_EQ(out.evaluations.size(), c.fed.size());
        for (std::size_t i = 0; i < c.fed.size(); ++i) {
            EXPECT_EQ(out.evaluations[i].sync_step.signal.view(), c.fed[i].first);
            EXPECT_EQ(out.evaluations[i].outputs.size(), 1u);
        }
        // The caller's batch is left as given.
        for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i].value, given[i].value);
        if (c.batch.empty()) {
            // An empty batch leaves the start time unset.
            EXPECT_FALSE(monitor.start_time().has_value());
        }
    }
}

TEST(StlMonitor, batch_start_time_comes_from_its_earliest_step_and_sorting_stays_within_the_batch) {
    auto [monitor, script] = scripted_monitor<double>();
    const std::vector<Step<double>> first = {sample("x", 1, 5), sample("x", 2, 4)};
    // Sorted, the batch is 4 s then 5 s, so the start time is 4 s even though 5 s was given first.
    monitor.update_batch(first);
    EXPECT_EQ(monitor.start_time(), Duration::from_secs(4));

    const std::vector<Step<double>> second = {sample("x", 3, 6), sample("x", 4, 5)};
    ::testing::internal::CaptureStderr();
    // The second batch sorts only within itself: 5 s comes first and is refused because 5 s was
    // already the last time, and then 6 s (value 3) is fed.
    const MonitorOutput<double> out = monitor.update_batch(second);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: Ignoring step for signal 'x' at 5s. Timestamp must be strictly increasing "
              "(last: 5s).\n");
    ASSERT_EQ(out.evaluations.size(), 1u);
    EXPECT_EQ(out.evaluations[0].sync_step.value, 3);
}

TEST(StlMonitor, batch_with_injection_yields_injected_evaluations_then_the_samples) {
    auto [monitor, script] = scripted_monitor<double>({{intern("x"), 1}, {intern("y"), 2}});
    const std::vector<Step<double>> batch = {sample("y", 5, 2), sample("x", 4, 1)};
    const MonitorOutput<double> out = monitor.update_batch(batch);
    // The injected x and y at zero come first, then the batch sorted to x at 1 s and y at 2 s; the
    // input is y, the latest step.
    EXPECT_EQ(fed(*script), (std::vector<std::pair<std::string, double>>{
                                {"x", 0}, {"y", 0}, {"x", 1}, {"y", 2}}));
    EXPECT_EQ(out.evaluations.size(), 4u);
    EXPECT_EQ(out.input->value, 5);
}

// A root that faults on the n-th update, to show what a fault leaves behind.
class FaultingRoot final : public StlOperatorTrait<double> {
public:
    // `received` points at a vector owned by the test; the root appends to it but never owns it.
    FaultingRoot(int fault_at, std::vector<Step<double>>* received)
        : fault_at_(fault_at), received_(received) {}
    std::unique_ptr<StlOperatorTrait<double>> clone_box() const override {
        return std::make_unique<FaultingRoot>(*this);
    }
    void fmt(std::string& out) const override { out += "faulting"; }
    NameSet get_signal_identifiers() override { return {}; }
    // The output is pushed before the fault is thrown, so a faulting update has already produced
    // partial output, and the faulting step is never recorded in `received`.
    void update(const Step<double>& step, StepList<double>& out) override {
        out.push_back(output_step(1.0, step.timestamp));
        // calls_ counts every update, including the one that faults.
        if (++calls_ == fault_at_) throw InternalFault("Variable 'a' not found in context");
        received_->push_back(step);
    }
    Duration get_max_lookahead() const override { return {}; }
    Reach reach() const override { return {}; }
    void reset() override {}
    std::size_t total_size() const override { return 0; }
    OptDuration sampled_through() const override { return std::nullopt; }

private:
    int fault_at_;
    int calls_ = 0;
    std::vector<Step<double>>* received_;
};

// With fault_at 2, the first call feeds the injected x at zero (update 1), then faults on the
// injected y at zero (update 2) while the sample x at 1 s is still queued.
TEST(StlMonitor, internal_fault_stops_the_call_and_the_queued_rest_goes_first_next_time) {
    std::vector<Step<double>> received;
    Synchronizer sync;
    sync.set_initial_values(
        std::vector<std::pair<Name, double>>{{intern("x"), 1}, {intern("y"), 2}});
    StlMonitor<double> monitor(std::make_unique<FaultingRoot>(2, &received), std::move(sync),
                               Duration::ZERO, Variables(), Algorithm::Incremental,
                               Semantics::DelayedQuantitative);
    EXPECT_THROW(monitor.process_step(sample("x", 3, 1)), InternalFault);
    // The step at fault (y at zero) is not fed again; x at 1 s waited in the queue.
    const MonitorOutput<double> out = monitor.process_step(sample("y", 4, 2));
    ASSERT_EQ(out.evaluations.size(), 2u);
    EXPECT_EQ(out.evaluations[0].sync_step.value, 3);
    EXPECT_EQ(out.evaluations[1].sync_step.value, 4);
    // The partial output of the faulting update is not carried over.
    EXPECT_EQ(out.evaluations[0].outputs.size(), 1u);
    std::vector<double> values;
    for (const auto& s : received) values.push_back(s.value);
    // 1 is the injected x, and 3 and 4 come from the second call; the faulted y at zero never
    // reaches `received`.
    EXPECT_EQ(values, (std::vector<double>{1, 3, 4}));
}

TEST(StlMonitor, internal_fault_in_a_batch_keeps_the_steps_before_it) {
    // No start time and no initial values, so the batch itself must set the start.
    std::vector<Step<double>> received;
    StlMonitor<double> monitor(std::make_unique<FaultingRoot>(2, &received), Synchronizer(),
                               std::nullopt, Variables(), Algorithm::Incremental,
                               Semantics::DelayedQuantitative);
    const std::vector<Step<double>> batch = {sample("x", 1, 3), sample("x", 2, 2),
                                             sample("x", 3, 1)};
    // Sorted, the batch is x at 1 s (3), 2 s (2) and 3 s (1). The second update faults, so only
    // the first is recorded, yet the start is already set from the earliest step.
    EXPECT_THROW(monitor.update_batch(batch), InternalFault);
    EXPECT_EQ(monitor.start_time(), Duration::from_secs(1));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].value, 3);
    // x at 2 s reached the synchronizer before the fault, x at 3 s did not.
    ::testing::internal::CaptureStderr();
    monitor.process_step(sample("x", 9, 2));
    // A new x at 2 s is refused because the synchronizer has already seen 2 s.
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
    // x at 3 s is accepted, so that step from the batch was never recorded as seen.
    EXPECT_EQ(monitor.process_step(sample("x", 9, 3)).evaluations.size(), 1u);
}

TEST(StlMonitor, reset_restores_the_state_after_build) {
    {
        auto [monitor, script] = scripted_monitor<double>();
        monitor.process_step(sample("x", 1, 10));
        // The reset reaches the root (one reset counted) and clears both the start time and the
        // last timestamp seen.
        monitor.reset();
        EXPECT_EQ(script->resets, 1);
        EXPECT_FALSE(monitor.start_time().has_value());
        ::testing::internal::CaptureStderr();
        // 3 s is earlier than the 10 s seen before the reset, yet it is accepted without a
        // warning.
        const MonitorOutput<double> out = monitor.process_step(sample("x", 1, 3));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(out.evaluations.size(), 1u);
        EXPECT_EQ(monitor.start_time(), Duration::from_secs(3));
    }
    {
        auto [monitor, script] = scripted_monitor<double>({{intern("x"), 1}, {intern("y"), 2}});
        monitor.process_step(sample("x", 1, 10));
        monitor.reset();
        // With initial values, reset restores a start of zero.
        EXPECT_EQ(monitor.start_time(), Duration::ZERO);
        // The injected x and y at zero are replayed before y at 0.5 s, which gives three
        // evaluations.
        EXPECT_EQ(monitor.process_step(sample("y", 1, 0.5)).evaluations.size(), 3u);
    }
}

TEST(StlMonitor, configuration_text_lists_options_depth_and_variables) {
    Variables store;
    // The store is passed by value, but values set on it later still appear in the monitor's text,
    // so copies of a Variables share their contents.
    auto [monitor, script] = scripted_monitor<double>({}, store);
    // The temporal depth line reports the root's maximum lookahead, here set through the script.
    script->lookahead = duration_from_secs_f64(5.5);
    // With no variables set, the text has no Variables section.
    EXPECT_EQ(monitor.to_string(),
              "STL Monitor Configuration:\n"
              "  Specification: scripted\n"
              "  Algorithm: Incremental\n"
              "  Semantics: DelayedQuantitative\n"
              "  Signal interpolation: ZeroOrderHold\n"
              "  Temporal Depth: 5.5s\n");

    // Variables set through any holder of the store appear, in the store's order.
    store.set("a", 1);
    // Negative zero prints as -0, and 1e21 prints as its full integer digits rather than in
    // exponent form.
    store.set("b", -0.0);
    store.set("c", 0.5);
    store.set("d", 1e21);
    const std::string text = monitor.to_string();
    const std::string head = "  Temporal Depth: 5.5s\n  Variables:\n";
    const std::size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos);
    std::vector<std::string> lines;
    std::size_t from = at + head.size();
    while (from < text.size()) {
        const std::size_t nl = text.find('\n', from);
        ASSERT_NE(nl, std::string::npos);
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    // Sorting the lines keeps the check independent of the store's iteration order.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"    $a = 1", "    $b = -0", "    $c = 0.5",
                                               "    $d = 1000000000000000000000"}));
}

TEST(StlMonitor, configuration_text_names_every_setting) {
    struct Case {
        Algorithm algorithm;
        Semantics semantics;
        SignalInterpolation interpolation;
        const char* lines;
    };
    const Case cases[] = {
        {Algorithm::Naive, Semantics::DelayedQualitative, SignalInterpolation::ZeroOrderHold,
         "  Algorithm: Naive\n  Semantics: DelayedQualitative\n"
         "  Signal interpolation: ZeroOrderHold\n"},
        {Algorithm::Incremental, Semantics::EagerQualitative, SignalInterpolation::Linear,
         "  Algorithm: Incremental\n  Semantics: EagerQualitative\n"
         "  Signal interpolation: Linear\n"},
        {Algorithm::Incremental, Semantics::RobustnessInterval,
         SignalInterpolation::ZeroOrderHold,
         "  Algorithm: Incremental\n  Semantics: RobustnessInterval\n"
         "  Signal interpolation: ZeroOrderHold\n"},
    };
    for (const Case& c : cases) {
        auto [root, script] = testing::scripted<bool>();
        // The interpolation is given to the Synchronizer, while the algorithm and the semantics go
        // to the monitor.
        StlMonitor<bool> monitor(std::move(root), Synchronizer(c.interpolation), std::nullopt,
                                 Variables(), c.algorithm, c.semantics);
        // A fresh scripted root has zero lookahead, so the depth prints as 0ns.
        EXPECT_EQ(monitor.to_string(), std::string("STL Monitor Configuration:\n"
                                                   "  Specification: scripted\n") +
                                           c.lines + "  Temporal Depth: 0ns\n");
        // The monitor reports the interpolation held by its synchronizer.
        EXPECT_EQ(monitor.signal_interpolation(), c.interpolation);
    }
}

}  // namespace
}  // namespace kavix
