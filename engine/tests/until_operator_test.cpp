#include "operators/until_operator/until_operator.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "operators/atomic_operators/atomic_operators.hpp"
#include "operators/unary_temporal_operators/unary_temporal_operators.hpp"
#include "support/scripted_operator.hpp"

namespace kavix::testing {
namespace {

template <class Y>
using Delayed = Until<Y, false, false>;
template <class Y>
using Rosi = Until<Y, false, true>;
template <class Y>
using Eager = Until<Y, true, false>;

Duration secs(double s) { return duration_from_secs_f64(s); }
TimeInterval window(double a, double b) { return TimeInterval{secs(a), secs(b)}; }

// The child "signal > 0", or the constant True for an empty signal (which
// reads no signal and so answers every step).
template <class Y>
StlOperatorAndSignalIdentifier<Y> probe(const char* signal) {
    const Predicate p =
        *signal ? Predicate::greater_than(intern(signal), 0) : Predicate::true_();
    return std::make_unique<Atomic<Y>>(p, false);
}

// An until over two predicate children, routing sets filled as the monitor
// builder fills them.
template <class Op>
std::unique_ptr<Op> until_of(TimeInterval w, const char* left, const char* right) {
    using Y = typename Op::Output;
    auto node = std::make_unique<Op>(w, probe<Y>(left), probe<Y>(right));
    node->get_signal_identifiers();
    return node;
}

std::string value_text(bool v) { return v ? "true" : "false"; }
std::string value_text(double v) { return plain_real(v); }
std::string value_text(const RobustnessInterval& v) {
    std::string out = "(";
    append_plain_real(out, v.lower);
    out += ", ";
    append_plain_real(out, v.upper);
    out += ')';
    return out;
}

// "t=0 (1, 3); t=1 (-inf, 2)": the outputs of one update, readable in a
// table; "t~1.000000001" marks a step of the robustness-interval mode that
// only says where the value changes between output times. Of an eager
// update only the verdicts show (the steps named "output").
template <class Y>
std::string show(const StepList<Y>& steps) {
    std::string out;
    for (const Step<Y>& s : steps) {
        const bool eager_piece = s.valid_until != Duration::MAX || s.signal == "pending";
        if (eager_piece && s.signal != "output") continue;
        if (!out.empty()) out += "; ";
        out += s.signal == "output" ? "t=" : "t~";
        out += plain_real(as_secs_f64(s.timestamp)) + " " + value_text(s.value);
    }
    return out;
}

struct Feed {
    const char* signal;
    double value;
    double time;
    std::string expected;
};

template <class Op>
void run_table(Op& node, const std::vector<Feed>& feeds) {
    for (std::size_t i = 0; i < feeds.size(); ++i) {
        const Feed& f = feeds[i];
        SCOPED_TRACE("update " + std::to_string(i + 1) + ": " + f.signal + "=" +
                     plain_real(f.value) + "@" + plain_real(f.time));
        EXPECT_EQ(show(node.update(sample(f.signal, f.value, f.time))), f.expected);
    }
}

// ---------------------------------------------------------------- delayed

TEST(UntilDelayed, worked_example_emits_each_time_once_its_window_is_known) {
    auto node = until_of<Delayed<double>>(window(0, 2), "l", "r");
    run_table(*node, {
                          {"l", 3, 0, ""},
                          {"r", 1, 0, ""},
                          {"l", 2, 1, ""},
                          {"r", 5, 1, ""},
                          {"l", 4, 2, ""},
                          {"r", 0, 2, "t=0 2"},
                          {"l", 4, 3, ""},
                          {"r", 0, 3, "t=1 2"},
                          {"l", 1, 4, ""},
                          {"r", 1, 4, "t=2 1"},
                      });
    // Each cache keeps its step in force at the last output and what the
    // lookahead of 2 s still needs.
    EXPECT_EQ(node->left_cache().front().timestamp, secs(2));
    EXPECT_EQ(node->right_cache().front().timestamp, secs(2));
    EXPECT_EQ(node->last_output_time(), secs(2));
    ASSERT_FALSE(node->eval_queue().empty());
    EXPECT_EQ(node->eval_queue().front(), secs(3));
}

TEST(UntilDelayed, boolean_instance_agrees_with_the_real_one_in_sign) {
    auto node = until_of<Delayed<bool>>(window(0, 2), "l", "r");
    run_table(*node, {
                         {"l", 3, 0, ""},
                         {"r", 1, 0, ""},
                         {"l", 2, 1, ""},
                         {"r", 5, 1, ""},
                         {"l", 4, 2, ""},
                         {"r", 0, 2, "t=0 true"},
                         {"l", -4, 3, ""},
                         {"r", -1, 3, "t=1 true"},
                         {"l", 1, 4, ""},
                         {"r", 1, 4, "t=2 false"},
                     });
}

// Where no right value is in force at a breakpoint the right side does not
// hold there: the real instance must not report a satisfied until from the
// left side alone.
TEST(UntilDelayed, no_right_value_at_a_breakpoint_counts_as_bottom) {
    const std::vector<Feed> feeds = {
        {"l", 3, 0, ""}, {"r", -5, 1, ""}, {"l", 3, 1, ""}, {"l", 3, 2, ""}, {"r", -5, 2, ""}};
    auto real = until_of<Delayed<double>>(window(0, 2), "l", "r");
    auto boolean = until_of<Delayed<bool>>(window(0, 2), "l", "r");
    auto interval = until_of<Delayed<RobustnessInterval>>(window(0, 2), "l", "r");
    for (std::size_t i = 0; i + 1 < feeds.size(); ++i) {
        const auto s = sample(feeds[i].signal, feeds[i].value, feeds[i].time);
        EXPECT_TRUE(real->update(s).empty());
        EXPECT_TRUE(boolean->update(s).empty());
        EXPECT_TRUE(interval->update(s).empty());
    }
    const auto last = sample("r", -5, 2);
    EXPECT_EQ(show(real->update(last)), "t=0 -5");
    EXPECT_EQ(show(boolean->update(last)), "t=0 false");
    EXPECT_EQ(show(interval->update(last)), "t=0 (-5, -5)");

    // Only the right side's first value is missing: a window whose every
    // breakpoint lacks a right value is bottom.
    auto lone = until_of<Delayed<double>>(window(0, 0), "l", "r");
    lone->update(sample("l", 3, 0));
    EXPECT_EQ(show(lone->update(sample("r", 1, 1))), "t=0 -inf");
    EXPECT_EQ(show(lone->update(sample("l", 3, 1))), "t=1 1");
}

TEST(UntilDelayed, nan_values_are_ignored_by_the_folds) {
    auto node = until_of<Delayed<double>>(window(0, 1), "l", "r");
    const double nan = __builtin_nan("");
    run_table(*node, {
                         {"l", 2, 0, ""},
                         {"r", nan, 0, ""},
                         {"l", nan, 1, ""},
                         {"r", 1, 1, "t=0 2"},  // max(min(2, NaN), min(2, 1))
                         {"l", 4, 2, ""},
                         {"r", nan, 2, "t=1 4"},  // max(min(NaN, 1), min(4, NaN))
                     });
    // A window whose every candidate is NaN gives NaN.
    auto all_nan = until_of<Delayed<double>>(window(0, 0), "l", "r");
    all_nan->update(sample("l", nan, 0));
    EXPECT_EQ(show(all_nan->update(sample("r", nan, 0))), "t=0 NaN");
}

TEST(UntilDelayed, times_evaluable_together_come_out_in_one_list) {
    auto node = until_of<Delayed<double>>(window(0, 1), "l", "r");
    for (int t = 0; t <= 3; ++t) node->update(sample("l", t + 1, t));
    EXPECT_EQ(show(node->update(sample("r", 10, 0))), "");
    EXPECT_EQ(show(node->update(sample("r", 10, 3))), "t=0 1; t=1 2; t=2 3");
    EXPECT_EQ(node->last_output_time(), secs(2));
    EXPECT_EQ(node->eval_queue().size(), 1u);
}

// ------------------------------------------------- candidate times, routing

TEST(Until, child_times_queue_their_candidates_once) {
    struct Case {
        TimeInterval w;
        double t;
        std::vector<double> queued;
    };
    const std::vector<Case> cases = {
        {window(0, 2), 5, {0, 3, 5}},     // t - a = t
        {window(1, 3), 5, {0, 2, 4, 5}},  // t, t - a, t - b
        {window(2, 2), 5, {0, 3, 5}},     // t - a = t - b
        {window(1, 9), 5, {0, 4, 5}},     // t - b below zero: no candidate
    };
    for (const Case& c : cases) {
        auto [left, ls] = scripted<double>();
        auto [right, rs] = scripted<double>();
        Delayed<double> node(c.w, std::move(left), std::move(right));
        ls->then({{0, 1}});
        rs->then({{0, 1}});
        rs->known_through = secs(0);  // holds every window back
        node.update(sample("x", 0, 0));
        ls->then({{c.t, 1}});
        rs->then({{c.t, 1}});  // the same time from both sides: one set of candidates
        node.update(sample("x", 0, c.t));
        std::vector<double> queued;
        for (std::size_t i = 0; i < node.eval_queue().size(); ++i) {
            queued.push_back(as_secs_f64(node.eval_queue()[i]));
        }
        EXPECT_EQ(queued, c.queued);
    }
}

TEST(Until, candidates_before_the_first_child_time_are_not_queued) {
    auto [left, ls] = scripted<double>();
    auto [right, rs] = scripted<double>();
    Delayed<double> node(window(0, 2), std::move(left), std::move(right));
    ls->then({{3, 1}});
    node.update(sample("x", 0, 3));
    EXPECT_EQ(node.first_time(), secs(3));
    rs->then({{4, 1}});  // 4 - 2 = 2 lies before the first time
    node.update(sample("x", 0, 4));
    ASSERT_EQ(node.eval_queue().size(), 2u);
    EXPECT_EQ(node.eval_queue()[0], secs(3));
    EXPECT_EQ(node.eval_queue()[1], secs(4));
}

TEST(Until, routing_sets_decide_which_child_sees_a_step) {
    auto [left, ls] = scripted<double>();
    auto [right, rs] = scripted<double>();
    ls->signals = {intern("x")};
    rs->signals = {intern("x"), intern("y")};
    Delayed<double> node(window(0, 1), std::move(left), std::move(right));

    node.update(sample("z", 0, 0));  // sets still empty: both children see it
    EXPECT_EQ(ls->received.size(), 1u);
    EXPECT_EQ(rs->received.size(), 1u);

    const NameSet all = node.get_signal_identifiers();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(all.contains(intern("x")));
    EXPECT_TRUE(all.contains(intern("y")));
    EXPECT_EQ(node.left_signals().size(), 1u);
    EXPECT_EQ(node.right_signals().size(), 2u);
    node.get_signal_identifiers();  // asking again changes nothing
    EXPECT_EQ(node.right_signals().size(), 2u);

    node.update(sample("y", 0, 1));
    node.update(sample("x", 0, 2));
    node.update(sample("z", 0, 3));  // in neither set: neither child
    EXPECT_EQ(ls->received.size(), 2u);
    EXPECT_EQ(rs->received.size(), 3u);

    node.reset();  // the routing sets survive a reset
    node.update(sample("y", 0, 4));
    EXPECT_EQ(ls->received.size(), 2u);
    EXPECT_EQ(rs->received.size(), 4u);
}

TEST(UntilDelayed, known_through_caps_the_watermark_and_holds_output_back) {
    auto [left, ls] = scripted<double>();
    auto [right, rs] = scripted<double>();
    Delayed<double> node(window(0, 1), std::move(left), std::move(right));
    ls->then({{0, 1}, {1, 2}, {2, 3}});
    rs->then({{0, 5}, {1, 5}, {2, 5}});
    rs->known_through = secs(0.5);
    EXPECT_EQ(show(node.update(sample("x", 0, 2))), "");
    EXPECT_EQ(node.right_watermark(), secs(0.5));
    rs->known_through = std::nullopt;
    EXPECT_EQ(show(node.update(sample("x", 0, 2))), "t=0 1; t=1 2");
}

// ------------------------------------------------ a time with no left value

// The right side can start before the left one: times before the left
// side's first step never get a left value and must not block the queue.
template <class Op>
void check_no_stall(const std::vector<std::string>& expected) {
    auto node = until_of<Op>(window(0, 2), "x", "");
    std::vector<std::string> got;
    got.push_back(show(node->update(sample("y", 1, 0))));
    for (int t = 1; t <= 4; ++t) got.push_back(show(node->update(sample("x", 1, t))));
    EXPECT_EQ(got, expected);
    for (int t = 5; t <= 200; ++t) node->update(sample("x", 1, t));
    EXPECT_LE(node->eval_queue().size(), 4u);
    EXPECT_LE(node->left_cache().size(), 4u);
    EXPECT_LE(node->right_cache().size(), 4u);
}

TEST(Until, queued_time_before_the_first_left_step_is_retired_without_output) {
    check_no_stall<Delayed<bool>>({"", "", "", "t=1 true", "t=2 true"});
    check_no_stall<Delayed<double>>({"", "", "", "t=1 1", "t=2 1"});
    check_no_stall<Eager<bool>>({"", "t=1 true", "t=2 true", "t=3 true", "t=4 true"});
    // The left side before its first step is unknown: time 0 stays (-inf,
    // inf), given until final, which the monitor does not output.
    check_no_stall<Rosi<RobustnessInterval>>(
        {"t=0 (-inf, inf)", "t=0 (-inf, inf); t=1 (1, 1); t~1.000000001 (-inf, inf)",
         "t=0 (-inf, inf); t=1 (1, 1); t~1.000000001 (1, 1); t=2 (1, 1); t~2.000000001 (-inf, inf)",
         "t~0.000000001 (-inf, inf); t=1 (1, 1); t=2 (1, 1); t~2.000000001 (1, 1); t=3 (1, 1); "
         "t~3.000000001 (-inf, inf)",
         "t~1.000000001 (1, 1); t=2 (1, 1); t=3 (1, 1); t~3.000000001 (1, 1); t=4 (1, 1); "
         "t~4.000000001 (-inf, inf)"});
}

TEST(UntilDelayed, queue_waits_while_either_cache_is_empty) {
    auto node = until_of<Delayed<double>>(window(0, 1), "l", "r");
    for (int t = 0; t < 5; ++t) EXPECT_TRUE(node->update(sample("l", 1, t)).empty());
    EXPECT_EQ(node->eval_queue().size(), 5u);
    EXPECT_EQ(node->left_cache().size(), 5u);  // nothing pruned before both sides report
    EXPECT_FALSE(node->last_output_time());
}

// ------------------------------------------------------------------ pruning

TEST(UntilDelayed, pruning_keeps_the_left_step_in_force_at_the_queue_front) {
    auto node = until_of<Delayed<double>>(window(0, 1), "l", "r");
    node->update(sample("r", 7, 0));
    for (int t = 0; t <= 20; ++t) node->update(sample("l", 20 - t, t));
    ASSERT_FALSE(node->left_cache().empty());
    EXPECT_EQ(node->left_cache().front().timestamp, secs(0));
    EXPECT_EQ(show(node->update(sample("r", 7, 21))),
              "t=0 7; t=1 7; t=2 7; t=3 7; t=4 7; t=5 7; t=6 7; t=7 7; t=8 7; t=9 7; t=10 7; "
              "t=11 7; t=12 7; t=13 7; t=14 6; t=15 5; t=16 4; t=17 3; t=18 2; t=19 1");
    // The guard is taken before the evaluated times leave the queue, so the
    // old steps go with the next update.
    EXPECT_EQ(node->left_cache().front().timestamp, secs(0));
    node->update(sample("l", 0, 21));
    EXPECT_LE(node->left_cache().size(), 3u);
    EXPECT_LE(node->right_cache().size(), 2u);
}

// A cache of up to max_steps - 1 steps 1 to 3 s apart, some of them valid
// for only half a second (a gap before the next); t is the last time.
RingBuffer<double> random_cache(std::mt19937& rng, unsigned max_steps, double& t) {
    RingBuffer<double> cache;
    const int n = static_cast<int>(rng() % max_steps);
    for (int i = 0; i < n; ++i) {
        t += 1 + static_cast<double>(rng() % 3);
        Step<double> s{intern("x"), 1, secs(t)};
        if (rng() % 4 == 0) s.valid_until = secs(t + 0.5);  // leaves a gap
        cache.insert_step(s);
        if (s.valid_until != Duration::MAX) cache.back().valid_until = s.valid_until;
    }
    return cache;
}

// The cache helpers must answer exactly as the buffer's own lookups, gaps
// between steps included.
TEST(Until, front_searches_and_prune_check_match_the_buffer) {
    std::mt19937 rng(3);
    for (int round = 0; round < 300; ++round) {
        double t = 0;
        const RingBuffer<double> cache = random_cache(rng, 9, t);
        for (double q = 0; q <= t + 2; q += 0.5) {
            EXPECT_EQ(detail::count_not_after_from(cache, 0, secs(q)),
                      cache.count_not_after(secs(q)));
            for (double window : {0.0, 1.0, 4.0}) {
                RingBuffer<double> pruned = cache.clone();
                guarded_prune(pruned, secs(window), secs(q));
                EXPECT_EQ(guarded_prune_would_remove(cache, secs(window), secs(q)),
                          pruned.size() < cache.size())
                    << "guard " << q << " window " << window << " round " << round;
            }
        }
    }
}

// The galloping searches answer as the buffer's own count from any start
// that is not past the answer, and from the back; in_force is zoh_at.
TEST(Until, galloping_searches_match_the_buffer_from_any_start) {
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        double t = 0;
        const RingBuffer<double> cache = random_cache(rng, 12, t);
        for (double q = 0; q <= t + 2; q += 0.5) {
            const std::size_t expected = cache.count_not_after(secs(q));
            EXPECT_EQ(detail::until_support::count_not_after_from_back(cache, secs(q)), expected);
            for (std::size_t from = 0; from <= expected; ++from) {
                EXPECT_EQ(detail::count_not_after_from(cache, from, secs(q)),
                          expected)
                    << "from " << from << " at " << q << " round " << round;
            }
            EXPECT_EQ(detail::until_support::in_force(cache, expected, secs(q)),
                      cache.zoh_at(secs(q)));
        }
    }
}

// ----------------------------------------------------- robustness interval

TEST(UntilRosi, worked_example_restates_every_time_not_final) {
    // Each side is known through its latest sample: a window reaching past
    // it has its bounds opened there, the left side's lower bound at once
    // (the left minimum is then unbounded below), the right side's upper
    // bound only up to the left minimum.
    auto node = until_of<Rosi<RobustnessInterval>>(window(0, 2), "l", "r");
    run_table(*node,
              {
                  {"l", 3, 0, "t=0 (-inf, 3); t~0.000000001 (-inf, inf)"},
                  {"r", 1, 0, "t=0 (1, 3); t~0.000000001 (-inf, inf)"},
                  {"l", 2, 1,
                   "t=0 (1, 3); t~0.000000001 (-inf, 3); t=1 (-inf, 2); t~1.000000001 (-inf, inf)"},
                  // Once the left minimum is 2 after 1 s, nothing later can
                  // raise time 0 above it.
                  {"r", 5, 1, "t=0 (2, 2); t=1 (2, 2); t~1.000000001 (-inf, inf)"},
                  {"l", 4, 2,
                   "t=0 (2, 2); t=1 (2, 2); t~1.000000001 (-inf, 2); t=2 (-inf, 4); "
                   "t~2.000000001 (-inf, inf)"},
                  {"r", 0, 2, "t=0 (2, 2); t=1 (2, 2); t=2 (0, 4); t~2.000000001 (-inf, inf)"},
              });
    // Both sides sampled through 2 s: time 0 was given final, the last time.
    EXPECT_EQ(node->last_output_time(), secs(0));
}

// One until over scripted sides, each known through its own time, over
// [0, 2]: its interval at 0.
std::string until_at_zero(std::vector<std::pair<double, RobustnessInterval>> left,
                          double left_through,
                          std::vector<std::pair<double, RobustnessInterval>> right,
                          double right_through) {
    auto [l, ls] = scripted<RobustnessInterval>();
    auto [r, rs] = scripted<RobustnessInterval>();
    ls->signals = {intern("l")};
    rs->signals = {intern("r")};
    ls->sampled_through = secs(left_through);
    rs->sampled_through = secs(right_through);
    Rosi<RobustnessInterval> node(window(0, 2), std::move(l), std::move(r));
    node.get_signal_identifiers();
    ls->then(std::move(left));
    rs->then(std::move(right));
    for (const auto& s : node.update(sample("l", 0, 0))) {
        if (s.timestamp == secs(0)) return value_text(s.value);
    }
    return "none";
}

TEST(UntilRosi, an_unknown_part_of_either_side_bounds_what_the_known_part_allows) {
    const double nan = __builtin_nan("");
    struct Case {
        const char* what;
        std::vector<std::pair<double, RobustnessInterval>> left;
        double left_through;
        std::vector<std::pair<double, RobustnessInterval>> right;
        double right_through;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // At 0 the candidate is min(1, 3); later the left side is unknown:
        // up to 3 where the right side rises to 5.
        {"left known at 0 alone", {{0, {3, 3}}}, 0, {{0, {1, 1}}, {1, {5, 5}}}, 2, "(1, 3)"},
        // Later the right side is unknown: up to the left minimum, 3 then 2.
        {"right known at 0 alone", {{0, {3, 3}}, {1, {2, 2}}}, 2, {{0, {1, 1}}}, 0, "(1, 3)"},
        {"both known", {{0, {3, 3}}, {1, {2, 2}}}, 2, {{0, {1, 1}}, {1, {5, 5}}}, 2, "(2, 2)"},
        // The left side false at 0 fixes every candidate.
        {"left bottom at 0", {{0, {-4, -4}}}, 0, {{0, {1, 1}}}, 0, "(-4, -4)"},
        // A NaN bound is no value: the candidates take the other operand's.
        {"NaN right", {{0, {3, 3}}}, 2, {{0, {nan, nan}}}, 2, "(3, 3)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(until_at_zero(c.left, c.left_through, c.right, c.right_through), c.expected)
            << c.what;
    }
}

// A window ending at time 0 is final once both sides are final there: the
// left child (lookahead 1 s) once its input is sampled through 1 s. Until
// then it holds what the sides give there, (-1, 5) against (1, 1).
TEST(UntilRosi, window_at_time_zero_waits_until_both_sides_are_final) {
    auto [left, ls] = scripted<RobustnessInterval>();
    auto [right, rs] = scripted<RobustnessInterval>();
    ls->lookahead = secs(1);
    ls->signals = rs->signals = {intern("s")};
    Rosi<RobustnessInterval> node(window(0, 0), std::move(left), std::move(right));
    node.get_signal_identifiers();
    ls->then({{0, {-1, 5}}});
    rs->then({{0, {1, 1}}});
    EXPECT_EQ(show(node.update(sample("s", 0, 0))), "t=0 (-1, 1); t~0.000000001 (-inf, inf)");
    EXPECT_FALSE(node.last_output_time());

    ls->sampled_through = rs->sampled_through = secs(1);
    ls->then({{0, {2, 2}}});
    rs->then({});
    EXPECT_EQ(show(node.update(sample("s", 0, 1))),
              "t=0 (1, 1); t~0.000000001 (1, 1); t~1.000000001 (-inf, inf)");
    EXPECT_EQ(node.last_output_time(), secs(0));
}

// A reset node behaves like a fresh one: what was final before the reset
// must not make provisional values final.
TEST(UntilRosi, reset_forgets_what_was_final) {
    auto [left, ls] = scripted<RobustnessInterval>();
    auto [right, rs] = scripted<RobustnessInterval>();
    ls->lookahead = secs(1);
    ls->signals = rs->signals = {intern("s")};
    Rosi<RobustnessInterval> node(window(0, 1), std::move(left), std::move(right));
    node.get_signal_identifiers();
    auto play = [&, ls = ls, rs = rs] {
        std::vector<std::string> got;
        ls->sampled_through = rs->sampled_through = secs(0);
        ls->then({{0, {-1, 5}}});
        rs->then({{0, {1, 1}}});
        got.push_back(show(node.update(sample("s", 0, 0))));
        ls->sampled_through = rs->sampled_through = secs(1);
        ls->then({{1, {-1, 5}}});
        rs->then({{1, {1, 1}}});
        got.push_back(show(node.update(sample("s", 0, 1))));
        ls->sampled_through = rs->sampled_through = secs(2);
        ls->then({{0, {2, 2}}, {1, {2, 2}}});
        rs->then({});
        got.push_back(show(node.update(sample("s", 0, 2))));
        return got;
    };
    const std::vector<std::string> fresh = play();
    EXPECT_EQ(fresh,
              (std::vector<std::string>{
                  "t=0 (-1, 5); t~0.000000001 (-inf, inf)",
                  "t=0 (-1, 1); t~0.000000001 (-1, 5); t=1 (-1, 5); t~1.000000001 (-inf, inf)",
                  // Final through 0 s, with the left child's refined values.
                  "t=0 (1, 1); t=1 (1, 1); t~1.000000001 (1, 2); t~2.000000001 (-inf, inf)"}));
    node.reset();
    EXPECT_EQ(ls->resets, 1);
    EXPECT_EQ(rs->resets, 1);
    EXPECT_EQ(play(), fresh);
}

// (F[0, 1](x > 0)) U[0, 0] (True): the left side's value at a time is exact
// only once x is known one second later. Time 0 must not become final from
// its first, provisional value, neither on a fresh node nor after a reset.
TEST(UntilRosi, nested_eventually_refines_to_the_delayed_robustness_also_after_reset) {
    using RI = RobustnessInterval;
    Rosi<RI> node(window(0, 0),
                  std::make_unique<Eventually<RI, false, true>>(window(0, 1), probe<RI>("x")),
                  probe<RI>(""));
    node.get_signal_identifiers();
    const std::vector<Feed> feeds = {
        {"x", -1, 0, "t=0 (-1, inf); t~0.000000001 (-inf, inf)"},
        {"x", 2, 1, "t=0 (2, 2); t~0.000000001 (2, inf); t=1 (2, inf); t~1.000000001 (-inf, inf)"},
        {"x", 0.5, 2,
         "t~0.000000001 (2, 2); t=1 (2, 2); t~1.000000001 (2, inf); t=2 (0.5, inf); "
         "t~2.000000001 (-inf, inf)"},
        {"x", 1, 3,
         "t~1.000000001 (2, 2); t=2 (1, 1); t~2.000000001 (1, inf); t=3 (1, inf); "
         "t~3.000000001 (-inf, inf)"},
    };
    run_table(node, feeds);
    node.reset();
    run_table(node, feeds);
}

// ------------------------------------------ cross-check on random traces

// The until value straight from the samples, for a time whose window is
// fully known: the maximum over the breakpoints t' (tau + a and every sample
// time in (tau + a, tau + b]) of min(y at t', min of x over [tau, t']), both
// under zero-order hold; no y value yet counts as -inf.
struct Trace {
    std::vector<std::pair<double, double>> x, y;  // (time, value), ascending

    static double held(const std::vector<std::pair<double, double>>& s, double t) {
        double v = -__builtin_huge_val();
        for (const auto& [time, value] : s) {
            if (time <= t) v = value;
        }
        return v;
    }
    double until(double tau, double a, double b) const {
        std::vector<double> points = {tau + a};
        for (const auto* s : {&x, &y}) {
            for (const auto& [time, value] : *s) {
                if (time > tau + a && time <= tau + b) points.push_back(time);
            }
        }
        double best = -__builtin_huge_val();
        for (double p : points) {
            double left = held(x, tau);
            for (const auto& [time, value] : x) {
                if (time > tau && time <= p) left = std::min(left, value);
            }
            best = std::max(best, std::min(left, held(y, p)));
        }
        return best;
    }
};

TEST(Until, modes_agree_with_the_direct_value_on_random_traces) {
    std::mt19937 rng(7);
    for (const auto& [a, b] : std::vector<std::pair<double, double>>{
             {0, 0}, {0, 2}, {1, 3}, {2, 2}, {0, 6}}) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("window [" + plain_real(a) + ", " + plain_real(b) + "] round " +
                         std::to_string(round));
            auto real = until_of<Delayed<double>>(window(a, b), "x", "y");
            auto boolean = until_of<Delayed<bool>>(window(a, b), "x", "y");
            auto eager = until_of<Eager<bool>>(window(a, b), "x", "y");
            auto rosi = until_of<Rosi<RobustnessInterval>>(window(a, b), "x", "y");
            Trace trace;
            std::map<double, double> real_out;
            std::map<double, bool> bool_out;
            std::map<double, RobustnessInterval> rosi_last;
            std::vector<std::pair<double, bool>> eager_out;
            for (int t = 0; t < 40; ++t) {
                const int pick = t == 0 ? 2 : static_cast<int>(rng() % 3);  // x, y or both
                const bool y_first = rng() % 2 == 0;
                std::vector<Step<double>> steps;
                const double xv = static_cast<double>(static_cast<int>(rng() % 17) - 8) / 4;
                const double yv = static_cast<double>(static_cast<int>(rng() % 17) - 8) / 4;
                if (pick != 1) trace.x.emplace_back(t, xv);
                if (pick != 0) trace.y.emplace_back(t, yv);
                if (pick != 1) steps.push_back(sample("x", xv, t));
                if (pick != 0) {
                    steps.insert(y_first ? steps.begin() : steps.end(), sample("y", yv, t));
                }
                for (const auto& s : steps) {
                    for (const auto& o : real->update(s)) {
                        EXPECT_TRUE(real_out.emplace(as_secs_f64(o.timestamp), o.value).second);
                    }
                    for (const auto& o : boolean->update(s)) {
                        bool_out.emplace(as_secs_f64(o.timestamp), o.value);
                    }
                    for (const auto& o : eager->update(s)) {
                        if (o.signal == "output") {
                            eager_out.emplace_back(as_secs_f64(o.timestamp), o.value);
                        }
                    }
                    for (const auto& o : rosi->update(s)) {
                        rosi_last[as_secs_f64(o.timestamp)] = o.value;
                    }
                }
            }
            EXPECT_GT(real_out.size(), 20u);
            for (const auto& [tau, v] : real_out) {
                SCOPED_TRACE("tau " + plain_real(tau));
                EXPECT_EQ(v, trace.until(tau, a, b));
                ASSERT_TRUE(bool_out.count(tau));
                EXPECT_EQ(bool_out[tau], v > 0);
                ASSERT_TRUE(rosi_last.count(tau));
                EXPECT_EQ(value_text(rosi_last[tau]), value_text(RobustnessInterval{v, v}));
            }
            for (const auto& [tau, v] : eager_out) {
                if (bool_out.count(tau)) {
                    EXPECT_EQ(v, bool_out[tau]) << "eager at " << tau;
                }
            }
        }
    }
}

