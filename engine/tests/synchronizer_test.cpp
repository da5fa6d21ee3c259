/*
 * Tests the synchronizer's per-signal gate, which accepts a sample only if its time is strictly
 * later than its signal's last one, and its injection of initial values at zero. A table of cases
 * feeds samples through evaluate and compares the drained queue and the captured stderr warnings.
 * For cases without initial values it also checks that admit accepts the same samples with the
 * same warnings but queues nothing. Separate tests cover last_timestamps after injection, names
 * interned on another thread, duplicate initial values, reset, and queue capacity reuse.
 */
#include "synchronizer/synchronizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/scripted_operator.hpp"

namespace kavix {
namespace {

using testing::sample;

// (signal, value, seconds) of a queued step.
using Queued = std::tuple<std::string, double, double>;

std::vector<Queued> drain(Synchronizer& sync) {
    // Pops every queued step into (signal, value, seconds) and expects each one to have
    // valid_until at Duration::MAX.
    std::vector<Queued> out;
    while (!sync.queue.empty()) {
        const Step<double>& s = sync.queue.front();
        EXPECT_EQ(s.valid_until, Duration::MAX);
        out.emplace_back(std::string(s.signal.view()), s.value, as_secs_f64(s.timestamp));
        sync.queue.pop_front();
    }
    return out;
}

struct Sample {
    const char* signal;
    double value;
    double secs;
};

// One table row: the initial values, the samples fed in order, the steps expected in the queue,
// and the exact stderr text expected.
struct Case {
    const char* name;
    std::vector<std::pair<const char*, double>> initial;
    std::vector<Sample> samples;
    std::vector<Queued> queued;
    std::string warnings;
};

TEST(Synchronizer, gates_and_injects_as_the_trace_demands) {
    // In the second case, the injection sets x's last time to zero, so the later x sample at zero
    // is not strictly increasing and is refused with a warning naming 0ns.
    const std::vector<Case> cases = {
        {"first sample later than zero injects every initial value first",
         {{"x", 1}, {"y", 2}},
         {{"y", 7, 0.5}},
         {{"x", 1, 0}, {"y", 2, 0}, {"y", 7, 0.5}},
         ""},
        {"an injected time zero refuses a later sample at zero",
         {{"x", 1}, {"y", 2}},
         {{"y", 7, 0.5}, {"x", 3, 0}},
         {{"x", 1, 0}, {"y", 2, 0}, {"y", 7, 0.5}},
         "Warning: Ignoring step for signal 'x' at 0ns. Timestamp must be strictly increasing "
         "(last: 0ns).\n"},
        {"a sample at zero withdraws only its own initial value",
         {{"x", 1}, {"y", 2}},
         {{"x", 5, 0}, {"y", 6, 1}},
         {{"x", 5, 0}, {"y", 2, 0}, {"y", 6, 1}},
         ""},
        {"samples at zero for every signal leave nothing to inject",
         {{"x", 1}, {"y", 2}},
         {{"x", 5, 0}, {"y", 6, 0}, {"y", 8, 1}},
         {{"x", 5, 0}, {"y", 6, 0}, {"y", 8, 1}},
         ""},
        {"a refused sample at zero does not trigger the injection",
         {{"x", 1}, {"y", 2}},
         {{"x", 5, 0}, {"x", 9, 0}, {"y", 6, 0.25}},
         {{"x", 5, 0}, {"y", 2, 0}, {"y", 6, 0.25}},
         "Warning: Ignoring step for signal 'x' at 0ns. Timestamp must be strictly increasing "
         "(last: 0ns).\n"},
        {"initial values of unread signals are injected too, in byte-wise name order",
         {{"z", 3}, {"a", 1}, {"B", 4}, {"\xc3\xa9", 5}},
         {{"x", 9, 1}},
         {{"B", 4, 0}, {"a", 1, 0}, {"z", 3, 0}, {"\xc3\xa9", 5, 0}, {"x", 9, 1}},
         ""},
        {"without initial values only the per-signal order check applies",
         {},
         {{"x", 1, 2}, {"x", 2, 1}, {"y", 3, 1}, {"x", 4, 2}, {"x", 5, 2.5}, {"y", 6, 1}},
         {{"x", 1, 2}, {"y", 3, 1}, {"x", 5, 2.5}},
         "Warning: Ignoring step for signal 'x' at 1s. Timestamp must be strictly increasing "
         "(last: 2s).\n"
         "Warning: Ignoring step for signal 'x' at 2s. Timestamp must be strictly increasing "
         "(last: 2s).\n"
         "Warning: Ignoring step for signal 'y' at 1s. Timestamp must be strictly increasing "
         "(last: 1s).\n"},
        {"the warning names the signal unescaped and both times in their text form",
         {},
         {{"a'b\"c", 1, 2.5}, {"a'b\"c", 1, 0.5}},
         {{"a'b\"c", 1, 2.5}},
         "Warning: Ignoring step for signal 'a'b\"c' at 500ms. Timestamp must be strictly "
         "increasing (last: 2.5s).\n"},
        {"signals at equal times are all accepted",
         {},
         {{"x", 1, 1}, {"y", 2, 1}, {"z", 3, 1}},
         {{"x", 1, 1}, {"y", 2, 1}, {"z", 3, 1}},
         ""},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags any failure inside this iteration with the case name.
        SCOPED_TRACE(c.name);
        Synchronizer sync;
        std::vector<std::pair<Name, double>> initial;
        for (auto [n, v] : c.initial) initial.emplace_back(intern(n), v);
        // The table's cases without initial values never call set_initial_values, so they exercise
        // the gate alone.
        if (!initial.empty()) sync.set_initial_values(initial);
        ::testing::internal::CaptureStderr();
        for (const Sample& s : c.samples) sync.evaluate(sample(s.signal, s.value, s.secs));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings);
        EXPECT_EQ(drain(sync), c.queued);

        // Without initial values, admit accepts the same steps with the same
        // warnings and queues none of them.
        if (!c.initial.empty()) continue;
        Synchronizer direct;
        std::vector<Queued> admitted;
        ::testing::internal::CaptureStderr();
        for (const Sample& s : c.samples) {
            if (direct.admit(sample(s.signal, s.value, s.secs))) {
                admitted.emplace_back(s.signal, s.value, s.secs);
            }
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings);
        // The Queued tuples are built from the raw sample fields, so this also checks that admit
        // accepted exactly the expected samples in the expected order.
        EXPECT_EQ(admitted, c.queued);
        EXPECT_TRUE(direct.queue.empty());
    }
}

TEST(Synchronizer, last_times_count_injected_values_at_zero) {
    // The y sample at 0.5 s triggers the injection of x and y at zero, then moves y on to 500 ms.
    // Pending empties while initial_values is kept for a later reset.
    Synchronizer sync;
    sync.set_initial_values(
        std::vector<std::pair<Name, double>>{{intern("x"), 1}, {intern("y"), 2}});
    sync.evaluate(sample("y", 7, 0.5));
    ASSERT_EQ(sync.last_timestamps.size(), 2u);
    ASSERT_NE(sync.last_timestamps.find(intern("x")), nullptr);
    EXPECT_EQ(*sync.last_timestamps.find(intern("x")), Duration::ZERO);
    ASSERT_NE(sync.last_timestamps.find(intern("y")), nullptr);
    EXPECT_EQ(*sync.last_timestamps.find(intern("y")), Duration::from_millis(500));
    EXPECT_TRUE(sync.pending_initial_values.empty());
    EXPECT_EQ(sync.initial_values.size(), 2u);
}

TEST(Synchronizer, order_check_holds_per_signal_for_many_signals_and_across_threads) {
    Synchronizer sync;
    std::vector<std::string> names;
    // 300 signals. Each is accepted at 1 s, refused at an equal 1 s with one warning, and accepted
    // at 2 s: 300 warning lines and 600 queued steps.
    for (int i = 0; i < 300; ++i) {
        names.emplace_back("s");
        names.back() += std::to_string(i);
    }
    ::testing::internal::CaptureStderr();
    for (const std::string& n : names) sync.evaluate(sample(n.c_str(), 1, 1));
    for (const std::string& n : names) sync.evaluate(sample(n.c_str(), 2, 1));  // refused
    for (const std::string& n : names) sync.evaluate(sample(n.c_str(), 3, 2));
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 300);
    EXPECT_EQ(sync.last_timestamps.size(), 300u);
    EXPECT_EQ(sync.queue.size(), 600u);

