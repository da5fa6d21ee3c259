#pragma once

#include <utility>
#include <variant>

#include "binding/binding.hpp"
#include "core/robustness_interval.hpp"
#include "monitor/monitor_output.hpp"

namespace kavix_python {

// One engine output of either value type: boolean verdicts (both qualitative
// semantics), real robustness, or robustness intervals.
using InnerMonitorOutput =
    std::variant<kavix::MonitorOutput<bool>, kavix::MonitorOutput<double>,
                 kavix::MonitorOutput<kavix::RobustnessInterval>>;

// The native record of the Python class `MonitorOutput`: the engine's output,
// kept as it came. Python values are made only when a member asks for them.
// Never changed after creation, so any thread may read it.
struct PyMonitorOutput {
    InnerMonitorOutput inner;

    static const ClassSpec& spec();
};

// A new `MonitorOutput` object owning `output`. Throws `PythonError`.
template <class Y>
PyObject* new_monitor_output(kavix::MonitorOutput<Y> output) {
    return PyClass<PyMonitorOutput>::emplace(
        InnerMonitorOutput(std::in_place_type<kavix::MonitorOutput<Y>>, std::move(output)));
}

}  // namespace kavix_python