// (F[0, 1](x > 0)) U[a, b] (G[0, 1](y > 0)): children whose values are
// provisional until a second later. Every robustness-interval output of a
// time must contain the delayed real value, and the final one must equal it;
// the eager and delayed boolean instances agree. One side may start late.
template <class Y, bool EAGER, bool ROSI>
std::unique_ptr<Until<Y, EAGER, ROSI>> nested_until(double a, double b) {
    auto node = std::make_unique<Until<Y, EAGER, ROSI>>(
        window(a, b), std::make_unique<Eventually<Y, EAGER, ROSI>>(window(0, 1), probe<Y>("x")),
        std::make_unique<Globally<Y, EAGER, ROSI>>(window(0, 1), probe<Y>("y")));
    node->get_signal_identifiers();
    return node;
}

TEST(Until, robustness_intervals_over_nested_children_bracket_and_end_at_the_delayed_value) {
    std::mt19937 rng(11);
    for (const auto& [a, b] : std::vector<std::pair<double, double>>{{0, 0}, {0, 2}, {1, 3}}) {
        for (int first : {2, 0, 1}) {  // both signals from time 0, y late, x late
            SCOPED_TRACE("window [" + plain_real(a) + ", " + plain_real(b) + "] start " +
                         std::to_string(first));
            auto real = nested_until<double, false, false>(a, b);
            auto boolean = nested_until<bool, false, false>(a, b);
            auto eager = nested_until<bool, true, false>(a, b);
            auto rosi = nested_until<RobustnessInterval, false, true>(a, b);
            std::map<double, double> real_out;
            std::map<double, bool> bool_out, eager_out;
            std::map<double, std::vector<RobustnessInterval>> rosi_out;
            for (int t = 0; t < 40; ++t) {
                const int pick = t < 3 ? first : t == 3 ? 2 : static_cast<int>(rng() % 3);
                std::vector<Step<double>> steps;
                const double xv = static_cast<double>(static_cast<int>(rng() % 17) - 8) / 4;
                const double yv = static_cast<double>(static_cast<int>(rng() % 17) - 8) / 4;
                if (pick != 1) steps.push_back(sample("x", xv, t));
                if (pick != 0) steps.push_back(sample("y", yv, t));
                if (steps.size() == 2 && rng() % 2 == 0) std::swap(steps[0], steps[1]);
                for (const auto& s : steps) {
                    for (const auto& o : real->update(s)) {
                        real_out[as_secs_f64(o.timestamp)] = o.value;
                    }
                    for (const auto& o : boolean->update(s)) {
                        bool_out[as_secs_f64(o.timestamp)] = o.value;
                    }
                    for (const auto& o : eager->update(s)) {
                        eager_out[as_secs_f64(o.timestamp)] = o.value;
                    }
                    for (const auto& o : rosi->update(s)) {
                        rosi_out[as_secs_f64(o.timestamp)].push_back(o.value);
                    }
                }
            }
            ASSERT_TRUE(rosi->last_output_time());
            const double rosi_final = as_secs_f64(*rosi->last_output_time());
            // Before both signals have a sample the delayed mode takes a side
            // with no value for bottom, the robustness intervals for unknown.
            const double both_sampled = first == 2 ? 0 : 3;
            EXPECT_GT(real_out.size(), 20u);
            for (const auto& [tau, v] : real_out) {
                SCOPED_TRACE("tau " + plain_real(tau));
                EXPECT_EQ(bool_out[tau], v > 0);
                if (eager_out.count(tau)) {
                    EXPECT_EQ(eager_out[tau], bool_out[tau]);
                }
                ASSERT_FALSE(rosi_out[tau].empty());
                for (const RobustnessInterval& iv : rosi_out[tau]) {
                    EXPECT_TRUE(iv.lower <= v && v <= iv.upper) << value_text(iv) << " vs " << v;
                }
                if (tau <= rosi_final && tau >= both_sampled) {
                    EXPECT_EQ(value_text(rosi_out[tau].back()),
                              value_text(RobustnessInterval{v, v}));
                }
            }
        }
    }
}

