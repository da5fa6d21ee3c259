/*
 * Times naive formula evaluation, one sample of x per iteration, for a comparison and for
 * eventually and until over windows of range(0) samples. build_naive_formula builds each root from
 * a FormulaDefinition, and run_naive feeds it and reports how many samples the root keeps.
 */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "naive_operators/naive_operators.hpp"

namespace kavix {
namespace {

using F = FormulaDefinition;

// Samples of one signal every 10 ms; the window spans `range(0)` samples, so
// the store holds about that many and every evaluation rescans them.
template <class Y>
void run_naive(benchmark::State& state, const FormulaDefinition& definition) {
    StlFormula<Y> root(build_naive_formula(definition));
    const Name x = intern("x");
    StepList<Y> out;
    std::uint64_t ms = 0;
    for (auto _ : state) {
        out.clear();
        // 7919 mod 13 is 2, so each 10 ms step adds 7 mod 13 and the values cycle through all of
        // -6..6, crossing the thresholds 0, -5 and 4 used below.
        const double value = static_cast<double>((ms * 7919) % 13) - 6.0;
        root.update(Step<double>{x, value, Duration::from_millis(ms)}, out);
        benchmark::DoNotOptimize(out.data());
        ms += 10;
    }
    state.counters["stored"] = static_cast<double>(root.samples.size());
}

TimeInterval window_of(std::int64_t samples) {
    // At 10 ms per sample, for example, range(0) = 100 gives the window [0 s, 1 s].
    const auto end = Duration::from_millis(10 * static_cast<std::uint64_t>(samples));
    return TimeInterval{Duration::ZERO, end};
}

void BM_NaiveComparison(benchmark::State& state) {
    run_naive<double>(state, *F::greater_than(intern("x"), 0.0));
}
BENCHMARK(BM_NaiveComparison);

void BM_NaiveEventually(benchmark::State& state) {
    auto f = F::eventually(window_of(state.range(0)), F::greater_than(intern("x"), 0.0));
    run_naive<double>(state, *f);
}
BENCHMARK(BM_NaiveEventually)->Arg(10)->Arg(100);

void BM_NaiveEventuallyBool(benchmark::State& state) {
    auto f = F::eventually(window_of(state.range(0)), F::greater_than(intern("x"), 0.0));
    run_naive<bool>(state, *f);
}
BENCHMARK(BM_NaiveEventuallyBool)->Arg(10)->Arg(100);

void BM_NaiveUntil(benchmark::State& state) {
    auto f = F::until(window_of(state.range(0)), F::greater_than(intern("x"), -5.0),
                      F::greater_than(intern("x"), 4.0));
    run_naive<double>(state, *f);
}
BENCHMARK(BM_NaiveUntil)->Arg(10)->Arg(50);

}  // namespace
}  // namespace kavix
