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

std::vector<double> queue_times(const EvalQueue& q) {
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

// A stand-in for the predicate x > c: one exact step per sample of x.
template <class Y>
class Above final : public StlOperatorTrait<Y> {
public:
    explicit Above(double c) : c_(c) {}
    std::unique_ptr<StlOperatorTrait<Y>> clone_box() const override {
        return std::make_unique<Above>(*this);
    }
    void fmt(std::string& out) const override {
        out += "x > ";
        append_plain_real(out, c_);
    }
    NameSet get_signal_identifiers() override {
        NameSet s;
        s.insert(intern("x"));
        return s;
    }
    void update(const Step<double>& step, StepList<Y>& out) override {
        if (step.signal != intern("x")) return;
        out.push_back(output_step(RobustnessSemantics<Y>::atomic_greater_than(step.value, c_),
                                  step.timestamp));
    }
    Duration get_max_lookahead() const override { return Duration::ZERO; }
    Reach reach() const override { return {}; }
    void reset() override {}
    std::size_t total_size() const override { return 48; }

private:
    double c_;
};

template <class Y>
StlOperatorAndSignalIdentifier<Y> above(double c) {
    return std::make_unique<Above<Y>>(c);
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
        EvalBounds b{t(c.known_until), t(c.known_until), {}, std::nullopt,
                     c.dirty_until ? OptDuration{t(*c.dirty_until)} : std::nullopt, window(0, 0)};
        EXPECT_EQ(window_value<true>(cache, t(c.ws), t(c.we), b), c.max) << c.name;
    }
    // The clean shortcut trusts the cache's order: 9 at 6 s would be missed,
    // which is why registration marks such caches dirty.
    EvalBounds clean{t(10), t(10), {}, std::nullopt, std::nullopt, window(0, 0)};
    EXPECT_EQ(window_value<true>(cache, t(0.5), t(7), clean), 5);
}

