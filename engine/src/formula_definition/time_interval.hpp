#pragma once

#include <string>

#include "core/duration.hpp"
#include "core/format.hpp"

namespace kavix {

// The closed window [start, end] of a temporal node, in time after the
// evaluation time. The parser guarantees start <= end; other producers may not.
struct TimeInterval {
    Duration start;
    Duration end;
    friend bool operator==(const TimeInterval&, const TimeInterval&) = default;
};

// The window's text in every formula and operator text: "[a, b]", the bounds
// as plain reals of real seconds.
inline void append_interval_text(std::string& out, const TimeInterval& interval) {
    out += '[';
    append_plain_real(out, as_secs_f64(interval.start));
    out += ", ";
    append_plain_real(out, as_secs_f64(interval.end));
    out += ']';
}

}  // namespace kavix
