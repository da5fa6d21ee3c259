// Soundness of the eager and robustness-interval monitors on every legal
// input order. Random nested formulas are fed random traces: each signal's
// own samples strictly increasing, signals interleaved freely (time order,
// any order, one signal lagging, all signals on one grid), samples of a
// signal the formula does not read, NaN and on-threshold values, a reset in
// the middle. Every output is checked against a direct evaluation of the
// formula from the samples; the eager and robustness-interval monitors are
// checked against the delayed monitors of the same run, and no robustness
// interval is wider than one given before for its time. Every other case has
// NaN samples.
//
// KAVIX_SOUNDNESS_CASES sets the number of random cases (default 4000) and
// KAVIX_SOUNDNESS_SEED the first seed; the first KAVIX_SOUNDNESS_SHOW
// (default 3) failing cases print their seed, formula and trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "formula_definition/formula_definition.hpp"
#include "monitor/monitor.hpp"
#include "operators/atomic_operators/atomic_operators.hpp"
#include "parser/parser.hpp"

namespace kavix {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Direct evaluation: every subformula as a piecewise-constant signal from the
// start time on, right-continuous, each value holding until the next step.

template <class V>
struct Signal {
    std::vector<Duration> times;  // ascending, the first one is the start
    std::vector<V> values;

    V at(Duration t) const {
        const auto it = std::upper_bound(times.begin(), times.end(), t);
        return values[static_cast<std::size_t>(it - times.begin()) - 1];
    }
    void push(Duration t, V v) {
        if (!times.empty() && times.back() == t) {
            values.back() = v;
        } else {
            times.push_back(t);
            values.push_back(v);
        }
    }
};

struct RealValues {
    using V = double;
    static V compare(double x, double c, bool greater) { return greater ? x - c : c - x; }
    static V top() { return INF; }
    static V bottom() { return -INF; }
    static V negate(V v) { return -v; }
    // NaN-ignoring: NaN only when both are.
    static V min(V a, V b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
    static V max(V a, V b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
    static bool same(V a, V b) { return a == b || (std::isnan(a) && std::isnan(b)); }
};

struct BoolValues {
    using V = bool;
    static V compare(double x, double c, bool greater) { return greater ? x > c : x < c; }
    static V top() { return true; }
    static V bottom() { return false; }
    static V negate(V v) { return !v; }
    static V min(V a, V b) { return a && b; }
    static V max(V a, V b) { return a || b; }
    static bool same(V a, V b) { return a == b; }
};

// The samples of one trace segment as each signal the formula reads sees
// them, a sample at the start time first.
using SampleMap = std::map<std::string, std::vector<std::pair<Duration, double>>>;

template <class A>
class DirectEvaluation {
    using V = typename A::V;

  public:
    DirectEvaluation(const SampleMap& samples, Duration start, bool linear, double variable)
        : samples_(samples), start_(start), linear_(linear), variable_(variable) {}

    Signal<V> evaluate(const FormulaDefinition& f) const {
        switch (f.kind) {
            case FormulaKind::GreaterThan:
            case FormulaKind::LessThan:
                return comparison(f, f.value);
            case FormulaKind::GreaterThanVar:
            case FormulaKind::LessThanVar:
                return comparison(f, variable_);
            case FormulaKind::True:
                return constant(A::top());
            case FormulaKind::False:
                return constant(A::bottom());
            case FormulaKind::Not:
                return map(evaluate(f.child()), [](V v) { return A::negate(v); });
            case FormulaKind::And:
                return combine(evaluate(*f.left), evaluate(*f.right), A::min);
            case FormulaKind::Or:
                return combine(evaluate(*f.left), evaluate(*f.right), A::max);
            case FormulaKind::Implies:
                return combine(map(evaluate(*f.left), [](V v) { return A::negate(v); }),
                               evaluate(*f.right), A::max);
            case FormulaKind::Eventually:
                return window(evaluate(f.child()), f.interval, A::max);
            case FormulaKind::Globally:
                return window(evaluate(f.child()), f.interval, A::min);
            case FormulaKind::Until:
                return until(evaluate(*f.left), evaluate(*f.right), f.interval);
        }
        return {};
    }

  private:
    static bool greater(const FormulaDefinition& f) {
        return f.kind == FormulaKind::GreaterThan || f.kind == FormulaKind::GreaterThanVar;
    }

    // One step per sample; under linear interpolation also one where the
    // line between two samples crosses the threshold (1 ns after it when
    // the predicate starts to hold there).
    Signal<V> comparison(const FormulaDefinition& f, double c) const {
        const auto& points = samples_.at(std::string(f.signal.view()));
        const bool gt = greater(f);
        const auto holds = [&](double x) { return gt ? x > c : x < c; };
        Signal<V> s;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const auto [t, x] = points[i];
            const V v = A::compare(x, c, gt);
            if (linear_ && i > 0) {
                const auto [tp, xp] = points[i - 1];
                const Duration one_ns{0, 1};
                OptDuration p;
                if (xp == c) {
                    if (holds(x) && add(tp, one_ns) < t) p = add(tp, one_ns);
                } else if (holds(xp) != holds(x)) {
                    const OptDuration q = crossing_time(tp, xp, t, x, c);
                    if (q && !holds(x)) p = q;
                    if (q && holds(x) && add(*q, one_ns) < t) p = add(*q, one_ns);
                }
                if (p) s.push(*p, v);
            }
            s.push(t, v);
        }
        return s;
    }

    Signal<V> constant(V v) const {
        Signal<V> s;
        s.push(start_, v);
        return s;
    }

    template <class F>
    static Signal<V> map(Signal<V> s, F f) {
        for (std::size_t i = 0; i < s.values.size(); ++i) s.values[i] = f(s.values[i]);
        return s;
    }

    template <class F>
    static Signal<V> combine(const Signal<V>& l, const Signal<V>& r, F f) {
        std::vector<Duration> times;
        std::merge(l.times.begin(), l.times.end(), r.times.begin(), r.times.end(),
                   std::back_inserter(times));
        times.erase(std::unique(times.begin(), times.end()), times.end());
        Signal<V> s;
        for (Duration t : times) s.push(t, f(l.at(t), r.at(t)));
        return s;
    }

    // Where the value of a window over these operands can change: at an
    // operand's breakpoint u, and where a window edge passes one.
    std::vector<Duration> window_times(const std::vector<Duration>& operand_times,
                                       const TimeInterval& interval, bool with_own) const {
        std::vector<Duration> times{start_};
        for (Duration u : operand_times) {
            if (with_own) times.push_back(u);
            for (Duration edge : {interval.start, interval.end}) {
                if (const OptDuration t = checked_sub(u, edge); t && *t >= start_) {
                    times.push_back(*t);
                }
            }
        }
        std::sort(times.begin(), times.end());
        times.erase(std::unique(times.begin(), times.end()), times.end());
        return times;
    }

    template <class F>
    Signal<V> window(const Signal<V>& c, const TimeInterval& interval, F fold) const {
        Signal<V> s;
        for (Duration t : window_times(c.times, interval, false)) {
            const Duration ws = add(t, interval.start);
            const Duration we = add(t, interval.end);
            V v = c.at(ws);
            for (auto it = std::upper_bound(c.times.begin(), c.times.end(), ws);
                 it != c.times.end() && *it <= we; ++it) {
                v = fold(v, c.at(*it));
            }
            s.push(t, v);
        }
        return s;
    }

    // max over t' in [t + a, t + b] of min(right(t'), min of left over [t, t']).
    Signal<V> until(const Signal<V>& l, const Signal<V>& r, const TimeInterval& interval) const {
        std::vector<Duration> both;
        std::merge(l.times.begin(), l.times.end(), r.times.begin(), r.times.end(),
                   std::back_inserter(both));
        both.erase(std::unique(both.begin(), both.end()), both.end());
        Signal<V> s;
        for (Duration t : window_times(both, interval, true)) {
            const Duration ta = add(t, interval.start);
            const Duration tb = add(t, interval.end);
            V left_min = l.at(t);
            auto next_left = std::upper_bound(l.times.begin(), l.times.end(), t);
            std::vector<Duration> points{ta};
            for (auto it = std::upper_bound(both.begin(), both.end(), ta);
                 it != both.end() && *it <= tb; ++it) {
                points.push_back(*it);
            }
            std::optional<V> best;
            for (Duration p : points) {
                for (; next_left != l.times.end() && *next_left <= p; ++next_left) {
                    left_min = A::min(left_min, l.at(*next_left));
                }
                const V candidate = A::min(left_min, r.at(p));
                best = best ? A::max(*best, candidate) : candidate;
            }
            s.push(t, *best);
        }
        return s;
    }

    const SampleMap& samples_;
    Duration start_;
    bool linear_;
    double variable_;
};

// ---------------------------------------------------------------------------
// Random formulas and traces.

struct Sample {
    std::string signal;
    double value;
    Duration time;
};

struct Case {
    std::uint64_t seed = 0;
    FormulaPtr formula;
    std::vector<std::string> signals;  // the ones the formula reads, sorted
    double variable = 0.5;             // the value of $v
    std::map<std::string, double> initial_values;
    bool linear = false;  // the qualitative pairs also run with linear interpolation
    std::vector<std::vector<Sample>> segments;  // a reset between two segments
};

class Generator {
  public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Every other case has NaN samples. Most cases are small: a timed node
    // over a Boolean combination holding another timed node, two signals, a
    // few dozen samples, with NaN cases many of them NaN. There a value held
    // by one node reaches another through a third, where faults of held
    // values and NaN show most. The others are larger and of every shape.
    Case next(std::uint64_t seed) {
        Case c;
        c.seed = seed;
        const bool with_nan = seed % 2 == 1;
        small_ = with_nan ? seed % 8 != 1 : seed % 4 == 2;
        nan_rate_ = !with_nan ? 0.0 : small_ ? pick_real({0.25, 0.4, 0.6}) : 0.08;
        if (small_) {
            signal_count_ = 2;
            c.formula = small_formula();
        } else {
            signal_count_ = pick({1, 2, 2, 3, 3});
            c.formula = formula(pick({1, 2, 2, 3, 3, 4, 4, 5}));
        }
        NameSet names;
        collect_signals(*c.formula, names);
        if (names.empty()) {
            // Every case reads a signal: the start time then has one meaning.
            c.formula = FormulaDefinition::and_(std::move(c.formula), comparison());
            collect_signals(*c.formula, names);
        }
        for (Name n : names) c.signals.emplace_back(n.view());
        std::sort(c.signals.begin(), c.signals.end());
        return next_trace(std::move(c));
    }

  private:
    int pick(std::initializer_list<int> choices) {
        std::uniform_int_distribution<std::size_t> d(0, choices.size() - 1);
        return *(choices.begin() + d(rng_));
    }
    double pick_real(std::initializer_list<double> choices) {
        std::uniform_int_distribution<std::size_t> d(0, choices.size() - 1);
        return *(choices.begin() + d(rng_));
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    std::size_t index(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

    std::string signal_name() {
        static const char* const names[] = {"x", "y", "z"};
        return names[std::uniform_int_distribution<int>(0, signal_count_ - 1)(rng_)];
    }

    FormulaPtr comparison() {
        const Name s = intern(signal_name());
        const double c = pick_real({-1, 0, 0.5, 1});
        return chance(0.5) ? FormulaDefinition::greater_than(s, c)
                           : FormulaDefinition::less_than(s, c);
    }

    FormulaPtr leaf() {
        const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
        if (r < 0.04) return FormulaDefinition::true_();
        if (r < 0.08) return FormulaDefinition::false_();
        if (r < 0.13) {
            const Name s = intern(signal_name());
            return chance(0.5) ? FormulaDefinition::greater_than_var(s, intern("v"))
                               : FormulaDefinition::less_than_var(s, intern("v"));
        }
        return comparison();
    }

    TimeInterval interval() {
        const std::uint64_t a = static_cast<std::uint64_t>(
            small_ ? pick({0, 0, 0, 250, 500}) : pick({0, 0, 500, 1000, 1500, 2000}));
        const std::uint64_t w = static_cast<std::uint64_t>(
            small_ ? pick({0, 250, 250, 500, 750, 1000}) : pick({0, 500, 1000, 1000, 2000, 3000}));
        return TimeInterval{Duration::from_millis(a), Duration::from_millis(a + w)};
    }

    FormulaPtr formula(int depth) {
        if (depth <= 1 || chance(0.15)) return leaf();
        switch (pick({0, 1, 2, 3, 4, 5, 6, 6})) {
            case 0:
                return FormulaDefinition::not_(formula(depth - 1));
            case 1:
                return FormulaDefinition::and_(formula(depth - 1), formula(depth - 1));
            case 2:
                return FormulaDefinition::or_(formula(depth - 1), formula(depth - 1));
            case 3:
                return FormulaDefinition::implies(formula(depth - 1), formula(depth - 1));
            case 4:
                return FormulaDefinition::eventually(interval(), formula(depth - 1));
            case 5:
                return FormulaDefinition::globally(interval(), formula(depth - 1));
            default: {
                const TimeInterval i = interval();
                return FormulaDefinition::until(i, formula(depth - 1), formula(depth - 1));
            }
        }
    }

    // A timed node over a Boolean combination that holds a timed node: the
    // shape where a value one node holds reaches another through a third.
    FormulaPtr timed(FormulaPtr child) {
        switch (pick({0, 1, 2, 3})) {
            case 0:
                return FormulaDefinition::eventually(interval(), std::move(child));
            case 1:
                return FormulaDefinition::globally(interval(), std::move(child));
            case 2:
                return FormulaDefinition::until(interval(), std::move(child), leaf());
            default:
                return FormulaDefinition::until(interval(), leaf(), std::move(child));
        }
    }
    FormulaPtr small_formula() {
        FormulaPtr inner = timed(leaf());
        // A constant beside a timed node turns a NaN it holds into the constant.
        FormulaPtr other = chance(0.3)   ? timed(leaf())
                           : chance(0.6) ? (chance(0.5) ? FormulaDefinition::true_()
                                                        : FormulaDefinition::false_())
                                         : leaf();
        if (chance(0.5)) std::swap(inner, other);
        FormulaPtr combination;
        switch (pick({0, 1, 2})) {
            case 0:
                combination = FormulaDefinition::and_(std::move(inner), std::move(other));
                break;
            case 1:
                combination = FormulaDefinition::or_(std::move(inner), std::move(other));
                break;
            default:
                combination = FormulaDefinition::implies(std::move(inner), std::move(other));
        }
        return timed(std::move(combination));
    }

    double value() {
        if (nan_rate_ > 0 && chance(nan_rate_)) return std::nan("");
        // On a threshold (robustness zero) often, else on a coarse or a fine grid.
        if (chance(0.3)) return pick_real({-1, 0, 0.5, 1});
        if (chance(0.6)) return pick_real({-2, -1.5, -0.5, 0.25, 1.5, 2});
        return std::uniform_real_distribution<double>(-3, 3)(rng_);
    }

    Duration gap() {
        const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
        if (small_ && r < 0.8) {
            return Duration::from_millis(
                static_cast<std::uint64_t>(pick({250, 250, 500, 750, 1000})));
        }
        if (r < 0.6) return Duration::from_millis(static_cast<std::uint64_t>(pick({250, 500, 500, 750, 1000, 1500})));
        if (r < 0.9) {
            return Duration::from_millis(std::uniform_int_distribution<std::uint64_t>(1, 1500)(rng_));
        }
        return Duration::from_nanos(std::uniform_int_distribution<std::uint64_t>(1, 1000)(rng_));
    }

    // One segment: the samples of each signal in time order, then merged into
    // one arrival order by the case's interleaving mode.
    std::vector<Sample> segment(const std::vector<std::string>& read, bool multi) {
        std::vector<std::string> all = read;
        if (chance(0.4)) all.push_back("w");  // read by no predicate
        const int mode = pick({0, 1, 1, 2, 3});
        std::vector<Sample> out;
        if (mode == 3) {
            // All signals on one grid, in time order; only the order of the
            // signals within an instant varies.
            Duration t = multi && chance(0.5) ? Duration::ZERO : gap();
            const int n = small_ ? pick({4, 6, 8, 12}) : pick({3, 5, 8, 12});
            for (int i = 0; i < n; ++i) {
                std::vector<std::string> order = all;
                std::shuffle(order.begin(), order.end(), rng_);
                for (const std::string& s : order) out.push_back(Sample{s, value(), t});
                t = add(t, gap());
            }
        } else {
            std::map<std::string, std::vector<Sample>> own;
            for (const std::string& s : all) {
                Duration t = multi && chance(0.4) ? Duration::ZERO : gap();
                const int n = small_ ? pick({3, 4, 6, 8, 12}) : pick({1, 2, 4, 6, 9, 12, 16});
                for (int i = 0; i < n; ++i) {
                    own[s].push_back(Sample{s, value(), t});
                    t = add(t, gap());
                }
            }
            if (mode == 0) {
                for (auto& [s, v] : own) out.insert(out.end(), v.begin(), v.end());
                std::shuffle(out.begin(), out.end(), rng_);
                std::stable_sort(out.begin(), out.end(),
                                 [](const Sample& p, const Sample& q) { return p.time < q.time; });
            } else {
                // Any interleaving that keeps each signal's own order; in mode
                // 2 one signal is mostly held back behind the others.
                std::map<std::string, std::size_t> next;
                const std::string lagging = all[index(all.size())];
                std::size_t left = 0;
                for (auto& [s, v] : own) left += v.size();
                while (left > 0) {
                    std::vector<std::string> ready;
                    for (auto& [s, v] : own) {
                        if (next[s] < v.size()) ready.push_back(s);
                    }
                    const std::string& s = ready[index(ready.size())];
                    if (mode == 2 && s == lagging && ready.size() > 1 && chance(0.85)) continue;
                    out.push_back(own[s][next[s]++]);
                    --left;
                }
            }
        }
        // A sample at time zero arrives before any later one (afterwards the
        // injected initial values stand at zero and it would be out of order).
        std::stable_partition(out.begin(), out.end(),
                              [](const Sample& s) { return s.time == Duration::ZERO; });
        if (!multi) {
            // The start time is the first sample's: let it be the read signal's.
            const auto first = std::find_if(out.begin(), out.end(),
                                            [&](const Sample& s) { return s.signal == read[0]; });
            std::rotate(out.begin(), first, first + 1);
        }
        return out;
    }

    Case next_trace(Case c) {
        const bool multi = c.signals.size() >= 2;
        c.variable = pick_real({-1, 0, 0.5, 1});
        for (const std::string& s : c.signals) {
            c.initial_values[s] = chance(0.7) ? 0.0 : pick_real({-1, 0.5, 1, 2});
        }
        c.linear = chance(0.5);
        c.segments.push_back(segment(c.signals, multi));
        if (chance(0.25)) c.segments.push_back(segment(c.signals, multi));
        return c;
    }

    std::mt19937_64 rng_;
    int signal_count_ = 1;
    double nan_rate_ = 0.0;  // the chance of a NaN sample
    bool small_ = false;
};

// ---------------------------------------------------------------------------
// Running the monitors.

template <class Y>
struct Output {
    Duration time;
    Y value;
    std::size_t sample;  // index of the sample whose update gave it
};

template <class Y>
struct Run {
    StlMonitor<Y> monitor;
    std::vector<std::vector<Output<Y>>> segments;
};

template <class Y>
Run<Y> make_run(const Case& c, Semantics semantics, SignalInterpolation interpolation,
                const Variables& store) {
    std::vector<std::pair<Name, double>> initial;
    for (const auto& [s, v] : c.initial_values) initial.emplace_back(intern(s), v);
    auto built = StlMonitor<Y>::builder()
                     .formula(c.formula->clone())
                     .semantics(semantics)
                     .signal_interpolation(interpolation)
                     .variables(store)
                     .initialize_signals(initial)
                     .build();
    if (!built) ADD_FAILURE() << built.error();
    return Run<Y>{std::move(built).value(), {}};
}

template <class Y>
void feed(Run<Y>& run, const std::vector<Sample>& samples) {
    run.monitor.reset();
    auto& outputs = run.segments.emplace_back();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        const MonitorOutput<Y> out =
            run.monitor.process_step(Step<double>{intern(s.signal), s.value, s.time});
        for (const SyncStepResult<Y>& e : out.evaluations) {
            for (const Step<Y>& o : e.outputs) outputs.push_back(Output<Y>{o.timestamp, o.value, i});
        }
    }
}

// ---------------------------------------------------------------------------
// The checks. Each returns an empty text or what went wrong.

std::string text(const Case& c) {
    std::ostringstream out;
    out << "seed " << c.seed << ", formula " << c.formula->to_string() << ", $v = " << c.variable
        << (c.linear ? ", linear pair run too" : "") << "\n";
    for (const auto& [s, v] : c.initial_values) out << "  initial " << s << " = " << v << "\n";
    for (std::size_t k = 0; k < c.segments.size(); ++k) {
        out << "  segment " << k << (k > 0 ? " (after reset)" : "") << ":";
        for (std::size_t i = 0; i < c.segments[k].size(); ++i) {
            const Sample& s = c.segments[k][i];
            out << (i % 6 == 0 ? "\n   " : "") << " [" << i << "] " << s.signal << " "
                << s.value << " @" << duration_text(s.time) << ";";
        }
        out << "\n";
    }
    return out.str();
}

template <class Y>
std::string value_text(const Y& v) {
    std::string out;
    append_record_value(out, v);
    return out;
}

struct Checker {
    std::ostringstream failures;
    std::size_t checked = 0;