// ------------------------------------------------------------------- eager

// One update in which the scripted children report the given steps; the
// watermarks are then the last time of each list.
template <class Y>
std::string eager_once(TimeInterval w, std::vector<std::pair<double, Y>> left_steps,
                       std::vector<std::pair<double, Y>> right_steps, double now) {
    auto [left, ls] = scripted<Y>();
    auto [right, rs] = scripted<Y>();
    Eager<Y> node(w, std::move(left), std::move(right));
    ls->then(std::move(left_steps));
    rs->then(std::move(right_steps));
    return show(node.update(sample("x", 0, now)));
}

TEST(UntilEager, boolean_decisions_before_the_window_is_known) {
    struct Case {
        const char* what;
        TimeInterval w;
        std::vector<std::pair<double, bool>> left, right;
        double now;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"left false at tau with a > 0", window(1, 3), {{0, false}}, {{0, true}}, 1, "t=0 false"},
        {"left false at tau with a = 0", window(0, 3), {{0, false}}, {{0, true}}, 0, "t=0 false"},
        {"left falls inside the window, right known through it",
         window(0, 4),
         {{0, true}, {1, true}, {2, false}},
         {{0, false}, {1, false}, {2, false}},
         2,
         "t=0 false; t=1 false; t=2 false"},
        {"left falls beyond what the right side knows: only its own time",
         window(0, 4),
         {{0, true}, {1, true}, {2, false}},
         {{0, false}, {1, false}},
         2,
         "t=2 false"},
        {"right true within both watermarks decides true",
         window(0, 4),
         {{0, true}, {1, true}},
         {{0, false}, {1, true}},
         1,
         "t=0 true; t=1 true"},
        {"accumulated true before the left falls is kept",
         window(0, 4),
         {{0, true}, {1, true}, {2, false}},
         {{0, true}, {1, false}, {2, false}},
         2,
         "t=0 true; t=1 false; t=2 false"},
        {"left false at 2 with its earlier values unknown: every window of 1 meets it",
         window(1, 3),
         {{2, false}},
         {{0, true}},
         3,
         "t=1 false; t=2 false"},
        {"a right side true where the left is unknown decides nothing",
         window(1, 3),
         {{2, false}},
         {{0, true}, {2, true}},
         3,
         "t=1 false; t=2 false"},
        {"left false at tau before its window begins", window(2, 3), {{0, false}}, {{0, true}}, 1,
         "t=0 false"},
        {"right true at the window's start, left true through it", window(2, 3),
         {{0, true}, {2, true}}, {{0, false}, {2, true}}, 2, "t=0 true"},
        {"window start after its end: no value", window(2, 1), {{0, true}, {3, true}},
         {{0, true}, {3, true}}, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(eager_once<bool>(c.w, c.left, c.right, c.now), c.expected);
    }
}

