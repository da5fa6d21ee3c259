#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/operator.hpp"
#include "core/semantics.hpp"

namespace kavix {

// Negation: forwards every step to its child and negates the child's outputs
// in place, with no buffering and no delay. A step keeps its name and its
// valid_until: what it says of the times around it holds for the negation.
template <class Y>
class Not final : public StlOperatorTrait<Y> {
    using S = RobustnessSemantics<Y>;

  public:
    // The lookahead is a constant of the subtree: asked once.
    explicit Not(StlOperatorAndSignalIdentifier<Y> child_)
        : child(std::move(child_)), max_lookahead(child->get_max_lookahead()) {}

    std::unique_ptr<StlOperatorTrait<Y>> clone_box() const override {
        // The copied child reports the same lookahead: it is a constant of the subtree.
        return std::make_unique<Not>(child->clone_box());
    }

    void fmt(std::string& out) const override {
        out += "\u00ac(";
        child->fmt(out);
        out += ')';
    }

    NameSet get_signal_identifiers() override { return child->get_signal_identifiers(); }

    using StlOperatorTrait<Y>::update;
    void update(const Step<double>& step, StepList<Y>& out) override {
        const std::size_t first = out.size();
        child->update(step, out);
        for (std::size_t i = first; i < out.size(); ++i) out[i].value = S::negation(out[i].value);
    }

    Duration get_max_lookahead() const override { return max_lookahead; }

    // The negated lower bound is the child's negated upper bound, so it is
    // final when the child's upper bound is.
    Reach reach() const override {
        const Reach r = child->reach();
        return Reach{r.upper_reach, r.lower_reach, r.nan_seen};
    }

    void reset() override { child->reset(); }
    OptDuration known_through() const override { return child->known_through(); }
    std::size_t total_size() const override { return 20 + child->total_size(); }
    OptDuration sampled_through() const override { return child->sampled_through(); }
    OptDuration values_through() const override { return child->values_through(); }
    void set_reader(OutputReader reader) override { child->set_reader(reader); }

  private:
    StlOperatorAndSignalIdentifier<Y> child;
    Duration max_lookahead;
};

}  // namespace kavix