TEST(WindowValue, a_step_closed_at_the_start_is_not_in_force) {
    RingBuffer<bool> cache;
    Step<bool> closed = child_step(0, false);
    closed.valid_until = t(10);
    cache.steps.push_back(closed);
    cache.steps.push_back(child_step(10, true));
    EvalBounds b{t(20), t(20), {}, std::nullopt, std::nullopt, window(1, 2)};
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

TEST(EagerEventually, walk_stops_at_the_first_undecided_window_and_absorbs_early) {
    auto [child, script] = scripted<bool>();
    Eventually<bool, true, false> op(window(0, 1), std::move(child));
    EXPECT_EQ(op.known_through(), Duration::ZERO);  // nothing output yet, child states none

    // [0, 1] is complete (false); [1, 2] is not and is false so far, so the
    // walk stops although [2, 3] already holds a true step.
    script->known_through = t(1);
    script->then({{0, false}, {1, false}, {3, true}});
    EXPECT_EQ(timed(op.update(sample("x", 0, 3))),
              (std::vector<std::pair<double, bool>>{{0, false}}));
    EXPECT_EQ(op.known_through(), t(0));  // child 1 s - b, capped by the last output

    // The child's horizon moves on without new steps: [1, 2] and [2, 3]
    // complete, [3, 4] incomplete but absorbed by true at 3 s.
    script->known_through = t(5);
    EXPECT_EQ(timed(op.update(sample("x", 0, 4))),
              (std::vector<std::pair<double, bool>>{{1, false}, {2, true}, {3, true}}));
    EXPECT_TRUE(op.eval_queue().empty());
    EXPECT_EQ(op.known_through(), t(3));  // min(5 s - 1 s, last output 3 s)
    script->known_through.reset();
    EXPECT_EQ(op.known_through(), t(3));
}

TEST(EagerKnownThrough, is_the_childs_horizon_less_b_capped_by_the_last_output) {
    struct Case {
        std::optional<double> child;
        double expected;
    };
    const std::vector<Case> cases = {{std::nullopt, 4}, {5, 3}, {1, 0}, {9, 4}};
    for (const auto& c : cases) {
        auto [child, script] = scripted<bool>();
        Eventually<bool, true, false> op(window(0, 2), std::move(child));
        script->then({{4, true}});  // absorbing: output at once
        ASSERT_EQ(op.update(sample("x", 0, 4)).size(), 1u);
        script->known_through = c.child ? OptDuration{t(*c.child)} : std::nullopt;
        EXPECT_EQ(op.known_through(), t(c.expected));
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

// ------------------------------------------- robustness-interval pass

TEST(RosiPass, provisional_values_open_the_bounds_that_unknown_input_can_move) {
    RingBuffer<RI> cache;
    cache.insert_step(child_step(10, RI{1, 3}));
    cache.insert_step(child_step(11, RI{2, 4}));
    struct Case {
        const char* name;
        bool is_max;
        Reach reach;
        double known_until;
        RI expected;
    };
    const std::vector<Case> cases = {
        {"F upper test fails", true, {t(0), t(2)}, 13, {2, INF}},
        {"F both tests pass", true, {t(0), t(2)}, 14, {2, 4}},
        {"G lower test passes", false, {t(0), t(2)}, 13, {1, 3}},
        {"G lower test fails", false, {t(2), t(0)}, 13, {-INF, 3}},
    };
    for (const auto& c : cases) {
        EvalQueue q;
        enqueue_eval(q, t(0));
        OptDuration last;
        StepList<RI> out;
        EvalBounds b{t(c.known_until), t(9), c.reach, std::nullopt, std::nullopt, window(10, 12)};
        if (c.is_max) {
            process_eval_buffer<false, true, true>(q, cache, b, last, out);
        } else {
            process_eval_buffer<false, true, false>(q, cache, b, last, out);
        }
        EXPECT_EQ(timed(out), (std::vector<std::pair<double, RI>>{{0, c.expected}})) << c.name;
        EXPECT_EQ(q.size(), 1u) << c.name;  // provisional: still pending
        EXPECT_FALSE(last) << c.name;
    }
}

TEST(RosiPass, every_reached_time_is_output_and_only_complete_ones_retire) {
    RingBuffer<RI> cache;
    cache.insert_step(child_step(0, RI{1, 1}));
    EvalQueue q;
    for (double s : {0.0, 1.0, 2.0, 3.0}) enqueue_eval(q, t(s));
    OptDuration last;
    StepList<RI> out;
    // [t, t + 1]: complete through 1 s; 3 s starts after what is known.
    EvalBounds b{t(2), t(2), {}, std::nullopt, std::nullopt, window(0, 1)};
    process_eval_buffer<false, true, false>(q, cache, b, last, out);
    // 2 s: the lower bound waits for input past the known 2 s.
    EXPECT_EQ(timed(out), (std::vector<std::pair<double, RI>>{
                              {0, {1, 1}}, {1, {1, 1}}, {2, {-INF, 1}}, {3, {-INF, INF}}}));
    EXPECT_EQ(queue_times(q), (std::vector<double>{2, 3}));
    EXPECT_EQ(last, t(1));

    // evaluate_before stops the walk at the first time not earlier than it.
    out.clear();
    b.evaluate_before = t(3);
    process_eval_buffer<false, true, false>(q, cache, b, last, out);
    EXPECT_EQ(out.size(), 1u);
    b.complete_until = std::nullopt;  // nothing complete: nothing retires
    out.clear();
    b.evaluate_before = std::nullopt;
    process_eval_buffer<false, true, false>(q, cache, b, last, out);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(queue_times(q), (std::vector<double>{2, 3}));
}

TEST(RosiPass, empty_complete_window_gives_the_identity) {
    RingBuffer<RI> cache;
    EvalQueue q;
    enqueue_eval(q, t(0));
    OptDuration last;
    StepList<RI> out;
    EvalBounds b{t(5), t(5), {}, std::nullopt, std::nullopt, window(1, 2)};
    process_eval_buffer<false, true, true>(q, cache, b, last, out);
    process_eval_buffer<false, true, false>(q, cache, b, last, out);  // queue already empty
    enqueue_eval(q, t(0));
    process_eval_buffer<false, true, false>(q, cache, b, last, out);
    EXPECT_EQ(timed(out), (std::vector<std::pair<double, RI>>{{0, {-INF, -INF}}, {0, {INF, INF}}}));
}

// ---------------------------------------------------- mended faults

TEST(RosiSettledWatermark, nothing_is_complete_before_the_first_exact_child_step) {
    // F[0, 0](F[0, 1](x > 0)): time 0 must not be frozen at the inner
    // operator's first provisional interval (-1, inf).
    Eventually<RI, false, true> op(
        window(0, 0), std::make_unique<Eventually<RI, false, true>>(window(0, 1), above<RI>(0)));
    EXPECT_EQ(timed(op.update(sample("x", -1, 0))),
              (std::vector<std::pair<double, RI>>{{0, {-1, INF}}}));
    EXPECT_EQ(queue_times(op.eval_queue()), (std::vector<double>{0}));  // still pending
    EXPECT_EQ(timed(op.update(sample("x", 2, 1))),
              (std::vector<std::pair<double, RI>>{{0, {2, 2}}, {1, {2, INF}}}));
    op.update(sample("x", 0.5, 2));
    const auto last = op.update(sample("x", 1, 3));
    EXPECT_EQ(timed(last), (std::vector<std::pair<double, RI>>{{2, {1, 1}}, {3, {1, INF}}}));
}

}  // namespace
}  // namespace kavix

namespace kavix {
namespace {

// ------------------------------------- nested trees against delayed mode

// A window operator of either kind over `child`.
template <class Y, bool EAGER, bool ROSI>
StlOperatorAndSignalIdentifier<Y> temporal(bool is_max, TimeInterval iv,
                                           StlOperatorAndSignalIdentifier<Y> child) {
    if (is_max) return std::make_unique<Eventually<Y, EAGER, ROSI>>(iv, std::move(child));
    return std::make_unique<Globally<Y, EAGER, ROSI>>(iv, std::move(child));
}

struct Layer {
    bool is_max;
    std::uint64_t a_ms, b_ms;
};

// Layers from the root down, over x > 0.
template <class Y, bool EAGER, bool ROSI>
StlOperatorAndSignalIdentifier<Y> tree(const std::vector<Layer>& layers) {
    StlOperatorAndSignalIdentifier<Y> node = above<Y>(0);
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        node = temporal<Y, EAGER, ROSI>(
            it->is_max, {Duration::from_millis(it->a_ms), Duration::from_millis(it->b_ms)},
            std::move(node));
    }
    return node;
}

template <class Y>
std::vector<std::vector<std::pair<Duration, Y>>> feed(StlOperatorTrait<Y>& op, const Trace& trace,
                                                      std::size_t from = 0) {
    std::vector<std::vector<std::pair<Duration, Y>>> per_sample;
    StepList<Y> out;
    for (std::size_t i = from; i < trace.times.size(); ++i) {
        out.clear();
        op.update(Step<double>{intern("x"), trace.values[i], trace.times[i]}, out);
        per_sample.emplace_back();
        for (const auto& s : out) per_sample.back().emplace_back(s.timestamp, s.value);
    }
    return per_sample;
}

const std::vector<std::vector<Layer>> nested_trees = {
    {{true, 0, 0}, {true, 0, 1000}},  // F[0, 0](F[0, 1](x > 0)) in seconds
    {{false, 0, 1000}, {true, 0, 1000}},
    {{false, 20, 50}, {true, 0, 30}},
    {{true, 10, 40}, {false, 20, 20}},
    {{false, 0, 50}, {true, 10, 30}, {false, 0, 20}},
};

// The delayed tree over reals, checked against the definition above, is the
// reference: time -> robustness, and the sample index that decided it.
std::map<Duration, std::pair<double, std::size_t>> delayed_reference(const std::vector<Layer>& layers,
                                                                     const Trace& trace) {
    auto op = tree<double, false, false>(layers);
    std::map<Duration, std::pair<double, std::size_t>> ref;
    const auto per_sample = feed(*op, trace);
    for (std::size_t i = 0; i < per_sample.size(); ++i) {
        for (auto [time, v] : per_sample[i]) ref.emplace(time, std::make_pair(v, i));
    }
    return ref;
}

TEST(RosiNested, intervals_contain_the_robustness_and_end_exact) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const Trace trace = random_trace(seed, 200, seed == 1 ? 100 : 15);
        for (const auto& layers : nested_trees) {
            const auto ref = delayed_reference(layers, trace);
            auto op = tree<RI, false, true>(layers);
            std::map<Duration, RI> newest;
            for (const auto& list : feed(*op, trace)) {
                for (auto [time, v] : list) {
                    newest[time] = v;
                    const auto r = ref.find(time);
                    if (r == ref.end()) continue;
                    EXPECT_TRUE(v.lower <= r->second.first && r->second.first <= v.upper)
                        << op->to_string() << " at " << duration_text(time) << ": "
                        << record_text(v) << " misses " << r->second.first;
                }
            }
            for (const auto& [time, r] : ref) {
                ASSERT_TRUE(newest.count(time)) << op->to_string() << " never output "
                                                << duration_text(time);
                EXPECT_EQ(newest[time], (RI{r.first, r.first}))
                    << op->to_string() << " seed " << seed << " at " << duration_text(time);
            }
        }
    }
}

