#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "operators/until_operator/until_operator.hpp"

namespace kavix {
namespace {

// "signal > 0" over real robustness: the predicate child of the benchmarks.
template <class Y>
class Positive final : public StlOperatorTrait<Y> {
public:
    explicit Positive(Name signal) : signal_(signal) {}
    std::unique_ptr<StlOperatorTrait<Y>> clone_box() const override {
        return std::make_unique<Positive>(*this);
    }
    void fmt(std::string& out) const override {
        out += signal_.view();
        out += " > 0";
    }
    NameSet get_signal_identifiers() override {
        NameSet names;
        names.insert(signal_);
        return names;
    }
    void update(const Step<double>& step, StepList<Y>& out) override {
        if (step.signal == signal_) {
            const Y v = RobustnessSemantics<Y>::atomic_greater_than(step.value, 0);
            out.push_back(output_step(v, step.timestamp));
            latest_ = step.timestamp;
        }
    }
    Duration get_max_lookahead() const override { return Duration::ZERO; }
    Reach reach() const override { return {}; }
    void reset() override { latest_.reset(); }
    std::size_t total_size() const override { return 48; }
    OptDuration sampled_through() const override { return latest_; }

private:
    Name signal_;
    OptDuration latest_;
};

enum class Trace { Random, RisingLeft };

// (x > 0) U[0, w] (y > 0) over x and y sampled alternately, one pair per
// millisecond; w counts sample times. Random: uniform values in [-1, 1].
// RisingLeft: x rises and y stays below it, so the left minimum never falls
// below the accumulated value and every window is swept in full (the worst
// case of the delayed sweep).
template <class Y, bool EAGER, bool ROSI>
void BM_Until(benchmark::State& state) {
    const auto w = static_cast<std::uint64_t>(state.range(0));
    const auto trace = static_cast<Trace>(state.range(1));
    const Name x = intern("x");
    const Name y = intern("y");
    Until<Y, EAGER, ROSI> node(TimeInterval{Duration::ZERO, Duration::from_millis(w)},
                               std::make_unique<Positive<Y>>(x), std::make_unique<Positive<Y>>(y));
    node.get_signal_identifiers();

    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> xs(1 << 16), ys(1 << 16);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        xs[i] = uniform(rng);
        ys[i] = uniform(rng);
    }
    std::uint64_t i = 0;
    StepList<Y> out;
    const auto feed_pair = [&] {
        const Duration t = Duration::from_millis(i);
        const std::size_t k = i & 0xffff;
        const double xv = trace == Trace::Random ? xs[k] : static_cast<double>(i);
        const double yv = trace == Trace::Random ? ys[k] : -1.0;
        out.clear();
        node.update(Step<double>{x, xv, t}, out);
        node.update(Step<double>{y, yv, t}, out);
        ++i;
    };
    // Fill the window so that every measured pair emits one output.
    for (std::uint64_t n = 0; n < w + 16; ++n) feed_pair();

    for (auto _ : state) {
        feed_pair();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 2,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
constexpr int RANDOM = static_cast<int>(Trace::Random);
constexpr int RISING = static_cast<int>(Trace::RisingLeft);

BENCHMARK(BM_Until<double, false, false>)
    ->Name("BM_UntilDelayed")
    ->ArgsProduct({{10, 1000, 100000}, {RANDOM, RISING}})
    ->ArgNames({"w", "trace"});
// Eager booleans: most random windows are decided early.
BENCHMARK(BM_Until<bool, true, false>)
    ->Name("BM_UntilEager")
    ->ArgsProduct({{10, 1000, 100000}, {RANDOM}})
    ->ArgNames({"w", "trace"});
// Robustness intervals: every pending time is output again at each sample,
// so the cost grows at least with the number of times the window holds.
BENCHMARK(BM_Until<RobustnessInterval, false, true>)
    ->Name("BM_UntilRosi")
    ->ArgsProduct({{10, 100, 1000}, {RANDOM}})
    ->ArgNames({"w", "trace"});

}  // namespace
}  // namespace kavix
