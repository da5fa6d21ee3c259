// Every output of the early monitors against the reference evaluation of the
// samples each one was given for. Random nested formulas over one to three
// signals (and sometimes none) are fed random traces: irregular sampling
// (coarse grids, millisecond and nanosecond gaps, a signal silent for a long
// stretch), signals interleaved freely or lagging far behind, on-threshold and
// NaN values, a signal no predicate reads, variables changed between
// samples, resets, and both single samples and batches.
//
// The checks, counted per kind:
// - Rosi exactness: every interval equals the reference's for its time, from
//   the steps processed up to its evaluation.
// - Rosi timeliness (first output): a sample time of a read signal is output
//   by the first evaluation whose steps give it a finite bound.
// - Rosi timeliness (output again): a time once output is output again by
//   every later evaluation until its last output.
// - Rosi final value: a time no longer output keeps the value it was last
//   given.
// - eager exactness: every verdict is decided by the reference at its
//   evaluation, with the same value, and equals the delayed verdict.
// - eager timeliness: a sample time of a read signal gets its verdict by the
//   first evaluation whose steps decide it, and every time the delayed
//   monitor gives gets one no later than that monitor's.
// - eager once-only: no time gets two verdicts.
// - delayed: the delayed monitors give each time once, decided and equal to
//   the reference then and at the end.
// - release: the monitors processed the steps the release model expects.
// - reference: the reference itself only narrows, and ends exact (and
//   consistent between its two semantics) once every signal is known far
//   enough.
// All of it starts again after a reset.
//
// KAVIX_REFERENCE_CASES sets the number of cases (default 2000),
// KAVIX_REFERENCE_SEED the first seed (default 1) and KAVIX_REFERENCE_SHOW
// how many failing cases of each kind are printed in full (default 2). Each
// case comes from its seed alone, so one seed runs again by itself with
// KAVIX_REFERENCE_CASES=1. The summary ends with the smallest failing case
// of each kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/format.hpp"
#include "formula_definition/formula_definition.hpp"
#include "monitor/monitor.hpp"
#include "support/early_reference.hpp"

namespace kavix {
namespace {

using testing::ProcessedStep;
using testing::StepFunction;
using testing::Verdict;

// narrows uses it to recognise a bound that is still unbounded.
constexpr double INF = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Cases.

// One feeding call: a sample by process_step, or several by update_batch,
// after $v is set when `variable` is given.
struct Delivery {
    // process_step only uses the first sample; a batch passes all of them to update_batch.
    std::vector<Step<double>> samples;
    bool batch = false;
    // When set, this value is stored as $v before both the release model and the monitors are fed
    // this delivery.
    std::optional<double> variable;
};

// The deliveries between two resets; check_case checks each segment on its own.
struct Segment {
    std::vector<Delivery> deliveries;
    // When the segment ends with a sample of every read signal past the
    // lookahead: every time through this one is then decided.
    OptDuration settled_through;
};

// Everything needed to build the monitors and feed them. A case comes only from its seed, so
// case_text can print it and the same seed rebuilds it.
struct Case {
    std::uint64_t seed = 0;
    FormulaPtr formula;
    // Sorted in make; check_case relies on that order for binary_search.
    std::vector<Name> read;  // the signals the formula reads, by name
    // Only filled when two or more signals are read. It may also hold "w", a signal no predicate
    // reads.
    std::map<Name, double> initial_values;
    // Mirrored by the release model, which fills read signals that have no initial value with 0.
    bool zero_fill = true;
    double variable = 0.0;  // $v at the start
    bool uses_variable = false;
    bool linear = false;            // the qualitative monitors also run with linear interpolation
    std::vector<Segment> segments;  // a reset between two segments
};

// How far past a time the formula needs samples before that time can be decided. Timed operators
// add their interval end to their child's lookahead, binary nodes take the larger side, and leaves
// need nothing. Example: G[0,2](F[0,1](y < 0.5)) gives 2 s + 1 s = 3 s. An until adds its end to
// the larger lookahead of its two sides.
Duration lookahead(const FormulaDefinition& f) {
    switch (f.kind) {
        case FormulaKind::Not:
            return lookahead(f.child());
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies:
            return std::max(lookahead(*f.left), lookahead(*f.right));
        case FormulaKind::Eventually:
        case FormulaKind::Globally:
            return add(f.interval.end, lookahead(f.child()));
        case FormulaKind::Until:
            return add(f.interval.end, std::max(lookahead(*f.left), lookahead(*f.right)));
        default:
            return Duration::ZERO;
    }
}

// True when any node compares a signal with a variable. The search recurses through left and right
// only.
bool reads_variable(const FormulaDefinition& f) {
    if (f.kind == FormulaKind::GreaterThanVar || f.kind == FormulaKind::LessThanVar) return true;
    return (f.left && reads_variable(*f.left)) || (f.right && reads_variable(*f.right));
}

// The formula in the parser's notation, so that a printed case can be fed
// again.
void append_formula_text(std::string& out, const FormulaDefinition& f) {
    // Every operand is parenthesised, so the printed text parses back the same way without any
    // precedence rules.
    const auto wrapped = [&out](const FormulaDefinition& g) {
        out += '(';
        append_formula_text(out, g);
        out += ')';
    };
    const auto binary = [&](const char* op) {
        wrapped(*f.left);
        out += op;
        wrapped(*f.right);
    };
    switch (f.kind) {
        case FormulaKind::GreaterThan:
        case FormulaKind::LessThan:
        case FormulaKind::GreaterThanVar:
        case FormulaKind::LessThanVar:
            out += f.signal.view();
            // The Var kinds share the operator spelling of the constant kinds; only the right-hand
            // side differs.
            out += f.kind == FormulaKind::GreaterThan || f.kind == FormulaKind::GreaterThanVar
                       ? " > "
                       : " < ";
            if (f.kind == FormulaKind::GreaterThan || f.kind == FormulaKind::LessThan) {
                append_plain_real(out, f.value);
            } else {
                out += '$';
                out += f.variable.view();
            }
            return;
        case FormulaKind::True:
            out += "true";
            return;
        case FormulaKind::False:
            out += "false";
            return;
        case FormulaKind::Not:
            out += '!';
            wrapped(f.child());
            return;
        case FormulaKind::And:
            return binary(" && ");
        case FormulaKind::Or:
            return binary(" || ");
        case FormulaKind::Implies:
            return binary(" -> ");
        case FormulaKind::Eventually:
        case FormulaKind::Globally:
            out += f.kind == FormulaKind::Eventually ? 'F' : 'G';
            // F and G print as a letter followed directly by the interval, for example F[0, 1](…).
            append_interval_text(out, f.interval);
            wrapped(f.child());
            return;
        // An until prints as (left) U[a, b] (right), the form the parser's own formula texts use.
        case FormulaKind::Until:
            wrapped(*f.left);
            out += " U";
            append_interval_text(out, f.interval);
            out += ' ';
            wrapped(*f.right);
            return;
    }
}

std::string formula_text(const FormulaDefinition& f) {
    std::string out;
    append_formula_text(out, f);
    return out;
}

// Short sample form "signal value@time", used in case listings and finding messages.
std::string step_text(const Step<double>& s) {
    std::string out(s.signal.view());
    out += ' ';
    append_record_real(out, s.value);
    out += '@';
    append_duration_text(out, s.timestamp);
    return out;
}

std::string case_text(const Case& c) {
    std::ostringstream out;
    out << "seed " << c.seed << ": " << formula_text(*c.formula);
    if (c.uses_variable) out << ", $v = " << plain_real(c.variable);
    // Only multi-signal cases are given initial values by CaseMaker, so the list is printed just
    // for them.
    if (c.read.size() >= 2) {
        out << ", initial values";
        for (const auto& [s, v] : c.initial_values) out << " " << s.view() << "=" << plain_real(v);
        if (c.zero_fill) out << " (others zero)";
    }
    if (c.linear) out << ", qualitative also linear";
    out << "\n";
    for (std::size_t k = 0; k < c.segments.size(); ++k) {
        // Each segment after the first follows a reset.
        out << (k == 0 ? "  trace:" : "  reset, then:");
        std::size_t column = 0;
        for (const Delivery& d : c.segments[k].deliveries) {
            // Starts a new indented line every eight deliveries so that long traces stay readable.
            if (column++ % 8 == 0) out << "\n   ";
            // A variable change is printed before the delivery it precedes, matching the order
            // used in check_case.
            if (d.variable) out << " $v=" << plain_real(*d.variable) << ";";
            out << (d.batch ? " [" : " ");
            for (std::size_t i = 0; i < d.samples.size(); ++i) {
                out << (i > 0 ? ", " : "") << step_text(d.samples[i]);
            }
            out << (d.batch ? "];" : ";");
        }
        out << "\n";
    }
    return out.str();
}

// Deterministic on every platform: the draws take the generator's bits,
// not the standard distributions, whose results differ between libraries.
class CaseMaker {
  public:
    // The generator is seeded once, so every draw after that, in order, is fixed by the seed.
    explicit CaseMaker(std::uint64_t seed) : rng_(seed) {}