TEST(UntilEager, real_and_interval_instances_use_bottom_and_top) {
    const double inf = __builtin_huge_val();
    const double nan = __builtin_nan("");
    // NaN accumulated at an early decision becomes bottom.
    EXPECT_EQ(eager_once<double>(window(0, 2), {{0, nan}, {1, -inf}}, {{0, nan}, {1, 5}}, 1),
              "t=0 -inf; t=1 -inf");
    // Before the right side's first value the right part is bottom, so the
    // left side alone does not satisfy the until.
    EXPECT_EQ(eager_once<double>(window(0, 2), {{0, 3}, {1, 3}, {2, 3}}, {{1, -5}, {2, -5}}, 2),
              "t=0 -5");
    // A part beyond its watermark is not known: the other part alone, even
    // at +inf, decides nothing, as false does for the boolean instance.
    EXPECT_EQ(eager_once<double>(window(0, 2), {{0, inf}, {1, inf}}, {{0, -5}}, 1), "");
    EXPECT_EQ(eager_once<double>(window(0, 2), {{0, 5}}, {{0, -1}, {1, inf}}, 1), "");
    EXPECT_EQ(eager_once<bool>(window(0, 2), {{0, true}, {1, true}}, {{0, false}}, 1), "");
    EXPECT_EQ(eager_once<bool>(window(0, 2), {{0, true}}, {{0, false}, {1, true}}, 1), "");
    // Top on an incomplete window is decided; NaN is never top.
    EXPECT_EQ(eager_once<double>(window(0, 2), {{0, inf}}, {{0, inf}}, 0), "t=0 inf");
    EXPECT_EQ(eager_once<double>(window(0, 2), {{0, nan}}, {{0, nan}}, 0), "");
    EXPECT_EQ(eager_once<RobustnessInterval>(window(0, 2), {{0, {inf, inf}}}, {{0, {inf, inf}}}, 0),
              "t=0 (inf, inf)");
    EXPECT_EQ(eager_once<RobustnessInterval>(window(0, 2), {{0, {1, inf}}}, {{0, {inf, inf}}}, 0),
              "");
    EXPECT_EQ(eager_once<RobustnessInterval>(window(0, 2), {{0, {nan, 3}}, {1, {-inf, -inf}}},
                                             {{0, {nan, 3}}, {1, {1, 1}}}, 1),
              "t=0 (-inf, 3); t=1 (-inf, -inf)");
}

