#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "operators/atomic_operators/atomic_operators.hpp"
#include "operators/binary_operators/binary_operators.hpp"
#include "operators/not_operator/not_operator.hpp"
#include "operators/unary_temporal_operators/unary_temporal_operators.hpp"
#include "support/scripted_operator.hpp"

namespace kavix {

// Readable failure messages for interval values.
void PrintTo(const RobustnessInterval& v, std::ostream* os) { *os << record_text(v); }

namespace {

using testing::sample;
using testing::scripted;
using RI = RobustnessInterval;
constexpr double INF = std::numeric_limits<double>::infinity();

Duration t(double secs) { return duration_from_secs_f64(secs); }
TimeInterval window(double a, double b) { return TimeInterval{t(a), t(b)}; }

// The window value and one evaluation pass, as the operator's update runs
// them, for tests of each on its own. Out of line: inlined into a caller
// that builds its bounds with an empty optional, GCC 12 warns of a
// maybe-uninitialized read on a path that never reads it.
template <bool IS_MAX, class Y>
[[gnu::noinline]] std::optional<Y> window_value(const RingBuffer<Y>& cache, Duration ws,
                                                Duration we, const EvalBounds& bounds) {
    return detail::window_value_at<IS_MAX>(cache, cache.count_before(ws), ws, we, bounds);
}

// One delayed or eager evaluation pass.
template <bool EAGER, bool IS_MAX, class Y>
[[gnu::noinline]] void process_eval_buffer(EvalQueue& queue, const RingBuffer<Y>& cache,
                                           const EvalBounds& bounds, OptDuration& last_output_time,
                                           StepList<Y>& out) {
    detail::run_eval_pass<EAGER, IS_MAX>(queue, cache, bounds, last_output_time, out);
}

// The evaluation times a new child step at s queues, as registration does.
[[gnu::noinline]] void enqueue_eval_windows(EvalQueue& queue, Duration s,
                                            const TimeInterval& interval, Duration first_time,
                                            const OptDuration& last_output_time) {
    detail::queue_windows_of(queue, s, interval, first_time, last_output_time);
}

template <class Queue>
std::vector<double> queue_times(const Queue& q) {
    std::vector<double> out;
    for (std::size_t i = 0; i < q.size(); ++i) out.push_back(as_secs_f64(q[i]));
    return out;
}

template <class Y>
std::vector<std::pair<double, Y>> cached(const RingBuffer<Y>& cache) {
    std::vector<std::pair<double, Y>> out;
    for (std::size_t i = 0; i < cache.size(); ++i) {
        out.emplace_back(as_secs_f64(cache[i].timestamp), cache[i].value);
    }
    return out;
}

template <class Y>
std::vector<std::pair<double, Y>> timed(const StepList<Y>& steps) {
    std::vector<std::pair<double, Y>> out;
    for (const auto& s : steps) out.emplace_back(as_secs_f64(s.timestamp), s.value);
    return out;
}

template <class Y>
Step<Y> child_step(double secs, Y value) {
    return output_step(value, t(secs));
}

// The predicate x > c.
template <class Y>
StlOperatorAndSignalIdentifier<Y> above(double c) {
    return std::make_unique<Atomic<Y>>(Predicate::greater_than(intern("x"), c), false);
}

// ---------------------------------------------------------------- queue

TEST(EnqueueEval, keeps_the_queue_ascending_without_duplicates) {
    EvalQueue q;
    enqueue_eval(q, t(1));
    enqueue_eval(q, t(3));
    struct Case {
        double time;
        std::vector<double> after;
    };
    const std::vector<Case> cases = {
        {5, {1, 3, 5}},          // appended
        {3, {1, 3, 5}},          // duplicate in the middle
        {1, {1, 3, 5}},          // duplicate of the front
        {5, {1, 3, 5}},          // duplicate of the back
        {2, {1, 2, 3, 5}},       // inserted in order
        {0.5, {0.5, 1, 2, 3, 5}},  // new front
        {2, {0.5, 1, 2, 3, 5}},
        {4, {0.5, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        enqueue_eval(q, t(c.time));
        EXPECT_EQ(queue_times(q), c.after) << "after enqueueing " << c.time;
    }
}

TEST(EnqueueEval, windows_of_a_child_step_respect_first_and_last_output) {
    struct Case {
        const char* name;
        double first_time;
        std::optional<double> last_output;
        double s;
        std::vector<double> queued;
    };
    const std::vector<Case> cases = {
        {"both candidates", 0, std::nullopt, 2, {1, 2}},  // 2 - 3 is below zero
        {"s - b too", 0, std::nullopt, 4, {1, 3, 4}},
        {"last output blocks equal", 0, 1.0, 2, {2}},
        {"first time blocks earlier", 1.5, std::nullopt, 2, {2}},
        {"s always queued", 5, 9.0, 2, {2}},
    };
    for (const auto& c : cases) {
        EvalQueue q;
        OptDuration last = c.last_output ? OptDuration{t(*c.last_output)} : std::nullopt;
        enqueue_eval_windows(q, t(c.s), window(1, 3), t(c.first_time), last);
        EXPECT_EQ(queue_times(q), c.queued) << c.name;
    }
}

// -------------------------------------------------------- registration

struct Registry {
    RingBuffer<double> cache;
    EvalQueue queue;
    OptDuration first_time, last_output, known_through, dirty_until;
    TimeInterval interval = window(0, 10);

    template <bool IS_MAX>
    void add(double secs, double value) {
        StepList<double> steps{child_step(secs, value)};
        register_sub_steps<IS_MAX>(cache, queue, steps, interval, first_time, last_output,
                                   known_through, dirty_until);
    }
};

TEST(Registration, dominated_values_leave_the_back_of_the_cache) {
    struct Case {
        const char* name;
        bool is_max;
        std::vector<std::pair<double, double>> steps;
        std::vector<std::pair<double, double>> cache;
        std::optional<double> dirty_until;
    };
    const std::vector<Case> cases = {
        {"max keeps a falling run", true, {{0, 5}, {1, 3}, {2, 4}}, {{0, 5}, {2, 4}}, {}},
        {"min keeps a rising run", false, {{0, 5}, {1, 3}, {2, 4}}, {{1, 3}, {2, 4}}, {}},
        {"ties dominate", false, {{0, 5}, {1, 3}, {2, 4}, {3, 3}}, {{3, 3}}, {}},
        // NaN is never removed, and cannot stand for the 5 after it.
        {"NaN neither removes nor is removed", true,
         {{0, 1}, {1, NAN}, {2, 5}}, {{0, 1}, {1, NAN}, {2, 5}}, 1},
    };
    for (const auto& c : cases) {
        Registry r;
        for (auto [s, v] : c.steps) {
            if (c.is_max) {
                r.add<true>(s, v);
            } else {
                r.add<false>(s, v);
            }
        }
        const auto got = cached(r.cache);
        ASSERT_EQ(got.size(), c.cache.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.cache[i].first) << c.name;
            if (std::isnan(c.cache[i].second)) {
                EXPECT_TRUE(std::isnan(got[i].second)) << c.name;
            } else {
                EXPECT_EQ(got[i].second, c.cache[i].second) << c.name;
            }
        }
        EXPECT_EQ(r.dirty_until, c.dirty_until ? OptDuration{t(*c.dirty_until)} : std::nullopt)
            << c.name;
    }
}

TEST(Registration, interval_dominance_needs_separated_or_touching_bounds) {
    struct Case {
        RI older;
        RI newer;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {{0, 2}, {2, 3}, 1},    // touching: removed
        {{0, 2.5}, {2, 3}, 2},  // overlapping: kept
        {{0, 1}, {2, 3}, 1},
    };
    for (const auto& c : cases) {
        RingBuffer<RI> cache;
        EvalQueue q;
        OptDuration first, dirty;
        StepList<RI> steps{child_step(0, c.older), child_step(1, c.newer)};
        register_sub_steps<true>(cache, q, steps, window(0, 10), first, std::nullopt,
                                 std::nullopt, dirty);
        EXPECT_EQ(cache.size(), c.kept);
    }
}

TEST(Registration, dominance_stops_at_known_through_and_beyond_the_earliest_window) {
    {
        Registry r;  // the child may still output before 2 s
        r.known_through = t(2);
        r.add<true>(1, 1);
        r.add<true>(2, 2);
        r.add<true>(3, 3);
        EXPECT_EQ(cached(r.cache), (std::vector<std::pair<double, double>>{{2, 2}, {3, 3}}));
        EXPECT_EQ(r.dirty_until, t(2));  // 3 dominates 2 but 2 stays: dirty
    }
    {
        Registry r;  // 12 s lies past the earliest pending window [0, 10]
        r.add<true>(0, 1);
        r.add<true>(12, 2);
        EXPECT_EQ(r.cache.size(), 2u);
        EXPECT_EQ(r.dirty_until, t(0));
        EXPECT_EQ(r.cache[0].valid_until, t(12));
    }
}

TEST(Registration, late_steps_refine_or_requeue_windows) {
    Registry r;
    r.interval = window(1, 2);
    r.add<true>(0, 1);
    r.add<true>(4, 0);
    r.queue.clear();
    r.last_output = t(3);  // everything up to 3 s has been output

    r.add<true>(4, 7);  // same time as a cached step: value replaced, nothing queued
    EXPECT_TRUE(r.queue.empty());
    EXPECT_EQ(r.dirty_until, t(4));
    EXPECT_EQ(r.cache.back().value, 7);
    EXPECT_EQ(r.cache.back().valid_until, Duration::MAX);

    r.add<true>(3, 5);  // between: inserted in order, windows queued again
    EXPECT_EQ(queue_times(r.queue), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(cached(r.cache), (std::vector<std::pair<double, double>>{{0, 1}, {3, 5}, {4, 7}}));
    EXPECT_EQ(r.cache[0].valid_until, t(3));
    EXPECT_EQ(r.cache[1].valid_until, t(4));
}

TEST(Registration, a_closed_step_keeps_its_validity_after_its_successor_is_dropped) {
    Registry r;
    r.add<true>(0, 5);
    r.add<true>(1, 3);  // closes 5 at 1 s
    r.add<true>(2, 4);  // drops 3; 5 stays closed at 1 s
    EXPECT_EQ(r.cache[0].valid_until, t(1));
    EXPECT_EQ(r.cache.zoh_at(t(1.5)), nullptr);
}

// --------------------------------------------------------- window value

TEST(WindowValue, reads_the_value_in_force_and_the_steps_inside) {
    RingBuffer<double> cache;
    for (auto [s, v] : std::vector<std::pair<double, double>>{{0, 1}, {2, 5}, {3, 4}, {6, 9}}) {
        cache.insert_step(child_step(s, v));
    }
    struct Case {
        const char* name;
        double ws, we, known_until;
        std::optional<double> dirty_until;
        std::optional<double> max;
    };
    const std::vector<Case> cases = {
        {"clean: first inside stands for all", 1, 4, 10, std::nullopt, 5},
        {"value in force joins", 2.5, 4, 10, std::nullopt, 5},
        {"unknown start: only steps inside", 2.5, 4, 2.4, std::nullopt, 4},
        {"step exactly at start", 3, 5, 10, std::nullopt, 4},
        {"no step inside", 4, 5, 10, std::nullopt, 4},
        {"nothing at all", 4, 5, 3.5, std::nullopt, std::nullopt},
        {"dirty at the start: full fold", 0, 7, 10, 0.0, 9},
        {"dirty one ns before the start: clean", 0.5, 7, 10, 0.499999999, 5},
    };
    for (const auto& c : cases) {
        EvalBounds b{t(c.known_until), t(c.known_until), std::nullopt,
                     c.dirty_until ? OptDuration{t(*c.dirty_until)} : std::nullopt, window(0, 0)};
        EXPECT_EQ(window_value<true>(cache, t(c.ws), t(c.we), b), c.max) << c.name;
    }
    // The clean shortcut trusts the cache's order: 9 at 6 s would be missed,
    // which is why registration marks such caches dirty.
    EvalBounds clean{t(10), t(10), std::nullopt, std::nullopt, window(0, 0)};
    EXPECT_EQ(window_value<true>(cache, t(0.5), t(7), clean), 5);
}

TEST(WindowValue, a_step_closed_at_the_start_is_not_in_force) {
    RingBuffer<bool> cache;
    Step<bool> closed = child_step(0, false);
    closed.valid_until = t(10);
    cache.steps.push_back(closed);
    cache.steps.push_back(child_step(10, true));
    EvalBounds b{t(20), t(20), std::nullopt, std::nullopt, window(1, 2)};
    EXPECT_EQ(window_value<true>(cache, t(1), t(2), b), false);  // 10 s is outside
    EXPECT_EQ(window_value<true>(cache, t(10), t(12), b), true);
    cache.steps[0].valid_until = t(1);
    EXPECT_EQ(window_value<true>(cache, t(1), t(2), b), std::nullopt);
}

// ------------------------------------------------------- delayed update

TEST(DelayedEventually, worked_example_over_booleans) {
    auto [child, script] = scripted<bool>();
    Eventually<bool, false, false> op(window(0, 2), std::move(child));
    struct Row {
        bool value;
        std::vector<std::pair<double, bool>> outputs;
        std::vector<double> queue;
        std::vector<std::pair<double, bool>> cache;
    };
    const std::vector<Row> rows = {
        {false, {}, {0}, {{0, false}}},
        {true, {}, {0, 1}, {{1, true}}},
        {false, {{0, true}}, {1, 2}, {{1, true}, {2, false}}},
        {false, {{1, true}}, {2, 3}, {{1, true}, {3, false}}},
        {false, {{2, false}}, {3, 4}, {{4, false}}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        script->then({{double(i), rows[i].value}});
        const auto out = op.update(sample("x", 0, double(i)));
        EXPECT_EQ(timed(out), rows[i].outputs) << "sample " << i;
        EXPECT_EQ(queue_times(op.eval_queue()), rows[i].queue) << "sample " << i;
        EXPECT_EQ(cached(op.cache()), rows[i].cache) << "sample " << i;
        if (i == 3) {
            EXPECT_EQ(op.cache()[0].valid_until, t(2));  // closed by the dropped 2 s
        }
    }
}

}  // namespace
}  // namespace kavix

namespace kavix {
namespace {

// ------------------------------------------- reference over random traces

// Equal, with NaN equal to NaN.
bool same_value(bool a, bool b) { return a == b; }
bool same_value(double a, double b) { return a == b || (a != a && b != b); }
bool same_value(const RI& a, const RI& b) {
    return same_value(a.lower, b.lower) && same_value(a.upper, b.upper);
}

struct Trace {
    std::vector<Duration> times;
    std::vector<double> values;
    std::vector<Name> signals;  // all x when empty
};

// Samples of x at irregular whole-millisecond times, values in [-1, 1] with
// a share of NaN.
Trace random_trace(unsigned seed, std::size_t n, int max_gap_ms, double nan_share = 0) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> gap(1, max_gap_ms);
    std::uniform_real_distribution<double> value(-1, 1);
    std::bernoulli_distribution nan(nan_share);
    Trace trace;
    std::uint64_t ms = gap(rng) - 1;
    for (std::size_t i = 0; i < n; ++i) {
        trace.times.push_back(Duration::from_millis(ms));
        trace.values.push_back(nan(rng) ? NAN : value(rng));
        ms += gap(rng);
    }
    return trace;
}

// The window value straight from the definition: the sample in force at
// t + a combined with every sample in (t + a, t + b].
template <class Y, bool IS_MAX>
Y reference_window(const Trace& trace, Duration t0, TimeInterval iv) {
    using Alg = WindowAlgebra<Y, IS_MAX>;
    using Sem = RobustnessSemantics<Y>;
    const Duration ws = add(t0, iv.start), we = add(t0, iv.end);
    std::optional<Y> acc;
    for (std::size_t i = 0; i < trace.times.size(); ++i) {
        const bool in_force = trace.times[i] <= ws &&
                              (i + 1 == trace.times.size() || trace.times[i + 1] > ws);
        if (in_force || (trace.times[i] > ws && trace.times[i] <= we)) {
            const Y v = Sem::atomic_greater_than(trace.values[i], 0);
            acc = acc ? Alg::combine(*acc, v) : v;
        }
    }
    return acc.value_or(Alg::identity());
}

// Every time a child step can open or close a window is an output time once
// its window lies within the trace.
template <class Y, bool IS_MAX>
std::vector<std::pair<Duration, Y>> reference_outputs(const Trace& trace, TimeInterval iv) {
    std::vector<Duration> candidates;
    for (Duration s : trace.times) {
        candidates.push_back(s);
        for (Duration off : {iv.start, iv.end}) {
            const OptDuration x = checked_sub(s, off);
            if (x && *x >= trace.times.front()) candidates.push_back(*x);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<std::pair<Duration, Y>> out;
    for (Duration c : candidates) {
        if (add(c, iv.end) <= trace.times.back()) {
            out.emplace_back(c, reference_window<Y, IS_MAX>(trace, c, iv));
        }
    }
    return out;
}

template <class Y, bool EAGER, bool ROSI, bool IS_MAX>
std::vector<StepList<Y>> run(UnaryTemporalOperator<Y, EAGER, ROSI, IS_MAX>& op,
                             const Trace& trace) {
    std::vector<StepList<Y>> per_sample;
    for (std::size_t i = 0; i < trace.times.size(); ++i) {
        per_sample.push_back(op.update(Step<double>{intern("x"), trace.values[i], trace.times[i]}));
    }
    return per_sample;
}

const std::vector<TimeInterval> reference_windows = {
    {Duration::ZERO, Duration::ZERO},
    {Duration::ZERO, Duration::from_millis(50)},
    {Duration::from_millis(20), Duration::from_millis(50)},
    {Duration::from_millis(30), Duration::from_millis(30)},
    {Duration::from_millis(7), Duration::from_millis(400)},
};

template <class Y, bool IS_MAX>
void check_delayed_against_reference() {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        for (const TimeInterval& iv : reference_windows) {
            const double nan_share = seed > 2 ? 0.1 : 0;
            const Trace trace = random_trace(seed, 300, seed == 1 ? 1 : 15, nan_share);
            UnaryTemporalOperator<Y, false, false, IS_MAX> op(iv, above<Y>(0));
            std::vector<std::pair<Duration, Y>> got;
            for (const auto& list : run(op, trace)) {
                for (const auto& s : list) {
                    EXPECT_TRUE(got.empty() || s.timestamp > got.back().first) << "delayed order";
                    got.emplace_back(s.timestamp, s.value);
                }
            }
            const auto want = reference_outputs<Y, IS_MAX>(trace, iv);
            ASSERT_EQ(got.size(), want.size()) << op.to_string() << " seed " << seed;
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].first, want[i].first) << op.to_string() << " seed " << seed;
                ASSERT_TRUE(same_value(got[i].second, want[i].second))
                    << op.to_string() << " seed " << seed << " at " << duration_text(want[i].first);
            }
        }
    }
}

TEST(DelayedReference, matches_the_definition_on_random_traces) {
    check_delayed_against_reference<double, true>();
    check_delayed_against_reference<double, false>();
    check_delayed_against_reference<bool, true>();
    check_delayed_against_reference<bool, false>();
    check_delayed_against_reference<RI, true>();
    check_delayed_against_reference<RI, false>();
}

}  // namespace
}  // namespace kavix

