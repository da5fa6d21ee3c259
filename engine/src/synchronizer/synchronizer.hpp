#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/name_set.hpp"
#include "monitor/monitor_settings.hpp"
#include "ring_buffer/ring.hpp"
#include "ring_buffer/step.hpp"

namespace kavix {

// The last queued time of each signal: open addressing over the names'
// stored hashes in a power-of-two table, so the per-sample lookup is one mix
// and a short probe, with no text hashing and no division. Iteration order is
// never needed, so none is offered.
class LastTimestamps {
public:
    LastTimestamps() : seed_(random_seed()) {}

    Duration* find(Name name) {
        if (count_ == 0) return nullptr;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = index(name) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.name == nullptr) return nullptr;
            if (Name(slot.name) == name) return &slot.time;
        }
    }
    const Duration* find(Name name) const { return const_cast<LastTimestamps*>(this)->find(name); }

    void insert_or_assign(Name name, Duration time);
    // Empties the table and keeps its storage.
    void clear();
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    struct Slot {
        const detail::NameRecord* name = nullptr;
        Duration time;
    };
    std::size_t index(Name name) const { return seeded_slot_hash(name.hash(), seed_); }
    void grow();

    std::uint64_t seed_;
    std::size_t count_ = 0;
    std::vector<Slot> slots_;
};

// The input gate of one monitor. It refuses a sample whose time does not
// advance for its signal (one warning line on standard error), injects the
// initial values as time-zero steps in front of the first sample later than
// zero, and queues every accepted step for the monitor to drain in order.
class Synchronizer {
public:
    // Accepted steps waiting for the root operator; empty between calls unless
    // an internal fault stopped the last one. Keeps its storage.
    Ring<Step<double>> queue;
    // Per signal, the time of the last step queued for it (an injected
    // initial value counts, at zero).
    LastTimestamps last_timestamps;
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

    // The order check and the update of the signal's last time, without
    // injections or queueing: evaluate for a step that finds no initial
    // value pending. True when the step is accepted; a caller that finds
    // `queue` empty too feeds it itself, exactly as it would have left the
    // queue.
    bool admit(const Step<double>& step);

    // Forgets every time seen and every queued step, and arms the initial
    // values again.
    void reset();
};

// "Warning: Ignoring step for signal '{}' at {}. Timestamp must be strictly
// increasing (last: {})." with its newline.
std::string out_of_order_warning(Name signal, Duration timestamp, Duration last);

}  // namespace kavix
