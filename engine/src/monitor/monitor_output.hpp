#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/inline_vector.hpp"
#include "ring_buffer/step.hpp"

namespace kavix {

// The outputs that the root produced for one step released by the
// synchronizer (an injected initial value or a sample), less those earlier
// than the monitor's start time. One output is kept inline: a step mostly
// gives none or one.
template <class Y>
struct SyncStepResult {
    Step<double> sync_step;
    InlineVector<Step<Y>, 1> outputs;
};

// What one feeding call returns: the input it was about (for a batch, its last
// step after sorting; none for an empty batch) and one entry per released
// step, in release order. One entry is kept inline, so that a sample that
// releases one step with at most one output allocates nothing.
template <class Y>
struct MonitorOutput {
    using EvaluationList = InlineVector<SyncStepResult<Y>, 1>;

    std::optional<Step<double>> input;
    EvaluationList evaluations;

    // One value per output timestamp, ascending; the last output for a
    // timestamp wins (for robustness intervals, the latest refinement). Each
    // verdict carries the input's signal name, or the empty name without one.
    std::vector<Step<Y>> verdicts() const {
        const Name signal = input ? input->signal : Name();
        std::vector<Step<Y>> result;
        // Mostly the outputs come in ascending time, each time once (one
        // evaluation's robustness intervals, say): they are the verdicts as
        // they stand, with no map to sort them.
        std::size_t count = 0;
        const Step<Y>* previous = nullptr;
        bool ascending = true;
        for (const SyncStepResult<Y>& evaluation : evaluations) {
            for (const Step<Y>& output : evaluation.outputs) {
                if (previous && !(previous->timestamp < output.timestamp)) ascending = false;
                previous = &output;
                ++count;
            }
        }
        if (ascending) {
            result.reserve(count);
            for (const SyncStepResult<Y>& evaluation : evaluations) {
                for (const Step<Y>& output : evaluation.outputs) {
                    result.push_back(
                        Step<Y>{signal, output.value, output.timestamp, Duration::MAX});
                }
            }
            return result;
        }
        std::map<Duration, Y> by_time;
        for (const SyncStepResult<Y>& evaluation : evaluations) {
            for (const Step<Y>& output : evaluation.outputs) {
                by_time.insert_or_assign(output.timestamp, output.value);
            }
        }
        result.reserve(by_time.size());
        for (const auto& [timestamp, value] : by_time) {
            result.push_back(Step<Y>{signal, value, timestamp, Duration::MAX});
        }
        return result;
    }

    // Verdict text: "t=1.5s: false" lines joined by newlines, or
    // "No verdicts available".
    void fmt(std::string& out) const {
        const std::vector<Step<Y>> list = verdicts();
        if (list.empty()) {
            out += "No verdicts available";
            return;
        }
        bool first = true;
        for (const Step<Y>& verdict : list) {
            if (!first) out += '\n';
            first = false;
            out += "t=";
            append_duration_text(out, verdict.timestamp);
            out += ": ";
            append_record_value(out, verdict.value);
        }
    }

    std::string to_string() const {
        std::string out;
        fmt(out);
        return out;
    }
};

namespace detail {

template <class List>
void append_record_list(std::string& out, const List& items) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        append_record_text(out, item);
    }
    out += ']';
}

}  // namespace detail

// Record text: SyncStepResult { sync_step: Step { ... }, outputs: [...] }
template <class Y>
void append_record_text(std::string& out, const SyncStepResult<Y>& result) {
    out += "SyncStepResult { sync_step: ";
    append_record_text(out, result.sync_step);
    out += ", outputs: ";
    detail::append_record_list(out, result.outputs);
    out += " }";
}

// Record text: MonitorOutput { input: Some(Step { ... }), evaluations: [...] }
template <class Y>
void append_record_text(std::string& out, const MonitorOutput<Y>& output) {
    out += "MonitorOutput { input: ";
    if (output.input) {
        out += "Some(";
        append_record_text(out, *output.input);
        out += ')';
    } else {
        out += "None";
    }
    out += ", evaluations: ";
    detail::append_record_list(out, output.evaluations);
    out += " }";
}

template <class Y>
std::string record_text(const SyncStepResult<Y>& result) {
    std::string out;
    append_record_text(out, result);
    return out;
}

template <class Y>
std::string record_text(const MonitorOutput<Y>& output) {
    std::string out;
    append_record_text(out, output);
    return out;
}

}  // namespace kavix