namespace kavix {
namespace {

// ------------------------------------------------------------- eager mode

// The verdicts an eager update gives: its steps named "output".
std::vector<std::pair<double, bool>> verdicts(const StepList<bool>& steps) {
    std::vector<std::pair<double, bool>> out;
    for (const auto& s : steps) {
        if (s.signal == output_name()) out.emplace_back(as_secs_f64(s.timestamp), s.value);
    }
    return out;
}

// Eager over booleans, one sample of x > 0 per update: a window is decided
// by its absorbing value anywhere in it (G false, F true), and by the other
// value once it is known all over it; each time gets its verdict once, at
// the update that decides it, also a time a later sample creates.
TEST(EagerWindows, decide_with_the_sample_that_decides_them) {
    struct Row {
        bool eventually;
        double a, b;
        std::vector<std::pair<double, double>> samples;  // (value, time)
        std::vector<std::vector<std::pair<double, bool>>> verdicts;  // per sample
    };
    const std::vector<Row> rows = {
        // G[0, 1]: 0 waits for x at 1; the fall at 2 decides 1 and 2 at once.
        {false, 0, 1, {{1, 0}, {1, 1}, {-1, 2}, {1, 3}, {1, 4}},
         {{}, {{0, true}}, {{1, false}, {2, false}}, {}, {{3, true}}}},
        // F[0, 1]: true at once; 2 waits for the rise at 3.
        {true, 0, 1, {{1, 0}, {1, 1}, {-1, 2}, {1, 3}},
         {{{0, true}}, {{1, true}}, {}, {{2, true}, {3, true}}}},
        // G[1, 2]: the fall at 1.5 decides 0, and 0.5, a time that sample
        // creates (its window starts there), with it; 1, 1.5 and 2 wait for x
        // to be known through their windows.
        {false, 1, 2, {{1, 0}, {-1, 1.5}, {1, 2}, {1, 4}},
         {{}, {{0, false}, {0.5, false}}, {}, {{1, true}, {1.5, true}, {2, true}}}},
        // F[0, 2] over a long false stretch: nothing until the rise, which
        // decides every time within b before it.
        {true, 0, 2, {{-1, 0}, {-1, 1}, {-1, 2}, {-1, 3}, {1, 4}},
         {{}, {}, {{0, false}}, {{1, false}}, {{2, true}, {3, true}, {4, true}}}},
    };
    for (const Row& row : rows) {
        const TimeInterval w = window(row.a, row.b);
        std::unique_ptr<StlOperatorTrait<bool>> op;
        if (row.eventually) {
            op = std::make_unique<Eventually<bool, true, false>>(w, above<bool>(0));
        } else {
            op = std::make_unique<Globally<bool, true, false>>(w, above<bool>(0));
        }
        SCOPED_TRACE(op->to_string());
        for (int round = 0; round < 2; ++round) {  // a reset node answers as a fresh one
            for (std::size_t i = 0; i < row.samples.size(); ++i) {
                const auto [x, time] = row.samples[i];
                EXPECT_EQ(verdicts(op->update(sample("x", x, time))), row.verdicts[i])
                    << "sample " << i << " round " << round;
            }
            op->reset();
        }
    }
}

TEST(EagerAbsorbing, only_the_infinite_extreme_settles_an_incomplete_window) {
    auto [child, script] = scripted<RI>();
    Eventually<RI, true, false> op(window(0, 5), std::move(child));
    script->then({{0, RI{3, INF}}});
    EXPECT_TRUE(op.update(sample("x", 0, 0)).empty());
    script->then({{1, RI{INF, INF}}});
    EXPECT_EQ(timed(op.update(sample("x", 0, 1))),
              (std::vector<std::pair<double, RI>>{{0, {INF, INF}}, {1, {INF, INF}}}));
}

// Eager over reals and intervals keeps the delayed mode's queue: windows
// are decided in time order, one not yet complete only by the infinite
// extreme that settles it (inf for F, -inf for G). Over -inf and inf alone
// the reals act as booleans.
TEST(EagerEventually, walk_stops_at_the_first_undecided_window_and_absorbs_early) {
    auto [child, script] = scripted<double>();
    Eventually<double, true, false> op(window(0, 1), std::move(child));
    EXPECT_EQ(op.known_through(), Duration::ZERO);  // nothing output yet, child states none

    // [0, 1] is complete (-inf); [1, 2] is not and is -inf so far, so the
    // walk stops although [2, 3] already holds an inf step.
    script->known_through = t(1);
    script->then({{0, -INF}, {1, -INF}, {3, INF}});
    EXPECT_EQ(timed(op.update(sample("x", 0, 3))),
              (std::vector<std::pair<double, double>>{{0, -INF}}));
    EXPECT_EQ(op.known_through(), t(0));  // child 1 s - b, capped by the last output

    // The child's horizon moves on without new steps: [1, 2] and [2, 3]
    // complete, [3, 4] incomplete but settled by inf at 3 s.
    script->known_through = t(5);
    EXPECT_EQ(timed(op.update(sample("x", 0, 4))),
              (std::vector<std::pair<double, double>>{{1, -INF}, {2, INF}, {3, INF}}));
    EXPECT_TRUE(op.eval_queue().empty());
    EXPECT_EQ(op.known_through(), t(4));  // 5 s - 1 s: nothing is pending before it
    script->known_through.reset();
    EXPECT_EQ(op.known_through(), t(3));
}

// Eager over reals: the child's horizon less b, capped by the last output,
// or the child's horizon less b while no time is pending before it (the
// queue is empty here).
TEST(EagerKnownThrough, is_the_childs_horizon_less_b_capped_by_the_last_output) {
    struct Case {
        std::optional<double> child;
        double expected;
    };
    const std::vector<Case> cases = {{std::nullopt, 4}, {5, 3}, {1, 0}, {9, 7}};
    for (const auto& c : cases) {
        auto [child, script] = scripted<double>();
        Eventually<double, true, false> op(window(0, 2), std::move(child));
        script->then({{4, INF}});  // settles its windows: output at once
        ASSERT_EQ(op.update(sample("x", 0, 4)).size(), 1u);
        script->known_through = c.child ? OptDuration{t(*c.child)} : std::nullopt;
        EXPECT_EQ(op.known_through(), t(c.expected));
    }
}

// A NaN child value is skipped by the combination, so it cannot stand for
// the steps after it: the windows it starts are folded in full.
TEST(NanChildValues, do_not_hide_the_steps_after_them) {
    struct Case {
        const char* name;
        std::vector<double> values;  // at 0 s, 1 s, ...
        std::vector<std::pair<double, double>> outputs;  // once all are in
    };
    const std::vector<Case> cases = {
        {"max after NaN", {1, NAN, 5, 0, 0, 0}, {{0, 5}, {1, 5}, {2, 5}, {3, 0}}},
        {"NaN first", {NAN, 2, 1, 0, 0}, {{0, 2}, {1, 2}, {2, 1}}},
        {"only NaN", {NAN, NAN, NAN}, {{0, NAN}}},
    };
    for (const auto& c : cases) {
        Eventually<double, false, false> op(window(0, 2), above<double>(0));
        std::vector<std::pair<double, double>> got;
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            for (auto& o : timed(op.update(sample("x", c.values[i], double(i))))) got.push_back(o);
        }
        ASSERT_EQ(got.size(), c.outputs.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.outputs[i].first) << c.name;
            if (std::isnan(c.outputs[i].second)) {
                EXPECT_TRUE(std::isnan(got[i].second)) << c.name;
            } else {
                EXPECT_EQ(got[i].second, c.outputs[i].second) << c.name << " at " << got[i].first;
            }
        }
    }
    // Eager: NaN then an absorbing -inf decides the pending window at once.
    auto [child, script] = scripted<double>();
    Globally<double, true, false> op(window(0, 5), std::move(child));
    script->then({{0, NAN}});
    EXPECT_TRUE(op.update(sample("x", 0, 0)).empty());
    script->then({{1, -INF}});
    EXPECT_EQ(timed(op.update(sample("x", 0, 1))),
              (std::vector<std::pair<double, double>>{{0, -INF}, {1, -INF}}));
}