// ------------------------------------------------------- eager over reals

// Eager nodes over reals and intervals keep the delayed mode's queue and
// decide early only by the extremes: the until of -inf and inf values acts
// as that of booleans (false and true).
constexpr double NO = -std::numeric_limits<double>::infinity();
constexpr double YES = std::numeric_limits<double>::infinity();

// A late child step re-queues the times whose window reaches past the
// frontier, even a time already output (an eager early emission); that time
// is then emitted again.
TEST(UntilEager, late_child_step_requeues_a_time_already_emitted) {
    auto [left, ls] = scripted<double>();
    auto [right, rs] = scripted<double>();
    Eager<double> node(window(0, 2), std::move(left), std::move(right));
    ls->known_through = secs(0);  // complete only through 0: later steps may come late
    ls->then({{0, YES}});
    rs->then({{0, YES}});
    EXPECT_EQ(show(node.update(sample("x", 0, 0))), "t=0 inf");
    EXPECT_EQ(node.last_output_time(), secs(0));
    EXPECT_TRUE(node.eval_queue().empty());

    ls->then({{3, YES}});
    EXPECT_EQ(show(node.update(sample("x", 0, 3))), "");

    ls->then({{2, NO}});  // late: earlier than the cached step at 3
    EXPECT_EQ(show(node.update(sample("x", 0, 3))), "t=0 inf");
    EXPECT_EQ(node.last_output_time(), secs(0));
}

// The last output time follows the last emission, also backwards; a time
// later than it is then queued and emitted again by a later child time.
TEST(UntilEager, last_output_time_moves_back_and_a_time_is_emitted_again) {
    auto [left, ls] = scripted<double>();
    auto [right, rs] = scripted<double>();
    Eager<double> node(window(0, 2), std::move(left), std::move(right));
    ls->then({{0, YES}, {1, YES}});
    rs->then({{0, YES}, {1, YES}});
    EXPECT_EQ(show(node.update(sample("x", 0, 1))), "t=0 inf; t=1 inf");
    rs->known_through = secs(1);  // an early output beyond what is complete
    rs->then({{3, YES}});
    EXPECT_EQ(show(node.update(sample("x", 0, 3))), "");
    rs->known_through = secs(2.5);
    rs->then({{2.5, NO}});  // late; the window of 0.5 reaches past the frontier 1
    EXPECT_EQ(show(node.update(sample("x", 0, 3))), "t=0.5 inf");
    rs->known_through = secs(4);
    ls->then({{4, YES}});
    rs->then({{4, YES}});  // 4 - 2 = 2 is later than the last output again
    EXPECT_EQ(show(node.update(sample("x", 0, 4))), "t=2 inf; t=2.5 inf; t=3 inf; t=4 inf");
}

