#pragma once

// A slow, direct evaluation of the two early semantics from what a monitor
// has processed: robustness intervals, and eager true / false / unknown
// verdicts. Each subformula becomes a step function over the nanosecond
// grid from the monitor's start time on, built bottom-up; a signal is known
// from its first step through its latest one and unknown from 1 ns after
// it. Once every signal is known far enough, the intervals are exact and
// equal to the delayed robustness, and the verdicts are the delayed ones.
//
//     ReleaseModel release(initial_values, signal_count >= 2);
//     std::vector<ProcessedStep> steps = release.feed(call, /*batch=*/false, store);
//     const Knowledge known{*release.start(), steps, SignalInterpolation::ZeroOrderHold};
//     RobustnessInterval r = robustness_intervals(formula, known).at(t);
//     Verdict v = eager_verdicts(formula, known).at(t);
//
// Written from the semantics alone, not from the operators, so that it can
// judge them.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/duration.hpp"
#include "core/robustness_interval.hpp"
#include "core/variables.hpp"
#include "formula_definition/formula_definition.hpp"
#include "interner/interner.hpp"
#include "monitor/monitor_settings.hpp"
#include "ring_buffer/step.hpp"

namespace kavix::testing {

enum class Verdict : std::uint8_t { False, True, Unknown };

std::string verdict_text(Verdict v);

// Bound by bound equality, a NaN bound equal to a NaN bound.
bool same_interval(RobustnessInterval a, RobustnessInterval b);
// Whether an interval says anything: lower > -inf or upper < inf.
bool has_finite_bound(RobustnessInterval v);

// A right-continuous step function from its first time on: `values[i]` holds
// on [times[i], times[i + 1]), the last one for ever. Times strictly
// increase; two neighbours never hold the same value.
template <class V>
struct StepFunction {
    std::vector<Duration> times;
    std::vector<V> values;

    // The value at t, which must not be earlier than the first time.
    V at(Duration t) const;
    // Appends a piece from t on; t must not be earlier than the last time.
    // A piece at the last time replaces its value.
    void push(Duration t, V v);
};

// One step a monitor processed (a sample, or an initial value injected at
// time zero), with the variables as they stood when it was processed: a
// comparison against a variable reads it then.
struct ProcessedStep {
    Name signal;
    double value = 0.0;
    Duration time;
    std::vector<std::pair<Name, double>> variables;
};

// What a monitor knows at one evaluation: its start time and every step it
// has processed since it was built or reset, in processing order.
struct Knowledge {
    Duration start;
    std::span<const ProcessedStep> steps;
    SignalInterpolation interpolation = SignalInterpolation::ZeroOrderHold;
};

StepFunction<RobustnessInterval> robustness_intervals(const FormulaDefinition& formula,
                                                      const Knowledge& known);
StepFunction<Verdict> eager_verdicts(const FormulaDefinition& formula, const Knowledge& known);

// Which steps a monitor processes, in which order, for the samples it is
// fed: a sample that does not advance its signal's time is dropped; over two
// or more signals the initial values stand at time zero, injected in name
// order in front of the first sample later than zero (a sample at zero takes
// its own signal's place) and the start time is zero; over fewer the first
// step's time is the start time. A batch is taken sorted stably by time.
class ReleaseModel {
  public:
    // `initial_values` as the monitor was built with (zero-filled names
    // included); ignored unless `multi_signal`.
    ReleaseModel(std::map<Name, double> initial_values, bool multi_signal);

    // The steps processed for one feeding call, the variables read from
    // `store` as it stands now.
    std::vector<ProcessedStep> feed(std::span<const Step<double>> call, bool batch,
                                    const Variables& store);
    void reset();
    // None until the first step of a formula over fewer than two signals.
    OptDuration start() const { return start_; }

  private:
    std::map<Name, double> initial_values_;
    bool multi_signal_;
    std::map<Name, double> pending_;
    std::map<Name, Duration> last_times_;
    OptDuration start_;
};

}  // namespace kavix::testing