// ------------------------------------------- robustness interval

// "0 (1, 2); 1ns~ (-inf, 4)": one update's steps, "~" marking a step that
// only says where the value changes between output times.
std::string restated(const StepList<RI>& steps) {
    std::string out;
    for (const Step<RI>& s : steps) {
        if (!out.empty()) out += "; ";
        out += duration_text(s.timestamp);
        out += s.signal == "output" ? " (" : "~ (";
        append_plain_real(out, s.value.lower);
        out += ", ";
        append_plain_real(out, s.value.upper);
        out += ')';
    }
    return out;
}

template <bool IS_MAX>
std::vector<std::string> restate_samples(TimeInterval iv, const std::vector<double>& values,
                                         const std::vector<double>& times) {
    UnaryTemporalOperator<RI, false, true, IS_MAX> op(iv, above<RI>(0));
    std::vector<std::string> got;
    for (std::size_t i = 0; i < values.size(); ++i) {
        got.push_back(restated(op.update(sample("x", values[i], times[i]))));
    }
    return got;
}

TEST(RosiWindows, the_part_of_a_window_after_the_childs_last_sample_is_unknown) {
    // x known through 0 s, then 1 s. For t up to 1 s - b every window is
    // known; just after, its end passes 1 s and one bound opens (the upper
    // of F, the lower of G); from just after 1 s - a the whole window is
    // unknown. Output times: the samples and t - a, t - b of each.
    EXPECT_EQ(restate_samples<true>(window(0.5, 1), {2, 3}, {0, 1}),
              (std::vector<std::string>{"0ns (-inf, inf)",
                                        "0ns (3, 3); 1ns~ (3, inf); 500ms (3, inf); "
                                        "500.000001ms~ (-inf, inf); 1s (-inf, inf)"}));
    EXPECT_EQ(restate_samples<false>(window(0.5, 1), {2, 3}, {0, 1}),
              (std::vector<std::string>{"0ns (-inf, inf)",
                                        "0ns (2, 2); 1ns~ (-inf, 2); 500ms (-inf, 3); "
                                        "500.000001ms~ (-inf, inf); 1s (-inf, inf)"}));
    // A falling signal: each sample lowers the upper bound of G at the times
    // whose window reaches it. A restatement reaches the last time the one
    // before gave, as at 1 ns and just after 1 s.
    EXPECT_EQ(restate_samples<false>(window(0, 2), {3, 2, 1}, {0, 1, 2}),
              (std::vector<std::string>{
                  "0ns (-inf, 3); 1ns~ (-inf, inf)",
                  "0ns (-inf, 2); 1ns~ (-inf, 2); 1s (-inf, 2); 1.000000001s~ (-inf, inf)",
                  "0ns (1, 1); 1ns~ (-inf, 1); 1s (-inf, 1); 1.000000001s~ (-inf, 1); 2s (-inf, 1); "
                  "2.000000001s~ (-inf, inf)",
              }));
}

