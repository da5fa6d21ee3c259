/*
 * Holds the out-of-line parts of Duration: the overflow fault, the general double-to-Duration
 * conversion for the values the inline path hands over, and text output. The text form uses the
 * largest fitting unit of s, ms, µs or ns and drops trailing fraction zeros.
 */
#include "core/duration.hpp"

#include <bit>
#include <cstring>

namespace kavix {

void throw_duration_overflow() { throw InternalFault("overflow when adding durations"); }

Duration detail::duration_from_secs_f64_general(double seconds) {
    if (seconds < 0.0) {
        throw InternalFault("cannot convert float seconds to Duration: value is negative");
    }
    const auto bits = std::bit_cast<std::uint64_t>(seconds);
    const int biased_exp = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased_exp == 0x7ff) {
        throw InternalFault("cannot convert float seconds to Duration: value is either too big or NaN");
    }
    if (biased_exp == 0) return Duration::ZERO;  // zero or subnormal: far below half a nanosecond
    // seconds = mantissa * 2^exp exactly.
    const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int exp = biased_exp - 1075;
    if (exp >= 0) {
        // A 53-bit mantissa shifted left by exp fits 64 bits only for exp up to 11. Past that the
        // value is 2^64 s or more.
        if (exp + 53 > 64) {
            throw InternalFault(
                "cannot convert float seconds to Duration: value is either too big or NaN");
        }
        return Duration{mantissa << exp, 0};
    }
    const int shift = -exp;
    if (shift > 100) return Duration::ZERO;  // below 2^-47 s, rounds to zero nanoseconds
    __extension__ typedef unsigned __int128 u128;
    const std::uint64_t whole = shift >= 64 ? 0 : (mantissa >> shift);
    // frac is mantissa mod 2^shift, the part below the binary point. It is held in 128 bits
    // because shift may reach 100.
    const u128 frac = static_cast<u128>(mantissa) - (static_cast<u128>(whole) << shift);
    const u128 scaled = frac * Duration::NANOS_PER_SEC;  // < 2^83
    u128 nanos = scaled >> shift;
    const u128 rem = scaled - (nanos << shift);
    const u128 half = static_cast<u128>(1) << (shift - 1);
    // Rounds to nearest with ties to even. For example, with shift 1 and scaled 3, nanos is 1 and
    // rem 1 equals half; nanos is odd, so it becomes 2.
    if (rem > half || (rem == half && (nanos & 1) != 0)) ++nanos;
    // Rounding up can carry into a whole second, as when a fraction just below 1 s rounds to 1e9
    // ns.
    if (nanos == Duration::NANOS_PER_SEC) return Duration{whole + 1, 0};
    return Duration{whole, static_cast<std::uint32_t>(nanos)};
}

namespace {

// Appends `integer` and, when non-zero, the fraction digits of `frac` (which
// has `digits` decimal places) without trailing zeros.
void append_decimal(std::string& out, std::uint64_t integer, std::uint32_t frac, int digits) {
    out += std::to_string(integer);
    if (frac == 0) return;
    char buf[16];
    // Filling from the last place keeps frac's leading zeros. For example, 1 s and 5,000,000 ns
    // give "1.005".
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    int len = digits;
    while (len > 0 && buf[len - 1] == '0') --len;
    out += '.';
    out.append(buf, static_cast<std::size_t>(len));
}

}  // namespace

void append_duration_text(std::string& out, Duration d) {
    if (d.secs > 0) {
        append_decimal(out, d.secs, d.nanos, 9);
        out += 's';
    } else if (d.nanos >= 1'000'000) {
        append_decimal(out, d.nanos / 1'000'000, d.nanos % 1'000'000, 6);
        out += "ms";
    } else if (d.nanos >= 1'000) {
        append_decimal(out, d.nanos / 1'000, d.nanos % 1'000, 3);
        out += "\u00b5s";
    } else {
        out += std::to_string(d.nanos);
        out += "ns";
    }
}

std::string duration_text(Duration d) {
    std::string out;
    append_duration_text(out, d);
    return out;
}

}  // namespace kavix
