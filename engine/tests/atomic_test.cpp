/*
 * Tests the Atomic operator for boolean, real and interval outputs: the value of each predicate
 * kind, which signals each answers, linear-interpolation crossing steps and the crossing_time
 * rounding behind them, variable lookups, reset and copy independence, the sampled_through
 * promise, an overflow fault, and the text and metadata reported. Small helpers feed samples in
 * order and compare the steps given against expected time and value pairs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "operators/atomic_operators/atomic_operators.hpp"
#include "support/scripted_operator.hpp"

namespace kavix {
namespace {

using testing::sample;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Seconds as a double become a Duration, so at(2) is two seconds.
Duration at(double secs) { return duration_from_secs_f64(secs); }

// One expected output step: its time and value only, since signal and valid_until are the same for
// all.
template <class Y>
struct Out {
    Duration t;
    Y v;
};

// Feeds the samples in order and returns every output step, flattened.
template <class Y>
std::vector<Step<Y>> feed(StlOperatorTrait<Y>& op, const std::vector<Step<double>>& samples) {
    // update appends to the list it is given, so steps from all samples collect in order.
    StepList<Y> out;
    for (const auto& s : samples) op.update(s, out);
    return out;
}

// The size is asserted before the loop so that indexing got cannot run past its end.
void expect_steps(const std::vector<Step<bool>>& got, const std::vector<Out<bool>>& want,
                  const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].timestamp, want[i].t) << label << " step " << i;
        EXPECT_EQ(got[i].value, want[i].v) << label << " step " << i;
        EXPECT_EQ(got[i].signal, "output") << label;
        EXPECT_EQ(got[i].valid_until, Duration::MAX) << label;
    }
}

// NaN matches NaN, and zeros must agree in sign: -0.0 == 0.0 is true, so signbit is needed to tell
// the "-0" cases apart.
bool same_real(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// Robustness is c - x for less-than and x - c for greater-than: 2 - 1.5 = 0.5, 1.5 - 2 = -0.5, and
// -0 - 0 = -0 while 0 - (-0) = +0. The constants give plus and minus infinity, and equality makes
// a strict comparison false.
TEST(Atomic, values_per_predicate_kind_for_every_value_type) {
    Variables vars;
    vars.set("lim", 2.0);
    const Name x = intern("x");
    const Name lim = intern("lim");
    struct Case {
        const char* label;
        Predicate predicate;
        double value;
        bool boolean;
        double real;
    };
    const std::vector<Case> cases = {
        {"x < 2 below", Predicate::less_than(x, 2), 1.5, true, 0.5},
        {"x < 2 equal", Predicate::less_than(x, 2), 2.0, false, 0.0},
        {"x > 2 below", Predicate::greater_than(x, 2), 1.5, false, -0.5},
        {"x > 2 above", Predicate::greater_than(x, 2), 3.0, true, 1.0},
        {"x > 2 equal gives +0", Predicate::greater_than(x, 2), 2.0, false, 0.0},
        {"x > 0 of -0 gives -0", Predicate::greater_than(x, 0), -0.0, false, -0.0},
        {"x < 0 of -0 gives +0", Predicate::less_than(x, 0), -0.0, false, 0.0},
        {"x > 2 NaN", Predicate::greater_than(x, 2), NaN, false, NaN},
        {"x < 2 NaN", Predicate::less_than(x, 2), NaN, false, NaN},
        {"x < $lim", Predicate::less_than_var(x, lim, vars), 0.5, true, 1.5},
        {"x > $lim", Predicate::greater_than_var(x, lim, vars), 0.5, false, -1.5},
        {"x > $lim NaN", Predicate::greater_than_var(x, lim, vars), NaN, false, NaN},
        {"True", Predicate::true_(), -7.0, true, INF},
        {"False", Predicate::false_(), 7.0, false, -INF},
    };
    // Interpolation is off, so each sample at 3 s gives exactly one step, and the interval's
    // bounds both equal the real robustness.
    for (const auto& c : cases) {
        Atomic<bool> b(c.predicate, false);
        Atomic<double> r(c.predicate, false);
        Atomic<RobustnessInterval> i(c.predicate, false);
        const auto s = sample("x", c.value, 3);
        const auto bo = b.update(s);
        const auto ro = r.update(s);
        const auto io = i.update(s);
        ASSERT_EQ(bo.size(), 1u) << c.label;
        ASSERT_EQ(ro.size(), 1u) << c.label;
        ASSERT_EQ(io.size(), 1u) << c.label;
        EXPECT_EQ(bo[0].value, c.boolean) << c.label;
        EXPECT_TRUE(same_real(ro[0].value, c.real)) << c.label << ": " << ro[0].value;
        EXPECT_TRUE(same_real(io[0].value.lower, c.real)) << c.label;
        EXPECT_TRUE(same_real(io[0].value.upper, c.real)) << c.label;
        EXPECT_EQ(ro[0].timestamp, at(3)) << c.label;
        EXPECT_EQ(ro[0].signal, "output") << c.label;
        EXPECT_EQ(ro[0].valid_until, Duration::MAX) << c.label;
    }
}

// A comparison ignores a sample of another signal, while a constant answers a sample of any
// signal.
TEST(Atomic, comparisons_answer_only_their_signal_and_constants_answer_every_step) {
    Atomic<bool> cmp(Predicate::greater_than(intern("x"), 0), true);
    Atomic<bool> constant(Predicate::true_(), true);
    EXPECT_TRUE(cmp.update(sample("y", 5, 1)).empty());
    // Interpolation is ignored by the constants: one step per step.
    for (const char* signal : {"x", "y", "z"}) {
        const auto out = constant.update(sample(signal, -1, 1));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].value);
    }
    const auto again = constant.update(sample("x", 1, 2));
    EXPECT_EQ(again.size(), 1u);
}

// Duration{s, n} reads as seconds and nanoseconds. From -1 at 0 to 1 at 2 the line meets 0 at 1 s;
// a strict comparison first holds 1 ns later, but stops holding at the meeting point itself.
TEST(Atomic, linear_interpolation_crossing_steps) {
    const Name x = intern("x");
    struct Case {
        const char* label;
        Predicate predicate;
        std::vector<Step<double>> samples;
        std::vector<Out<bool>> expected;
    };
    const Duration ns1{0, 1};
    // In the fourth-from-last case 5 at 3 s to -1 at 4 s meets 0 after 5/6 s, rounded to
    // 3.833333333 s; a NaN on either side of a segment gives no crossing step.
    const std::vector<Case> cases = {
        {"starts to hold: 1 ns after the crossing",
         Predicate::greater_than(x, 0),
         {sample("x", -1, 0), sample("x", 1, 2)},
         {{at(0), false}, {Duration{1, 1}, true}, {at(2), true}}},
        {"stops holding: at the crossing",
         Predicate::greater_than(x, 0),
         {sample("x", 1, 0), sample("x", -1, 2)},
         {{at(0), true}, {at(1), false}, {at(2), false}}},
        {"less-than starts to hold",
         Predicate::less_than(x, 0),
         {sample("x", 1, 0), sample("x", -3, 4)},
         {{at(0), false}, {Duration{1, 1}, true}, {at(4), true}}},
        {"samples 1 ns apart have no room for a crossing",
         Predicate::greater_than(x, 0),
         {sample("x", -1, 0), sample("x", 1, 1e-9)},
         {{at(0), false}, {ns1, true}}},
        {"steps of other signals do not disturb the previous sample",
         Predicate::greater_than(x, 0),
         {sample("x", -1, 0), sample("y", 9, 1), sample("x", 1, 2)},
         {{at(0), false}, {Duration{1, 1}, true}, {at(2), true}}},
        {"from on the threshold into holding: 1 ns after it",
         Predicate::greater_than(x, 0),
         {sample("x", 0, 0), sample("x", 5, 3)},
         {{at(0), false}, {ns1, true}, {at(3), true}}},
        {"from on the threshold away from holding: no crossing",
         Predicate::greater_than(x, 0),
         {sample("x", 0, 0), sample("x", -5, 3)},
         {{at(0), false}, {at(3), false}}},
        {"a crossing step only where the truth changes",
         Predicate::greater_than(x, 0),
         {sample("x", 1, 0), sample("x", 5, 3), sample("x", -1, 4), sample("x", -2, 6)},
         {{at(0), true},
          {at(3), true},
          {Duration{3, 833'333'333}, false},
          {at(4), false},
          {at(6), false}}},
        {"NaN never holds and never crosses",
         Predicate::greater_than(x, 0),
         {sample("x", -1, 0), sample("x", NaN, 1), sample("x", 1, 2), sample("x", NaN, 3),
          sample("x", -1, 4)},
         {{at(0), false}, {at(1), false}, {at(2), true}, {at(3), false}, {at(4), false}}},
    };
    for (const auto& c : cases) {
        Atomic<bool> op(c.predicate, true);
        expect_steps(feed(op, c.samples), c.expected, c.label);
    }
}

// 0 at 0 s to 4 at 4 s meets 2 at 2 s; the crossing step carries -2, which is 2 - 4 from the
// sample at 4 s, not the zero at the crossing point.
TEST(Atomic, crossing_step_carries_the_current_samples_robustness) {
    Atomic<double> op(Predicate::less_than(intern("x"), 2), true);
    const auto out = feed(op, {sample("x", 0, 0), sample("x", 4, 4)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].timestamp, at(2));
    EXPECT_EQ(out[1].value, -2.0);
    EXPECT_EQ(out[2].timestamp, at(4));
    EXPECT_EQ(out[2].value, -2.0);
}

// A crossing exactly on either sample, outside the segment, on a flat or NaN line, or with time
// running backwards gives no time. In the last case the crossing lies about 1e-9 ns after the
// start, rounds onto the start, and so is none.
TEST(Atomic, crossing_time_rounding_and_bounds) {
    struct Case {
        const char* label;
        Duration t0;
        double x0;
        Duration t1;
        double x1;
        double c;
        OptDuration expected;
    };
    const std::vector<Case> cases = {
        {"midpoint", at(0), -1, at(2), 1, 0, at(1)},
        {"a third of 1 s rounds to the nanosecond", at(0), 0, at(1), 3, 1,
         Duration{0, 333'333'333}},
        {"flat line", at(0), 1, at(2), 1, 1, std::nullopt},
        {"NaN value", at(0), NaN, at(2), 1, 0, std::nullopt},
        {"crossing on the first sample", at(0), 0, at(2), 1, 0, std::nullopt},
        {"crossing on the second sample", at(0), -1, at(2), 0, 0, std::nullopt},
        {"beyond the segment clamps onto its end", at(0), 1, at(2), 2, 0, std::nullopt},
        {"time running backwards", at(2), -1, at(0), 1, 0, std::nullopt},
        {"within half a nanosecond of the start", at(0), -1, Duration{0, 1}, 1e9, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crossing_time(c.t0, c.x0, c.t1, c.x1, c.c), c.expected) << c.label;
    }
}

TEST(Atomic, variable_predicates_read_the_store_at_every_sample) {
    Variables vars;
    const Name x = intern("x");
    Atomic<bool> op(Predicate::greater_than_var(x, intern("lim"), vars), true);
    // Other signals never read the variable.
    EXPECT_TRUE(op.update(sample("y", 1, 0)).empty());
    // Without "lim" in the store a sample of x throws, and the message names the variable.
    try {
        op.update(sample("x", 1, 0));
        FAIL() << "expected a fault";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "Variable 'lim' not found in context");
    }
    vars.set("lim", 0);
    // The faulting sample left no trace: this first sample has no crossing.
    expect_steps(op.update(sample("x", 1, 1)), {{at(1), true}}, "after set");
    // The previous sample is judged against the new value: 1 > 2 fails,
    // 3 > 2 holds, and the line from (1, 1) to (3, 3) crosses 2 at 2 s.
    vars.set("lim", 2);
    expect_steps(op.update(sample("x", 3, 3)), {{Duration{2, 1}, true}, {at(3), true}},
                 "after change");
    // A copy reads the same store.
    auto copy = op.clone_box();
    vars.set("lim", 10);
    expect_steps(copy->update(sample("x", 4, 4)), {{at(4), false}}, "copy");
}

// After reset, op has no previous sample and gives one step; the copy still remembers -1 at 0 and
// adds the crossing at 1 s plus 1 ns.
TEST(Atomic, reset_forgets_the_previous_sample_and_copies_evolve_independently) {
    Atomic<bool> op(Predicate::greater_than(intern("x"), 0), true);
    op.update(sample("x", -1, 0));
    auto copy = op.clone_box();
    op.reset();
    expect_steps(op.update(sample("x", 1, 2)), {{at(2), true}}, "after reset");
    expect_steps(copy->update(sample("x", 1, 2)), {{Duration{1, 1}, true}, {at(2), true}}, "copy");
}

TEST(Atomic, every_step_is_sampled_through_when_given) {
    // The promise behind gives_final_steps: after each update, every step
    // it gave lies at or before sampled_through. Constants answer steps of
    // any signal in any order; interpolation adds crossings before a sample.
    struct Case {
        const char* label;
        Predicate predicate;
        bool interpolate;
        std::vector<Step<double>> samples;
    };
    const Name x = intern("x");
    const std::vector<Case> cases = {
        {"plain",
         Predicate::greater_than(x, 0),
         false,
         {sample("x", -1, 0), sample("y", 2, 1), sample("x", 1, 2)}},
        {"interpolated",
         Predicate::less_than(x, 0),
         true,
         {sample("x", 1, 0), sample("x", -3, 4), sample("x", 2, 5)}},
        {"constant, steps out of order",
         Predicate::false_(),
         false,
         {sample("y", 0, 3), sample("x", 0, 1), sample("z", 0, 2)}},
    };
    for (const Case& c : cases) {
        // Interpolation varies per case, so crossing steps are checked against sampled_through as
        // well as plain ones.
        Atomic<RobustnessInterval> op(c.predicate, c.interpolate);
        EXPECT_TRUE(op.gives_final_steps()) << c.label;
        for (const Step<double>& s : c.samples) {
            for (const Step<RobustnessInterval>& given : op.update(s)) {
                ASSERT_TRUE(op.sampled_through()) << c.label;
                EXPECT_LE(given.timestamp, *op.sampled_through()) << c.label;
            }
        }
    }
}

// The first sample sits on the threshold at the largest time, so the next sample's crossing step
// would be 1 ns after Duration::MAX, and the update throws instead.
TEST(Atomic, crossing_step_near_the_largest_time_faults_on_overflow) {
    Atomic<bool> op(Predicate::greater_than(intern("x"), 0), true);
    op.update(Step<double>{intern("x"), 0, Duration::MAX});
    try {
        op.update(Step<double>{intern("x"), 5, Duration::MAX});
        FAIL() << "expected a fault";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "overflow when adding durations");
    }
}

// The variable in a predicate is not reported as a signal, and the constants report none.
TEST(Atomic, text_signals_and_constant_answers) {
    Variables vars;
    const Name x = intern("x");
    struct Case {
        Predicate predicate;
        const char* text;
        std::size_t signals;
    };
    const std::vector<Case> cases = {
        {Predicate::less_than(x, 2), "x < 2", 1},
        {Predicate::greater_than(x, -0.5), "x > -0.5", 1},
        {Predicate::less_than_var(x, intern("lim"), vars), "x < $lim", 1},
        {Predicate::greater_than_var(x, intern("lim"), vars), "x > $lim", 1},
        {Predicate::true_(), "True", 0},
        {Predicate::false_(), "False", 0},
    };
    for (const auto& c : cases) {
        // The operator is reached through the trait reference, so every check goes through the
        // base interface.
        const auto owned = std::make_unique<Atomic<RobustnessInterval>>(c.predicate, true);
        StlOperatorTrait<RobustnessInterval>& op = *owned;
        EXPECT_EQ(op.to_string(), c.text);
        const NameSet names = op.get_signal_identifiers();
        EXPECT_EQ(names.size(), c.signals) << c.text;
        if (c.signals == 1) {
            EXPECT_TRUE(names.contains(x)) << c.text;
            EXPECT_FALSE(names.contains(intern("lim"))) << c.text;
        }
        // Every predicate kind reports the same size, no lookahead, a zero reach and no
        // known_through.
        EXPECT_EQ(op.total_size(), 48u);
        EXPECT_EQ(op.get_max_lookahead(), Duration::ZERO);
        EXPECT_EQ(op.reach(), (Reach{Duration::ZERO, Duration::ZERO}));
        EXPECT_EQ(op.known_through(), std::nullopt);
    }
}

}  // namespace
}  // namespace kavix