TEST(RosiWindows, nan_child_values_bound_nothing_and_a_reversed_window_holds_its_start) {
    // NaN is no value: the fold of a window holding only NaN is NaN; beside
    // a number it gives that number.
    const double nan = std::nan("");
    // 0 s is final once x is known through 1 s.
    EXPECT_EQ(restate_samples<true>(window(0, 1), {nan, nan, 2}, {0, 1, 2}),
              (std::vector<std::string>{
                  "0ns (-inf, inf)",
                  "0ns (NaN, NaN); 1ns~ (-inf, inf); 1s (-inf, inf)",
                  "1ns~ (NaN, NaN); 1s (2, 2); 1.000000001s~ (2, inf); 2s (2, inf); "
                  "2.000000001s~ (-inf, inf)",
              }));
    // [1, 0.5] holds the value at its start alone, as the delayed mode takes it.
    EXPECT_EQ(restate_samples<false>(window(1, 0.5), {2, 3}, {0, 1}),
              (std::vector<std::string>{"0ns (-inf, inf)",
                                        "0ns (3, 3); 1ns~ (-inf, inf); 500ms (-inf, inf); 1s (-inf, inf)"}));
}

// The fold of every window of ascending times equals a fresh fold of its
// steps, NaN skipped, for the minimum and the maximum, over intervals and
// reals: the monotone queues drop each step at most once and keep ties to
// the later step. Past the middle of the cache the lower bound of the
// intervals is no longer kept, and the upper one still folds right. The
// cache drops steps before the window from its front as it goes, so that
// positions counted from its first step ever find the steps still held.
template <class Y, bool IS_MAX>
void check_sliding_window(RingBuffer<Y> cache, std::mt19937& rng) {
    using Alg = WindowAlgebra<Y, IS_MAX>;
    constexpr bool intervals = std::is_same_v<Y, RI>;
    const std::vector<Step<Y>> all(&cache[0], &cache[0] + cache.size());
    SlidingWindow<Y, IS_MAX> window;
    window.restart(0);
    std::size_t base = 0;
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t slid_first = 0;
    std::size_t slid_last = 0;
    std::uniform_int_distribution<std::size_t> stride(0, 3);
    while (last < all.size()) {
        const bool keep_lower = !intervals || last < all.size() / 2;
        EXPECT_TRUE(window.reaches(first, last));
        window.slide(cache, base, first, last, keep_lower, true);
        slid_first = first;
        slid_last = last;
        Y want = all[first].value;
        for (std::size_t i = first + 1; i <= last; ++i) want = Alg::combine(want, all[i].value);
        Y got = window.value(cache, base);
        if constexpr (intervals) {
            if (!keep_lower) {
                EXPECT_TRUE(std::isnan(got.lower));
                got.lower = want.lower;
            }
        }
        EXPECT_TRUE(same_value(got, want)) << record_text(got) << " for " << record_text(want)
                                           << " over [" << first << ", " << last << "]";
        last += stride(rng);
        first = std::min(last, first + stride(rng));
        const std::size_t dropped = std::min(first - base, stride(rng));
        cache.steps.drop_front(dropped);
        base += dropped;
    }
    // A window cannot slide back, nor over steps that changed: here the
    // last one it took, at slid_last.
    EXPECT_TRUE(window.reaches(slid_first, slid_last));
    if (slid_first > 0) {
        EXPECT_FALSE(window.reaches(slid_first - 1, slid_last));
    }
    window.forget_from(slid_last + 1);
    EXPECT_TRUE(window.reaches(slid_first, slid_last));
    window.forget_from(slid_last);
    EXPECT_FALSE(window.reaches(slid_first, slid_last));
}

TEST(RosiWindows, a_sliding_window_folds_like_a_fresh_fold) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> value(-2, 2);
    std::bernoulli_distribution nan(0.15);
    std::uniform_int_distribution<int> coarse(-2, 2);
    for (int round = 0; round < 20; ++round) {
        RingBuffer<RI> intervals;
        RingBuffer<double> reals;
        for (int i = 0; i < 200; ++i) {
            // Coarse values give ties, signed zeros among them.
            const double v = round % 2 ? value(rng) : coarse(rng) == 0 ? -0.0 : coarse(rng);
            const double w = nan(rng) ? NAN : v + (round % 3 ? 0.0 : value(rng) + 2);
            const Duration at = Duration::from_millis(std::uint64_t(i));
            intervals.insert_step(output_step(RI{nan(rng) ? NAN : v, w}, at));
            reals.insert_step(output_step(nan(rng) ? NAN : v, at));
        }
        check_sliding_window<RI, true>(intervals, rng);
        check_sliding_window<RI, false>(intervals, rng);
        check_sliding_window<double, true>(reals, rng);
        check_sliding_window<double, false>(reals, rng);
    }
}

