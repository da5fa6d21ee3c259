#pragma once

#include <cstdint>
#include <string_view>

namespace kavix {

// What a monitor outputs: robustness intervals, delayed real robustness, or
// true/false verdicts given once decided (delayed) or as soon as possible
// (eager). The codes are part of the interface.
enum class Semantics : std::uint8_t {
    RobustnessInterval = 0,
    DelayedQuantitative = 1,
    DelayedQualitative = 2,
    EagerQualitative = 3,
};

// Incremental operator tree, or the naive reference evaluator.
enum class Algorithm : std::uint8_t {
    Naive = 0,
    Incremental = 1,
};

// How comparison predicates treat the signal between two samples.
enum class SignalInterpolation : std::uint8_t {
    ZeroOrderHold = 0,
    Linear = 1,
};

// The enumerator names, which are also their texts in the configuration text.
constexpr std::string_view enum_name(Semantics s) {
    switch (s) {
        case Semantics::RobustnessInterval: return "RobustnessInterval";
        case Semantics::DelayedQuantitative: return "DelayedQuantitative";
        case Semantics::DelayedQualitative: return "DelayedQualitative";
        case Semantics::EagerQualitative: return "EagerQualitative";
    }
    return "";
}

constexpr std::string_view enum_name(Algorithm a) {
    return a == Algorithm::Naive ? "Naive" : "Incremental";
}

constexpr std::string_view enum_name(SignalInterpolation i) {
    return i == SignalInterpolation::ZeroOrderHold ? "ZeroOrderHold" : "Linear";
}

}  // namespace kavix
