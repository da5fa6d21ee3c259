#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "core/internal_fault.hpp"

namespace kavix {

// A non-negative time value: whole seconds plus nanoseconds (0..999,999,999).
// The largest value means open-ended when used as a step's `valid_until`.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    static constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;
    static const Duration ZERO;
    static const Duration MAX;

    // Comparisons are on the hot path of every operator: spelled out so they
    // compile to two integer comparisons.
    friend constexpr bool operator==(Duration a, Duration b) {
        return a.secs == b.secs && a.nanos == b.nanos;
    }
    friend constexpr bool operator<(Duration a, Duration b) {
        return a.secs < b.secs || (a.secs == b.secs && a.nanos < b.nanos);
    }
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

// Real seconds: whole seconds as the nearest double plus nanos / 1e9.
inline double as_secs_f64(Duration d) {
    return static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9;
}

// Exact conversion of a double number of seconds, rounded to the nearest
// nanosecond with ties to even. Faults for negative values ("value is
// negative") and for NaN, +inf and 2^64 s or more ("too big or NaN").
Duration duration_from_secs_f64(double seconds);

// Time-value text: 1.5s, 250ms, 12.5µs, 0ns.
void append_duration_text(std::string& out, Duration d);
std::string duration_text(Duration d);

}  // namespace kavix
