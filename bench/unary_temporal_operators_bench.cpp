#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "operators/atomic_operators/atomic_operators.hpp"
#include "operators/unary_temporal_operators/unary_temporal_operators.hpp"

namespace kavix {
namespace {

// A long pseudo-random trace of x in [-1, 1], one sample per millisecond.
const std::vector<double>& trace_values() {
    static const std::vector<double> values = [] {
        std::vector<double> v(1 << 20);
        std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
        for (double& x : v) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            x = static_cast<double>(seed % 2001) / 1000.0 - 1.0;
        }
        return v;
    }();
    return values;
}

// F[0, w](x > 0) or G[0, w](x > 0) with the window spanning w samples (w ms).
// The window is filled before timing; one iteration is one input sample.
template <class Y, bool EAGER, bool ROSI, bool IS_MAX>
void BM_WindowOverPredicate(benchmark::State& state) {
    const Name x = intern("x");
    const auto w = static_cast<std::uint64_t>(state.range(0));
    UnaryTemporalOperator<Y, EAGER, ROSI, IS_MAX> op(
        TimeInterval{Duration::ZERO, Duration::from_millis(w)},
        std::make_unique<Atomic<Y>>(Predicate::greater_than(x, 0), false));
    const std::vector<double>& values = trace_values();
    const std::size_t mask = values.size() - 1;

    StepList<Y> out;
    std::uint64_t i = 0;
    const auto feed = [&] {
        out.clear();
        op.update(Step<double>{x, values[i & mask], Duration::from_millis(i)}, out);
        ++i;
    };
    while (i < 2 * w + 16) feed();

    const std::uint64_t start = i;
    std::size_t outputs = 0;
    for (auto _ : state) {
        feed();
        outputs += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    const double steps = static_cast<double>(i - start);
    state.counters["outputs_per_step"] = benchmark::Counter(static_cast<double>(outputs) / steps);
    state.counters["cached_steps"] = benchmark::Counter(static_cast<double>(op.cache().size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(i - start));
}

// Delayed and eager: amortised constant cost per sample whatever the window.
BENCHMARK(BM_WindowOverPredicate<double, false, false, false>)
    ->Name("G/delayed/real")
    ->ArgName("w")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000);
BENCHMARK(BM_WindowOverPredicate<double, false, false, true>)
    ->Name("F/delayed/real")
    ->ArgName("w")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000);
BENCHMARK(BM_WindowOverPredicate<bool, false, false, false>)
    ->Name("G/delayed/bool")
    ->ArgName("w")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000);
BENCHMARK(BM_WindowOverPredicate<bool, true, false, true>)
    ->Name("F/eager/bool")
    ->ArgName("w")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000);
// Robustness intervals: every pending time is output again on each sample,
// so the cost grows with the number of samples in the window.
BENCHMARK(BM_WindowOverPredicate<RobustnessInterval, false, true, false>)
    ->Name("G/rosi/interval")
    ->ArgName("w")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000);
BENCHMARK(BM_WindowOverPredicate<RobustnessInterval, false, true, true>)
    ->Name("F/rosi/interval")
    ->ArgName("w")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000);

}  // namespace
}  // namespace kavix