// The eager outputs, read as a held signal, give every delayed verdict; a
// time both output is output by eager no later.
TEST(EagerNested, gives_the_delayed_verdicts_no_later) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const Trace trace = random_trace(seed, 200, seed == 1 ? 100 : 15);
        for (const auto& layers : nested_trees) {
            const auto ref = delayed_reference(layers, trace);
            auto op = tree<bool, true, false>(layers);
            std::map<Duration, std::pair<bool, std::size_t>> first;
            const auto per_sample = feed(*op, trace);
            for (std::size_t i = 0; i < per_sample.size(); ++i) {
                for (auto [time, v] : per_sample[i]) {
                    const auto [it, fresh] = first.emplace(time, std::make_pair(v, i));
                    EXPECT_TRUE(fresh || it->second.first == v)  // repeats keep the value
                        << op->to_string() << " changed " << duration_text(time);
                }
            }
            for (const auto& [time, r] : ref) {
                auto held = first.upper_bound(time);
                ASSERT_NE(held, first.begin()) << op->to_string() << " nothing before "
                                               << duration_text(time);
                --held;
                EXPECT_EQ(held->second.first, r.first > 0)
                    << op->to_string() << " seed " << seed << " at " << duration_text(time);
                if (held->first == time) {
                    EXPECT_LE(held->second.second, r.second)
                        << op->to_string() << " later than delayed at " << duration_text(time);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kavix