// A child step at or before what the child had declared complete carries no
// news (a constant's step for an input that came late): it queues nothing.
TEST(UntilEager, step_within_what_the_child_declared_complete_queues_nothing) {
    auto [left, ls] = scripted<double>();
    auto [right, rs] = scripted<double>();
    Eager<double> node(window(0, 2), std::move(left), std::move(right));
    ls->then({{0, YES}, {1, YES}, {2, YES}});
    rs->then({{0, YES}, {1, YES}, {2, YES}});
    EXPECT_EQ(show(node.update(sample("x", 0, 2))), "t=0 inf; t=1 inf; t=2 inf");
    ls->then({{0.5, YES}});
    EXPECT_EQ(show(node.update(sample("w", 0, 0.5))), "");
}

// The watermark is the side's latest output time capped by the child's
// current known_through, recomputed every update: a cap that rises without
// new output lets the node go on.
TEST(UntilEager, watermark_follows_a_rising_known_through_without_output) {
    auto [left, ls] = scripted<double>();
    auto [right, rs] = scripted<double>();
    Eager<double> node(window(0, 1), std::move(left), std::move(right));
    ls->then({{0, YES}, {1, YES}});
    ls->known_through = secs(0);
    rs->then({{0, NO}, {1, NO}});
    EXPECT_EQ(show(node.update(sample("x", 0, 1))), "");
    EXPECT_EQ(node.left_watermark(), secs(0));
    EXPECT_EQ(node.right_watermark(), secs(1));

    ls->known_through = secs(1);
    EXPECT_EQ(show(node.update(sample("x", 0, 1))), "t=0 -inf");
    EXPECT_EQ(node.left_watermark(), secs(1));

    ls->known_through = secs(0.5);  // a falling cap lowers the watermark again
    node.update(sample("x", 0, 1));
    EXPECT_EQ(node.left_watermark(), secs(0.5));
}

TEST(UntilEager, known_through_trails_the_children_by_the_window_end) {
    auto [left, ls] = scripted<double>();
    auto [right, rs] = scripted<double>();
    Eager<double> node(window(0, 2), std::move(left), std::move(right));
    EXPECT_EQ(node.known_through(), secs(0));  // nothing output yet
    ls->then({{4, YES}});
    rs->then({{4, YES}});
    ASSERT_EQ(show(node.update(sample("x", 0, 4))), "t=4 inf");
    ASSERT_EQ(node.last_output_time(), secs(4));
    struct Case {
        OptDuration left, right;
        double expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 4},  // the last output
        {secs(5), std::nullopt, 3},      {std::nullopt, secs(5), 3},
        {secs(1), std::nullopt, 0},  // 1 - 2 clamps at zero
        {secs(9), secs(7), 5},       // nothing pending: the children's horizon less b
        {secs(9), secs(5.5), 3.5},
    };
    for (const Case& c : cases) {
        ls->known_through = c.left;
        rs->known_through = c.right;
        EXPECT_EQ(node.known_through(), secs(c.expected));
    }
    // The other modes, and the eager one over booleans, answer none.
    Delayed<bool> delayed(window(0, 2), probe<bool>("x"), probe<bool>("y"));
    Rosi<bool> rosi(window(0, 2), probe<bool>("x"), probe<bool>("y"));
    Eager<bool> eager(window(0, 2), probe<bool>("x"), probe<bool>("y"));
    EXPECT_FALSE(delayed.known_through());
    EXPECT_FALSE(rosi.known_through());
    EXPECT_FALSE(eager.known_through());
}

TEST(Until, lookahead_and_reach_combine_the_children_and_the_window) {
    struct Case {
        Duration left_lookahead, right_lookahead;
        Reach left_reach, right_reach;
        TimeInterval w;
        Duration lookahead;
        Reach reach;
    };
    // The reach: the children's largest, plus a for the lower bound and b for
    // the upper bound.
    const std::vector<Case> cases = {
        {secs(0), secs(0), {}, {}, window(2, 5), secs(5), {secs(2), secs(5)}},
        {secs(4), secs(1), {}, {}, window(0, 3), secs(7), {secs(0), secs(3)}},
        {secs(0), secs(0), {secs(3), secs(1)}, {secs(0), secs(1)}, window(1, 3), secs(3),
         {secs(4), secs(6)}},
        {secs(0), secs(0), {secs(3), secs(1)}, {secs(0), secs(1)}, window(4, 6), secs(6),
         {secs(7), secs(9)}},
    };
    for (const Case& c : cases) {
        auto [left, ls] = scripted<double>();
        auto [right, rs] = scripted<double>();
        ls->lookahead = c.left_lookahead;
        rs->lookahead = c.right_lookahead;
        ls->reach = c.left_reach;
        rs->reach = c.right_reach;
        Delayed<double> node(c.w, std::move(left), std::move(right));
        EXPECT_EQ(node.get_max_lookahead(), c.lookahead);
        EXPECT_EQ(node.reach(), c.reach);
    }
}