// ------------------------------------------- passes over many queued times

// A pass walks the queue with cursors into the cache. Each time must still
// get the value window_value finds by a binary search and a fresh fold,
// and the value a pass over that time alone gives: for caches that are
// monotone or not, with NaN, and queues denser than the cache (windows
// sharing their first step) or sparser (cursors jumping far).
template <bool IS_MAX, class Y>
void check_pass_walk(const RingBuffer<Y>& cache, const EvalQueue& queue, const EvalBounds& bounds,
                     const std::string& name) {
    using Alg = WindowAlgebra<Y, IS_MAX>;
    EvalQueue all = queue;
    OptDuration last_all;
    StepList<Y> out_all;
    process_eval_buffer<false, IS_MAX>(all, cache, bounds, last_all, out_all);
    ASSERT_FALSE(out_all.empty()) << name;
    const EvalBounds& full_fold = bounds;
    std::size_t compared = 0;
    for (std::size_t i = 0; i < out_all.size(); ++i) {
        const Duration t = out_all[i].timestamp;
        ASSERT_EQ(t, queue[i]) << name;
        const Duration ws = add(t, bounds.interval.start);
        const Duration we = add(t, bounds.interval.end);
        if (we <= bounds.complete_until) {
            const Y want = window_value<IS_MAX>(cache, ws, we, full_fold).value_or(Alg::identity());
            EXPECT_TRUE(same_value(out_all[i].value, want))
                << name << " at " << duration_text(t) << ": " << record_text(out_all[i].value)
                << " in the pass, " << record_text(want) << " by window_value";
            ++compared;
        }
        EvalQueue one;
        enqueue_eval(one, t);
        OptDuration last_one;
        StepList<Y> out_one;
        process_eval_buffer<false, IS_MAX>(one, cache, bounds, last_one, out_one);
        ASSERT_EQ(out_one.size(), 1u) << name;
        EXPECT_TRUE(same_value(out_one[0].value, out_all[i].value))
            << name << " at " << duration_text(t) << ": " << record_text(out_all[i].value)
            << " in the pass, " << record_text(out_one[0].value) << " alone";
    }
    EXPECT_GT(compared, 3u) << name;
}

TEST(PassCursors, each_time_gets_the_value_of_its_window_alone) {
    struct Case {
        const char* name;
        int steps;      // cached steps, 10 ms apart
        int stride_ms;  // between queued times
        bool monotone;  // rising values (the clean shape of a minimum's cache)
        double nan_share;
    };
    const std::vector<Case> cases = {
        {"queue denser than the cache", 100, 3, false, 0},
        {"queue sparser than the cache", 400, 170, false, 0},
        {"one time per step", 200, 10, false, 0.1},
        {"monotone, sparse queue", 300, 90, true, 0},
    };
    const TimeInterval iv{Duration::from_millis(20), Duration::from_millis(450)};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> value(-1, 1);
    for (const auto& c : cases) {
        std::bernoulli_distribution nan(c.nan_share);
        RingBuffer<double> reals;
        for (int i = 0; i < c.steps; ++i) {
            const Duration at = Duration::from_millis(10 * std::uint64_t(i));
            const double v = nan(rng) ? NAN : c.monotone ? i / 100.0 : value(rng);
            reals.insert_step(output_step(v, at));
        }
        EvalQueue queue;
        for (int ms = 0; ms + 450 <= 10 * c.steps; ms += c.stride_ms) {
            enqueue_eval(queue, Duration::from_millis(std::uint64_t(ms)));
        }
        const Duration last = Duration::from_millis(10 * std::uint64_t(c.steps));
        // Delayed: every window complete; folded in full, or by the first
        // step when the cache is clean.
        const OptDuration dirty = c.monotone ? std::nullopt : OptDuration{last};
        const EvalBounds decided{last, last, std::nullopt, dirty, iv};
        check_pass_walk<true>(reals, queue, decided, c.name);
        check_pass_walk<false>(reals, queue, decided, c.name);
    }
}

// ---------------------------------------------------- mended faults

TEST(RosiWindows, a_window_over_a_window_reads_the_inner_ones_unknown_part) {
    // F[0, 0](F[0, 1](x > 0)): the outer node holds the inner one's values,
    // the unknown after its last sample included, so time 0 is not taken
    // for its first interval (-1, inf).
    Eventually<RI, false, true> op(
        window(0, 0), std::make_unique<Eventually<RI, false, true>>(window(0, 1), above<RI>(0)));
    std::vector<std::string> got;
    for (const auto& [x, at] : std::vector<std::pair<double, double>>{{-1, 0}, {2, 1}, {0.5, 2}, {1, 3}}) {
        got.push_back(restated(op.update(sample("x", x, at))));
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "0ns (-1, inf); 1ns~ (-inf, inf)",
                       "0ns (2, 2); 1ns~ (2, inf); 1s (2, inf); 1.000000001s~ (-inf, inf)",
                       "1ns~ (2, 2); 1s (2, 2); 1.000000001s~ (2, inf); 2s (0.5, inf); "
                       "2.000000001s~ (-inf, inf)",
                       "1.000000001s~ (2, 2); 2s (1, 1); 2.000000001s~ (1, inf); 3s (1, inf); "
                       "3.000000001s~ (-inf, inf)",
                   }));
}

}  // namespace
}  // namespace kavix

