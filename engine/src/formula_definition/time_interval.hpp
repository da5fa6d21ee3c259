#pragma once

#include "core/duration.hpp"

namespace kavix {

// The closed window [start, end] of a temporal node, in time after the
// evaluation time. The parser guarantees start <= end; other producers may not.
struct TimeInterval {
    Duration start;
    Duration end;
    friend bool operator==(const TimeInterval&, const TimeInterval&) = default;
};

}  // namespace kavix
