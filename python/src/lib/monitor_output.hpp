#pragma once

#include <optional>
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
// Never changed after creation, so any thread may read it. One is made per
// feeding call, so released objects leave their memory for the next ones.
struct PyMonitorOutput {
    InnerMonitorOutput inner;

    static constexpr bool reuses_blocks = true;
    static const ClassSpec& spec();
};

// A new `MonitorOutput` object whose engine output `fill(output)` writes in
// place, into an empty `kavix::MonitorOutput<Y>`. Throws `PythonError`, and
// what `fill` throws (the object is then released).
template <class Y, class F>
PyObject* new_monitor_output(F&& fill) {
    using Output = kavix::MonitorOutput<Y>;
    Ref self(PyClass<PyMonitorOutput>::allocate());
    // Made from its first member: `Output()` would zero the whole output
    // (an aggregate) before constructing its members.
    auto* record = new (PyClass<PyMonitorOutput>::object(self.get())->storage)
        PyMonitorOutput{InnerMonitorOutput(std::in_place_type<Output>, std::nullopt)};
    fill(*std::get_if<Output>(&record->inner));
    return self.release();
}

}  // namespace kavix_python