    // The order of draws is part of the case: moving or adding a draw changes every later case for
    // the same seed. signal_count_ is drawn first because signal() reads it while the formula is
    // being built.
    Case make(std::uint64_t seed) {
        Case c;
        c.seed = seed;
        // Repeated entries weight the choice; here two or three signals are more likely than one.
        signal_count_ = pick<int>({1, 1, 2, 2, 2, 3, 3});
        c.formula = chance(0.3) ? shaped_formula() : formula(pick<int>({1, 2, 3, 3, 4, 4, 5}));
        NameSet names;
        collect_signals(*c.formula, names);
        // A formula built only from true and false reads no signal. Most such formulas get a
        // comparison joined to them by && or ||. The remaining 15% stay signal-free, which is the
        // case where no signal is read.
        if (names.empty() && chance(0.85)) {
            const bool conjunction = chance(0.5);
            FormulaPtr reading = comparison();
            c.formula = conjunction
                            ? FormulaDefinition::and_(std::move(c.formula), std::move(reading))
                            : FormulaDefinition::or_(std::move(reading), std::move(c.formula));
            collect_signals(*c.formula, names);
        }
        for (Name n : names) c.read.push_back(n);
        std::sort(c.read.begin(), c.read.end());
        c.uses_variable = reads_variable(*c.formula);
        // Drawn even when the formula never reads $v, which keeps the sequence of draws the same.
        c.variable = threshold();
        c.linear = chance(0.5);
        // Half of all cases carry no NaN samples; the rest draw NaN at one of three rates.
        nan_rate_ = chance(0.5) ? 0.0 : pick<double>({0.05, 0.15, 0.3});
        if (c.read.size() >= 2) initial_values(c);

        // One segment in seven of ten cases; otherwise two or three segments, separated by resets.
        const int segments = pick<int>({1, 1, 1, 1, 1, 1, 1, 2, 2, 3});
        for (int k = 0; k < segments; ++k) {
            const bool last = k + 1 == segments;
            // The last segment is usually settled, so the end-of-trace checks have something to
            // check. Earlier segments are settled only sometimes.
            c.segments.push_back(segment(c, chance(last ? 0.9 : 0.25)));
        }
        return c;
    }

  private:
    // An index in [0, n) from one raw draw; n must be nonzero, and every call site passes a
    // non-empty size or a positive count.
    std::uint64_t below(std::uint64_t n) { return rng_() % n; }
    // The top 53 bits scaled by 2^-53 give a double in [0, 1). This avoids
    // std::uniform_real_distribution, whose results differ between libraries.
    double unit() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }
    template <class T>
    T pick(std::initializer_list<T> choices) {
        // Uniform over the listed entries; duplicates act as weights.
        return *(choices.begin() + below(choices.size()));
    }

    Name signal() {
        // The first signal_count_ of x, y and z can appear in predicates. "w" is never one of
        // them.
        static const char* const names[] = {"x", "y", "z"};
        return intern(names[below(static_cast<std::uint64_t>(signal_count_))]);
    }
    // The same small set also serves as sample values and as values for $v, so samples land
    // exactly on thresholds and give zero robustness.
    double threshold() { return pick<double>({-1, 0, 0.5, 1, 2}); }

    FormulaPtr comparison() {
        const bool greater = chance(0.5);
        const Name s = signal();
        const double c = threshold();
        return greater ? FormulaDefinition::greater_than(s, c) : FormulaDefinition::less_than(s, c);
    }

    // One uniform draw splits into: 5% true, 5% false, 10% a comparison against $v (either
    // direction), and 80% a comparison against a constant.
    FormulaPtr leaf() {
        const double r = unit();
        if (r < 0.05) return FormulaDefinition::true_();
        if (r < 0.10) return FormulaDefinition::false_();
        if (r < 0.20) {
            return chance(0.5) ? FormulaDefinition::greater_than_var(signal(), intern("v"))
                               : FormulaDefinition::less_than_var(signal(), intern("v"));
        }
        return comparison();
    }

