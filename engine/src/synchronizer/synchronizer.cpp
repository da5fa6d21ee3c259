/*
 * Keeps the last queued time of each signal in a linear-probe table and gates each sample through
 * it. evaluate first settles pending initial values: it drops an out-of-order sample, injects
 * every pending value at time zero ahead of a later sample, or lets a time-zero sample replace its
 * own value. It then hands the step to admit, which demands strictly rising times per signal
 * before queueing. reset rearms the initial values.
 */
#include "synchronizer/synchronizer.hpp"

#include <string>

#include "core/report_line.hpp"

namespace kavix {

// Looking the name up first keeps each name in one slot; a known name is updated in place and
// never counted twice.
void LastTimestamps::insert_or_assign(Name name, Duration time) {
    if (Duration* known = find(name)) {
        *known = time;
        return;
    }
    // At most 3/4 full, so probes stay short and always end at an empty slot.
    if (4 * (count_ + 1) > 3 * slots_.size()) grow();
    // Slot counts start at 8 and only double, so this mask is a valid modulo.
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = index(name) & mask;
    while (slots_[i].name != nullptr) i = (i + 1) & mask;
    // A null record pointer marks an empty slot, which find and the probes stop at.
    slots_[i] = Slot{name.record(), time};
    ++count_;
}

void LastTimestamps::clear() {
    for (Slot& slot : slots_) slot = Slot{};
    count_ = 0;
}

void LastTimestamps::grow() {
    // The new table is swapped in and the old slots are reinserted; names are already unique, so
    // no lookup is needed and count_ stays.
    std::vector<Slot> old(slots_.empty() ? 8 : 2 * slots_.size());
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.name == nullptr) continue;
        std::size_t i = index(Name(slot.name)) & mask;
        while (slots_[i].name != nullptr) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

void Synchronizer::set_initial_values(const std::vector<std::pair<Name, double>>& values) {
    // Inserting in order lets the later of two pairs for one name overwrite the earlier.
    initial_values.clear();
    for (const auto& [name, value] : values) initial_values.insert_or_assign(name, value);
    pending_initial_values = initial_values;
}

void Synchronizer::set_initial_values(const std::map<Name, double>& values) {
    initial_values = values;
    pending_initial_values = initial_values;
}

std::string out_of_order_warning(Name signal, Duration timestamp, Duration last) {
    std::string line = "Warning: Ignoring step for signal '";
    line += signal.view();
    line += "' at ";
    append_duration_text(line, timestamp);
    line += ". Timestamp must be strictly increasing (last: ";
    append_duration_text(line, last);
    line += ").\n";
    return line;
}

namespace {

void write_out_of_order_warning(const Step<double>& step, Duration last) {
    write_report_line({out_of_order_warning(step.signal, step.timestamp, last)});
}

}  // namespace

bool Synchronizer::admit(const Step<double>& step) {
    Duration* known = last_timestamps.find(step.signal);
    if (known == nullptr) {
        last_timestamps.insert_or_assign(step.signal, step.timestamp);
        return true;
    }
    if (step.timestamp <= *known) {
        write_out_of_order_warning(step, *known);
        return false;
    }
    *known = step.timestamp;
    return true;
}

void Synchronizer::evaluate(const Step<double>& step) {
    if (!pending_initial_values.empty()) {
        // An out-of-order sample injects nothing.
        if (const Duration* known = last_timestamps.find(step.signal);
            known != nullptr && step.timestamp <= *known) {
            write_out_of_order_warning(step, *known);
            return;
        }
        // With {a: 1, b: 2} pending, a sample of b at 0 removes only b; a later sample of a at 5
        // still injects a = 1 at zero before itself.
        if (step.timestamp != Duration::ZERO) {
            // Every pending value stands at time zero, in name order, before
            // the sample; the sample's own signal too when it is pending.
            std::map<Name, double> pending = std::move(pending_initial_values);
            pending_initial_values.clear();
            for (const auto& [name, value] : pending) {
                // The sample's own signal, if injected here, now has last time zero and still
                // passes admit because its time is above zero.
                last_timestamps.insert_or_assign(name, Duration::ZERO);
                queue.push_back(Step<double>{name, value, Duration::ZERO, Duration::MAX});
            }
        } else {
            // A sample at time zero takes the place of its own initial value.
            pending_initial_values.erase(step.signal);
        }
    }
    // Every path that reaches here, injected or not, still goes through the strict order check.
    if (admit(step)) queue.push_back(step);
}

void Synchronizer::reset() {
    last_timestamps.clear();
    queue.clear();
    pending_initial_values = initial_values;
}

}  // namespace kavix
