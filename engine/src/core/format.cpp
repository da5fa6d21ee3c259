/*
 * Turns reals and characters into the shared text forms. shortest_digits takes the round-trip
 * digits and first-digit exponent from std::to_chars, and append_positional lays them out without
 * an exponent. The plain and record writers wrap that with sign, zero, NaN and infinity handling.
 * Quoted text decodes UTF-8 one code point at a time and hands each to append_escaped. Each
 * string-returning function wraps its append_ counterpart.
 */
#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/unicode.hpp"

namespace kavix {

namespace {

// Shortest round-trip decimal digits of a finite, non-zero |v| and the
// decimal exponent of the first digit: v = 0.d1d2d3... * 10^(exp10 + 1).
struct ShortestDigits {
    char digits[24];
    int count = 0;
    int exp10 = 0;  // exponent of the first digit in scientific form
};

ShortestDigits shortest_digits(double magnitude) {
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    ShortestDigits sd;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') sd.digits[sd.count++] = *p;
    }
    // p points at 'e'
    int exp = 0;
    // from_chars rejects a leading '+', so it is stepped over; "e-03" parses as -3.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
    sd.exp10 = exp;
    while (sd.count > 1 && sd.digits[sd.count - 1] == '0') --sd.count;
    return sd;
}

// Writes digits at decimal exponent exp10 in positional form.
void append_positional(std::string& out, const ShortestDigits& sd, bool force_fraction) {
    // Worked numbers: digits "123" with exp10 -3 give int_digits -2 and "0.00123"; "15" with exp10
    // 3 give "1500"; "125" with exp10 1 give "12.5".
    const int int_digits = sd.exp10 + 1;
    if (int_digits <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-int_digits), '0');
        out.append(sd.digits, static_cast<std::size_t>(sd.count));
        return;
    }
    // Every digit falls before the point and is padded with zeros; only the record form then adds
    // ".0".
    if (sd.count <= int_digits) {
        out.append(sd.digits, static_cast<std::size_t>(sd.count));
        out.append(static_cast<std::size_t>(int_digits - sd.count), '0');
        if (force_fraction) out += ".0";
        return;
    }
    out.append(sd.digits, static_cast<std::size_t>(int_digits));
    out += '.';
    out.append(sd.digits + int_digits, static_cast<std::size_t>(sd.count - int_digits));
}

bool append_special(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

void append_hex_escape(std::string& out, char32_t c) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out.append(buf, static_cast<std::size_t>(n));
}

void append_escaped(std::string& out, char32_t c, bool in_double_quotes) {
    switch (c) {
        case U'\0': out += "\\0"; return;
        case U'\t': out += "\\t"; return;
        case U'\r': out += "\\r"; return;
        case U'\n': out += "\\n"; return;
        case U'\\': out += "\\\\"; return;
        case U'"':
            out += in_double_quotes ? "\\\"" : "\"";
            return;
        case U'\'':
            out += in_double_quotes ? "'" : "\\'";
            return;
        default: break;
    }
    // A grapheme extender is hex-escaped even when it is printable.
    if (unicode::is_grapheme_extend(c) || !unicode::is_printable(c)) {
        append_hex_escape(out, c);
    } else {
        unicode::append_utf8(out, c);
    }
}

}  // namespace

void append_plain_real(std::string& out, double v) {
    if (append_special(out, v)) return;
    // signbit rather than v < 0, so -0.0 prints as "-0". Zero returns before shortest_digits,
    // which needs a non-zero value.
    if (std::signbit(v)) out += '-';
    const double magnitude = std::fabs(v);
    if (magnitude == 0.0) {
        out += '0';
        return;
    }
    append_positional(out, shortest_digits(magnitude), false);
}

std::string plain_real(double v) {
    std::string out;
    append_plain_real(out, v);
    return out;
}

void append_record_real(std::string& out, double v) {
    if (append_special(out, v)) return;
    if (std::signbit(v)) out += '-';
    const double magnitude = std::fabs(v);
    if (magnitude == 0.0) {
        out += "0.0";
        return;
    }
    const ShortestDigits sd = shortest_digits(magnitude);
    // Scientific branch: 1.5e-5 has digits "15" and exp10 -5 and is written "1.5e-5"; 1e16 is
    // written "1e16", with no '+' or padding in the exponent.
    if (magnitude >= 1e16 || magnitude < 1e-4) {
        out += sd.digits[0];
        if (sd.count > 1) {
            out += '.';
            out.append(sd.digits + 1, static_cast<std::size_t>(sd.count - 1));
        }
        out += 'e';
        out += std::to_string(sd.exp10);
        return;
    }
    append_positional(out, sd, true);
}

std::string record_real(double v) {
    std::string out;
    append_record_real(out, v);
    return out;
}

void append_quoted_text(std::string& out, std::string_view text) {
    out += '"';
    // decode_utf8 advances pos past each code point, which is what ends the loop.
    std::size_t pos = 0;
    while (pos < text.size()) append_escaped(out, unicode::decode_utf8(text, pos), true);
    out += '"';
}

std::string quoted_text(std::string_view text) {
    std::string out;
    append_quoted_text(out, text);
    return out;
}

void append_quoted_char(std::string& out, char32_t c) {
    out += '\'';
    append_escaped(out, c, false);
    out += '\'';
}

std::string quoted_char(char32_t c) {
    std::string out;
    append_quoted_char(out, c);
    return out;
}

}  // namespace kavix
