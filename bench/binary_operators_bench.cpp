#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "operators/atomic_operators/atomic_operators.hpp"
#include "operators/binary_operators/binary_operators.hpp"

namespace kavix {
namespace {

// (x > 0) ∧ (y < 0) fed x and y alternately, one new instant per pair, with
// values from a fixed pseudo-random sequence so that both truth values and
// eager early decisions occur. One iteration is one input step.
template <class Y, bool EAGER, bool ROSI>
void BM_AndOfTwoPredicates(benchmark::State& state) {
    const Name x = intern("x");
    const Name y = intern("y");
    const bool interpolate = state.range(0) != 0;
    And<Y, EAGER, ROSI> op(std::make_unique<Atomic<Y>>(Predicate::greater_than(x, 0), interpolate),
                           std::make_unique<Atomic<Y>>(Predicate::less_than(y, 0), interpolate));
    op.get_signal_identifiers();

    std::vector<double> values(1024);
    std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
    for (double& v : values) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        v = static_cast<double>(seed % 2001) / 1000.0 - 1.0;
    }

    StepList<Y> out;
    out.reserve(8);
    std::uint64_t i = 0;
    std::size_t outputs = 0;
    for (auto _ : state) {
        out.clear();
        const Step<double> step{(i & 1) == 0 ? x : y, values[i & 1023],
                                Duration::from_millis(i >> 1)};
        op.update(step, out);
        outputs += out.size();
        ++i;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["outputs_per_step"] =
        benchmark::Counter(static_cast<double>(outputs) / static_cast<double>(i));
    state.SetItemsProcessed(static_cast<std::int64_t>(i));
}

BENCHMARK(BM_AndOfTwoPredicates<bool, false, false>)
    ->Name("And/delayed/bool")
    ->Arg(0)
    ->Arg(1)
    ->ArgName("interpolate");
BENCHMARK(BM_AndOfTwoPredicates<double, false, false>)->Name("And/delayed/real")->Arg(0);
BENCHMARK(BM_AndOfTwoPredicates<bool, true, false>)
    ->Name("And/eager/bool")
    ->Arg(0)
    ->Arg(1)
    ->ArgName("interpolate");
BENCHMARK(BM_AndOfTwoPredicates<RobustnessInterval, false, true>)
    ->Name("And/rosi/interval")
    ->Arg(0);

// Eager (x > 0) ∧ (y > 0) while y stays silent: x is always false, so every
// instant is decided early and waits as a pending time, and each update meets
// all of them again. One iteration feeds range(0) x samples to a fresh node;
// the figure is per input step.
void BM_EagerAndOneSideSilent(benchmark::State& state) {
    const Name x = intern("x");
    const Name y = intern("y");
    const auto n = static_cast<std::uint64_t>(state.range(0));
    StepList<bool> out;
    out.reserve(8);
    for (auto _ : state) {
        And<bool, true, false> op(
            std::make_unique<Atomic<bool>>(Predicate::greater_than(x, 0), false),
            std::make_unique<Atomic<bool>>(Predicate::greater_than(y, 0), false));
        op.get_signal_identifiers();
        for (std::uint64_t i = 0; i < n; ++i) {
            out.clear();
            op.update(Step<double>{x, -1.0, Duration::from_millis(i)}, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK(BM_EagerAndOneSideSilent)
    ->Name("And/eager/bool/one_side_silent")
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavix
