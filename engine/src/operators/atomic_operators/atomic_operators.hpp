#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/duration.hpp"
#include "core/format.hpp"
#include "core/internal_fault.hpp"
#include "core/operator.hpp"
#include "core/semantics.hpp"
#include "core/variables.hpp"
#include "interner/interner.hpp"

namespace kavix {

// The predicate kinds of an Atomic, in this order (not the formula tree's).
enum class PredicateKind { LessThan, GreaterThan, LessThanVar, GreaterThanVar, True, False };

// What an Atomic compares. The variable kinds hold a handle on the shared
// store and read the variable afresh at every evaluation.
struct Predicate {
    PredicateKind kind = PredicateKind::True;
    Name signal;
    double threshold = 0.0;
    Name variable;
    std::optional<Variables> context;

    static Predicate less_than(Name signal, double threshold) {
        return Predicate{PredicateKind::LessThan, signal, threshold, Name(), std::nullopt};
    }
    static Predicate greater_than(Name signal, double threshold) {
        return Predicate{PredicateKind::GreaterThan, signal, threshold, Name(), std::nullopt};
    }
    static Predicate less_than_var(Name signal, Name variable, Variables context) {
        return Predicate{PredicateKind::LessThanVar, signal, 0.0, variable, std::move(context)};
    }
    static Predicate greater_than_var(Name signal, Name variable, Variables context) {
        return Predicate{PredicateKind::GreaterThanVar, signal, 0.0, variable, std::move(context)};
    }
    static Predicate true_() {
        return Predicate{PredicateKind::True, Name(), 0.0, Name(), std::nullopt};
    }
    static Predicate false_() {
        return Predicate{PredicateKind::False, Name(), 0.0, Name(), std::nullopt};
    }

    bool is_comparison() const {
        return kind != PredicateKind::True && kind != PredicateKind::False;
    }
    bool is_less_than() const {
        return kind == PredicateKind::LessThan || kind == PredicateKind::LessThanVar;
    }
    bool has_fixed_threshold() const {
        return kind == PredicateKind::LessThan || kind == PredicateKind::GreaterThan;
    }

    // The threshold of a comparison: the constant, or the variable's current
    // value. A missing variable is an internal fault.
    double current_threshold() const {
        if (has_fixed_threshold()) return threshold;
        std::optional<double> value;
        if (context) value = context->get(variable);
        if (!value) {
            throw InternalFault("Variable '" + std::string(variable.view()) +
                                "' not found in context");
        }
        return *value;
    }

    // Whether x satisfies the comparison against threshold c (strict; NaN on
    // either side never holds).
    bool holds_against(double x, double c) const { return is_less_than() ? x < c : x > c; }

    bool holds(double x) const {
        switch (kind) {
            case PredicateKind::True:
                return true;
            case PredicateKind::False:
                return false;
            default:
                return holds_against(x, current_threshold());
        }
    }

    void fmt(std::string& out) const {
        switch (kind) {
            case PredicateKind::LessThan:
            case PredicateKind::GreaterThan:
                out += signal.view();
                out += kind == PredicateKind::LessThan ? " < " : " > ";
                append_plain_real(out, threshold);
                break;
            case PredicateKind::LessThanVar:
            case PredicateKind::GreaterThanVar:
                out += signal.view();
                out += kind == PredicateKind::LessThanVar ? " < $" : " > $";
                out += variable.view();
                break;
            case PredicateKind::True:
                out += "True";
                break;
            case PredicateKind::False:
                out += "False";
                break;
        }
    }
};

// The time strictly between t0 and t1 at which the line from (t0, x0) to
// (t1, x1) reaches c, rounded to the nanosecond; none when there is no such
// time (parallel line, NaN, or a crossing that rounds onto t0 or t1).
inline OptDuration crossing_time(Duration t0, double x0, Duration t1, double x1, double c) {
    if (t1 < t0) return std::nullopt;
    const Duration d = *checked_sub(t1, t0);
    double f = (c - x0) / (x1 - x0);
    if (!std::isfinite(f)) return std::nullopt;
    if (!(f > 0.0)) f = 0.0;
    if (f > 1.0) f = 1.0;
    const double offset = f * as_secs_f64(d);
    // Seconds that do not fit a time value mean no crossing, not a fault.
    if (!(offset < 18446744073709551616.0)) return std::nullopt;
    const Duration t = add(t0, duration_from_secs_f64(offset));
    if (t0 < t && t < t1) return t;
    return std::nullopt;
}

// The leaf operator: one output step per sample of its signal (every sample
// of any signal for the constants), plus, when interpolating, one step at
// the instant the linearly interpolated signal crosses the threshold.
template <class Y>
class Atomic final : public StlOperatorTrait<Y> {
    using S = RobustnessSemantics<Y>;