namespace kavix {
namespace {

// ------------------------------- whole trees against the delayed tree

// A window operator of either kind over `child`.
template <class Y, bool EAGER, bool ROSI>
StlOperatorAndSignalIdentifier<Y> temporal(bool is_max, std::uint64_t a_ms, std::uint64_t b_ms,
                                           StlOperatorAndSignalIdentifier<Y> child) {
    const TimeInterval iv{Duration::from_millis(a_ms), Duration::from_millis(b_ms)};
    if (is_max) return std::make_unique<Eventually<Y, EAGER, ROSI>>(iv, std::move(child));
    return std::make_unique<Globally<Y, EAGER, ROSI>>(iv, std::move(child));
}

enum class Shape {
    FF,       // F[0, 0](F[0, 1](x > 0))
    GF,       // G[0, 1](F[0, 1](x > 0))
    GF_MS,    // G[20ms, 50ms](F[0, 30ms](x > 0))
    FG_MS,    // F[10ms, 40ms](G[20ms, 20ms](x > 0))
    GFG,      // G[0, 50ms](F[10ms, 30ms](G[0, 20ms](x > 0)))
    G_AND,    // G[0, 30ms]((x > 0) and not (y < 0.3))
    F_OR,     // F[10ms, 40ms](G[0, 20ms](x > 0) or (y < 0.3))
    AND_FG,   // F[0, 50ms](x > 0) and G[5ms, 25ms](not (y < 0.3))
    G_IMPL,   // G[0, 60ms](not (x > 0) or F[0, 20ms](y < 0.3))
};
const std::vector<Shape> single_signal_shapes = {Shape::FF, Shape::GF, Shape::GF_MS, Shape::FG_MS,
                                                 Shape::GFG};
const std::vector<Shape> two_signal_shapes = {Shape::G_AND, Shape::F_OR, Shape::AND_FG,
                                              Shape::G_IMPL};

template <class Y, bool EAGER, bool ROSI>
StlOperatorAndSignalIdentifier<Y> build(Shape shape, bool interpolate = false) {
    const auto x = [&] {
        return std::make_unique<Atomic<Y>>(Predicate::greater_than(intern("x"), 0), interpolate);
    };
    const auto y = [&] {
        return std::make_unique<Atomic<Y>>(Predicate::less_than(intern("y"), 0.3), interpolate);
    };
    const auto F = [](std::uint64_t a, std::uint64_t b, StlOperatorAndSignalIdentifier<Y> c) {
        return temporal<Y, EAGER, ROSI>(true, a, b, std::move(c));
    };
    const auto G = [](std::uint64_t a, std::uint64_t b, StlOperatorAndSignalIdentifier<Y> c) {
        return temporal<Y, EAGER, ROSI>(false, a, b, std::move(c));
    };
    const auto not_ = [](StlOperatorAndSignalIdentifier<Y> c) {
        return std::make_unique<Not<Y>>(std::move(c));
    };
    const auto and_ = [](StlOperatorAndSignalIdentifier<Y> l, StlOperatorAndSignalIdentifier<Y> r) {
        return std::make_unique<And<Y, EAGER, ROSI>>(std::move(l), std::move(r));
    };
    const auto or_ = [](StlOperatorAndSignalIdentifier<Y> l, StlOperatorAndSignalIdentifier<Y> r) {
        return std::make_unique<Or<Y, EAGER, ROSI>>(std::move(l), std::move(r));
    };
    StlOperatorAndSignalIdentifier<Y> root;
    switch (shape) {
        case Shape::FF: root = F(0, 0, F(0, 1000, x())); break;
        case Shape::GF: root = G(0, 1000, F(0, 1000, x())); break;
        case Shape::GF_MS: root = G(20, 50, F(0, 30, x())); break;
        case Shape::FG_MS: root = F(10, 40, G(20, 20, x())); break;
        case Shape::GFG: root = G(0, 50, F(10, 30, G(0, 20, x()))); break;
        case Shape::G_AND: root = G(0, 30, and_(x(), not_(y()))); break;
        case Shape::F_OR: root = F(10, 40, or_(G(0, 20, x()), y())); break;
        case Shape::AND_FG: root = and_(F(0, 50, x()), G(5, 25, not_(y()))); break;
        case Shape::G_IMPL: root = G(0, 60, or_(not_(x()), F(0, 20, y()))); break;
    }
    root->get_signal_identifiers();  // fills the routing sets, as the monitor does
    return root;
}

// Samples of x, or of x and y interleaved (both start at the first time).
Trace random_samples(unsigned seed, std::size_t n, int max_gap_ms, bool two_signals,
                     double nan_share = 0) {
    Trace trace = random_trace(seed, n, max_gap_ms, nan_share);
    std::mt19937 rng(seed * 7919);
    std::bernoulli_distribution pick_y(0.5);
    for (std::size_t i = 0; i < n; ++i) {
        const bool y = two_signals && (i == 1 || (i > 1 && pick_y(rng)));
        trace.signals.push_back(intern(y ? "y" : "x"));
    }
    if (two_signals) trace.times[1] = trace.times[0];
    return trace;
}

template <class Y>
using Outputs = std::vector<std::vector<std::pair<Duration, Y>>>;

template <class Y>
Outputs<Y> feed(StlOperatorTrait<Y>& op, const Trace& trace, std::size_t from = 0,
                std::size_t to = SIZE_MAX) {
    Outputs<Y> per_sample;
    StepList<Y> out;
    for (std::size_t i = from; i < std::min(to, trace.times.size()); ++i) {
        out.clear();
        const Name signal = trace.signals.empty() ? intern("x") : trace.signals[i];
        op.update(Step<double>{signal, trace.values[i], trace.times[i]}, out);
        per_sample.emplace_back();
        // The monitor's outputs: eager nodes also pass on pending times and
        // pieces decided between output times.
        for (const auto& s : out) {
            if (s.signal == output_name()) per_sample.back().emplace_back(s.timestamp, s.value);
        }
    }
    return per_sample;
}

// Time -> value, and the index of the sample that decided it.
template <class Y>
std::map<Duration, std::pair<Y, std::size_t>> decided(const Outputs<Y>& per_sample) {
    std::map<Duration, std::pair<Y, std::size_t>> ref;
    for (std::size_t i = 0; i < per_sample.size(); ++i) {
        for (auto [time, v] : per_sample[i]) ref.emplace(time, std::make_pair(v, i));
    }
    return ref;
}

struct TreeRun {
    Shape shape;
    Trace trace;
};

std::vector<TreeRun> consistency_runs() {
    std::vector<TreeRun> runs;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const int gap = seed == 1 ? 100 : 15;
        for (Shape s : single_signal_shapes) {
            runs.push_back({s, random_samples(seed, 200, gap, false)});
        }
        for (Shape s : two_signal_shapes) {
            runs.push_back({s, random_samples(seed, 200, gap, true)});
        }
    }
    // NaN samples: a predicate over one is final although its bounds differ
    // from themselves.
    for (unsigned seed : {1u, 13u, 20u}) {
        for (Shape s : single_signal_shapes) {
            runs.push_back({s, random_samples(seed, 200, seed == 20 ? 15 : 100, false, 0.1)});
        }
    }
    return runs;
}

// Provisional intervals contain the delayed robustness, and each time ends
// with the exact delayed value.
TEST(RosiTrees, intervals_contain_the_robustness_and_end_exact) {
    for (const TreeRun& run : consistency_runs()) {
        const auto ref = decided(feed(*build<double, false, false>(run.shape), run.trace));
        auto op = build<RI, false, true>(run.shape);
        std::map<Duration, RI> newest;
        for (const auto& list : feed(*op, run.trace)) {
            for (auto [time, v] : list) {
                newest[time] = v;
                const auto r = ref.find(time);
                if (r == ref.end() || std::isnan(r->second.first)) continue;
                if (std::isnan(v.lower) || std::isnan(v.upper)) continue;  // nothing known yet
                EXPECT_TRUE(v.lower <= r->second.first && r->second.first <= v.upper)
                    << op->to_string() << " at " << duration_text(time) << ": " << record_text(v)
                    << " misses " << r->second.first;
            }
        }
        for (const auto& [time, r] : ref) {
            ASSERT_TRUE(newest.count(time)) << op->to_string() << " never output "
                                            << duration_text(time);
            EXPECT_TRUE(same_value(newest[time], RI{r.first, r.first}))
                << op->to_string() << " at " << duration_text(time) << ": "
                << record_text(newest[time]) << " instead of " << r.first;
        }
    }
}

// The eager outputs, read as a held signal, give every delayed verdict; a
// time both output is output by eager no later, and never changes value.
TEST(EagerTrees, give_the_delayed_verdicts_no_later) {
    for (const TreeRun& run : consistency_runs()) {
        for (bool interpolate : {false, true}) {
            const auto ref =
                decided(feed(*build<bool, false, false>(run.shape, interpolate), run.trace));
            auto op = build<bool, true, false>(run.shape, interpolate);
            std::map<Duration, std::pair<bool, std::size_t>> first;
            const auto per_sample = feed(*op, run.trace);
            for (std::size_t i = 0; i < per_sample.size(); ++i) {
                for (auto [time, v] : per_sample[i]) {
                    const auto [it, fresh] = first.emplace(time, std::make_pair(v, i));
                    EXPECT_TRUE(fresh || it->second.first == v)
                        << op->to_string() << " changed " << duration_text(time);
                }
            }
            for (const auto& [time, r] : ref) {
                auto held = first.upper_bound(time);
                ASSERT_NE(held, first.begin())
                    << op->to_string() << " nothing before " << duration_text(time);
                --held;
                EXPECT_EQ(held->second.first, r.first)
                    << op->to_string() << " at " << duration_text(time);
                if (held->first == time) {
                    EXPECT_LE(held->second.second, r.second)
                        << op->to_string() << " later than delayed at " << duration_text(time);
                }
            }
        }
    }
}

// ------------------------------------------------ reset and deep copy

template <class Y, bool EAGER, bool ROSI>
void check_reset_and_copy(Shape shape, const Trace& trace) {
    auto op = build<Y, EAGER, ROSI>(shape);
    const auto fresh = feed(*op, trace);

    // A reset node answers like a fresh one, in every mode.
    op->reset();
    EXPECT_EQ(feed(*op, trace), fresh) << op->to_string() << " after reset";

    // A copy made half-way goes on exactly like the original, independently.
    op->reset();
    const std::size_t half = trace.times.size() / 2;
    feed(*op, trace, 0, half);
    auto copy = op->clone_box();
    EXPECT_LE(copy->total_size(), op->total_size());
    const auto rest = feed(*op, trace, half);
    EXPECT_EQ(feed(*copy, trace, half), rest) << op->to_string() << " copy";
    EXPECT_EQ(rest, Outputs<Y>(fresh.begin() + half, fresh.end()));
}

TEST(ResetAndCopy, replay_the_fresh_outputs_in_every_mode) {
    for (Shape shape : single_signal_shapes) {
        const Trace trace = random_samples(5, 120, 40, false);
        check_reset_and_copy<double, false, false>(shape, trace);
        check_reset_and_copy<bool, true, false>(shape, trace);
        check_reset_and_copy<RI, false, true>(shape, trace);
    }
    for (Shape shape : two_signal_shapes) {
        const Trace trace = random_samples(6, 120, 40, true);
        check_reset_and_copy<double, false, false>(shape, trace);
        check_reset_and_copy<bool, true, false>(shape, trace);
        check_reset_and_copy<RI, false, true>(shape, trace);
    }
}

TEST(ResetAndCopy, replay_after_reset_narrows_to_the_same_exact_intervals) {
    // G[0, 1](F[0, 1](x > 0)) over whole seconds: a replay after reset must
    // narrow to the same exact intervals as the first run.
    auto op = build<RI, false, true>(Shape::GF);
    const std::vector<double> xs = {-1, 2, 0.5, 1, -3, 4};
    std::vector<StepList<RI>> first;
    for (std::size_t i = 0; i < xs.size(); ++i) first.push_back(op->update(sample("x", xs[i], i)));
    // Exact once known.
    const auto at_one = std::find_if(first[3].begin(), first[3].end(),
                                     [](const Step<RI>& s) { return s.timestamp == t(1); });
    ASSERT_NE(at_one, first[3].end());
    EXPECT_TRUE(same_value(at_one->value, RI{1, 1}));
    const std::size_t size = op->total_size();
    op->reset();
    EXPECT_EQ(op->total_size(), size);  // buffers keep their room
    for (std::size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(timed(op->update(sample("x", xs[i], i))), timed(first[i])) << "sample " << i;
    }
}

}  // namespace
}  // namespace kavix

