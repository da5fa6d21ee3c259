/*
 * Builds a step function for each subformula, bottom-up, and runs it in two value algebras:
 * robustness intervals and three-valued verdicts. Each algebra is a type parameter that supplies
 * unknown, truth, falsity, compare, negation, meet and join. Comparisons turn the processed
 * samples in Knowledge into leaf functions. Negation, combine, window and until build a parent
 * from its children's breakpoints and every function starts at known_.start. StepFunction::push
 * keeps times non-decreasing and merges equal neighbours, which each builder relies on.
 * ReleaseModel separately replays which samples a monitor processes, dropping samples that do not
 * advance their signal's time and injecting initial values at zero.
 */
#include "early_reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "operators/atomic_operators/atomic_operators.hpp"

namespace kavix::testing {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// One nanosecond: the smallest step past a time, used to make a signal unknown just after its last
// sample and to start a strict comparison just after its threshold.
constexpr Duration ONE_NS{0, 1};

// NaN stands for no value: it gives way to the other operand.
double nan_ignoring_min(double a, double b) {
    // Example: nan_ignoring_min(NaN, 3) gives 3, where std::min's result with a NaN would depend
    // on operand order; two NaNs give NaN.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}
double nan_ignoring_max(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

// The two value algebras. `unknown` is the value of a signal where it has
// no sample yet; everything else follows from the operators.
struct IntervalValues {
    using Value = RobustnessInterval;
    // Unknown is the whole line [-inf, inf]; truth and falsity are the degenerate intervals at
    // +inf and -inf, so meet and join treat them as absorbing.
    static Value unknown() { return {-INF, INF}; }
    static Value truth() { return {INF, INF}; }
    static Value falsity() { return {-INF, -INF}; }
    static Value compare(double x, double c, bool greater) {
        // Example: x = 5 and c = 3 give [2, 2] for greater and [-2, -2] for less; a NaN sample
        // gives [NaN, NaN].
        const double r = greater ? x - c : c - x;
        return {r, r};
    }
    // Swaps and negates the bounds: [-1, 4] becomes [-4, 1].
    static Value negation(Value v) { return {-v.upper, -v.lower}; }
    static Value meet(Value a, Value b) {
        // Bound-wise minimum: [1, 5] meet [2, 3] is [1, 3], and unknown meet [2, 3] is [-inf, 3].
        return {nan_ignoring_min(a.lower, b.lower), nan_ignoring_min(a.upper, b.upper)};
    }
    static Value join(Value a, Value b) {
        return {nan_ignoring_max(a.lower, b.lower), nan_ignoring_max(a.upper, b.upper)};
    }
};

struct VerdictValues {
    using Value = Verdict;
    static Value unknown() { return Verdict::Unknown; }
    static Value truth() { return Verdict::True; }
    static Value falsity() { return Verdict::False; }
    // A NaN sample satisfies no comparison.
    static Value compare(double x, double c, bool greater) {
        return (greater ? x > c : x < c) ? Verdict::True : Verdict::False;
    }
    static Value negation(Value v) {
        // Unknown stays unknown, so negation and the De Morgan join below keep the three-valued
        // logic.
        if (v == Verdict::Unknown) return v;
        return v == Verdict::True ? Verdict::False : Verdict::True;
    }
    static Value meet(Value a, Value b) {
        // False decides a meet whatever the other side is; True needs both sides True; any other
        // mix is Unknown.
        if (a == Verdict::False || b == Verdict::False) return Verdict::False;
        if (a == Verdict::True && b == Verdict::True) return Verdict::True;
        return Verdict::Unknown;
    }
    // Join through De Morgan: True on either side gives True, two Falses give False, anything else
    // gives Unknown.
    static Value join(Value a, Value b) { return negation(meet(negation(a), negation(b))); }
};

// Overloads that let the generic StepFunction::push test for equal neighbours; intervals count NaN
// bounds as equal.
bool same_value(RobustnessInterval a, RobustnessInterval b) { return same_interval(a, b); }
bool same_value(Verdict a, Verdict b) { return a == b; }

// The index of the piece that holds at t.
template <class V>
std::size_t piece_index(const StepFunction<V>& f, Duration t) {
    // upper_bound finds the first time after t, so the piece before it holds. Example: times {0,
    // 5, 9} and t = 5 give index 1.
    const auto it = std::upper_bound(f.times.begin(), f.times.end(), t);
    if (it == f.times.begin()) throw std::logic_error("step function read before its first time");
    return static_cast<std::size_t>(it - f.times.begin()) - 1;
}

void sort_unique(std::vector<Duration>& times) {
    // Merges breakpoint lists from several functions into one strictly increasing list.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
}

template <class Values>
class Evaluation {
    using V = typename Values::Value;
    using Function = StepFunction<V>;

  public:
    explicit Evaluation(const Knowledge& known) : known_(known) {}

    Function evaluate(const FormulaDefinition& f) const {
        // Recursion over the formula tree. Implies is evaluated as join(not left, right), and
        // Eventually and Globally are windows folded with join and meet.
        switch (f.kind) {
            case FormulaKind::GreaterThan:
            case FormulaKind::LessThan:
            case FormulaKind::GreaterThanVar:
            case FormulaKind::LessThanVar:
                return comparison(f);
            case FormulaKind::True:
                return constant(Values::truth());
            case FormulaKind::False:
                return constant(Values::falsity());
            case FormulaKind::Not:
                return negation(evaluate(f.child()));
            case FormulaKind::And:
                return combine(evaluate(*f.left), evaluate(*f.right), Values::meet);
            case FormulaKind::Or:
                return combine(evaluate(*f.left), evaluate(*f.right), Values::join);
            case FormulaKind::Implies:
                return combine(negation(evaluate(*f.left)), evaluate(*f.right), Values::join);
            case FormulaKind::Eventually:
                return window(evaluate(f.child()), f.interval, Values::join);
            case FormulaKind::Globally:
                return window(evaluate(f.child()), f.interval, Values::meet);
            case FormulaKind::Until:
                return until(evaluate(*f.left), evaluate(*f.right), f.interval);
        }
        // Reached only for a kind value outside the enumerators handled above.
        throw std::logic_error("unknown formula kind");
    }

  private:
    static double threshold(const FormulaDefinition& f, const ProcessedStep& step) {
        // Literal comparisons use the formula's constant. Variable comparisons read the variables
        // captured with this step, so a variable changed later does not alter earlier samples. The
        // first matching name wins, and a missing name throws.
        if (f.kind == FormulaKind::GreaterThan || f.kind == FormulaKind::LessThan) return f.value;
        for (const auto& [name, value] : step.variables) {
            if (name == f.variable) return value;
        }
        throw std::logic_error("variable $" + std::string(f.variable.view()) + " not set");
    }

    // The signal's samples as steps: unknown before the first and after the
    // last. Under linear interpolation a comparison also changes where the
    // line between two samples crosses the threshold read at the later one:
    // at the crossing when the comparison stops holding, 1 ns after it when
    // it starts to (the strict comparison fails on the threshold itself);
    // after a sample on its own threshold, 1 ns after that sample.
    Function comparison(const FormulaDefinition& f) const {
        const bool greater =
            f.kind == FormulaKind::GreaterThan || f.kind == FormulaKind::GreaterThanVar;
        const auto holds = [&](double x, double c) { return greater ? x > c : x < c; };
        const bool linear = known_.interpolation == SignalInterpolation::Linear;
        Function out;
        // The function starts at the start time with unknown, so reading any time from the start
        // on is valid, and the time before the first sample stays unknown.
        out.push(known_.start, Values::unknown());
        std::optional<std::pair<Duration, double>> previous;
        bool previous_on_threshold = false;
        for (const ProcessedStep& step : known_.steps) {
            // Only samples of this formula's signal shape the leaf; steps of other signals are
            // skipped entirely.
            if (!(step.signal == f.signal)) continue;
            if (step.time < known_.start) throw std::logic_error("sample before the start time");
            const double c = threshold(f, step);
            const V v = Values::compare(step.value, c, greater);
            // The extra breakpoint needs a previous sample of the same signal. Example for
            // greater: a previous sample below c and a current one above it do not hold alike, so
            // the change goes 1 ns after the crossing if that is still before the current sample.
            // In the opposite direction it goes at the crossing itself. Either way the piece takes
            // the current sample's value.
            if (linear && previous) {
                const auto [tp, xp] = *previous;
                const bool now = holds(step.value, c);
                OptDuration change;
                // A previous sample equal to its threshold fails the strict comparison. If the
                // current one holds, the value switches 1 ns later; otherwise no change is added.
                if (previous_on_threshold) {
                    if (now && add(tp, ONE_NS) < step.time) change = add(tp, ONE_NS);
                } else if (holds(xp, c) != now) {
                    const OptDuration q = crossing_time(tp, xp, step.time, step.value, c);
                    if (q && !now) change = q;
                    if (q && now && add(*q, ONE_NS) < step.time) change = add(*q, ONE_NS);
                }
                if (change) out.push(*change, v);
            }
            // When the change above already pushed the same value, push drops this piece as an
            // equal neighbour.
            out.push(step.time, v);
            previous = std::pair{step.time, step.value};
            // Exact equality with the threshold read at this sample, which the next iteration's 1
            // ns rule depends on.
            previous_on_threshold = step.value == c;
        }
        // The signal is known only through its latest sample, so from 1 ns after it the leaf
        // reverts to unknown.
        if (previous) out.push(add(previous->first, ONE_NS), Values::unknown());
        return out;
    }

    Function constant(V v) const {
        Function out;
        out.push(known_.start, v);
        return out;
    }

    static Function negation(Function f) {
        // Pointwise negation on the same breakpoints.
        Function out;
        for (std::size_t i = 0; i < f.times.size(); ++i) {
            out.push(f.times[i], Values::negation(f.values[i]));
        }
        return out;
    }

    static Function combine(const Function& a, const Function& b, V (*op)(V, V)) {
        // Evaluates op at the union of both operands' breakpoints. Both start at known_.start, so
        // at() never reads before a first time.
        std::vector<Duration> times = a.times;
        times.insert(times.end(), b.times.begin(), b.times.end());
        sort_unique(times);
        Function out;
        for (Duration t : times) out.push(t, op(a.at(t), b.at(t)));
        return out;
    }

    // The times from the start on where a window over operands with these
    // breakpoints can change value: where one of its edges (t + offset)
    // meets a breakpoint.
    std::vector<Duration> window_times(const std::vector<Duration>& breakpoints,
                                       std::initializer_list<Duration> offsets) const {
        // Seeding with the start makes every window output begin at the start time, even if no
        // edge lands there.
        std::vector<Duration> times{known_.start};
        for (Duration u : breakpoints) {
            for (Duration offset : offsets) {
                // Example: a breakpoint at 10 s with offsets 2 s and 5 s gives candidates 8 s and
                // 5 s. A subtraction that yields none, or a time before the start, adds nothing.
                const OptDuration t = checked_sub(u, offset);
                if (t && *t >= known_.start) times.push_back(*t);
            }
        }
        sort_unique(times);
        return times;
    }

    // op folded over every piece of f that meets the closed [from, to].
    static V fold(const Function& f, Duration from, Duration to, V (*op)(V, V)) {
        // Starts from the piece holding at from and folds in every later piece that begins at or
        // before to. Example: times {0, 4, 7}, from = 3 and to = 7 fold pieces 0, 1 and 2.
        std::size_t i = piece_index(f, from);
        V acc = f.values[i];
        for (++i; i < f.times.size() && f.times[i] <= to; ++i) acc = op(acc, f.values[i]);
        return acc;
    }

    // A piece enters the window [t + a, t + b] when t + b reaches its first
    // time and leaves when t + a passes its last.
    Function window(const Function& child, TimeInterval w, V (*op)(V, V)) const {
        Function out;
        // Between consecutive candidate times neither window edge crosses a breakpoint, so the
        // folded value is constant there.
        for (Duration t : window_times(child.times, {w.start, w.end})) {
            out.push(t, fold(child, add(t, w.start), add(t, w.end), op));
        }
        return out;
    }

    // At t: the join over t' in [t + a, t + b] of the meet of right(t') and
    // the meet of left over [t, t']. Within one piece of both operands the
    // candidate for t' does not change, so the window's first time and the
    // operands' breakpoints inside it are the candidates to try.
    Function until(const Function& left, const Function& right, TimeInterval w) const {
        std::vector<Duration> both = left.times;
        both.insert(both.end(), right.times.begin(), right.times.end());
        sort_unique(both);
        Function out;
        // Offset zero is included because the left operand is read from t itself, not only inside
        // the window.
        for (Duration t : window_times(both, {Duration::ZERO, w.start, w.end})) {
            const Duration first = add(t, w.start);
            const Duration last = add(t, w.end);
            // The candidates are the window's first time plus the breakpoints in (first, last],
            // ascending.
            std::vector<Duration> ends{first};
            ends.insert(ends.end(), std::upper_bound(both.begin(), both.end(), first),
                        std::upper_bound(both.begin(), both.end(), last));
            // left_meet starts with left's piece at t and grows as the loop walks ascending ends,
            // folding in each left piece that begins at or before the current end.
            std::size_t i = piece_index(left, t);
            V left_meet = left.values[i];
            std::optional<V> best;
            for (Duration end : ends) {
                for (; i + 1 < left.times.size() && left.times[i + 1] <= end; ++i) {
                    left_meet = Values::meet(left_meet, left.values[i + 1]);
                }
                // The right operand at end, met with left over [t, end].
                const V candidate = Values::meet(right.at(end), left_meet);
                best = best ? Values::join(*best, candidate) : candidate;
            }
            // ends always holds first, so best is set by this point.
            out.push(t, *best);
        }
        return out;
    }

    const Knowledge& known_;
};

}  // namespace

std::string verdict_text(Verdict v) {
    switch (v) {
        case Verdict::False:
            return "false";
        case Verdict::True:
            return "true";
        case Verdict::Unknown:
            return "unknown";
    }
    // Only for a value outside the three enumerators.
    return "";
}

bool same_interval(RobustnessInterval a, RobustnessInterval b) {
    // NaN never compares equal to itself, so two NaN bounds need their own test to count as the
    // same.
    const auto same = [](double p, double q) { return p == q || (std::isnan(p) && std::isnan(q)); };
    return same(a.lower, b.lower) && same(a.upper, b.upper);
}

// Example: [-inf, 2] has a finite bound, while [-inf, inf] says nothing.
bool has_finite_bound(RobustnessInterval v) { return v.lower > -INF || v.upper < INF; }

template <class V>
V StepFunction<V>::at(Duration t) const {
    // Throws through piece_index when t precedes the first time.
    return values[piece_index(*this, t)];
}

template <class V>
void StepFunction<V>::push(Duration t, V v) {
    // Pushing backwards would break the strictly increasing times that piece_index's binary search
    // needs.
    if (!times.empty() && t < times.back()) throw std::logic_error("step function pushed back");
    // A piece at the same time replaces the last one. The replacement then goes through the merge
    // check, so it can vanish into the piece before it.
    if (!times.empty() && times.back() == t) {
        times.pop_back();
        values.pop_back();
    }
    // Equal neighbours merge: pushing the value that already holds adds no breakpoint.
    if (!values.empty() && same_value(values.back(), v)) return;
    times.push_back(t);
    values.push_back(v);
}

// Explicit instantiations, because at and push are defined here rather than in the header.
template struct StepFunction<RobustnessInterval>;
template struct StepFunction<Verdict>;

StepFunction<RobustnessInterval> robustness_intervals(const FormulaDefinition& formula,
                                                      const Knowledge& known) {
    return Evaluation<IntervalValues>(known).evaluate(formula);
}

StepFunction<Verdict> eager_verdicts(const FormulaDefinition& formula, const Knowledge& known) {
    return Evaluation<VerdictValues>(known).evaluate(formula);
}

ReleaseModel::ReleaseModel(std::map<Name, double> initial_values, bool multi_signal)
    : initial_values_(multi_signal ? std::move(initial_values) : std::map<Name, double>()),
      multi_signal_(multi_signal) {
    reset();
}

void ReleaseModel::reset() {
    pending_ = initial_values_;
    last_times_.clear();
    // Over two or more signals the start is zero from the outset; otherwise the first released
    // step sets it.
    start_ = multi_signal_ ? OptDuration(Duration::ZERO) : std::nullopt;
}

std::vector<ProcessedStep> ReleaseModel::feed(std::span<const Step<double>> call, bool batch,
                                              const Variables& store) {
    std::vector<const Step<double>*> order;
    for (const Step<double>& step : call) order.push_back(&step);
    // The stable sort keeps the call's order among samples with equal timestamps.
    if (batch) {
        std::stable_sort(order.begin(), order.end(),
                         [](const Step<double>* a, const Step<double>* b) {
                             return a->timestamp < b->timestamp;
                         });
    }
    // The variables are read once per call, and every step released by this call carries the same
    // snapshot.
    const std::vector<std::pair<Name, double>> variables = store.iter();
    std::vector<ProcessedStep> released;
    const auto release = [&](Name signal, double value, Duration time) {
        if (!start_) start_ = time;
        last_times_.insert_or_assign(signal, time);
        released.push_back(ProcessedStep{signal, value, time, variables});
    };
    const auto advances = [&](const Step<double>& step) {
        const auto last = last_times_.find(step.signal);
        // A sample advances only if it is strictly later than its signal's last released time; an
        // equal time is refused.
        return last == last_times_.end() || last->second < step.timestamp;
    };
    for (const Step<double>* step : order) {
        // Stale samples are dropped before they can touch pending_, so a refused sample at zero
        // neither withdraws a value nor triggers the injection.
        if (!advances(*step)) continue;
        if (!pending_.empty()) {
            if (step->timestamp == Duration::ZERO) {
                // A sample at zero replaces its own signal's initial value; the other pending
                // values wait.
                pending_.erase(step->signal);
            } else {
                // The first later sample releases all remaining pending values at zero, in map
                // order, before itself.
                for (const auto& [signal, value] : pending_) release(signal, value, Duration::ZERO);
                pending_.clear();
            }
        }
        if (advances(*step)) release(step->signal, step->value, step->timestamp);
    }
    return released;
}

}  // namespace kavix::testing
