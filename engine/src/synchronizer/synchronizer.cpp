#include "synchronizer/synchronizer.hpp"

#include <cstdio>
#include <string>

namespace kavix {

void Synchronizer::set_initial_values(const std::vector<std::pair<Name, double>>& values) {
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

void Synchronizer::evaluate(const Step<double>& step) {
    // One lookup serves the order check and, when nothing was injected, the
    // update of the signal's last time.
    auto known = last_timestamps.find(step.signal);
    if (known != last_timestamps.end() && step.timestamp <= known->second) {
        const std::string line = out_of_order_warning(step.signal, step.timestamp, known->second);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return;
    }

    bool injected = false;
    if (!pending_initial_values.empty()) {
        if (step.timestamp != Duration::ZERO) {
            // Every pending value stands at time zero, in name order, before
            // the sample; the sample's own signal too when it is pending.
            std::map<Name, double> pending = std::move(pending_initial_values);
            pending_initial_values.clear();
            for (const auto& [name, value] : pending) {
                last_timestamps.insert_or_assign(name, Duration::ZERO);
                queue.push_back(Step<double>{name, value, Duration::ZERO, Duration::MAX});
            }
            injected = true;
        } else {
            // A sample at time zero takes the place of its own initial value.
            pending_initial_values.erase(step.signal);
        }
    }

    if (injected || known == last_timestamps.end()) {
        last_timestamps.insert_or_assign(step.signal, step.timestamp);
    } else {
        known->second = step.timestamp;
    }
    queue.push_back(step);
}

void Synchronizer::reset() {
    last_timestamps.clear();
    queue.clear();
    pending_initial_values = initial_values;
}

}  // namespace kavix