    // Mostly whole quarter seconds; now and then a window of nanoseconds,
    // which meets the nanosecond gaps of the traces.
    TimeInterval interval() {
        // In 6% of cases the window is measured in nanoseconds: it starts at 0, 1 or 500 ns and is
        // under 2 µs wide.
        if (chance(0.06)) {
            const Duration a = Duration::from_nanos(pick<std::uint64_t>({0, 0, 1, 500}));
            return TimeInterval{a, add(a, Duration::from_nanos(below(2000)))};
        }
        // Otherwise the start and the width are whole milliseconds. A width of 0 gives a point
        // window such as [1.5, 1.5].
        const Duration a =
            Duration::from_millis(pick<std::uint64_t>({0, 0, 0, 250, 500, 1000, 1500}));
        const Duration w =
            Duration::from_millis(pick<std::uint64_t>({0, 250, 500, 1000, 1000, 2000, 3000}));
        return TimeInterval{a, add(a, w)};
    }

    // Every draw is a statement of its own: the order in which a call's
    // arguments are evaluated is unspecified, and a seed must make the same
    // case whatever the compiler.
    FormulaPtr formula(int depth) {
        // Depth 1 always yields a leaf. Deeper calls stop early 15% of the time, so the tree size
        // varies.
        if (depth <= 1 || chance(0.15)) return leaf();
        // 0 is not, 1 to 3 are and/or/implies, 4 and 5 are F and G, and 6 and 7 are until.
        const std::uint64_t kind = below(8);
        if (kind == 0) return FormulaDefinition::not_(formula(depth - 1));
        if (kind == 4 || kind == 5) {
            const TimeInterval i = interval();
            FormulaPtr child = formula(depth - 1);
            return kind == 4 ? FormulaDefinition::eventually(i, std::move(child))
                             : FormulaDefinition::globally(i, std::move(child));
        }
        // The interval is drawn before the children, and only for until, so that each draw keeps a
        // fixed place in the sequence.
        const TimeInterval i = kind >= 6 ? interval() : TimeInterval{};
        FormulaPtr left = formula(depth - 1);
        FormulaPtr right = formula(depth - 1);
        switch (kind) {
            case 1:
                return FormulaDefinition::and_(std::move(left), std::move(right));
            case 2:
                return FormulaDefinition::or_(std::move(left), std::move(right));
            case 3:
                return FormulaDefinition::implies(std::move(left), std::move(right));
            default:
                return FormulaDefinition::until(i, std::move(left), std::move(right));
        }
    }

    // A timed node over a Boolean combination that holds another timed node
    // or a constant: a value one node holds reaches another through a third.
    FormulaPtr timed(FormulaPtr child) {
        // Four shapes: F, G, or an until with the given child on one side and a fresh leaf on the
        // other.
        const std::uint64_t kind = below(4);
        const TimeInterval i = interval();
        if (kind == 0) return FormulaDefinition::eventually(i, std::move(child));
        if (kind == 1) return FormulaDefinition::globally(i, std::move(child));
        FormulaPtr other = leaf();
        return kind == 2 ? FormulaDefinition::until(i, std::move(child), std::move(other))
                         : FormulaDefinition::until(i, std::move(other), std::move(child));
    }
    // Builds timed(bool(timed(leaf), leaf or timed(leaf))), with the two operands possibly
    // swapped. A value held by one timed node therefore reaches the outer timed node through a
    // Boolean connective.
    FormulaPtr shaped_formula() {
        FormulaPtr inner = timed(leaf());
        FormulaPtr other = chance(0.4) ? timed(leaf()) : leaf();
        if (chance(0.5)) std::swap(inner, other);
        switch (below(3)) {
            case 0:
                return timed(FormulaDefinition::and_(std::move(inner), std::move(other)));
            case 1:
                return timed(FormulaDefinition::or_(std::move(inner), std::move(other)));
            default:
                return timed(FormulaDefinition::implies(std::move(inner), std::move(other)));
        }
    }

    void initial_values(Case& c) {
        // Under zero-fill, 60% of the read signals are left for the fill. The rest get an explicit
        // value, NaN 5% of the time. Now and then "w" gets a value too, although no predicate
        // reads it.
        c.zero_fill = chance(0.7);
        for (Name s : c.read) {
            if (c.zero_fill && chance(0.6)) continue;
            c.initial_values[s] = chance(0.05) ? std::nan("") : pick<double>({0, -1, 0.5, 1, 2});
        }
        if (chance(0.1)) c.initial_values[intern("w")] = 1;
    }

    double value() {
        // NaN comes first, at the case's rate, and never when that rate is 0.
        if (nan_rate_ > 0 && chance(nan_rate_)) return std::nan("");
        if (chance(0.3)) return threshold();
        if (chance(0.6)) return pick<double>({-2, -1.5, -0.5, 0.25, 1.5, 3});
        // The fallback is a value in [-3, 3) rounded to thousandths.
        return std::round((unit() * 6 - 3) * 1000) / 1000;
    }

    enum class Gaps { Grid, Millis, Nanos, Mixed };
    // Mixed picks a style again for every gap, weighted towards the grid. Nanosecond gaps are 1 to
    // 1000 ns.
    Duration gap(Gaps style) {
        if (style == Gaps::Mixed)
            style = pick<Gaps>({Gaps::Grid, Gaps::Grid, Gaps::Millis, Gaps::Nanos});
        switch (style) {
            case Gaps::Grid:
                return Duration::from_millis(
                    pick<std::uint64_t>({250, 250, 500, 500, 750, 1000, 1500}));
            case Gaps::Millis:
                return Duration::from_millis(1 + below(1500));
            default:
                return Duration::from_nanos(1 + below(1000));
        }
    }

