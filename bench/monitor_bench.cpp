// The engine's cost per sample through StlMonitor: parsing and building are
// outside the timing, each iteration feeds one sample (process_step) or one
// sample's share of a batch (update_batch). Reported as ns_per_sample.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/monitor.hpp"
#include "parser/parser.hpp"

namespace kavix {
namespace {

constexpr std::size_t TRACE_LENGTH = 4096;
constexpr std::size_t BATCH_LENGTH = 1024;

// One instant every 100 ms with values from a fixed pseudo-random sequence in
// [-1, 3], so that every predicate changes its truth value often. A formula
// over two signals gets both at each instant (x, then y): the naive
// evaluator compares only samples at the time it evaluates.
std::vector<Step<double>> make_trace(bool two_signals) {
    const Name x = intern("x");
    const Name y = intern("y");
    std::vector<Step<double>> trace;
    std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
    const auto next_value = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<double>(seed % 4001) / 1000.0 - 1.0;
    };
    for (std::uint64_t ms = 100; trace.size() < TRACE_LENGTH; ms += 100) {
        const Duration t = Duration::from_millis(ms);
        trace.push_back(Step<double>{x, next_value(), t});
        if (two_signals) trace.push_back(Step<double>{y, next_value(), t});
    }
    return trace;
}

template <class Y>
StlMonitor<Y> make_monitor(const std::string& formula, Semantics semantics, Algorithm algorithm) {
    return StlMonitor<Y>::builder()
        .formula(std::move(parse_formula_text(formula)).value())
        .semantics(semantics)
        .algorithm(algorithm)
        .initialize_signals_to_zero()
        .build()
        .value();
}

// Feeds the trace over and over; a reset starts each pass, so its cost is
// spread over the pass's samples.
template <class Y>
void run_process_step(benchmark::State& state, const std::string& formula, Semantics semantics,
                      Algorithm algorithm, bool two_signals) {
    StlMonitor<Y> monitor = make_monitor<Y>(formula, semantics, algorithm);
    const std::vector<Step<double>> trace = make_trace(two_signals);
    std::size_t i = 0, outputs = 0;
    for (auto _ : state) {
        // Not const: DoNotOptimize of a const object is deprecated (Google
        // Benchmark 1.9), since the compiler may then assume it unchanged.
        MonitorOutput<Y> out = monitor.process_step(trace[i]);
        for (const auto& e : out.evaluations) outputs += e.outputs.size();
        benchmark::DoNotOptimize(out);
        if (++i == trace.size()) {
            i = 0;
            monitor.reset();
        }
    }
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                     benchmark::Counter::kInvert);
    state.counters["outputs_per_sample"] =
        static_cast<double>(outputs) / static_cast<double>(state.iterations());
}

// One update_batch call per BATCH_LENGTH samples; iterations count samples.
template <class Y>
void run_update_batch(benchmark::State& state, const std::string& formula, Semantics semantics,
                      Algorithm algorithm, bool two_signals) {
    StlMonitor<Y> monitor = make_monitor<Y>(formula, semantics, algorithm);
    const std::vector<Step<double>> trace = make_trace(two_signals);
    std::size_t samples = 0;
    while (state.KeepRunningBatch(BATCH_LENGTH)) {
        const std::size_t from = samples % TRACE_LENGTH;
        if (from == 0) monitor.reset();
        MonitorOutput<Y> out = monitor.update_batch(std::span(trace).subspan(from, BATCH_LENGTH));
        benchmark::DoNotOptimize(out);
        samples += BATCH_LENGTH;
    }
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                     benchmark::Counter::kInvert);
}

struct Formula {
    const char* label;
    const char* text;
    bool two_signals;
};

template <class Y>
void register_for(const Formula& f, Semantics semantics, Algorithm algorithm) {
    const std::string name = std::string("Monitor/") + f.label + "/" +
                             std::string(enum_name(semantics)) + "/" +
                             std::string(enum_name(algorithm));
    const std::string text = f.text;
    const bool two = f.two_signals;
    benchmark::RegisterBenchmark((name + "/process_step").c_str(),
                                 [=](benchmark::State& s) {
                                     run_process_step<Y>(s, text, semantics, algorithm, two);
                                 });
    benchmark::RegisterBenchmark((name + "/update_batch").c_str(),
                                 [=](benchmark::State& s) {
                                     run_update_batch<Y>(s, text, semantics, algorithm, two);
                                 });
}

// Every formula in every semantics; the naive algorithm serves only the two
// delayed ones.
const bool registered = [] {
    const Formula formulas[] = {
        // A single comparison: the monitor's own cost plus one predicate.
        {"x>0.5", "x > 0.5", false},
        {"G[0,5](x>0.5)", "G[0, 5](x > 0.5)", false},
        {"F[0,10]((x>0)&&(y<2))", "F[0, 10]((x > 0) && (y < 2))", true},
        {"(x>0)U[0,5](y>0)", "(x > 0) U[0, 5] (y > 0)", true},
    };
    for (const Formula& f : formulas) {
        for (Algorithm a : {Algorithm::Incremental, Algorithm::Naive}) {
            if (a == Algorithm::Incremental) {
                register_for<RobustnessInterval>(f, Semantics::RobustnessInterval, a);
            }
            register_for<double>(f, Semantics::DelayedQuantitative, a);
            register_for<bool>(f, Semantics::DelayedQualitative, a);
            if (a == Algorithm::Incremental) {
                register_for<bool>(f, Semantics::EagerQualitative, a);
            }
        }
    }
    return true;
}();

// G[0, 5](x > 0.5) in robustness intervals over a signal that only rises or
// only falls, range(0) samples per 5 s window. Over a rising signal every
// sample of the window stays a candidate for G's minimum; over a falling one
// only the latest does. Each step gives the window's times not yet final
// again, so outputs_per_sample is about range(0) for both. The first window
// is fed outside the timing; each iteration then feeds one sample.
void run_monotone_window(benchmark::State& state, bool rising) {
    StlMonitor<RobustnessInterval> monitor = make_monitor<RobustnessInterval>(
        "G[0, 5](x > 0.5)", Semantics::RobustnessInterval, Algorithm::Incremental);
    const Name x = intern("x");
    const auto per_window = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t interval_ns = 5'000'000'000ULL / per_window;
    // Crosses 0.5 half way through the first window, one unit per window.
    std::uint64_t i = 0;
    const auto next_step = [&] {
        ++i;
        const double rise = static_cast<double>(i) / static_cast<double>(per_window);
        return Step<double>{x, rising ? rise : 1.0 - rise, Duration::from_nanos(i * interval_ns)};
    };
    while (i <= per_window) monitor.process_step(next_step());
    std::size_t outputs = 0;
    for (auto _ : state) {
        MonitorOutput<RobustnessInterval> out = monitor.process_step(next_step());
        for (const auto& e : out.evaluations) outputs += e.outputs.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["outputs_per_sample"] =
        static_cast<double>(outputs) / static_cast<double>(state.iterations());
}

const bool registered_monotone = [] {
    for (const bool rising : {true, false}) {
        const std::string name =
            std::string("Monitor/G[0,5]/Rosi/") + (rising ? "rising" : "falling");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& s) { run_monotone_window(s, rising); })
            ->ArgName("per_window")
            ->Arg(50)
            ->Arg(500)
            ->Arg(2000);
    }
    return true;
}();

}  // namespace
}  // namespace kavix
