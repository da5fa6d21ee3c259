#include "monitor/monitor.hpp"

#include <algorithm>
#include <type_traits>

#include "core/semantics.hpp"

namespace kavix {

namespace {

// A root step that the robustness-interval mode gives: at an output time,
// from the start time on, with a finite bound.
template <class Y>
[[gnu::always_inline]] inline bool gives_interval(const Step<Y>& s, Name output, Duration start) {
    return s.signal == output && !(s.timestamp < start) &&
           !RobustnessSemantics<Y>::is_undetermined(s.value);
}

}  // namespace

template <class Y>
StlMonitorBuilder<Y> StlMonitor<Y>::builder() {
    return StlMonitorBuilder<Y>();
}

template <class Y>
StlMonitor<Y>::StlMonitor(StlOperatorAndSignalIdentifier<Y> root, Synchronizer synchronizer,
                          OptDuration start_time, Variables variables, Algorithm algorithm,
                          Semantics semantics, std::uint32_t depth)
    : start_time_(start_time),
      synchronizer_(std::move(synchronizer)),
      root_(std::move(root)),
      root_lookahead_(root_->get_max_lookahead()),
      output_(output_name()),
      final_intervals_(semantics == Semantics::RobustnessInterval && root_->gives_final_steps()),
      variables_(std::move(variables)),
      algorithm_(algorithm),
      semantics_(semantics),
      depth_(depth),
      tree_stack_(tree_stack_need(depth) + STACK_SAFETY_MARGIN) {
    root_->set_reader(OutputReader::Monitor);
}

template <class Y>
void StlMonitor<Y>::process_into(const Step<double>& step,
                                 typename MonitorOutput<Y>::EvaluationList& evaluations) {
    Ring<Step<double>>& queue = synchronizer_.queue;
    // The usual sample finds nothing queued and nothing to inject: it goes
    // to the root without passing through the queue. Only the first step of
    // a trace finds no start time, and the synchronizer, holding no times
    // yet, never refuses that one.
    if (queue.empty() && synchronizer_.pending_initial_values.empty()) {
        if (!synchronizer_.admit(step)) return;
        if (!start_time_) start_time_ = step.timestamp;
        feed(step, evaluations);
        return;
    }
    synchronizer_.evaluate(step);
    if (!start_time_) start_time_ = step.timestamp;
    while (!queue.empty()) {
        // Taken off the queue before the root sees it: after a fault in
        // `update` the step is not fed again, and the rest stay queued.
        const Step<double> sync_step = queue.front();
        queue.pop_front();
        feed(sync_step, evaluations);
    }
}

// give_pending_intervals of one root step with nothing pending: a root
// without lookahead mostly gives one, final at once.
template <class Y>
[[gnu::always_inline]] inline void StlMonitor<Y>::give_single_interval(SyncStepResult<Y>& result) {
    if constexpr (std::is_same_v<Y, RobustnessInterval>) {
        if (pending_head_ != 0) {
            pending_.clear();
            pending_head_ = 0;
        }
        const Step<Y>& s = root_outputs_.front();
        if (!gives_interval(s, output_, *start_time_)) return;
        result.outputs.push_back(s);
        // Final through the root's sampled_through less its lookahead, which
        // a root without lookahead need not subtract.
        const OptDuration sampled = root_->sampled_through();
        const OptDuration final =
            root_lookahead_ == Duration::ZERO ? sampled : final_through(sampled, root_lookahead_);
        if (!final || *final < s.timestamp) pending_.push_back(s);
    } else {
        (void)result;
    }
}

// give_pending_intervals of a root whose steps are final as given: its kept
// steps are the outputs, and none is pending.
template <class Y>
[[gnu::always_inline]] inline void StlMonitor<Y>::give_final_intervals(SyncStepResult<Y>& result) {
    if constexpr (std::is_same_v<Y, RobustnessInterval>) {
        const Duration start = *start_time_;
        for (const Step<Y>& s : root_outputs_) {
            if (gives_interval(s, output_, start)) result.outputs.push_back(s);
        }
    } else {
        (void)result;
    }
}

template <class Y>
void StlMonitor<Y>::feed(const Step<double>& sync_step,
                         typename MonitorOutput<Y>::EvaluationList& evaluations) {
    root_outputs_.clear();
    root_->update(sync_step, root_outputs_);

    SyncStepResult<Y>& result = evaluations.emplace_back(sync_step);
    if constexpr (std::is_same_v<Y, RobustnessInterval>) {
        if (final_intervals_) {
            give_final_intervals(result);
            return;
        }
        if (semantics_ == Semantics::RobustnessInterval) {
            if (root_outputs_.size() == 1 &&
                pending_.begin() + static_cast<std::ptrdiff_t>(pending_head_) == pending_.end()) {
                give_single_interval(result);
            } else {
                give_pending_intervals(result);
            }
            return;
        }
    }
    if (root_outputs_.empty()) return;
    // What the monitor outputs: the root's steps at output times from the
    // start time on. The eager mode also passes steps of another name
    // between operators (interner.hpp), which stop here.
    const Duration start = *start_time_;
    const auto is_kept = [&](const Step<Y>& s) {
        return s.timestamp >= start && s.signal == output_;
    };
    const auto kept = std::count_if(root_outputs_.begin(), root_outputs_.end(), is_kept);
    if (kept == 0) return;
    if (static_cast<std::size_t>(kept) == root_outputs_.size()) {
        result.outputs.assign(root_outputs_.begin(), root_outputs_.end());
        return;
    }
    result.outputs.reserve(static_cast<std::size_t>(kept));
    for (const Step<Y>& s : root_outputs_) {
        if (is_kept(s)) result.outputs.push_back(s);
    }
}

// The root restates its value where it can have changed (known_values.hpp).
// Each step gives every output time from the start time on that is not final
// yet and has a finite bound, with its latest interval: an interval with no
// finite bound says nothing of its time, so a time is output from the first
// step whose samples bound it, and again at every later step until it is
// given final (its time plus the lookahead sampled), the last time.
template <class Y>
void StlMonitor<Y>::give_pending_intervals(SyncStepResult<Y>& result) {
    if constexpr (std::is_same_v<Y, RobustnessInterval>) {
        const Duration start = *start_time_;
        const Name output = output_;
        std::vector<Step<Y>>& pending = pending_;
        const auto is_kept = [&](const Step<Y>& s) { return gives_interval(s, output, start); };
        // With nothing pending the outputs are the root's kept steps as they
        // are, and only those not final yet stay pending: a root whose
        // outputs are final at once (no lookahead) never fills the list.
        if (pending_head_ == pending.size()) {
            pending.clear();
            pending_head_ = 0;
            const auto kept = std::count_if(root_outputs_.begin(), root_outputs_.end(), is_kept);
            if (kept == 0) return;
            if (static_cast<std::size_t>(kept) == root_outputs_.size()) {
                result.outputs.assign(root_outputs_.data(),
                                      root_outputs_.data() + root_outputs_.size());
            } else {
                result.outputs.reserve(static_cast<std::size_t>(kept));
                for (const Step<Y>& s : root_outputs_) {
                    if (is_kept(s)) result.outputs.push_back(s);
                }
            }
            const OptDuration final = final_through(root_->sampled_through(), root_lookahead_);
            for (const Step<Y>& s : result.outputs) {
                if (!final || *final < s.timestamp) pending.push_back(s);
            }
            return;
        }
        // The root's kept steps ascend: merged into the pending times in one
        // walk, from where the first one goes. Mostly each is at the next
        // pending time and replaces its interval in place: a pending time is
        // never before the start time, so a step at one is kept unless its
        // interval is undetermined. The rest go at the end.
        const Step<Y>* s = root_outputs_.data();
        const Step<Y>* const end = s + root_outputs_.size();
        while (s != end && !is_kept(*s)) ++s;
        std::size_t at = pending_head_;
        if (s != end && pending[at].timestamp < s->timestamp) {
            const Duration t = s->timestamp;
            at = static_cast<std::size_t>(
                std::partition_point(pending.begin() + static_cast<std::ptrdiff_t>(at),
                                     pending.end(),
                                     [&](const Step<Y>& p) { return p.timestamp < t; }) -
                pending.begin());
        }
        for (; s != end; ++s) {
            if (at < pending.size()) {
                Step<Y>& p = pending[at];
                if (p.timestamp == s->timestamp && s->signal == output &&
                    !RobustnessSemantics<Y>::is_undetermined(s->value)) {
                    p.value = s->value;
                    ++at;
                    continue;
                }
            }
            if (!is_kept(*s)) continue;
            while (at < pending.size() && pending[at].timestamp < s->timestamp) ++at;
            if (at == pending.size()) {
                pending.push_back(*s);
            } else if (pending[at].timestamp == s->timestamp) {
                pending[at].value = s->value;
            } else {
                pending.insert(pending.begin() + static_cast<std::ptrdiff_t>(at), *s);
            }
            ++at;
        }
        const auto first = pending.begin() + static_cast<std::ptrdiff_t>(pending_head_);
        if (first == pending.end()) return;
        result.outputs.assign(pending.data() + pending_head_, pending.data() + pending.size());
        const OptDuration final = final_through(root_->sampled_through(), root_lookahead_);
        if (final) {
            pending_head_ = static_cast<std::size_t>(
                std::partition_point(first, pending.end(),
                                     [&](const Step<Y>& p) { return p.timestamp <= *final; }) -
                pending.begin());
            // The final times are given for the last time: dropped once they
            // are as many as those still pending, so that each is moved at
            // most once on average.
            if (pending_head_ == pending.size()) {
                pending.clear();
                pending_head_ = 0;
            } else if (2 * pending_head_ >= pending.size()) {
                pending.erase(pending.begin(),
                              pending.begin() + static_cast<std::ptrdiff_t>(pending_head_));
                pending_head_ = 0;
            }
        }
    } else {
        (void)result;
    }
}

template <class Y>
MonitorOutput<Y> StlMonitor<Y>::process_step(const Step<double>& step) {
    MonitorOutput<Y> output;
    process_step(step, output);
    return output;
}

template <class Y>
void StlMonitor<Y>::process_step(const Step<double>& step, MonitorOutput<Y>& out) {
    require_tree_stack("update");
    process_into(step, out.evaluations);
    out.input = step;
}

template <class Y>
MonitorOutput<Y> StlMonitor<Y>::update_batch(std::span<const Step<double>> steps) {
    MonitorOutput<Y> output;
    update_batch(steps, output);
    return output;
}

template <class Y>
void StlMonitor<Y>::update_batch(std::span<const Step<double>> steps, MonitorOutput<Y>& out) {
    if (steps.empty()) return;
    // Every step is fed from this frame, so one check covers the batch.
    require_tree_stack("update");
    out.evaluations.reserve(steps.size());

    // Batches usually come in time order: then they are fed as they are.
    // Otherwise an order of pointers is sorted stably (the sort allocates
    // its buffer).
    const auto earlier_step = [](const Step<double>& a, const Step<double>& b) {
        return a.timestamp < b.timestamp;
    };
    if (std::is_sorted(steps.begin(), steps.end(), earlier_step)) {
        for (const Step<double>& step : steps) process_into(step, out.evaluations);
        out.input = steps.back();
        return;
    }
    batch_order_.clear();
    for (const Step<double>& step : steps) batch_order_.push_back(&step);
    std::stable_sort(batch_order_.begin(), batch_order_.end(),
                     [&](const Step<double>* a, const Step<double>* b) {
                         return earlier_step(*a, *b);
                     });
    for (const Step<double>* step : batch_order_) process_into(*step, out.evaluations);
    out.input = *batch_order_.back();
}

template <class Y>
void StlMonitor<Y>::reset() {
    require_tree_stack("reset");
    root_->reset();
    pending_.clear();
    pending_head_ = 0;
    synchronizer_.reset();
    start_time_ =
        synchronizer_.initial_values.empty() ? OptDuration() : OptDuration(Duration::ZERO);
}

template <class Y>
void StlMonitor<Y>::fmt(std::string& out) const {
    require_tree_stack("print");
    out += "STL Monitor Configuration:\n";
    out += "  Specification: ";
    root_->fmt(out);
    out += "\n  Algorithm: ";
    out += enum_name(algorithm_);
    out += "\n  Semantics: ";
    out += enum_name(semantics_);
    out += "\n  Signal interpolation: ";
    out += enum_name(synchronizer_.signal_interpolation);
    out += "\n  Temporal Depth: ";
    append_duration_text(out, root_->get_max_lookahead());
    out += '\n';
    const std::vector<std::pair<Name, double>> entries = variables_.iter();
    if (!entries.empty()) {
        out += "  Variables:\n";
        for (const auto& [name, value] : entries) {
            out += "    $";
            out += name.view();
            out += " = ";
            append_plain_real(out, value);
            out += '\n';
        }
    }
}

template <class Y>
std::string StlMonitor<Y>::to_string() const {
    std::string out;
    fmt(out);
    return out;
}

template class StlMonitor<bool>;
template class StlMonitor<double>;
template class StlMonitor<RobustnessInterval>;

}  // namespace kavix