    // One segment: each signal's own samples in time order, merged into one
    // arrival order, cut into deliveries.
    Segment segment(const Case& c, bool settle) {
        const bool multi = c.read.size() >= 2;
        std::vector<Name> names = c.read;
        // "w" is always added when no signal is read, so that the segment still has samples to
        // feed.
        if (names.empty() || chance(0.3)) names.push_back(intern("w"));
        const Gaps style =
            pick<Gaps>({Gaps::Grid, Gaps::Millis, Gaps::Nanos, Gaps::Mixed, Gaps::Mixed});
        // Order 3 samples every signal at shared instants; orders 0 to 2 are handed to interleave.
        const int order = pick<int>({0, 1, 1, 2, 3});
        std::vector<Step<double>> arrival;
        if (order == 3) {
            // Every signal at the same times, in time order; only the order
            // within an instant varies.
            Duration t = multi && chance(0.5) ? Duration::ZERO : gap(style);
            const std::uint64_t n = pick<std::uint64_t>({2, 4, 6, 9});
            for (std::uint64_t i = 0; i < n; ++i) {
                std::vector<Name> shuffled = names;
                shuffle(shuffled);
                for (Name s : shuffled) arrival.push_back(Step<double>{s, value(), t});
                t = add(t, gap(style));
            }
        } else {
            std::map<Name, std::vector<Step<double>>> own;
            // The silent signal pauses once, for 3 to 9 s, after about half of its samples.
            const std::optional<Name> silent =
                chance(0.25) ? std::optional(names[below(names.size())]) : std::nullopt;
            for (Name s : names) {
                Duration t = multi && chance(0.4) ? Duration::ZERO : gap(style);
                // Every signal gets at least one sample, so each read signal appears in the
                // arrival order.
                const std::uint64_t n = pick<std::uint64_t>({1, 2, 3, 5, 8, 12});
                for (std::uint64_t i = 0; i < n; ++i) {
                    own[s].push_back(Step<double>{s, value(), t});
                    t = add(t, gap(style));
                    if (silent == s && i == n / 2)
                        t = add(t, Duration::from_millis(3000 + below(6000)));
                }
            }
            arrival = interleave(own, order);
        }
        // A sample at time zero comes before every later one: once the
        // initial values are injected at zero it would be out of order.
        std::stable_partition(arrival.begin(), arrival.end(),
                              [](const Step<double>& s) { return s.timestamp == Duration::ZERO; });
        if (c.read.size() == 1) {
            // The start time is the first sample's: let it be the read
            // signal's, with no other signal's sample before it.
            const Name x = c.read.front();
            Duration first = Duration::MAX;
            for (const Step<double>& s : arrival) {
                if (s.signal == x) first = std::min(first, s.timestamp);
            }
            std::erase_if(arrival, [&](const Step<double>& s) { return s.timestamp < first; });
            const auto it = std::find_if(arrival.begin(), arrival.end(),
                                         [&](const Step<double>& s) { return s.signal == x; });
            std::rotate(arrival.begin(), it, it + 1);
        }

        Segment out;
        // The latest sample time of the segment, so settling samples come after all of them.
        Duration end = Duration::ZERO;
        for (const Step<double>& s : arrival) end = std::max(end, s.timestamp);
        // Half of all segments are fed one sample at a time, a quarter only in batches, and a
        // quarter with each delivery choosing.
        const int feeding = pick<int>({0, 0, 1, 2});  // single samples, batches, or both
        for (std::size_t i = 0; i < arrival.size();) {
            Delivery d;
            const bool batch = feeding == 1 || (feeding == 2 && chance(0.5));
            // A batch holds 1 to 6 samples, capped by the samples still left.
            const std::size_t n =
                batch ? std::min<std::size_t>(1 + below(6), arrival.size() - i) : 1;
            d.batch = batch;
            d.samples.assign(arrival.begin() + static_cast<std::ptrdiff_t>(i),
                             arrival.begin() + static_cast<std::ptrdiff_t>(i + n));
            i += n;
            out.deliveries.push_back(std::move(d));
        }
        // Settling adds one sample per read signal at tail = end + lookahead + 1 s. Every time up
        // to end then has every signal known past its lookahead. Example: end 2 s and lookahead 3
        // s give tail 6 s.
        if (settle && !c.read.empty()) {
            const Duration tail = add(add(end, lookahead(*c.formula)), Duration::from_secs(1));
            const bool batch = chance(0.5);
            for (Name s : c.read) {
                // All earlier samples are at or before end, which is before tail. The first read
                // signal therefore always opens a new delivery. With batch, the later signals join
                // that delivery; otherwise each gets its own.
                if (!batch || out.deliveries.empty() ||
                    out.deliveries.back().samples.front().timestamp != tail) {
                    out.deliveries.push_back(Delivery{{}, batch, std::nullopt});
                }
                out.deliveries.back().samples.push_back(Step<double>{s, value(), tail});
            }
            // check_reference requires the reference to be exact and decided at every sample time
            // up to here.
            out.settled_through = end;
        }
        if (c.uses_variable) {
            for (Delivery& d : out.deliveries) {
                // Each delivery has a 12% chance of changing $v first. This only happens when the
                // formula reads $v.
                if (chance(0.12)) d.variable = threshold();
            }
        }
        return out;
    }

    template <class T>
    void shuffle(std::vector<T>& v) {
        // A Fisher–Yates shuffle driven by the case's own draws, for the same cross-platform
        // reason as unit().
        for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[below(i)]);
    }

    // Order 0: by time (ties in any order); 1: any interleaving that keeps
    // each signal's order; 2: the same with one signal held back far.
    std::vector<Step<double>> interleave(std::map<Name, std::vector<Step<double>>>& own,
                                         int order) {
        std::vector<Step<double>> out;
        // Shuffling before a stable sort puts samples at the same time in a random order.
        if (order == 0) {
            for (auto& [s, v] : own) out.insert(out.end(), v.begin(), v.end());
            shuffle(out);
            std::stable_sort(out.begin(), out.end(),
                             [](const Step<double>& a, const Step<double>& b) {
                                 return a.timestamp < b.timestamp;
                             });
            return out;
        }
        std::vector<Name> signals;
        for (auto& [s, v] : own) signals.push_back(s);
        // Drawn for orders 1 and 2 alike, although only order 2 uses it, so the sequence of draws
        // is the same.
        const Name lagging = signals[below(signals.size())];
        std::map<Name, std::size_t> next;
        std::size_t left = 0;
        for (auto& [s, v] : own) left += v.size();
        // Each round takes the next sample of a signal chosen among those with samples left.
        // next[s] keeps each signal's own order. Under order 2 the lagging signal is passed over
        // 90% of the time while another signal is ready. It is always taken once it is the only
        // one left, so the loop ends.
        while (left > 0) {
            std::vector<Name> ready;
            for (Name s : signals) {
                if (next[s] < own[s].size()) ready.push_back(s);
            }
            const Name s = ready[below(ready.size())];
            if (order == 2 && s == lagging && ready.size() > 1 && chance(0.9)) continue;
            out.push_back(own[s][next[s]++]);
            --left;
        }
        return out;
    }

    std::mt19937_64 rng_;
    int signal_count_ = 1;
    double nan_rate_ = 0.0;
};

// ---------------------------------------------------------------------------
// Running the monitors.

template <class Y>
struct Evaluation {
    // A copy of one SyncStepResult, kept after the MonitorOutput that held it is gone.
    Step<double> sync_step;
    std::vector<Step<Y>> outputs;
};

template <class Y>
struct Run {
    const char* name;
    StlMonitor<Y> monitor;
    // Index k is the k-th evaluation since the last reset; check_release pairs it with the model's
    // k-th released step.
    std::vector<Evaluation<Y>> evaluations;  // of the current segment

    // Each evaluation of the call is appended in the order given, whether the delivery was a
    // single sample or a batch.
    void feed(const Delivery& d) {
        const MonitorOutput<Y> out =
            d.batch ? monitor.update_batch(d.samples) : monitor.process_step(d.samples.front());
        for (const SyncStepResult<Y>& e : out.evaluations) {
            evaluations.push_back({e.sync_step, {e.outputs.begin(), e.outputs.end()}});
        }
    }
};

template <class Y>
Run<Y> make_run(const char* name, const Case& c, Semantics semantics,
                SignalInterpolation interpolation, const Variables& store) {
    // Each run gets its own clone of the formula. The initial values and zero-fill match what
    // check_case gives the release model.
    auto builder = StlMonitor<Y>::builder()
                       .formula(c.formula->clone())
                       .semantics(semantics)
                       .signal_interpolation(interpolation)
                       .variables(store);
    for (const auto& [s, v] : c.initial_values) builder.initialize_signal(s, v);
    if (c.zero_fill) builder.initialize_signals_to_zero();
    auto built = std::move(builder).build();
    // A failed build is thrown and reported as a Fault for the whole case.
    if (!built) throw std::runtime_error(built.error());
    return Run<Y>{name, std::move(built).value(), {}};
}

// ---------------------------------------------------------------------------
// The checks.

enum class Kind : std::size_t {
    // Each value indexes counts and KIND_NAMES, so the order here must match the order of the
    // names.
    RosiExact,
    RosiTimely,
    RosiRepeat,
    RosiFinal,
    EagerExact,
    EagerTimely,
    EagerOnce,
    Delayed,
    Release,
    Reference,
    Fault,
};
// Must equal the number of Kind values and of names below.
constexpr std::size_t KIND_COUNT = 11;
constexpr std::array<const char*, KIND_COUNT> KIND_NAMES = {
    "Rosi exactness",
    "Rosi timeliness (first output)",
    "Rosi timeliness (output again)",
    "Rosi final value",
    "eager exactness",
    "eager timeliness",
    "eager once-only",
    "delayed",
    "release",
    "reference",
    "fault",
};

struct Findings {
    std::array<std::size_t, KIND_COUNT> counts{};
    // For each kind, only the first three messages are kept. The counts stay complete.
    std::vector<std::string> shown;  // the first few of each kind
    // What was held against the reference: monitor outputs, and sample
    // times whose timeliness was checked.
    std::size_t outputs = 0;
    std::size_t sample_times = 0;

    // The counter is bumped first, so calls four and later only count.
    void add(Kind kind, const std::string& message) {
        const auto k = static_cast<std::size_t>(kind);
        if (++counts[k] <= 3) shown.push_back(std::string(KIND_NAMES[k]) + ": " + message);
    }
    bool any() const {
        return std::any_of(counts.begin(), counts.end(), [](std::size_t n) { return n > 0; });
    }
};

// Message forms for values: intervals and reals in record form, verdicts in the reference's own
// text.
std::string text(RobustnessInterval v) { return record_text(v); }
std::string text(double v) { return record_real(v); }
std::string text(bool v) { return v ? "true" : "false"; }
std::string text(Verdict v) { return testing::verdict_text(v); }

// The reference at every evaluation of one segment, and what the checks
// share about it.
struct SegmentReference {
    // The model's start time. Any output for an earlier time is a finding.
    Duration start;
    // The steps the release model expects the monitors to process. released[k] belongs to
    // evaluation k.
    std::vector<ProcessedStep> released;
    // intervals[k] and verdicts[k] are the reference over released[0..k] only, which is what the
    // monitor knew at evaluation k.
    std::vector<StepFunction<RobustnessInterval>> intervals;
    std::vector<StepFunction<Verdict>> verdicts;
    // Empty unless the case also runs linear interpolation; check_reference skips it when empty.
    std::vector<StepFunction<Verdict>> linear_verdicts;
    // Each time a read signal has a step at, and the first evaluation of one.
    std::map<Duration, std::size_t> sample_times;
    OptDuration settled_through;

    std::size_t size() const { return released.size(); }
    // k must be a valid released index; the text names the step so messages can be matched against
    // the case listing.
    std::string evaluation(std::size_t k) const {
        return "evaluation " + std::to_string(k) + " (" +
               step_text(Step<double>{released[k].signal, released[k].value, released[k].time}) +
               ")";
    }
};

// Per time, the evaluations that output it with their values, in order.
template <class Y>
std::map<Duration, std::vector<std::pair<std::size_t, Y>>> by_time(
    const std::vector<Evaluation<Y>>& evaluations) {
    // Evaluation indexes ascend within each time, so front() is the first evaluation that output
    // it and back() the last.
    std::map<Duration, std::vector<std::pair<std::size_t, Y>>> out;
    for (std::size_t k = 0; k < evaluations.size(); ++k) {
        for (const Step<Y>& o : evaluations[k].outputs) out[o.timestamp].emplace_back(k, o.value);
    }
    return out;
}

template <class Y>
bool check_release(const Run<Y>& run, const SegmentReference& ref, Findings& findings) {
    const auto& e = run.evaluations;
    // Running to the larger size reports a missing evaluation as well as an extra one.
    for (std::size_t k = 0; k < std::max(e.size(), ref.size()); ++k) {
        const auto same_real = [](double a, double b) {
            return a == b || (std::isnan(a) && std::isnan(b));
        };
        const bool same = k < e.size() && k < ref.size() &&
                          e[k].sync_step.signal == ref.released[k].signal &&
                          e[k].sync_step.timestamp == ref.released[k].time &&
                          same_real(e[k].sync_step.value, ref.released[k].value);
        if (!same) {
            findings.add(Kind::Release,
                         std::string(run.name) + ": evaluation " + std::to_string(k) + " is " +
                             (k < e.size() ? step_text(e[k].sync_step) : "missing") +
                             ", expected " +
                             (k < ref.size() ? ref.evaluation(k) : std::string("none")));
            return false;
        }
    }
    return true;
}