    // A name interned on another thread is another copy of the same name.
    Name other;
    // Interning on another thread yields a different record for the same text. The refusal below
    // shows that the gate still finds s7's last time of 2 s.
    std::thread([&] { other = intern("s7"); }).join();
    ASSERT_NE(other.record(), intern("s7").record());
    ::testing::internal::CaptureStderr();
    sync.evaluate(Step<double>{other, 4, Duration::from_secs(2)});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: Ignoring step for signal 's7' at 2s. Timestamp must be strictly "
              "increasing (last: 2s).\n");

    // After reset no times remain, so s7 at 1 s, earlier than before, is accepted.
    sync.reset();
    EXPECT_TRUE(sync.last_timestamps.empty());
    EXPECT_EQ(sync.last_timestamps.find(intern("s7")), nullptr);
    sync.evaluate(sample("s7", 5, 1));
    EXPECT_EQ(sync.last_timestamps.size(), 1u);
}

TEST(Synchronizer, set_initial_values_keeps_the_later_pair_and_replaces_earlier_maps) {
    // The second call replaces the map from the first, so q is gone. The duplicate x keeps its
    // later value, 3, in both maps.
    Synchronizer sync;
    sync.set_initial_values(std::vector<std::pair<Name, double>>{{intern("q"), 9}});
    sync.set_initial_values(
        std::vector<std::pair<Name, double>>{{intern("x"), 1}, {intern("y"), 2}, {intern("x"), 3}});
    const std::map<Name, double> expected = {{intern("x"), 3}, {intern("y"), 2}};
    EXPECT_EQ(sync.initial_values, expected);
    EXPECT_EQ(sync.pending_initial_values, expected);
}

