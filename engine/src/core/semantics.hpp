#pragma once

#include <cstddef>

#include "core/robustness_interval.hpp"

namespace kavix {

namespace detail {

// NaN-ignoring minimum and maximum: a NaN second operand yields the first;
// on equality the second operand wins (matters for signed zeros).
inline double nan_min(double a, double b) {
    if (b != b) return a;
    return a < b ? a : b;
}
inline double nan_max(double a, double b) {
    if (b != b) return a;
    return a > b ? a : b;
}
// The same real, as its text shows it: NaN equals NaN, and zero's sign counts.
inline bool same_real(double a, double b) {
    if (a != a || b != b) return a != a && b != b;
    return a == b && __builtin_signbit(a) == __builtin_signbit(b);
}

}  // namespace detail

// The value algebra every operator is written against. One specialisation per
// output value type; operators never ask which type they work on.
template <class T>
struct RobustnessSemantics;

template <>
struct RobustnessSemantics<bool> {
    using Value = bool;
    // Bytes counted per buffered step in total_size.
    static constexpr std::size_t STEP_SIZE = 36;

    static bool atomic_greater_than(double x, double c) { return x > c; }
    static bool atomic_less_than(double x, double c) { return x < c; }
    static constexpr bool atomic_true() { return true; }
    static constexpr bool atomic_false() { return false; }
    static bool negation(bool v) { return !v; }
    static bool conjunction(bool a, bool b) { return a && b; }
    static bool disjunction(bool a, bool b) { return a || b; }
    static constexpr bool eventually_identity() { return false; }
    static constexpr bool globally_identity() { return true; }
    static constexpr bool undetermined() { return false; }
    // Absorbing tests: v settles a conjunction / disjunction whatever the other.
    static bool absorbs_conjunction(bool v) { return !v; }
    static bool absorbs_disjunction(bool v) { return v; }
    // Whether a bound is NaN: the NaN-ignoring minimum and maximum treat it
    // as no value, so it bounds nothing.
    static bool lower_is_nan(bool) { return false; }
    static bool upper_is_nan(bool) { return false; }
    // What a value given for a time says together with one given earlier for
    // it: only intervals carry bounds to keep, so here the later value.
    static bool narrowed(bool, bool later) { return later; }
    static bool same_value(bool a, bool b) { return a == b; }
};

template <>
struct RobustnessSemantics<double> {
    using Value = double;
    static constexpr std::size_t STEP_SIZE = 40;
    static constexpr double INF = __builtin_huge_val();

    static double atomic_greater_than(double x, double c) { return x - c; }
    static double atomic_less_than(double x, double c) { return c - x; }
    static constexpr double atomic_true() { return INF; }
    static constexpr double atomic_false() { return -INF; }
    static double negation(double v) { return -v; }
    static double conjunction(double a, double b) { return detail::nan_min(a, b); }
    static double disjunction(double a, double b) { return detail::nan_max(a, b); }
    static constexpr double eventually_identity() { return -INF; }
    static constexpr double globally_identity() { return INF; }
    static constexpr double undetermined() { return __builtin_nan(""); }
    static bool absorbs_conjunction(double v) { return v <= -INF; }
    static bool absorbs_disjunction(double v) { return v >= INF; }
    static bool lower_is_nan(double v) { return v != v; }
    static bool upper_is_nan(double v) { return v != v; }
    static double narrowed(double, double later) { return later; }
    static bool same_value(double a, double b) { return detail::same_real(a, b); }
};

template <>
struct RobustnessSemantics<RobustnessInterval> {
    using Value = RobustnessInterval;
    static constexpr std::size_t STEP_SIZE = 48;
    static constexpr double INF = __builtin_huge_val();

    static RobustnessInterval atomic_greater_than(double x, double c) { return {x - c, x - c}; }
    static RobustnessInterval atomic_less_than(double x, double c) { return {c - x, c - x}; }
    static constexpr RobustnessInterval atomic_true() { return {INF, INF}; }
    static constexpr RobustnessInterval atomic_false() { return {-INF, -INF}; }
    static RobustnessInterval negation(RobustnessInterval v) { return {-v.upper, -v.lower}; }
    static RobustnessInterval conjunction(RobustnessInterval a, RobustnessInterval b) {
        return {detail::nan_min(a.lower, b.lower), detail::nan_min(a.upper, b.upper)};
    }
    static RobustnessInterval disjunction(RobustnessInterval a, RobustnessInterval b) {
        return {detail::nan_max(a.lower, b.lower), detail::nan_max(a.upper, b.upper)};
    }
    static constexpr RobustnessInterval eventually_identity() { return {-INF, -INF}; }
    static constexpr RobustnessInterval globally_identity() { return {INF, INF}; }
    static constexpr RobustnessInterval undetermined() { return {-INF, INF}; }
    static bool absorbs_conjunction(RobustnessInterval v) {
        return v.lower <= -INF && v.upper <= -INF;
    }
    static bool absorbs_disjunction(RobustnessInterval v) {
        return v.lower >= INF && v.upper >= INF;
    }
    static bool lower_is_nan(RobustnessInterval v) { return v.lower != v.lower; }
    static bool upper_is_nan(RobustnessInterval v) { return v.upper != v.upper; }
    // Two sound intervals for one time intersect in a sound one, so a later
    // interval keeps the bounds an earlier one already gave. A NaN bound of
    // the later one (the robustness is NaN: no value) stands as it is: the
    // comparisons fail on it.
    static RobustnessInterval narrowed(RobustnessInterval earlier, RobustnessInterval later) {
        return {earlier.lower > later.lower ? earlier.lower : later.lower,
                earlier.upper < later.upper ? earlier.upper : later.upper};
    }
    static bool same_value(RobustnessInterval a, RobustnessInterval b) {
        return detail::same_real(a.lower, b.lower) && detail::same_real(a.upper, b.upper);
    }
    static bool is_undetermined(RobustnessInterval v) { return v.lower <= -INF && v.upper >= INF; }
};

// Whether either bound of a value is NaN.
template <class Y>
bool has_nan_bound(const Y& v) {
    return RobustnessSemantics<Y>::lower_is_nan(v) || RobustnessSemantics<Y>::upper_is_nan(v);
}

}  // namespace kavix