void check_rosi(const Run<RobustnessInterval>& run, const SegmentReference& ref,
                Findings& findings) {
    const std::size_t n = ref.size();
    const auto outputs = by_time(run.evaluations);
    for (const auto& [t, given] : outputs) {
        const std::string at = "t=" + duration_text(t);
        findings.outputs += given.size();
        for (const auto& [k, v] : given) {
            // Before the start there is no reference value to compare with.
            if (t < ref.start) {
                findings.add(Kind::RosiExact, ref.evaluation(k) + ": " + at + " before the start");
                continue;
            }
            // The interval must equal the reference over exactly the steps processed up to that
            // evaluation.
            const RobustnessInterval r = ref.intervals[k].at(t);
            if (!testing::same_interval(v, r)) {
                findings.add(Kind::RosiExact, ref.evaluation(k) + ": " + at + " gave " + text(v) +
                                                  ", reference " + text(r));
            }
        }
        // Outputs of one time must come from consecutive evaluations. Example: outputs at
        // evaluations 3, 4 and 6 give one finding naming evaluation 5, and the loop stops after
        // the first gap.
        for (std::size_t j = 1; j < given.size(); ++j) {
            if (given[j].first > given[j - 1].first + 1) {
                findings.add(Kind::RosiRepeat,
                             at + " output at evaluation " + std::to_string(given[j - 1].first) +
                                 ", not at " + ref.evaluation(given[j - 1].first + 1) +
                                 ", again at evaluation " + std::to_string(given[j].first));
                break;
            }
        }
        const auto& [last, value] = given.back();
        // A time that stops being output before the final evaluation must already hold the final
        // reference value. When its last output is at the final evaluation, the exactness check
        // has covered it.
        if (last + 1 < n && t >= ref.start) {
            const RobustnessInterval end = ref.intervals[n - 1].at(t);
            if (!testing::same_interval(value, end)) {
                findings.add(Kind::RosiFinal, at + " last given " + text(value) +
                                                  " at evaluation " + std::to_string(last) +
                                                  ", reference at the end " + text(end));
            }
        }
    }
    // due is the first evaluation, from the sample's own release onward, where the reference gives
    // the time a finite bound. A time the reference never bounds is skipped.
    for (const auto& [t, released] : ref.sample_times) {
        std::optional<std::size_t> due;
        for (std::size_t k = released; k < n && !due; ++k) {
            if (testing::has_finite_bound(ref.intervals[k].at(t))) due = k;
        }
        if (!due) continue;
        const auto it = outputs.find(t);
        // A first output later than due, or no output at all, is late.
        if (it == outputs.end() || it->second.front().first > *due) {
            findings.add(Kind::RosiTimely,
                         "t=" + duration_text(t) + " is " + text(ref.intervals[*due].at(t)) +
                             " from " + ref.evaluation(*due) + ", first output " +
                             (it == outputs.end()
                                  ? std::string("never")
                                  : "at evaluation " + std::to_string(it->second.front().first)));
        }
    }
}

void check_eager(const Run<bool>& run, const Run<bool>& delayed,
                 const std::vector<StepFunction<Verdict>>& reference, const SegmentReference& ref,
                 Findings& findings) {
    const auto verdicts = by_time(run.evaluations);
    const auto delayed_verdicts = by_time(delayed.evaluations);
    const std::string name = std::string(run.name) + ": ";
    for (const auto& [t, given] : verdicts) {
        const std::string at = "t=" + duration_text(t);
        findings.outputs += given.size();
        // Only the first two verdicts are named; one finding per time is enough.
        if (given.size() > 1) {
            findings.add(Kind::EagerOnce, name + at + " given " + text(given[0].second) + " at " +
                                              ref.evaluation(given[0].first) + " and " +
                                              text(given[1].second) + " at " +
                                              ref.evaluation(given[1].first));
        }
        for (const auto& [k, v] : given) {
            if (t < ref.start) {
                findings.add(Kind::EagerExact,
                             name + ref.evaluation(k) + ": " + at + " before the start");
                continue;
            }
            const Verdict r = reference[k].at(t);
            // A reference that is still Unknown never equals True or False, so an early verdict
            // also shows up here.
            if (r != (v ? Verdict::True : Verdict::False)) {
                findings.add(Kind::EagerExact, name + ref.evaluation(k) + ": " + at + " gave " +
                                                   text(v) + ", reference " + text(r));
            }
            // The eager verdict must agree with the delayed monitor's first verdict for the same
            // time, whenever that one exists.
            const auto d = delayed_verdicts.find(t);
            if (d != delayed_verdicts.end() && d->second.front().second != v) {
                findings.add(Kind::EagerExact, name + at + " gave " + text(v) +
                                                   ", the delayed monitor " +
                                                   text(d->second.front().second));
            }
        }
    }
    // Every time the delayed monitor gives has its eager verdict no later.
    for (const auto& [t, given] : delayed_verdicts) {
        const auto it = verdicts.find(t);
        if (it == verdicts.end() || it->second.front().first > given.front().first) {
            findings.add(Kind::EagerTimely,
                         name + "t=" + duration_text(t) + " is given by the delayed monitor at " +
                             ref.evaluation(given.front().first) + ", eager verdict " +
                             (it == verdicts.end()
                                  ? std::string("never")
                                  : "at evaluation " + std::to_string(it->second.front().first)));
        }
    }
    for (const auto& [t, released] : ref.sample_times) {
        std::optional<std::size_t> due;
        // The first evaluation at or after the sample's release whose reference decides the time.
        for (std::size_t k = released; k < ref.size() && !due; ++k) {
            if (reference[k].at(t) != Verdict::Unknown) due = k;
        }
        if (!due) continue;
        const auto it = verdicts.find(t);
        if (it == verdicts.end() || it->second.front().first > *due) {
            findings.add(Kind::EagerTimely,
                         name + "t=" + duration_text(t) + " is " + text(reference[*due].at(t)) +
                             " from " + ref.evaluation(*due) + ", verdict " +
                             (it == verdicts.end()
                                  ? std::string("never")
                                  : "at evaluation " + std::to_string(it->second.front().first)));
        }
    }
}

// A delayed output is final: the reference at its evaluation is already
// exact (decided) and equal to it, and so it is at the end.
template <class Y, class V>
void check_delayed(const Run<Y>& run, const std::vector<StepFunction<V>>& reference,
                   const SegmentReference& ref, Findings& findings) {
    // Puts a delayed value into the reference's form: a real r becomes the interval [r, r], a
    // Boolean becomes True or False.
    const auto as_reference = [](const Y& v) {
        if constexpr (std::is_same_v<Y, double>) {
            return RobustnessInterval{v, v};
        } else {
            return v ? Verdict::True : Verdict::False;
        }
    };
    // Intervals compare through same_interval, which the other checks use too, and verdicts
    // compare with ==.
    const auto same = [](const V& a, const V& b) {
        if constexpr (std::is_same_v<V, RobustnessInterval>) {
            return testing::same_interval(a, b);
        } else {
            return a == b;
        }
    };
    const std::string name = std::string(run.name) + ": ";
    for (const auto& [t, given] : by_time(run.evaluations)) {
        const std::string at = "t=" + duration_text(t);
        findings.outputs += given.size();
        // A delayed monitor gives each time once; a second output is a finding.
        if (given.size() > 1) {
            findings.add(Kind::Delayed, name + at + " given at evaluations " +
                                            std::to_string(given[0].first) + " and " +
                                            std::to_string(given[1].first));
        }
        const auto& [k, v] = given.front();
        if (t < ref.start) {
            findings.add(Kind::Delayed, name + ref.evaluation(k) + ": " + at + " before the start");
            continue;
        }
        // Both the reference at the output's own evaluation and the reference at the end of the
        // segment must already equal the output.
        const V then = reference[k].at(t);
        const V end = reference.back().at(t);
        if (!same(then, as_reference(v)) || !same(end, as_reference(v))) {
            findings.add(Kind::Delayed, name + ref.evaluation(k) + ": " + at + " gave " + text(v) +
                                            ", reference then " + text(then) + ", at the end " +
                                            text(end));
        }
    }
}