    template <class... T>
    void fail(T&&... parts) {
        (failures << ... << parts);
        failures << "\n";
    }

    // The delayed monitor outputs each final value once, in time order, and
    // it is the value of the formula.
    template <class A, class Y>
    void delayed(const char* name, const std::vector<Output<Y>>& outputs,
                 const Signal<typename A::V>& truth) {
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const Output<Y>& o = outputs[i];
            ++checked;
            if (i > 0 && !(outputs[i - 1].time < o.time)) {
                fail(name, ": time ", duration_text(o.time), " after ",
                     duration_text(outputs[i - 1].time));
            }
            if (!A::same(o.value, truth.at(o.time))) {
                fail(name, ": t=", duration_text(o.time), " gave ", value_text(o.value),
                     ", the formula's value is ", value_text(truth.at(o.time)), " (sample [",
                     o.sample, "])");
            }
        }
    }

    // Every interval holds the robustness, an exact one equals it, none is
    // wider than one given before for its time, every time the delayed
    // monitor outputs is output, and once every signal has been
    // sampled past the lookahead the last interval of each is exact.
    void intervals(const std::vector<Output<RobustnessInterval>>& rosi,
                   const std::vector<Output<double>>& delayed, const Signal<double>& truth,
                   bool settled) {
        std::map<Duration, RobustnessInterval> last;
        // Per time, the intersection of the intervals given so far: a later
        // one lies within every earlier one. A NaN bound (no value: the
        // robustness is NaN) may follow any bound, and only NaN follows it.
        std::map<Duration, RobustnessInterval> known;
        const auto at_least = [](double a, double b) {
            return std::isnan(b) ? std::isnan(a) : std::isnan(a) || a >= b;
        };
        const auto narrow = [](double& k, double v, auto pick) {
            if (std::isnan(v)) {
                k = v;
            } else if (!std::isnan(k)) {
                k = pick(k, v);
            }
        };
        for (const auto& o : rosi) {
            ++checked;
            const double r = truth.at(o.time);
            last.insert_or_assign(o.time, o.value);
            const auto [it, first] = known.try_emplace(o.time, o.value);
            if (!first) {
                RobustnessInterval& k = it->second;
                if (!at_least(o.value.lower, k.lower) || !at_least(-o.value.upper, -k.upper)) {
                    fail("Rosi: t=", duration_text(o.time), " gave ", value_text(o.value),
                         " at sample [", o.sample, "], wider than the ", value_text(k),
                         " given before");
                }
                narrow(k.lower, o.value.lower, [](double a, double b) { return std::max(a, b); });
                narrow(k.upper, o.value.upper, [](double a, double b) { return std::min(a, b); });
            }
            if (std::isnan(r)) continue;
            if (!(o.value.lower <= r && r <= o.value.upper)) {
                fail("Rosi: t=", duration_text(o.time), " gave ", value_text(o.value),
                     " at sample [", o.sample, "], the robustness is ", value_text(r));
            } else if (o.value.lower == o.value.upper && o.value.lower != r) {
                fail("Rosi: t=", duration_text(o.time), " exact ", value_text(o.value),
                     " at sample [", o.sample, "], the robustness is ", value_text(r));
            }
        }
        for (const auto& d : delayed) {
            const auto it = last.find(d.time);
            if (it == last.end()) {
                fail("Rosi: never output t=", duration_text(d.time), ", which the delayed "
                     "monitor gives at sample [", d.sample, "]");
                continue;
            }
            if (settled && !std::isnan(d.value) &&
                !(it->second.lower == d.value && it->second.upper == d.value)) {
                fail("Rosi: t=", duration_text(d.time), " ends at ", value_text(it->second),
                     ", the robustness is ", value_text(d.value));
            }
        }
    }