  public:
    // Only the comparisons interpolate; the constants ignore the switch.
    Atomic(Predicate predicate_, bool interpolate_)
        : predicate(std::move(predicate_)),
          interpolate(interpolate_ && predicate.is_comparison()),
          comparison(predicate.is_comparison()),
          less_than(predicate.is_less_than()),
          plain(predicate.has_fixed_threshold() && !interpolate),
          constant_value(predicate.kind == PredicateKind::True ? S::atomic_true()
                                                               : S::atomic_false()),
          output(output_name()) {}

    std::unique_ptr<StlOperatorTrait<Y>> clone_box() const override {
        return std::make_unique<Atomic>(*this);
    }

    void fmt(std::string& out) const override { predicate.fmt(out); }

    NameSet get_signal_identifiers() override {
        NameSet set;
        if (predicate.is_comparison()) set.insert(predicate.signal);
        return set;
    }

    using StlOperatorTrait<Y>::update;
    // Every sample reaches the leaves it is routed to, so the usual leaf (a
    // comparison against a fixed threshold, not interpolated) has a path of
    // its own: a name test, one comparison and one appended step. The other
    // kinds go out of line, which keeps that path's registers few.
    void update(const Step<double>& step, StepList<Y>& out) override {
        if (!plain) {
            update_other(step, out);
            return;
        }
        if (!(step.signal == predicate.signal)) return;
        note_sample(step.timestamp);
        append_output(out, output, value_of(step.value, predicate.threshold), step.timestamp);
    }

    Duration get_max_lookahead() const override { return Duration::ZERO; }
    Reach reach() const override { return Reach{Duration::ZERO, Duration::ZERO}; }

    void reset() override {
        last_sample.reset();
        last_on_threshold = false;
        latest_sample.reset();
    }

    std::size_t total_size() const override { return 48; }
    OptDuration sampled_through() const override { return latest_sample; }
    // A comparison knows its signal through its latest sample; a constant
    // knows its value for every time, from the first step it answers.
    OptDuration values_through() const override {
        if (!comparison && latest_sample) return Duration::MAX;
        return latest_sample;
    }
    // Each step is at the time of the step answered or, for a crossing,
    // before it, and latest_sample has reached that time.
    bool gives_final_steps() const override { return true; }

  private:
    Y value_of(double x, double c) const {
        return less_than ? S::atomic_less_than(x, c) : S::atomic_greater_than(x, c);
    }

    // The constants, the variable thresholds and interpolation. A constant
    // answers every step; an interpolating comparison first appends the
    // crossing step since its previous sample, if any.
    [[gnu::noinline]] void update_other(const Step<double>& step, StepList<Y>& out) {
        if (!comparison) {
            note_sample(step.timestamp);
            append_output(out, output, constant_value, step.timestamp);
            return;
        }
        if (!(step.signal == predicate.signal)) return;
        note_sample(step.timestamp);
        const double x = step.value;
        const double c = predicate.current_threshold();
        const Y v = value_of(x, c);
        if (interpolate) {
            const OptDuration crossing = crossing_step_time(step.timestamp, x, c);
            last_sample = std::pair{step.timestamp, x};
            last_on_threshold = x == c;
            if (crossing) append_output(out, output, v, *crossing);
        }
        append_output(out, output, v, step.timestamp);
    }

    // A constant answers the steps of every signal, which need not come in
    // time order; what it knows only grows.
    void note_sample(Duration t) {
        if (!latest_sample || *latest_sample < t) latest_sample = t;
    }

    // Where, between the previous sample and this one, the predicate changed
    // its truth: a predicate that starts to hold gets its step 1 ns after the
    // crossing (the strict comparison still fails at the crossing itself),
    // one that stops holding gets it at the crossing.
    OptDuration crossing_step_time(Duration t, double x, double c) const {
        if (!last_sample) return std::nullopt;
        const auto [tp, xp] = *last_sample;
        const bool h = predicate.holds_against(x, c);
        constexpr Duration one_ns{0, 1};
        if (last_on_threshold) {
            if (!h) return std::nullopt;
            const Duration p = add(tp, one_ns);
            return p < t ? OptDuration(p) : std::nullopt;
        }
        if (predicate.holds_against(xp, c) == h) return std::nullopt;
        const OptDuration q = crossing_time(tp, xp, t, x, c);
        if (!h || !q) return q;
        const Duration p = add(*q, one_ns);
        return p < t ? OptDuration(p) : std::nullopt;
    }

    Predicate predicate;
    std::optional<std::pair<Duration, double>> last_sample;
    bool interpolate;
    // The predicate's kind, resolved once: a comparison (else a constant),
    // less than (else greater than), and whether it is a plain one (a fixed
    // threshold, not interpolated).
    bool comparison;
    bool less_than;
    bool plain;
    Y constant_value;
    // The name of every output step, interned once.
    Name output;
    bool last_on_threshold = false;
    // The time of the latest step this atom answered: its signal is known
    // through it (a constant knows its value for every time).
    OptDuration latest_sample;
};

}  // namespace kavix
