#pragma once

#include <cstddef>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "monitor/monitor_settings.hpp"
#include "ring_buffer/ring.hpp"
#include "ring_buffer/step.hpp"

namespace kavix {

// The input gate of one monitor. It refuses a sample whose time does not
// advance for its signal (one warning line on standard error), injects the
// initial values as time-zero steps in front of the first sample later than
// zero, and queues every accepted step for the monitor to drain in order.
class Synchronizer {
public:
    struct NameHash {
        std::size_t operator()(Name n) const { return static_cast<std::size_t>(n.hash()); }
    };

    // Accepted steps waiting for the root operator; empty between calls unless
    // an internal fault stopped the last one. Keeps its storage.
    Ring<Step<double>> queue;
    // Per signal, the time of the last step queued for it (an injected
    // initial value counts, at zero).
    std::unordered_map<Name, Duration, NameHash> last_timestamps;
    // As handed over, kept so that a reset can arm them again.
    std::map<Name, double> initial_values;
    // Not yet injected since the last arming.
    std::map<Name, double> pending_initial_values;
    // Stored for the configuration text only; interpolation is the
    // predicates' business.
    SignalInterpolation signal_interpolation = SignalInterpolation::ZeroOrderHold;

    Synchronizer() = default;
    explicit Synchronizer(SignalInterpolation interpolation)
        : signal_interpolation(interpolation) {}

    // Replaces the initial values (the later of two pairs for one name wins)
    // and arms all of them.
    void set_initial_values(const std::vector<std::pair<Name, double>>& values);
    void set_initial_values(const std::map<Name, double>& values);

    // Drops the step with the warning line, or appends any due injections and
    // then the step to `queue`.
    void evaluate(const Step<double>& step);

    // Forgets every time seen and every queued step, and arms the initial
    // values again.
    void reset();
};

// "Warning: Ignoring step for signal '{}' at {}. Timestamp must be strictly
// increasing (last: {})." with its newline.
std::string out_of_order_warning(Name signal, Duration timestamp, Duration last);

}  // namespace kavix
