// The cost of an update while one signal of a formula sends nothing and the
// monitor keeps the other's samples: x keeps its initial value 1, y sends a
// sample every second, each of which decides its time alone in the eager
// semantics (false for `&&`, true for `||`). The monitor is fed up to
// range(0) - 1000 kept samples outside the timing, then the benchmark times
// the last 1000 updates, up to range(0) kept samples; reported as
// ns_per_sample. The delayed semantics on the same trace is the yardstick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>

#include "monitor/monitor.hpp"
#include "parser/parser.hpp"

namespace kavix {
namespace {

constexpr std::int64_t TIMED_UPDATES = 1000;

void run_silent_signal(benchmark::State& state, const std::string& formula, Semantics semantics,
                       double y_value) {
    const Name x = intern("x");
    const Name y = intern("y");
    const std::pair<Name, double> initial[] = {{x, 1.0}};
    StlMonitor<bool> monitor = StlMonitor<bool>::builder()
                                   .formula(std::move(parse_formula_text(formula)).value())
                                   .semantics(semantics)
                                   .initialize_signals(initial)
                                   .initialize_signals_to_zero()
                                   .build()
                                   .value();
    const std::int64_t kept = state.range(0);
    std::uint64_t t = 1;
    for (; t <= static_cast<std::uint64_t>(kept - TIMED_UPDATES); ++t) {
        monitor.process_step(Step<double>{y, y_value, Duration::from_secs(t)});
    }
    for (auto _ : state) {
        MonitorOutput<bool> out =
            monitor.process_step(Step<double>{y, y_value, Duration::from_secs(t++)});
        benchmark::DoNotOptimize(out);
    }
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                     benchmark::Counter::kInvert);
}

struct SilentCase {
    const char* label;
    const char* text;
    // A value of y that decides `&&` (false) or `||` (true) alone.
    double y_value;
};

const bool registered = [] {
    const SilentCase cases[] = {
        {"(x>0)&&(y>0)", "(x > 0) && (y > 0)", -1.0},
        {"(x>0)||(y>0)", "(x > 0) || (y > 0)", 1.0},
        {"G[0,2]((x>0)&&(y>0))", "G[0, 2]((x > 0) && (y > 0))", -1.0},
    };
    for (const SilentCase& c : cases) {
        for (Semantics semantics : {Semantics::EagerQualitative, Semantics::DelayedQualitative}) {
            const std::string name =
                std::string("SilentSignal/") + c.label + "/" + std::string(enum_name(semantics));
            const std::string text = c.text;
            const double y_value = c.y_value;
            benchmark::RegisterBenchmark(name.c_str(),
                                         [=](benchmark::State& s) {
                                             run_silent_signal(s, text, semantics, y_value);
                                         })
                ->ArgName("kept")
                ->Arg(2000)
                ->Arg(20000)
                ->Iterations(TIMED_UPDATES);
        }
    }
    return true;
}();

}  // namespace
}  // namespace kavix