// Whether `later` says at least what `earlier` does. A bound that was
// infinite may become NaN (every value there turned out NaN, which the
// operators ignore); a NaN bound stays.
bool narrows(RobustnessInterval earlier, RobustnessInterval later) {
    // Examples: earlier [-inf, 1] and later [NaN, 1] narrow, since an infinite bound may turn NaN.
    // Earlier [0, 1] and later [NaN, 1] do not. An earlier NaN bound requires a NaN later.
    const auto lower = [](double e, double l) {
        if (std::isnan(e)) return std::isnan(l);
        return std::isnan(l) ? e == -INF : l >= e;
    };
    const auto upper = [](double e, double l) {
        if (std::isnan(e)) return std::isnan(l);
        return std::isnan(l) ? e == INF : l <= e;
    };
    return lower(earlier.lower, later.lower) && upper(earlier.upper, later.upper);
}

void check_reference(const SegmentReference& ref, Findings& findings) {
    const std::size_t n = ref.size();
    // Decided on the released steps alone, which include injected initial values and unread
    // signals.
    const bool has_nan = std::any_of(ref.released.begin(), ref.released.end(),
                                     [](const ProcessedStep& p) { return std::isnan(p.value); });
    for (const auto& [t, released] : ref.sample_times) {
        const std::string at = "reference at t=" + duration_text(t);
        // Between consecutive evaluations the interval may only narrow, and a decided verdict may
        // not change.
        for (std::size_t k = 1; k < n; ++k) {
            if (!narrows(ref.intervals[k - 1].at(t), ref.intervals[k].at(t))) {
                findings.add(Kind::Reference,
                             at + " widens from " + text(ref.intervals[k - 1].at(t)) + " to " +
                                 text(ref.intervals[k].at(t)) + " at " + ref.evaluation(k));
            }
            // Linear verdicts are checked when they were computed; ZOH verdicts always are.
            for (const auto* verdicts : {&ref.verdicts, &ref.linear_verdicts}) {
                if (verdicts->empty()) continue;
                const Verdict before = (*verdicts)[k - 1].at(t);
                if (before != Verdict::Unknown && (*verdicts)[k].at(t) != before) {
                    findings.add(Kind::Reference,
                                 at + " changes a verdict at " + ref.evaluation(k));
                }
            }
        }
        // Only sample times at or before the settled end are required to end exact and decided.
        if (!ref.settled_through || t > *ref.settled_through) continue;
        const RobustnessInterval r = ref.intervals[n - 1].at(t);
        const Verdict v = ref.verdicts[n - 1].at(t);
        // Exact means equal bounds, or both bounds NaN.
        const bool exact = r.lower == r.upper || (std::isnan(r.lower) && std::isnan(r.upper));
        if (!exact || v == Verdict::Unknown) {
            findings.add(Kind::Reference,
                         at + " ends at " + text(r) + ", " + text(v) + " on a settled trace");
        }
        // A NaN sample is no value to the robustness but fails every
        // comparison, so the two agree in sign only without NaN.
        if (!has_nan &&
            ((r.lower > 0 && v != Verdict::True) || (r.upper < 0 && v != Verdict::False))) {
            findings.add(Kind::Reference, at + " ends at " + text(r) + " but " + text(v));
        }
    }
}

// Builds four runs, or six with linear interpolation. For each segment it resets the runs and the
// model after the first segment, feeds every delivery to the model and all runs, computes the
// reference after each released step, and then runs the checks. Thrown errors end the case with a
// Fault finding.
Findings check_case(const Case& c) {
    Findings findings;
    Variables store;
    // The same store is updated between deliveries, and every run was built from it.
    store.set("v", c.variable);
    const auto zoh = SignalInterpolation::ZeroOrderHold;
    const auto linear = SignalInterpolation::Linear;
    std::optional<Run<RobustnessInterval>> rosi;
    std::optional<Run<double>> quantitative;
    std::optional<Run<bool>> qualitative, eager, qualitative_linear, eager_linear;
    try {
        rosi.emplace(
            make_run<RobustnessInterval>("Rosi", c, Semantics::RobustnessInterval, zoh, store));
        quantitative.emplace(
            make_run<double>("DelayedQuantitative", c, Semantics::DelayedQuantitative, zoh, store));
        qualitative.emplace(
            make_run<bool>("DelayedQualitative", c, Semantics::DelayedQualitative, zoh, store));
        eager.emplace(
            make_run<bool>("EagerQualitative", c, Semantics::EagerQualitative, zoh, store));
        if (c.linear) {
            qualitative_linear.emplace(make_run<bool>(
                "DelayedQualitative (linear)", c, Semantics::DelayedQualitative, linear, store));
            eager_linear.emplace(make_run<bool>("EagerQualitative (linear)", c,
                                                Semantics::EagerQualitative, linear, store));
        }
    } catch (const std::exception& e) {
        findings.add(Kind::Fault, std::string("build: ") + e.what());
        return findings;
    }

    // Zero-fill is applied by hand here, to read signals that have no explicit value, because the
    // model takes explicit values only.
    std::map<Name, double> initial = c.initial_values;
    if (c.zero_fill) {
        for (Name s : c.read) initial.try_emplace(s, 0.0);
    }
    // The second argument, multi-signal or not, matches the condition under which CaseMaker gives
    // initial values.
    testing::ReleaseModel model(initial, c.read.size() >= 2);
    // Calls f on each live run in a fixed order; the linear runs exist only when c.linear.
    const auto each_run = [&](auto&& f) {
        f(*rosi);
        f(*quantitative);
        f(*qualitative);
        f(*eager);
        if (c.linear) {
            f(*qualitative_linear);
            f(*eager_linear);
        }
    };

    for (std::size_t s = 0; s < c.segments.size(); ++s) {
        const Segment& segment = c.segments[s];
        if (s > 0) {
            // The monitors and the model restart together, so evaluation indexes begin again at 0.
            each_run([](auto& run) { run.monitor.reset(); });
            model.reset();
        }
        each_run([](auto& run) { run.evaluations.clear(); });
        SegmentReference ref;
        try {
            for (const Delivery& d : segment.deliveries) {
                if (d.variable) store.set("v", *d.variable);
                // The model sees the delivery with $v already set, the same as the monitors.
                for (ProcessedStep& p : model.feed(d.samples, d.batch, store))
                    ref.released.push_back(std::move(p));
                each_run([&](auto& run) { run.feed(d); });
            }
        } catch (const std::exception& e) {
            findings.add(Kind::Fault,
                         std::string("segment ") + std::to_string(s) + ": " + e.what());
            return findings;
        }
        // Nothing to hold the runs against when no step was released. model.start() is only read
        // past this point.
        if (ref.released.empty()) continue;
        ref.start = *model.start();
        ref.settled_through = segment.settled_through;
        for (std::size_t k = 0; k < ref.released.size(); ++k) {
            // The reference after evaluation k uses exactly the first k+1 released steps.
            const std::span<const ProcessedStep> steps(ref.released.data(), k + 1);
            ref.intervals.push_back(
                testing::robustness_intervals(*c.formula, {ref.start, steps, zoh}));
            ref.verdicts.push_back(testing::eager_verdicts(*c.formula, {ref.start, steps, zoh}));
            if (c.linear) {
                ref.linear_verdicts.push_back(
                    testing::eager_verdicts(*c.formula, {ref.start, steps, linear}));
            }
            const ProcessedStep& p = ref.released[k];
            // Only samples of read signals count as sample times; samples of "w" do not. c.read
            // must be sorted for binary_search.
            if (std::binary_search(c.read.begin(), c.read.end(), p.signal))
                ref.sample_times.try_emplace(p.time, k);
        }

        findings.sample_times += ref.sample_times.size();
        check_reference(ref, findings);
        // check_release is called before the && so that every run is checked even after one fails.
        bool released_alike = true;
        each_run([&](auto& run) {
            released_alike = check_release(run, ref, findings) && released_alike;
        });
        // A misaligned release would make every index-based check misfire, so the rest of this
        // segment is skipped.
        if (!released_alike) continue;
        check_rosi(*rosi, ref, findings);
        check_eager(*eager, *qualitative, ref.verdicts, ref, findings);
        check_delayed(*quantitative, ref.intervals, ref, findings);
        check_delayed(*qualitative, ref.verdicts, ref, findings);
        if (c.linear) {
            check_eager(*eager_linear, *qualitative_linear, ref.linear_verdicts, ref, findings);
            check_delayed(*qualitative_linear, ref.linear_verdicts, ref, findings);
        }
    }
    return findings;
}