TEST(Synchronizer, reset_forgets_times_and_queue_and_arms_the_initial_values_again) {
    Synchronizer sync(SignalInterpolation::Linear);
    sync.set_initial_values(
        std::vector<std::pair<Name, double>>{{intern("x"), 1}, {intern("y"), 2}});
    // Before the reset, x at 3 s injects the initial values and sets x's time to 3 s.
    sync.evaluate(sample("x", 4, 3));
    sync.reset();
    EXPECT_TRUE(sync.queue.empty());
    EXPECT_TRUE(sync.last_timestamps.empty());
    EXPECT_EQ(sync.pending_initial_values.size(), 2u);
    EXPECT_EQ(sync.signal_interpolation, SignalInterpolation::Linear);

    ::testing::internal::CaptureStderr();
    // After reset, x at 1 s is not refused despite being earlier, and it injects the initial
    // values at zero again ahead of itself.
    sync.evaluate(sample("x", 5, 1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(drain(sync), (std::vector<Queued>{{"x", 1, 0}, {"y", 2, 0}, {"x", 5, 1}}));
}

TEST(Synchronizer, steady_state_reuses_the_queue_storage) {
    Synchronizer sync;
    // Three warm-up rounds let the queue reach its steady-state capacity before it is measured.
    for (int i = 1; i <= 3; ++i) {
        sync.evaluate(sample("x", i, i));
        sync.queue.pop_front();
    }
    const std::size_t capacity = sync.queue.capacity();
    // 997 more push and pop pairs must leave that capacity unchanged.
    for (int i = 4; i <= 1000; ++i) {
        sync.evaluate(sample("x", i, i));
        sync.queue.pop_front();
    }
    EXPECT_EQ(sync.queue.capacity(), capacity);
}

}  // namespace
}  // namespace kavix