TEST(Until, duration_overflow_is_an_internal_fault) {
    const auto expect_overflow = [](auto&& f) {
        try {
            f();
            ADD_FAILURE() << "no fault";
        } catch (const InternalFault& e) {
            EXPECT_STREQ(e.what(), "overflow when adding durations");
        }
    };
    expect_overflow([] {
        auto [left, ls] = scripted<double>();
        ls->lookahead = secs(1);
        Delayed<double> node(TimeInterval{secs(0), Duration::MAX}, std::move(left),
                             probe<double>("y"));
    });
    expect_overflow([] {
        auto [right, rs] = scripted<double>();
        rs->reach = {secs(0), secs(1)};
        Delayed<double> node(TimeInterval{Duration::MAX, Duration::MAX}, probe<double>("x"),
                             std::move(right));
        node.reach();
    });

    // An overflow while evaluating stops the update; the outputs of times
    // evaluated before it in the same update are not delivered.
    auto [left, ls] = scripted<RobustnessInterval>();
    auto [right, rs] = scripted<RobustnessInterval>();
    ls->signals = {intern("x")};
    rs->signals = {intern("y")};
    Rosi<RobustnessInterval> node(TimeInterval{secs(0), Duration::MAX}, std::move(left),
                                  std::move(right));
    node.get_signal_identifiers();
    ls->then({{0, {1, 1}}, {1, {1, 1}}});
    rs->then({{0, {1, 1}}, {1, {1, 1}}});
    StepList<RobustnessInterval> out{output_step(RobustnessInterval{7, 7}, secs(9))};
    expect_overflow([&] { node.update(sample("x", 0, 1), out); });
    EXPECT_EQ(out.size(), 1u);
}

TEST(Until, text_form_shows_both_operands_and_the_bounds) {
    Delayed<double> node(window(0.5, 2), probe<double>("x"), probe<double>(""));
    EXPECT_EQ(node.to_string(), "(x > 0) U[0.5, 2] (True)");
    Eager<bool> atoms(
        window(0.5, 2),
        std::make_unique<Atomic<bool>>(Predicate::greater_than(intern("x"), 1), false),
        std::make_unique<Atomic<bool>>(Predicate::less_than(intern("y"), 0), false));
    EXPECT_EQ(atoms.to_string(), "(x > 1) U[0.5, 2] (y < 0)");
    Rosi<RobustnessInterval> nested(
        window(0, 10), probe<RobustnessInterval>("a"),
        std::make_unique<Eventually<RobustnessInterval, false, true>>(
            window(1, 1.25), probe<RobustnessInterval>("b")));
    EXPECT_EQ(nested.to_string(), "(a > 0) U[0, 10] (F[1, 1.25](b > 0))");
}

template <class Op>
std::vector<std::string> replay(Op& node) {
    std::vector<std::string> got;
    const double values[] = {1, -2, 3, 0.5, -1, 2, 4, -3, 1, 1};
    for (int i = 0; i < 10; ++i) {
        got.push_back(show(node.update(sample("l", values[i], i))));
        got.push_back(show(node.update(sample("r", values[(i + 3) % 10], i))));
    }
    return got;
}

template <class Op>
void check_reset_replays_like_fresh() {
    auto fresh = until_of<Op>(window(1, 2), "l", "r");
    const auto first = replay(*fresh);
    auto used = until_of<Op>(window(1, 2), "l", "r");
    replay(*used);
    used->update(sample("l", 5, 20));
    used->reset();
    EXPECT_TRUE(used->eval_queue().empty());
    EXPECT_TRUE(used->left_cache().empty());
    EXPECT_FALSE(used->last_output_time());
    EXPECT_FALSE(used->first_time());
    EXPECT_EQ(used->left_watermark(), Duration::ZERO);
    EXPECT_EQ(replay(*used), first);
}

TEST(Until, reset_node_replays_like_a_fresh_one_in_every_mode) {
    check_reset_replays_like_fresh<Delayed<double>>();
    check_reset_replays_like_fresh<Delayed<bool>>();
    check_reset_replays_like_fresh<Eager<bool>>();
    check_reset_replays_like_fresh<Rosi<RobustnessInterval>>();
}

template <class Op>
void check_copy_continues_alike() {
    auto node = until_of<Op>(window(0, 2), "l", "r");
    for (int i = 0; i < 6; ++i) node->update(sample("l", i % 3 - 1, i));
    node->update(sample("r", 1, 0));
    auto copy_box = node->clone_box();
    auto& copy = dynamic_cast<Op&>(*copy_box);
    EXPECT_EQ(copy.eval_queue().size(), node->eval_queue().size());
    EXPECT_LE(copy.total_size(), node->total_size());
    EXPECT_EQ(copy.to_string(), node->to_string());

    const auto from_node = replay(*node);
    EXPECT_EQ(replay(copy), from_node);
    EXPECT_EQ(copy.left_signals(), node->left_signals());
    EXPECT_EQ(copy.right_signals(), node->right_signals());
}

TEST(Until, deep_copy_continues_exactly_as_the_original) {
    check_copy_continues_alike<Delayed<double>>();
    check_copy_continues_alike<Eager<bool>>();
    check_copy_continues_alike<Rosi<RobustnessInterval>>();
}

TEST(Until, total_size_counts_buffer_capacities_and_children) {
    Delayed<double> node(window(0, 2), probe<double>("l"), probe<double>("r"));
    const std::size_t empty = node.total_size();
    EXPECT_EQ(empty, sizeof(node) + 48 + 48);
    node.get_signal_identifiers();
    const std::size_t with_sets = node.total_size();
    EXPECT_EQ(with_sets - empty,
              (node.left_signals().capacity() + node.right_signals().capacity()) *
                  (sizeof(Name) + 1));
    for (int t = 0; t < 5; ++t) node.update(sample("l", 1, t));
    EXPECT_EQ(node.total_size() - with_sets,
              node.left_cache().capacity() * 40 + node.eval_queue().capacity() * 12);
    // Reset keeps the capacities; a copy allocates only its length.
    node.reset();
    EXPECT_EQ(node.total_size(), with_sets + 8 * 40 + 8 * 12);
}

}  // namespace
}  // namespace kavix::testing