namespace kavix {
namespace {

// ------------------------------------------------ operator interface

TEST(TemporalInterface, text_lookahead_reach_and_signals) {
    auto [child, script] = scripted<double>();
    script->lookahead = t(2);
    script->reach = {t(1), t(2)};
    script->signals = {intern("x")};
    Eventually<double, false, false> f(window(3, 5), std::move(child));
    EXPECT_EQ(f.get_max_lookahead(), t(7));
    EXPECT_EQ(f.reach(), (Reach{t(4), t(7)}));
    EXPECT_EQ(f.get_signal_identifiers().size(), 1u);
    EXPECT_TRUE(f.get_signal_identifiers().contains(intern("x")));

    Globally<double, false, false> g(window(3, 5), f.clone_box());
    EXPECT_EQ(g.reach(), (Reach{t(4 + 5), t(7 + 3)}));
    EXPECT_EQ(g.get_max_lookahead(), t(12));

    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Eventually<bool, false, false>(window(1, 2.5), above<bool>(0)).to_string(),
         "F[1, 2.5](x > 0)"},
        {Globally<RI, false, true>(window(0, 0.001), above<RI>(0)).to_string(),
         "G[0, 0.001](x > 0)"},
        {Globally<bool, true, false>(window(2, 1), above<bool>(0)).to_string(), "G[2, 1](x > 0)"},
        {g.to_string(), "G[3, 5](F[3, 5](scripted))"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(TemporalInterface, time_sums_beyond_the_largest_time_are_internal_faults) {
    const Duration near_max{UINT64_MAX, 0};
    {
        auto [child, script] = scripted<bool>();
        script->lookahead = t(1);
        try {
            Eventually<bool, false, false> op(TimeInterval{Duration::ZERO, near_max},
                                              std::move(child));
            FAIL() << "constructed";
        } catch (const InternalFault& fault) {
            EXPECT_STREQ(fault.what(), "overflow when adding durations");
        }
    }
    {
        auto [child, script] = scripted<bool>();
        script->reach = {Duration::ZERO, t(1)};
        Eventually<bool, false, false> op(TimeInterval{Duration::ZERO, near_max}, std::move(child));
        EXPECT_THROW(op.reach(), InternalFault);
    }
    {
        // The window end of a queued time overflows once the walk reaches it.
        auto [child, script] = scripted<bool>();
        Globally<bool, false, false> op(TimeInterval{near_max, near_max}, std::move(child));
        script->then({{1, true}});
        EXPECT_THROW(op.update(sample("x", 0, 1)), InternalFault);
    }
}

TEST(TemporalInterface, window_sums_beyond_the_largest_time_fault_in_the_robustness_interval_mode) {
    // F[0, MAX - 1 s] over steps at 0 s and 1 s: the windows of 0 s and 1 s
    // fit and are evaluated; that of the time just after 1 s, where the
    // child's value becomes unknown, ends past the largest time and faults
    // as the sum would. What the update evaluated is not delivered.
    auto [child, script] = scripted<RI>();
    Eventually<RI, false, true> op(TimeInterval{Duration::ZERO, *checked_sub(Duration::MAX, t(1))},
                                   std::move(child));
    script->then({{0, RI{1, 1}}, {1, RI{2, 2}}});
    StepList<RI> out{output_step(RI{7, 7}, t(9))};
    try {
        op.update(sample("x", 0, 1), out);
        FAIL() << "updated";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "overflow when adding durations");
    }
    EXPECT_EQ(timed(out), (std::vector<std::pair<double, RI>>{{9, {7, 7}}}));
}

TEST(TemporalInterface, total_size_counts_capacities) {
    struct Case {
        std::size_t fresh, after_one_step;
    };
    const Case eventually_bool{124 + 48, 124 + 48 + 4 * 36 + 4 * 12};
    const Case globally_real{124 + 48, 124 + 48 + 4 * 40 + 4 * 12};
    // The robustness-interval mode queues no times; a window not yet whole
    // is folded from its end, one interval per cached step.
    const Case eventually_interval{124 + 48, 124 + 48 + 4 * 48 + sizeof(RI)};

    Eventually<bool, false, false> f(window(0, 5), above<bool>(0));
    Globally<double, true, false> g(window(0, 5), above<double>(0));
    Eventually<RI, false, true> r(window(0, 5), above<RI>(0));
    EXPECT_EQ(f.total_size(), eventually_bool.fresh);
    EXPECT_EQ(g.total_size(), globally_real.fresh);
    EXPECT_EQ(r.total_size(), eventually_interval.fresh);
    f.update(sample("x", 1, 0));
    g.update(sample("x", 1, 0));
    r.update(sample("x", 1, 0));
    EXPECT_EQ(f.total_size(), eventually_bool.after_one_step);
    EXPECT_EQ(g.total_size(), globally_real.after_one_step);
    EXPECT_EQ(r.total_size(), eventually_interval.after_one_step);
    // A copy holds exactly its contents: one cached step, one queued time.
    EXPECT_EQ(f.clone_box()->total_size(), 124 + 48 + 36 + 12);

    // The inner node of two over one child: its size comes on top. The
    // outer one's windows are whole (its child's value is known at every
    // time): its window's two queues hold four entries each, a position and
    // a bound, the size of an interval.
    Eventually<RI, false, true> nested(
        window(0, 5), std::make_unique<Eventually<RI, false, true>>(window(0, 1), above<RI>(0)));
    nested.update(sample("x", 1, 0));
    EXPECT_EQ(nested.total_size(),
              eventually_interval.after_one_step + 124 + 4 * 48 + 2 * 4 * sizeof(RI));
}

// ---------------------------------------------------- update cycle

TEST(UpdateCycle, first_pass_decides_old_windows_before_new_steps_arrive) {
    // F[0, 2] over reals: at 5 s the windows of 0 s and 1 s are decided from
    // the old cache first, so 9 at 5 s may then drop both older steps.
    auto [child, script] = scripted<double>();
    Eventually<double, false, false> op(window(0, 2), std::move(child));
    script->then({{0, 1}});
    script->then({{1, 0}});
    script->then({{5, 9}});
    op.update(sample("x", 0, 0));
    op.update(sample("x", 0, 1));
    EXPECT_EQ(timed(op.update(sample("x", 0, 5))),
              (std::vector<std::pair<double, double>>{{0, 1}, {1, 0}, {3, 9}}));
    EXPECT_EQ(cached(op.cache()), (std::vector<std::pair<double, double>>{{5, 9}}));
    EXPECT_EQ(queue_times(op.eval_queue()), (std::vector<double>{5}));
}

TEST(UpdateCycle, horizons_follow_the_childs_known_through) {
    auto [child, script] = scripted<bool>();
    Globally<bool, false, false> op(window(0, 1), std::move(child));
    script->then({{0, true}, {1, true}, {2, false}});
    script->known_through = t(1);  // steps after 1 s may still change
    EXPECT_EQ(timed(op.update(sample("x", 0, 2))),
              (std::vector<std::pair<double, bool>>{{0, true}}));
    // No new step, but the horizon moves: the second pass and prune still run.
    script->known_through.reset();
    EXPECT_EQ(timed(op.update(sample("x", 0, 3))),
              (std::vector<std::pair<double, bool>>{{1, false}}));
    // A first step earlier than the lookahead: no first pass, nothing lost.
    auto [child2, script2] = scripted<bool>();
    Globally<bool, false, false> late(window(0, 2), std::move(child2));
    script2->then({{1, false}});
    EXPECT_TRUE(late.update(sample("x", 0, 1)).empty());
    EXPECT_EQ(queue_times(late.eval_queue()), (std::vector<double>{1}));
}

// An update that brings no child step and leaves the child's known_through
// as it was decides nothing; once known_through moves, the same empty update
// decides what it now covers. In both modes that skip such updates: delayed,
// and eager over reals, here over -inf and inf (the eager mode over
// booleans keeps no queue).
template <class Y, bool EAGER>
void check_updates_without_new_steps(Y yes, Y no) {
    using Timed = std::vector<std::pair<double, Y>>;
    auto [child, script] = scripted<Y>();
    Globally<Y, EAGER, false> op(window(0, 1), std::move(child));
    script->known_through = t(1);
    script->then({{0, yes}, {1, yes}, {2, yes}});
    EXPECT_EQ(timed(op.update(sample("x", 0, 2))), (Timed{{0, yes}}));
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(op.update(sample("x", 0, 3)).empty()) << "idle update " << i;
        EXPECT_EQ(queue_times(op.eval_queue()), (std::vector<double>{1, 2})) << "idle update " << i;
        EXPECT_EQ(op.last_output_time(), t(0)) << "idle update " << i;
    }
    script->known_through = t(2);
    EXPECT_EQ(timed(op.update(sample("x", 0, 4))), (Timed{{1, yes}}));
    EXPECT_TRUE(op.update(sample("x", 0, 5)).empty());
    op.reset();  // forgets the skipped state with the rest
    script->known_through.reset();
    script->then({{0, no}, {1, yes}});
    EXPECT_EQ(timed(op.update(sample("x", 0, 1))), (Timed{{0, no}}));
}

TEST(UpdateCycle, an_update_without_new_steps_decides_only_when_known_through_moves) {
    check_updates_without_new_steps<bool, false>(true, false);
    check_updates_without_new_steps<double, true>(INF, -INF);
}

TEST(UpdateCycle, late_child_step_requeues_windows_already_output) {
    // Eager over reals: an eager child decides 3 s early, then sends 1 s:
    // the window of 0 s is evaluated again and output again with its
    // unchanged value.
    auto [child, script] = scripted<double>();
    Eventually<double, true, false> op(window(0, 1), std::move(child));
    script->known_through = t(0);
    script->then({{0, INF}});
    EXPECT_EQ(timed(op.update(sample("x", 0, 0))),
              (std::vector<std::pair<double, double>>{{0, INF}}));
    script->then({{3, INF}});
    EXPECT_EQ(timed(op.update(sample("x", 0, 1))),
              (std::vector<std::pair<double, double>>{{2, INF}, {3, INF}}));
    script->known_through = t(3);
    script->then({{1, -INF}});
    EXPECT_EQ(timed(op.update(sample("x", 0, 2))),
              (std::vector<std::pair<double, double>>{{0, INF}, {1, -INF}}));
    // Nothing is pending: the prune keeps what windows starting after 2 s read.
    EXPECT_EQ(cached(op.cache()), (std::vector<std::pair<double, double>>{{1, -INF}, {3, INF}}));
}

TEST(Prune, keeps_the_step_in_force_at_the_earliest_pending_window) {
    // G[0, 2] over reals rising: dominated steps never go, so only the
    // prune bounds the cache; the step in force at the guard stays.
    Globally<double, false, false> op(window(0, 2), above<double>(0));
    for (int i = 0; i <= 10; ++i) op.update(sample("x", i, i));
    EXPECT_EQ(queue_times(op.eval_queue()), (std::vector<double>{9, 10}));
    EXPECT_EQ(cached(op.cache()).front().first, 8);
    EXPECT_LE(op.cache().size(), 3u);
}

TEST(Prune, zero_length_windows_keep_a_bounded_cache) {
    // F[0, 0] decides each time at once, so nothing stays queued; the cache
    // of a falling signal (nothing dominated) must still be pruned.
    Eventually<double, false, false> f(window(0, 0), above<double>(0));
    Globally<RI, false, true> g(window(0, 0), above<RI>(0));
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(timed(f.update(sample("x", -i, i))),
                  (std::vector<std::pair<double, double>>{{double(i), double(-i)}}));
        g.update(sample("x", i, i));
    }
    EXPECT_TRUE(f.eval_queue().empty());
    EXPECT_LE(f.cache().size(), 2u);
    EXPECT_LE(g.cache().size(), 2u);
}

}  // namespace
}  // namespace kavix

