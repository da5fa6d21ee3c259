#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "core/internal_fault.hpp"

namespace kavix {

// A time as one unsigned integer that orders as the time does: the seconds
// above the nanoseconds (Duration::key).
__extension__ typedef unsigned __int128 TimeKey;

// A non-negative time value: whole seconds plus nanoseconds (0..999,999,999).
// The largest value means open-ended when used as a step's `valid_until`.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    static constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;
    static const Duration ZERO;
    static const Duration MAX;

    constexpr TimeKey key() const { return (static_cast<TimeKey>(secs) << 64) | nanos; }

    // Comparisons are on the hot path of every operator. The order of two
    // times often turns on the nanoseconds, so a < b has no branch of its
    // own: one subtraction with borrow of the keys.
    friend constexpr bool operator==(Duration a, Duration b) {
        return a.secs == b.secs && a.nanos == b.nanos;
    }
    friend constexpr bool operator<(Duration a, Duration b) { return a.key() < b.key(); }
    friend constexpr bool operator>(Duration a, Duration b) { return b < a; }
    friend constexpr bool operator<=(Duration a, Duration b) { return !(b < a); }
    friend constexpr bool operator>=(Duration a, Duration b) { return !(a < b); }
    friend constexpr std::strong_ordering operator<=>(Duration a, Duration b) {
        if (a.secs != b.secs) return a.secs <=> b.secs;
        return a.nanos <=> b.nanos;
    }

    static constexpr Duration from_nanos(std::uint64_t ns) {
        return Duration{ns / NANOS_PER_SEC, static_cast<std::uint32_t>(ns % NANOS_PER_SEC)};
    }
    static constexpr Duration from_millis(std::uint64_t ms) {
        return Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
    }
    static constexpr Duration from_secs(std::uint64_t s) { return Duration{s, 0}; }
};

inline constexpr Duration Duration::ZERO{0, 0};
inline constexpr Duration Duration::MAX{UINT64_MAX, Duration::NANOS_PER_SEC - 1};

using OptDuration = std::optional<Duration>;

[[noreturn]] void throw_duration_overflow();

// Checked addition: faults with "overflow when adding durations".
inline Duration add(Duration a, Duration b) {
    std::uint64_t secs;
    if (__builtin_add_overflow(a.secs, b.secs, &secs)) throw_duration_overflow();
    std::uint32_t nanos = a.nanos + b.nanos;
    if (nanos >= Duration::NANOS_PER_SEC) {
        nanos -= Duration::NANOS_PER_SEC;
        if (__builtin_add_overflow(secs, std::uint64_t{1}, &secs)) throw_duration_overflow();
    }
    return Duration{secs, nanos};
}

// a - b, or none when b is later than a. Never faults.
inline OptDuration checked_sub(Duration a, Duration b) {
    if (b > a) return std::nullopt;
    std::uint64_t secs = a.secs - b.secs;
    std::uint32_t nanos;
    if (a.nanos >= b.nanos) {
        nanos = a.nanos - b.nanos;
    } else {
        --secs;
        nanos = a.nanos + Duration::NANOS_PER_SEC - b.nanos;
    }
    return Duration{secs, nanos};
}

// a - b clamped at zero.
inline Duration saturating_sub(Duration a, Duration b) {
    return checked_sub(a, b).value_or(Duration::ZERO);
}

// a + b clamped at the largest time. Never faults.
inline Duration saturating_add(Duration a, Duration b) {
    const OptDuration room = checked_sub(Duration::MAX, b);
    return a > *room ? Duration::MAX : add(a, b);
}

// Real seconds: whole seconds as the nearest double plus nanos / 1e9.
inline double as_secs_f64(Duration d) {
    return static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9;
}

namespace detail {
Duration duration_from_secs_f64_general(double seconds);
}  // namespace detail

// Exact conversion of a double number of seconds, rounded to the nearest
// nanosecond with ties to even. Faults for negative values ("value is
// negative") and for NaN, +inf and 2^64 s or more ("too big or NaN").
//
// Inline for the times of a trace: from 2^-11 s to below 2^52 s the
// fraction has 1 to 63 bits below the point, so one 64 x 64-bit multiply
// and 64-bit shifts give the nanoseconds; every other value takes the
// general path.
inline Duration duration_from_secs_f64(double seconds) {
    __extension__ typedef unsigned __int128 u128;
    const auto bits = std::bit_cast<std::uint64_t>(seconds);
    // With the sign bit: a negative value is far out of the range.
    const auto biased_exp = static_cast<unsigned>(bits >> 52);
    if (biased_exp - 1012u > 62u) return detail::duration_from_secs_f64_general(seconds);
    // seconds = mantissa * 2^-shift exactly, 1 <= shift <= 63.
    const unsigned shift = 1075u - biased_exp;
    const std::uint64_t mantissa =
        (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const std::uint64_t below_point = (std::uint64_t{1} << shift) - 1;
    const std::uint64_t whole = mantissa >> shift;
    const u128 scaled = static_cast<u128>(mantissa & below_point) * Duration::NANOS_PER_SEC;
    std::uint64_t nanos = static_cast<std::uint64_t>(scaled >> shift);
    const std::uint64_t rem = static_cast<std::uint64_t>(scaled) & below_point;
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rem > half || (rem == half && (nanos & 1) != 0)) ++nanos;
    if (nanos == Duration::NANOS_PER_SEC) return Duration{whole + 1, 0};
    return Duration{whole, static_cast<std::uint32_t>(nanos)};
}

// Time-value text: 1.5s, 250ms, 12.5µs, 0ns.
void append_duration_text(std::string& out, Duration d);
std::string duration_text(Duration d);

}  // namespace kavix
