#pragma once

#include <string>

#include "core/duration.hpp"
#include "core/format.hpp"
#include "core/robustness_interval.hpp"
#include "interner/interner.hpp"

namespace kavix {

// One timed value. Every step is created open-ended; only storage closes
// `valid_until`, at the timestamp of the next step it stores.
template <class T>
struct Step {
    Name signal;
    T value{};
    Duration timestamp;
    Duration valid_until = Duration::MAX;
};

// An operator output step: named "output", open-ended.
template <class T>
Step<T> output_step(T value, Duration timestamp) {
    return Step<T>{output_name(), value, timestamp, Duration::MAX};
}

// Record text: Step { signal: "x", value: 1.5, timestamp: 2s }
template <class T>
void append_record_text(std::string& out, const Step<T>& step) {
    out += "Step { signal: ";
    append_quoted_text(out, step.signal.view());
    out += ", value: ";
    append_record_value(out, step.value);
    out += ", timestamp: ";
    append_duration_text(out, step.timestamp);
    out += " }";
}

template <class T>
std::string record_text(const Step<T>& step) {
    std::string out;
    append_record_text(out, step);
    return out;
}

}  // namespace kavix
