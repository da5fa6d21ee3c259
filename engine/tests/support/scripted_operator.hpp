#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "core/operator.hpp"

namespace kavix::testing {

// What a scripted child does, shared between the test and the child after the
// child has been moved into its parent: each update pops the front list of
// `outputs` (an empty list when none is left) and records the input step.
template <class Y>
struct Script {
    std::deque<std::vector<Step<Y>>> outputs;
    OptDuration known_through;
    Reach reach{};
    Duration lookahead{};
    // Answered by sampled_through when set; otherwise the latest time output,
    // as an atom would answer.
    std::optional<OptDuration> sampled_through;
    std::vector<Name> signals;
    std::vector<Step<double>> received;
    int resets = 0;

    // Queues one update's outputs: {{time_secs, value}, ...}.
    void then(std::vector<std::pair<double, Y>> steps) {
        std::vector<Step<Y>> list;
        for (auto& [t, v] : steps) list.push_back(output_step(v, duration_from_secs_f64(t)));
        outputs.push_back(std::move(list));
    }
};

// A test operator that emits scripted steps and answers scripted
// known_through, reach and lookahead.
template <class Y>
class ScriptedOperator final : public StlOperatorTrait<Y> {
public:
    explicit ScriptedOperator(std::shared_ptr<Script<Y>> script) : script_(std::move(script)) {}

    std::unique_ptr<StlOperatorTrait<Y>> clone_box() const override {
        return std::make_unique<ScriptedOperator>(std::make_shared<Script<Y>>(*script_));
    }
    void fmt(std::string& out) const override { out += "scripted"; }
    NameSet get_signal_identifiers() override {
        NameSet set;
        for (Name n : script_->signals) set.insert(n);
        return set;
    }
    void update(const Step<double>& step, StepList<Y>& out) override {
        script_->received.push_back(step);
        if (script_->outputs.empty()) return;
        for (const auto& s : script_->outputs.front()) {
            out.push_back(s);
            if (!latest_output_ || *latest_output_ < s.timestamp) latest_output_ = s.timestamp;
        }
        script_->outputs.pop_front();
    }
    Duration get_max_lookahead() const override { return script_->lookahead; }
    Reach reach() const override { return script_->reach; }
    void reset() override {
        ++script_->resets;
        latest_output_.reset();
    }
    OptDuration known_through() const override { return script_->known_through; }
    std::size_t total_size() const override { return 0; }
    OptDuration sampled_through() const override {
        return script_->sampled_through ? *script_->sampled_through : latest_output_;
    }

private:
    std::shared_ptr<Script<Y>> script_;
    OptDuration latest_output_;
};

// A scripted child and the script that drives it.
template <class Y>
std::pair<std::unique_ptr<StlOperatorTrait<Y>>, std::shared_ptr<Script<Y>>> scripted() {
    auto script = std::make_shared<Script<Y>>();
    return {std::make_unique<ScriptedOperator<Y>>(script), script};
}

// An input sample of `signal` at `secs`.
inline Step<double> sample(const char* signal, double value, double secs) {
    return Step<double>{intern(signal), value, duration_from_secs_f64(secs)};
}

}  // namespace kavix::testing