namespace kavix {
namespace {

// ------------------------------------------ decided-times pass (direct)

TEST(DecidedPass, stops_at_the_first_undecided_time) {
    RingBuffer<bool> empty;
    RingBuffer<bool> one_true;
    one_true.insert_step(child_step(1.5, true));
    struct Case {
        const char* name;
        bool eager;
        const RingBuffer<bool>* cache;
        double complete_until;
        std::optional<double> evaluate_before;
        std::vector<std::pair<double, bool>> outputs;
        std::vector<double> queue_after;
    };
    // F[0, 1] over the queue [0, 0.5, 1].
    const std::vector<Case> cases = {
        {"empty cache: identity when complete", false, &empty, 1.5, {}, {{0, false}, {0.5, false}},
         {1}},
        {"end exactly at complete_until", false, &empty, 1, {}, {{0, false}}, {0.5, 1}},
        {"end one ns later", false, &empty, 0.999999999, {}, {}, {0, 0.5, 1}},
        {"evaluate_before equal is not evaluated", false, &empty, 5, 0.5, {{0, false}},
         {0.5, 1}},
        {"eager: empty cache stops at the first incomplete", true, &empty, 1.5, {},
         {{0, false}, {0.5, false}}, {1}},
        {"eager: absorbed though incomplete", true, &one_true, 0, {},
         {{0.5, true}, {1, true}}, {}},
    };
    for (const auto& c : cases) {
        EvalQueue q;
        for (double s : {0.0, 0.5, 1.0}) enqueue_eval(q, t(s));
        OptDuration last;
        StepList<bool> out;
        EvalBounds b{t(c.complete_until), t(c.complete_until),
                     c.evaluate_before ? OptDuration{t(*c.evaluate_before)} : std::nullopt,
                     std::nullopt, window(0, 1)};
        // The eager case over one_true starts at 0.5: drop 0, whose window
        // [0, 1] holds nothing and is incomplete.
        if (c.cache == &one_true) q.pop_front();
        if (c.eager) {
            process_eval_buffer<true, true>(q, *c.cache, b, last, out);
        } else {
            process_eval_buffer<false, true>(q, *c.cache, b, last, out);
        }
        EXPECT_EQ(timed(out), c.outputs) << c.name;
        EXPECT_EQ(queue_times(q), c.queue_after) << c.name;
        if (c.outputs.empty()) {
            EXPECT_FALSE(last) << c.name;
        } else {
            EXPECT_EQ(last, t(c.outputs.back().first)) << c.name;
        }
    }
}

// The outputs of a pass over the queue [0] of F[1, 2], then, over that of
// G[1, 2] (first empty, then [0] again), with nothing cached and the
// windows complete.
template <bool EAGER>
std::vector<std::pair<double, RI>> empty_window_outputs() {
    RingBuffer<RI> cache;
    EvalQueue q;
    enqueue_eval(q, t(0));
    OptDuration last;
    StepList<RI> out;
    const EvalBounds b{t(5), t(5), std::nullopt, std::nullopt, window(1, 2)};
    process_eval_buffer<EAGER, true>(q, cache, b, last, out);
    process_eval_buffer<EAGER, false>(q, cache, b, last, out);  // queue already empty
    enqueue_eval(q, t(0));
    process_eval_buffer<EAGER, false>(q, cache, b, last, out);
    return timed(out);
}

TEST(DecidedPass, empty_complete_window_gives_the_identity) {
    const std::vector<std::pair<double, RI>> identities = {{0, {-INF, -INF}}, {0, {INF, INF}}};
    EXPECT_EQ(empty_window_outputs<false>(), identities);
    EXPECT_EQ(empty_window_outputs<true>(), identities);
}

TEST(RosiUpdate, a_window_is_final_once_the_childs_input_is_sampled_past_it) {
    // The child, of lookahead 2 s, known through what its sampled_through
    // says: F[0, 1] at t is final once it is sampled through t + 3 s.
    auto [child, script] = scripted<RI>();
    script->lookahead = t(2);
    Eventually<RI, false, true> op(window(0, 1), std::move(child));
    std::vector<std::string> got;
    script->sampled_through = t(0);
    script->then({{0, RI{1, 1}}});
    got.push_back(restated(op.update(sample("x", 0, 0))));
    script->sampled_through = t(2.5);
    script->then({{1, RI{2, 3}}, {2.5, RI{0, 0}}});
    got.push_back(restated(op.update(sample("x", 0, 5))));
    script->sampled_through = t(4);
    script->then({});
    got.push_back(restated(op.update(sample("x", 0, 6))));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "0ns (1, inf); 1ns~ (-inf, inf)",
                       "0ns (2, 3); 1ns~ (2, 3); 1s (2, 3); 1.5s (2, 3); 1.500000001s~ (2, inf); "
                       "2.5s (0, inf); 2.500000001s~ (-inf, inf)",
                       // The child, known through 4 s now, holds its last value
                       // there: the windows reaching past 2.5 s change.
                       "1.500000001s~ (2, 3); 2.5s (0, 0); 2.500000001s~ (0, 0); "
                       "3.000000001s~ (0, inf); 4.000000001s~ (-inf, inf)",
                   }));
}

}  // namespace
}  // namespace kavix
