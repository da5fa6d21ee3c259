// Monitors of every semantics on one random trace, checked against each
// other: the semantics must agree wherever their values are comparable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "monitor/monitor.hpp"
#include "parser/parser.hpp"

namespace kavix {
namespace {

// Every kind of formula node: comparisons with constants and a variable,
// constants, negation, conjunction, disjunction, implication and the three
// timed operators, nested.
const char* const FORMULA =
    "G[0, 2](((x > 0) -> F[0, 1](y < 0.5)) && !((x < -1) U[0, 1.5] ((y > $a) || false)))"
    " || ((x > 2) && true)";
// The same without the variable, for the naive algorithm.
const char* const NAIVE_FORMULA =
    "G[0, 2](((x > 0) -> F[0, 1](y < 0.5)) && !((x < -1) U[0, 1.5] ((y > 0.25) || false)))"
    " || ((x > 2) && true)";

std::vector<Step<double>> random_trace(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> gap_ms(1, 400);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    std::bernoulli_distribution pick_x(0.5);
    // Some samples sit exactly on a threshold, where robustness is zero.
    std::bernoulli_distribution on_threshold(0.1);
    const double thresholds[] = {0, 0.5, -1, 0.25, 2};
    std::uniform_int_distribution<int> pick_threshold(0, 4);
    const Name x = intern("x"), y = intern("y");
    std::vector<Step<double>> trace;
    std::uint64_t ms = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ms += static_cast<std::uint64_t>(gap_ms(rng));
        const double v = on_threshold(rng) ? thresholds[pick_threshold(rng)] : value(rng);
        trace.push_back(Step<double>{pick_x(rng) ? x : y, v, Duration::from_millis(ms)});
    }
    return trace;
}

template <class Y>
StlMonitor<Y> make_monitor(const char* formula, Semantics semantics, Algorithm algorithm,
                           const Variables& store,
                           SignalInterpolation interpolation =
                               SignalInterpolation::ZeroOrderHold) {
    auto parsed = parse_formula_text(formula);
    EXPECT_TRUE(parsed.ok());
    auto built = StlMonitor<Y>::builder()
                     .formula(std::move(parsed).value())
                     .semantics(semantics)
                     .algorithm(algorithm)
                     .signal_interpolation(interpolation)
                     .variables(store)
                     .initialize_signals_to_zero()
                     .build();
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
}

// The final value of every output time (the last output for it wins).
template <class Y>
std::map<Duration, Y> final_values(StlMonitor<Y>& monitor, const std::vector<Step<double>>& trace) {
    std::map<Duration, Y> values;
    for (const Step<double>& s : trace) {
        for (const Step<Y>& v : monitor.process_step(s).verdicts()) {
            values.insert_or_assign(v.timestamp, v.value);
        }
    }
    return values;
}

// The value in force at t: the last output at or before t.
template <class Y>
const Y* in_force(const std::map<Duration, Y>& values, Duration t) {
    auto it = values.upper_bound(t);
    if (it == values.begin()) return nullptr;
    return &std::prev(it)->second;
}

// Outputs are the breakpoints of a piecewise-constant verdict, and the eager
// and delayed monitors need not break at the same times: compare the values
// in force. Every time one of them decided, the other (where it has decided
// that far) holds the same verdict. Returns the number of times compared.
std::size_t check_eager_matches_delayed(const std::map<Duration, bool>& eager_verdict,
                                        const std::map<Duration, bool>& verdict) {
    const Duration delayed_through = verdict.rbegin()->first;
    const Duration eager_through = eager_verdict.rbegin()->first;
    std::size_t checks = 0;
    for (const auto& [t, b] : verdict) {
        if (t > eager_through) break;
        SCOPED_TRACE("delayed time " + duration_text(t));
        const bool* e = in_force(eager_verdict, t);
        EXPECT_NE(e, nullptr);
        if (e != nullptr) {
            EXPECT_EQ(*e, b);
        }
        ++checks;
    }
    for (const auto& [t, e] : eager_verdict) {
        if (t > delayed_through) break;
        SCOPED_TRACE("eager time " + duration_text(t));
        const bool* b = in_force(verdict, t);
        EXPECT_NE(b, nullptr);
        if (b != nullptr) {
            EXPECT_EQ(*b, e);
        }
        ++checks;
    }
    return checks;
}

TEST(MonitorEndToEnd, semantics_agree_on_a_random_trace) {
    const std::vector<Step<double>> trace = random_trace(4000, 20261215);
    Variables store;
    store.set("a", 0.25);
    const Algorithm inc = Algorithm::Incremental;
    auto real = make_monitor<double>(FORMULA, Semantics::DelayedQuantitative, inc, store);
    auto delayed = make_monitor<bool>(FORMULA, Semantics::DelayedQualitative, inc, store);
    auto eager = make_monitor<bool>(FORMULA, Semantics::EagerQualitative, inc, store);
    auto rosi =
        make_monitor<RobustnessInterval>(FORMULA, Semantics::RobustnessInterval, inc, store);

    const auto robustness = final_values(real, trace);
    const auto verdict = final_values(delayed, trace);
    const auto eager_verdict = final_values(eager, trace);
    const auto interval = final_values(rosi, trace);

    // Both delayed semantics decide the same times.
    ASSERT_EQ(robustness.size(), verdict.size());
    std::size_t signed_checks = 0, trues = 0, falses = 0;
    for (const auto& [t, r] : robustness) {
        SCOPED_TRACE(duration_text(t));
        const auto b = verdict.find(t);
        ASSERT_NE(b, verdict.end());
        b->second ? ++trues : ++falses;
        // The sign of the robustness is the verdict, where it has one.
        if (r != 0 && !std::isnan(r)) {
            EXPECT_EQ(r > 0, b->second) << "robustness " << r;
            ++signed_checks;
        }
        // The final interval of a time holds its robustness.
        const auto i = interval.find(t);
        ASSERT_NE(i, interval.end());
        if (!std::isnan(r)) {
            EXPECT_LE(i->second.lower, r);
            EXPECT_GE(i->second.upper, r);
        }
    }
    const std::size_t eager_checks = check_eager_matches_delayed(eager_verdict, verdict);
    // The trace exercised both verdicts over most of its times.
    EXPECT_GT(signed_checks, 2000u);
    EXPECT_GT(eager_checks, 4000u);
    EXPECT_GT(trues, 100u);
    EXPECT_GT(falses, 100u);
}

TEST(MonitorEndToEnd, eager_and_delayed_verdicts_agree_under_linear_interpolation) {
    const std::vector<Step<double>> trace = random_trace(4000, 99);
    Variables store;
    store.set("a", 0.25);
    const auto linear = SignalInterpolation::Linear;
    auto delayed = make_monitor<bool>(FORMULA, Semantics::DelayedQualitative,
                                      Algorithm::Incremental, store, linear);
    auto eager = make_monitor<bool>(FORMULA, Semantics::EagerQualitative, Algorithm::Incremental,
                                    store, linear);
    const auto verdict = final_values(delayed, trace);
    const auto eager_verdict = final_values(eager, trace);
    EXPECT_GT(check_eager_matches_delayed(eager_verdict, verdict), 4000u);
}

// Everything one pass over the trace returns, as record texts.
template <class Y>
std::vector<std::string> step_by_step(StlMonitor<Y>& monitor,
                                      const std::vector<Step<double>>& trace) {
    std::vector<std::string> texts;
    for (const Step<double>& s : trace) {
        for (const SyncStepResult<Y>& e : monitor.process_step(s).evaluations) {
            texts.push_back(record_text(e));
        }
    }
    return texts;
}

template <class Y>
void check_reset_and_batch(const char* formula, Semantics semantics, Algorithm algorithm) {
    SCOPED_TRACE(std::string(enum_name(semantics)) + " " + std::string(enum_name(algorithm)));
    const std::vector<Step<double>> trace = random_trace(1500, 7);
    Variables store;
    store.set("a", 0.25);
    auto monitor = make_monitor<Y>(formula, semantics, algorithm, store);
    const std::vector<std::string> fresh = step_by_step(monitor, trace);
    EXPECT_GT(fresh.size(), trace.size());  // the injected initial values come first

    // A reset monitor repeats a fresh one exactly.
    monitor.reset();
    EXPECT_EQ(step_by_step(monitor, trace), fresh);

    // A batch, given in any order, is the loop over its time-sorted steps.
    monitor.reset();
    std::vector<Step<double>> shuffled = trace;
    std::mt19937_64 rng(3);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    const MonitorOutput<Y> batch = monitor.update_batch(shuffled);
    std::vector<std::string> batched;
    for (const SyncStepResult<Y>& e : batch.evaluations) batched.push_back(record_text(e));
    EXPECT_EQ(batched, fresh);
    EXPECT_EQ(record_text(*batch.input), record_text(trace.back()));
}

TEST(MonitorEndToEnd, reset_repeats_a_fresh_run_and_a_batch_equals_its_sorted_loop) {
    const Algorithm inc = Algorithm::Incremental, naive = Algorithm::Naive;
    check_reset_and_batch<double>(FORMULA, Semantics::DelayedQuantitative, inc);
    check_reset_and_batch<bool>(FORMULA, Semantics::DelayedQualitative, inc);
    check_reset_and_batch<bool>(FORMULA, Semantics::EagerQualitative, inc);
    check_reset_and_batch<RobustnessInterval>(FORMULA, Semantics::RobustnessInterval, inc);
    check_reset_and_batch<double>(NAIVE_FORMULA, Semantics::DelayedQuantitative, naive);
    check_reset_and_batch<bool>(NAIVE_FORMULA, Semantics::DelayedQualitative, naive);
}

}  // namespace
}  // namespace kavix
