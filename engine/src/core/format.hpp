#pragma once

#include <string>
#include <string_view>

namespace kavix {

// The text forms shared by every subsystem, written once here.

// Plain real: shortest round-trip digits, never scientific, no fraction for
// integral values (1e23 prints as 100000000000000000000000), "-" on every
// negative value including -0, "NaN" and "inf".
void append_plain_real(std::string& out, double v);
std::string plain_real(double v);

// Record real: scientific (1e16, 1.5e-5) for magnitudes >= 1e16 or non-zero
// below 1e-4, else plain with at least one fractional digit (1.0, -0.0).
void append_record_real(std::string& out, double v);
std::string record_real(double v);

// A text between double quotes with escapes: \" \\ \t \r \n \0, and \u{...}
// (lower-case hex) for characters that are not printable or extend a grapheme.
void append_quoted_text(std::string& out, std::string_view text);
std::string quoted_text(std::string_view text);

// One character between single quotes; the same escapes, except that a single
// quote is escaped and a double quote is not.
void append_quoted_char(std::string& out, char32_t c);
std::string quoted_char(char32_t c);

inline void append_record_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

}  // namespace kavix