    // Every eager verdict is the formula's value, and none comes later than
    // the delayed one: when the delayed monitor gives the verdict for a time,
    // the eager verdict in force there (the one at the latest eager time at or
    // before it) is already the same; and so it stays. An eager output may
    // later repeat a verdict already in force, at a time of its own.
    void eager(const char* name, const std::vector<Output<bool>>& eager,
               const std::vector<Output<bool>>& delayed, const Signal<bool>& truth) {
        for (const auto& o : eager) {
            ++checked;
            if (o.value != truth.at(o.time)) {
                fail(name, ": t=", duration_text(o.time), " gave ", o.value, " at sample [",
                     o.sample, "], the formula's value is ", truth.at(o.time));
            }
        }
        const auto in_force = [&](Duration t, std::size_t by_sample) {
            std::optional<Output<bool>> held;
            for (const auto& o : eager) {
                if (o.sample > by_sample) break;
                if (o.time <= t && (!held || o.time >= held->time)) held = o;
            }
            return held;
        };
        for (const auto& d : delayed) {
            for (const std::size_t by : {d.sample, SIZE_MAX}) {
                const std::optional<Output<bool>> held = in_force(d.time, by);
                if (!held || held->value != d.value) {
                    fail(name, ": the delayed monitor gives t=", duration_text(d.time), ": ",
                         d.value, " at sample [", d.sample, "], the eager verdict in force ",
                         by == SIZE_MAX ? "at the end" : "then", " is ",
                         held ? (held->value ? "true" : "false") : "none");
                }
            }
        }
    }
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// The samples as every read signal sees them after the synchronizer: over
// two or more signals each starts at zero with its initial value unless it
// has a sample there.
SampleMap samples_of(const Case& c, const std::vector<Sample>& segment, Duration& start) {
    SampleMap map;
    const bool multi = c.signals.size() >= 2;
    for (const std::string& s : c.signals) map[s];
    for (const Sample& s : segment) {
        if (map.contains(s.signal)) map[s.signal].emplace_back(s.time, s.value);
    }
    if (multi) {
        start = Duration::ZERO;
        for (auto& [s, v] : map) {
            if (v.empty() || v.front().first != Duration::ZERO) {
                v.insert(v.begin(), {Duration::ZERO, c.initial_values.at(s)});
            }
        }
    } else {
        start = segment.front().time;
    }
    return map;
}

// The last segment ends with one more sample of every read signal, past the
// lookahead, so that every earlier time is decided.
void settle_last_segment(Case& c) {
    std::vector<Sample>& last = c.segments.back();
    Duration end = Duration::ZERO;
    for (const Sample& s : last) end = std::max(end, s.time);
    NameSet names;
    collect_signals(*c.formula, names);
    Duration lookahead = Duration::ZERO;
    {
        Variables store;
        store.set("v", c.variable);
        auto run = make_run<double>(c, Semantics::DelayedQuantitative,
                                    SignalInterpolation::ZeroOrderHold, store);
        lookahead = run.monitor.get_max_lookahead();
    }
    const Duration tail = add(add(end, lookahead), Duration::from_secs(1));
    for (const std::string& s : c.signals) last.push_back(Sample{s, 0.5, tail});
}

std::string check_case(Case& c) {
    settle_last_segment(c);
    Variables store;
    store.set("v", c.variable);
    const auto zoh = SignalInterpolation::ZeroOrderHold;
    const auto linear = SignalInterpolation::Linear;
    auto real = make_run<double>(c, Semantics::DelayedQuantitative, zoh, store);
    auto rosi = make_run<RobustnessInterval>(c, Semantics::RobustnessInterval, zoh, store);
    auto qual = make_run<bool>(c, Semantics::DelayedQualitative, zoh, store);
    auto eager = make_run<bool>(c, Semantics::EagerQualitative, zoh, store);
    std::optional<Run<bool>> qual_linear, eager_linear;
    if (c.linear) {
        qual_linear.emplace(make_run<bool>(c, Semantics::DelayedQualitative, linear, store));
        eager_linear.emplace(make_run<bool>(c, Semantics::EagerQualitative, linear, store));
    }

    Checker check;
    for (std::size_t k = 0; k < c.segments.size(); ++k) {
        const std::vector<Sample>& segment = c.segments[k];
        feed(real, segment);
        feed(rosi, segment);
        feed(qual, segment);
        feed(eager, segment);
        Duration start;
        const SampleMap samples = samples_of(c, segment, start);
        const Signal<double> robustness =
            DirectEvaluation<RealValues>(samples, start, false, c.variable).evaluate(*c.formula);
        const Signal<bool> verdict =
            DirectEvaluation<BoolValues>(samples, start, false, c.variable).evaluate(*c.formula);
        const bool settled = k + 1 == c.segments.size();
        check.delayed<RealValues>("DelayedQuantitative", real.segments[k], robustness);
        check.delayed<BoolValues>("DelayedQualitative", qual.segments[k], verdict);
        check.intervals(rosi.segments[k], real.segments[k], robustness, settled);
        check.eager("EagerQualitative", eager.segments[k], qual.segments[k], verdict);
        if (c.linear) {
            feed(*qual_linear, segment);
            feed(*eager_linear, segment);
            const Signal<bool> linear_verdict =
                DirectEvaluation<BoolValues>(samples, start, true, c.variable).evaluate(*c.formula);
            check.delayed<BoolValues>("DelayedQualitative (linear)", qual_linear->segments[k],
                                      linear_verdict);
            check.eager("EagerQualitative (linear)", eager_linear->segments[k],
                        qual_linear->segments[k], linear_verdict);
        }
    }
    return check.failures.str();
}

// ---------------------------------------------------------------------------
// Traces that showed faults.

struct Fed {
    const char* signal;
    double value;
    double time;
};

template <class Y>
std::vector<std::string> feed_texts(const char* formula, Semantics semantics,
                                    const std::vector<Fed>& samples) {
    auto parsed = parse_formula_text(formula);
    EXPECT_TRUE(parsed.ok());
    auto built = StlMonitor<Y>::builder()
                     .formula(std::move(parsed).value())
                     .semantics(semantics)
                     .initialize_signals_to_zero()
                     .build();
    EXPECT_TRUE(built.ok());
    StlMonitor<Y> monitor = std::move(built).value();
    std::vector<std::string> texts;
    for (const Fed& f : samples) {
        texts.push_back(monitor
                            .process_step(Step<double>{intern(f.signal), f.value,
                                                       duration_from_secs_f64(f.time)})
                            .to_string());
    }
    return texts;
}

// (x > 0 and y > 0) U[1, 3] (r > 0): r holds at 1 s and x and y hold on
// [0 s, 2 s), so time 0 is true. When x falls at 2 s, y is known only at
// 0 s: the left side may still fail before 2 s, so the fall at 2 s does not
// decide time 0 (it once gave false there). It does decide 1 s and 2 s:
// every window end of theirs lies at or after the fall. Time 0 comes once y
// is known through 3 s, one sample before the delayed verdict.
TEST(MonitorSoundness, eager_until_decides_only_on_a_left_side_known_before_the_fall) {
    const std::vector<Fed> trace = {{"x", 1, 0}, {"y", 1, 0},  {"r", 1, 0},  {"r", 1, 1},
                                    {"r", 1, 2}, {"x", -1, 2}, {"r", 1, 3},  {"y", 1, 3},
                                    {"x", -1, 3}, {"r", 1, 4}, {"x", -1, 4}, {"y", 1, 4}};
    const char* formula = "((x > 0) && (y > 0)) U[1, 3] (r > 0)";
    const auto eager = feed_texts<bool>(formula, Semantics::EagerQualitative, trace);
    const auto delayed = feed_texts<bool>(formula, Semantics::DelayedQualitative, trace);
    const std::string none = "No verdicts available";
    EXPECT_EQ(eager[5], "t=1s: false\nt=2s: false");  // x -1 at 2 s
    EXPECT_EQ(eager[6], none);
    EXPECT_EQ(eager[7], "t=0ns: true");
    EXPECT_EQ(delayed[7], none);
    EXPECT_EQ(delayed[8], "t=0ns: true");
}

// l U[0, 1] r with r sampled ahead of l: r is 5 at 1 s, where l still holds,
// so the robustness of time 0 is 1. A later sample of l, or of a signal the
// formula does not read, must not end the sweep at its own time: the old
// sweep stopped there and gave time 0 the exact (0, 0).
TEST(MonitorSoundness, robustness_interval_holds_the_robustness_when_the_right_side_is_ahead) {
    const char* formula = "(l > 0) U[0, 1] (r > 0)";
    const std::string pending = "t=0ns: RobustnessInterval(0.0, 1.0)";
    for (const char* fourth : {"l", "z"}) {
        SCOPED_TRACE(fourth);
        const auto texts = feed_texts<RobustnessInterval>(
            formula, Semantics::RobustnessInterval,
            {{"l", 1, 0}, {"r", 0, 0}, {"r", 5, 1}, {fourth, fourth[0] == 'l' ? 1.0 : 0.0, 0.5},
             {"l", 1, 1}});
        EXPECT_EQ(texts[1], pending);
        EXPECT_EQ(texts[2], pending);
        EXPECT_TRUE(texts[3].starts_with(pending)) << texts[3];
        EXPECT_TRUE(texts[4].starts_with("t=0ns: RobustnessInterval(1.0, 1.0)")) << texts[4];
    }
}

// F[0, 2](B), B = ((x > -1) U[1.5, 1.5] (x > 1)) -> !(x > 0): time 3.757 s
// is exact at 3 once B is known through 5.757 s (B is 3 at 4.257 s). B's
// steps at 4.257 s and 4.695 s leave the cache as dominated by its 3 at
// 6.007 s, which that window does not reach; B outputs its 5.195 s and
// 5.757 s steps again at the last sample, and the window queued again from
// what was left gave 3.757 s the exact (2, 2).
TEST(MonitorSoundness, robustness_interval_does_not_decide_again_a_window_that_lost_steps) {
    const std::vector<Fed> trace = {
        {"x", 0, 0},          {"x", -1, 1.5},   {"x", 1, 2},     {"x", 0.508577, 2.5},
        {"x", 0.25, 3.445},   {"x", 1.5, 3.695}, {"x", -2.36298, 4.695},
        {"x", -0.0604461, 5.195}, {"x", -2, 5.757}, {"x", 2, 6.257}, {"x", 2, 6.507},
        {"x", -2, 7.507},     {"x", -1.61821, 8.623}, {"x", 0.5, 13.123}};
    const auto texts =
        feed_texts<RobustnessInterval>("F[0, 2](((x > -1) U[1.5, 1.5] (x > 1)) -> !(x > 0))",
                                       Semantics::RobustnessInterval, trace);
    const std::string key = "t=3.757s: ";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::size_t p = texts[i].find(key);
        if (p == std::string::npos) continue;
        const std::string value =
            texts[i].substr(p + key.size(), texts[i].find('\n', p) - p - key.size());
        // Every interval holds the robustness, 3.
        double lower = 0;
        double upper = 0;
        ASSERT_EQ(std::sscanf(value.c_str(), "RobustnessInterval(%lf, %lf)", &lower, &upper), 2)
            << value;
        EXPECT_TRUE(lower <= 3 && 3 <= upper) << "sample " << i << ": " << value;
    }
    EXPECT_EQ(texts[11].find(key + "RobustnessInterval(3.0, 3.0)") != std::string::npos, true)
        << texts[11];
    EXPECT_EQ(texts[13].find(key), std::string::npos) << texts[13];  // formerly (2.0, 2.0)
}

// F[0.5, 2.5](G[1.5, 2.5](x > 1)) over NaN samples: the window of 3.331 s
// holds -1.5 and, from 5.742 s on, a NaN that the child holds beyond what is
// final. The folds ignore a NaN, but the next sample (1 at 8.242001627 s)
// gives the child a real value there: the robustness of 3.331 s is 0, so the
// upper bound must stay open until then. That sample bounds it: every
// window of the child that reaches past it holds its 0, and the one ending
// there is 0, so the interval is (0, 0) although x is known only through
// 8.242001627 s, short of 8.331 s.
TEST(MonitorSoundness, robustness_interval_keeps_a_bound_open_over_a_held_nan) {
    const double nan = std::nan("");
    const std::vector<Fed> trace = {
        {"x", 1.5, 1.431},           {"x", 0.25, 2.931},          {"x", 0.25, 2.931000896},
        {"x", -1, 3.931000896},      {"x", nan, 4.581000896},     {"x", -0.5, 5.331000896},
        {"x", nan, 6.379000896},     {"x", nan, 7.379000896},     {"x", nan, 8.242000896},
        {"x", 1, 8.242001627}};
    const auto texts = feed_texts<RobustnessInterval>("F[0.5, 2.5](G[1.5, 2.5](x > 1))",
                                                      Semantics::RobustnessInterval, trace);
    const auto at = [](const std::string& text) {
        const std::string key = "t=3.331000896s: ";
        const std::size_t p = text.find(key);
        return p == std::string::npos ? std::string()
                                      : text.substr(p + key.size(), text.find('\n', p) - p - key.size());
    };
    EXPECT_EQ(at(texts[8]), "RobustnessInterval(-1.5, inf)");  // formerly (-1.5, -1.5)
    EXPECT_EQ(at(texts[9]), "RobustnessInterval(0.0, 0.0)");  // formerly (0.0, inf)
}

// Traces that showed a robustness-interval fault at one time: every interval
// given for `time` holds its robustness, and none is wider than one given
// before. In the first three a NaN held beyond what is final was combined
// as if it had to stay: the NaN-ignoring minimum and maximum turn it into
// the other operand, and a parent kept bounds of that held value.
TEST(MonitorSoundness, robustness_interval_at_one_time_holds_and_narrows) {
    const double nan = std::nan("");
    struct Case {
        const char* formula;
        std::vector<Fed> trace;
        const char* time;
        double robustness;
    };
    const std::vector<Case> cases = {
        // Formerly the exact (inf, inf) after the second sample.
        {"F[0, 0.25]((F[0, 0.5](x < 0)) && (true))",
         {{"x", nan, 0}, {"x", nan, 0.75}, {"x", 1, 1}, {"x", 1, 2}},
         "500ms",
         -1},
        // Formerly (0.0, inf) after y at 0.75 s.
        {"F[0, 0.25]((F[0, 0.5](x < 0)) && (y > 0))",
         {{"x", nan, 0}, {"y", 0, 0}, {"x", nan, 0.75}, {"y", 0, 0.75}, {"x", 1, 1},
          {"x", 1, 2}, {"y", 0, 2}},
         "500ms",
         -1},
        // Formerly the exact (0.0, 0.0) after x at 2 s.
        {"(F[0, 0.25](x > 0)) U[0, 0] (G[0, 1](F[0, 1](x < 0)))",
         {{"x", 0, 0}, {"x", nan, 0.5}, {"x", nan, 2}, {"x", 1, 2.25}},
         "250ms",
         -1},
        // Formerly (1.0, inf), then the wider (0.0, inf): a new breakpoint
        // of the disjunction at 1 s is looser than its value held there.
        {"F[0, 0.25]((F[0, 0.5](x > 0)) || (F[0, 0.75](y > 0)))",
         {{"x", 1, 0}, {"y", 0, 0}, {"y", 0, 1.25}, {"x", 0, 1.25}, {"y", 0, 1.75}},
         "1s",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        const auto texts = feed_texts<RobustnessInterval>(c.formula, Semantics::RobustnessInterval,
                                                          c.trace);
        const std::string key = std::string("t=") + c.time + ": ";
        std::optional<RobustnessInterval> before;
        std::size_t given = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::size_t p = texts[i].find(key);
            if (p == std::string::npos) continue;
            const std::size_t end = texts[i].find('\n', p);
            const std::string value = texts[i].substr(p + key.size(), end - p - key.size());
            RobustnessInterval v;
            ASSERT_EQ(
                std::sscanf(value.c_str(), "RobustnessInterval(%lf, %lf)", &v.lower, &v.upper), 2)
                << value;
            ++given;
            EXPECT_TRUE(v.lower <= c.robustness && c.robustness <= v.upper)
                << "sample " << i << ": " << value;
            if (before) {
                EXPECT_TRUE(v.lower >= before->lower && v.upper <= before->upper)
                    << "sample " << i << ": " << value << " after " << record_text(*before);
            }
            before = v;
        }
        EXPECT_GE(given, 2u);
    }
}

TEST(MonitorSoundness, random_formulas_and_input_orders) {
    const std::uint64_t cases = env_number("KAVIX_SOUNDNESS_CASES", 4000);
    const std::uint64_t first_seed = env_number("KAVIX_SOUNDNESS_SEED", 1);
    const std::uint64_t shown = env_number("KAVIX_SOUNDNESS_SHOW", 3);
    std::size_t failed = 0;
    for (std::uint64_t seed = first_seed; seed < first_seed + cases; ++seed) {
        Generator generator(seed);
        Case c = generator.next(seed);
        const std::string failures = check_case(c);
        if (!failures.empty() && ++failed <= shown) ADD_FAILURE() << text(c) << failures;
    }
    EXPECT_EQ(failed, 0u) << "of " << cases << " cases";
}

}  // namespace
}  // namespace kavix