// Formula nodes and samples: how long a case takes to read.
std::size_t case_size(const Case& c) {
    std::size_t size = 0;
    std::vector<const FormulaDefinition*> open{c.formula.get()};
    while (!open.empty()) {
        const FormulaDefinition* f = open.back();
        open.pop_back();
        ++size;
        if (f->left) open.push_back(f->left.get());
        if (f->right) open.push_back(f->right.get());
    }
    for (const Segment& segment : c.segments) {
        for (const Delivery& d : segment.deliveries) size += d.samples.size();
    }
    return size;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    // strtoull reads the decimal prefix; text with no digits gives 0.
    return text ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(MonitorReference, early_monitors_match_the_reference_on_random_cases) {
    const std::uint64_t cases = env_number("KAVIX_REFERENCE_CASES", 2000);
    const std::uint64_t first_seed = env_number("KAVIX_REFERENCE_SEED", 1);
    const std::uint64_t shown = env_number("KAVIX_REFERENCE_SHOW", 2);
    const auto began = std::chrono::steady_clock::now();
    std::array<std::size_t, KIND_COUNT> failing_cases{};
    std::array<std::size_t, KIND_COUNT> findings_total{};
    std::size_t failed = 0;
    std::size_t outputs = 0;
    std::size_t sample_times = 0;
    // Per kind, the smallest failing case: (size, seed).
    std::array<std::optional<std::pair<std::size_t, std::uint64_t>>, KIND_COUNT> smallest;
    // A fresh CaseMaker per seed keeps each case independent of the ones run before it.
    for (std::uint64_t seed = first_seed; seed < first_seed + cases; ++seed) {
        const Case c = CaseMaker(seed).make(seed);
        const Findings findings = check_case(c);
        outputs += findings.outputs;
        sample_times += findings.sample_times;
        if (!findings.any()) continue;
        const std::size_t size = case_size(c);
        for (std::size_t k = 0; k < KIND_COUNT; ++k) {
            // failing_cases counts cases with at least one finding of a kind; findings_total
            // counts the findings themselves.
            failing_cases[k] += findings.counts[k] > 0;
            findings_total[k] += findings.counts[k];
            // A strictly smaller size is needed to replace the holder, so among equal sizes the
            // earliest seed stays.
            if (findings.counts[k] > 0 && (!smallest[k] || size < smallest[k]->first)) {
                smallest[k] = std::pair{size, seed};
            }
        }
        // Each kind shows its first few cases.
        bool show = false;
        for (std::size_t k = 0; k < KIND_COUNT; ++k) {
            // A case is printed while it is among the first `shown` failing cases of any kind it
            // fails in.
            show = show || (findings.counts[k] > 0 && failing_cases[k] <= shown);
        }
        ++failed;
        if (show) {
            std::string first;
            for (const std::string& line : findings.shown) first += "  " + line + "\n";
            ADD_FAILURE() << case_text(c) << first;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::ostringstream summary;
    summary << cases << " cases from seed " << first_seed << " in " << seconds << " s; " << failed
            << " failed; " << outputs << " outputs and " << sample_times
            << " sample times checked\n";
    for (std::size_t k = 0; k < KIND_COUNT; ++k) {
        summary << "  " << KIND_NAMES[k] << ": " << failing_cases[k] << " cases ("
                << findings_total[k] << " findings)\n";
    }
    for (std::size_t k = 0; k < KIND_COUNT; ++k) {
        if (!smallest[k]) continue;
        const std::uint64_t seed = smallest[k]->second;
        // The smallest case is made again from its seed and checked again so its messages can be
        // printed. Only lines of the kind in question are kept, at most three.
        const Case c = CaseMaker(seed).make(seed);
        summary << "The smallest case with " << KIND_NAMES[k] << " findings, " << case_text(c);
        for (const std::string& line : check_case(c).shown) {
            if (line.starts_with(std::string(KIND_NAMES[k]) + ":")) summary << "  " << line << "\n";
        }
    }
    std::cout << summary.str();
    // One expectation per kind, so the failure report shows which kinds failed and in how many
    // cases.
    for (std::size_t k = 0; k < KIND_COUNT; ++k) {
        EXPECT_EQ(failing_cases[k], 0u)
            << KIND_NAMES[k] << " failed in " << failing_cases[k] << " of " << cases << " cases";
    }
}

}  // namespace
}  // namespace kavix
