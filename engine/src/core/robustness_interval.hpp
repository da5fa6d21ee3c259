#pragma once

#include <string>

#include "core/format.hpp"

namespace kavix {

// Bounds on the robustness still possible given the samples seen so far.
// Nothing validates lower <= upper; the algebra keeps it when inputs have it.
struct RobustnessInterval {
    double lower = 0.0;
    double upper = 0.0;

    // Field-wise IEEE comparison (NaN bounds compare unequal).
    friend bool operator==(const RobustnessInterval&, const RobustnessInterval&) = default;
};

// Record text: RobustnessInterval(-inf, 0.5)
inline void append_record_value(std::string& out, const RobustnessInterval& v) {
    out += "RobustnessInterval(";
    append_record_real(out, v.lower);
    out += ", ";
    append_record_real(out, v.upper);
    out += ')';
}
inline void append_record_value(std::string& out, double v) { append_record_real(out, v); }
inline void append_record_value(std::string& out, bool v) { append_record_bool(out, v); }

template <class T>
std::string record_text(const T& v) {
    std::string out;
    append_record_value(out, v);
    return out;
}

}  // namespace kavix
