// The naive root against the incremental operator tree on random formulas and
// random traces, in the delayed semantics over reals and booleans with
// zero-order hold: for every time both produce, the values must agree.
//
// The generator stays inside what both evaluators define alike:
// - every signal is sampled at every whole second (all signals share their
//   sample times, arriving in a random order within each time), and every
//   interval bound is a whole number of seconds. The naive evaluator reads a
//   comparison only from a sample exactly at its time and ranges its windows
//   over sample times, while the incremental tree holds values between
//   samples; on this grid every window bound and every evaluation time is a
//   sample time of every signal, so both see the same values;
// - interval starts never exceed their ends (such windows have no members for
//   the naive evaluator but take the value in force for the incremental one);
// - no NaN samples and no variable comparisons (the naive evaluator has none).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "monitor/operator_factory.hpp"
#include "naive_operators/naive_operators.hpp"

namespace kavix {
namespace {

using F = FormulaDefinition;

// The incremental tree of a formula as the monitor builds it, in the delayed
// semantics of the output type.
template <class Y>
StlOperatorAndSignalIdentifier<Y> incremental(const FormulaDefinition& definition) {
    const Semantics semantics = std::is_same_v<Y, bool> ? Semantics::DelayedQualitative
                                                        : Semantics::DelayedQuantitative;
    return build_incremental_operator<Y>(definition.clone(), semantics, Variables(),
                                         SignalInterpolation::ZeroOrderHold);
}

const char* const SIGNALS[] = {"x", "y"};

class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    FormulaPtr formula(int depth) {
        if (depth == 0 || uniform(0, 3) == 0) return leaf();
        switch (uniform(0, 6)) {
            case 0: return F::and_(formula(depth - 1), formula(depth - 1));
            case 1: return F::or_(formula(depth - 1), formula(depth - 1));
            case 2: return F::not_(formula(depth - 1));
            case 3: return F::implies(formula(depth - 1), formula(depth - 1));
            case 4: return F::eventually(interval(), formula(depth - 1));
            case 5: return F::globally(interval(), formula(depth - 1));
            default: return F::until(interval(), formula(depth - 1), formula(depth - 1));
        }
    }

    // Every signal once per whole second from 0 to `last`, in a random order
    // within each second; an unread signal "z" joins some traces.
    std::vector<Step<double>> trace(int last) {
        std::vector<const char*> names(std::begin(SIGNALS), std::end(SIGNALS));
        if (uniform(0, 2) == 0) names.push_back("z");
        std::vector<Step<double>> steps;
        for (int t = 0; t <= last; ++t) {
            std::shuffle(names.begin(), names.end(), rng_);
            for (const char* name : names) {
                steps.push_back(Step<double>{intern(name), double(uniform(-3, 3)),
                                             Duration::from_secs(std::uint64_t(t))});
            }
        }
        return steps;
    }

private:
    FormulaPtr leaf() {
        const Name signal = intern(SIGNALS[uniform(0, 1)]);
        switch (uniform(0, 9)) {
            case 0: return F::true_();
            case 1: return F::false_();
            case 2:
            case 3:
            case 4:
            case 5: return F::greater_than(signal, uniform(-2, 2));
            default: return F::less_than(signal, uniform(-2, 2));
        }
    }
    TimeInterval interval() {
        const int start = uniform(0, 2);
        const int end = start + uniform(0, 2);
        return TimeInterval{Duration::from_secs(std::uint64_t(start)),
                            Duration::from_secs(std::uint64_t(end))};
    }

    std::mt19937 rng_;
};

template <class Y>
std::map<Duration, Y> run(StlOperatorTrait<Y>& root, const std::vector<Step<double>>& trace,
                          const std::string& label) {
    std::map<Duration, Y> outputs;
    StepList<Y> out;
    for (const Step<double>& step : trace) {
        out.clear();
        root.update(step, out);
        for (const Step<Y>& o : out) {
            // Delayed outputs are final: a time output again (a comparison or
            // constant answers each sample at its time) keeps its value.
            const auto [it, fresh] = outputs.emplace(o.timestamp, o.value);
            if (!fresh) {
                EXPECT_EQ(it->second, o.value)
                    << label << " changed its output at " << duration_text(o.timestamp);
            }
        }
    }
    return outputs;
}

template <class Y>
void compare_on_random_formulas(unsigned first_seed, int formulas) {
    std::size_t compared = 0;
    for (unsigned seed = first_seed; seed < first_seed + unsigned(formulas); ++seed) {
        Generator gen(seed);
        const FormulaPtr definition = gen.formula(gen.uniform(1, 4));
        const std::string text = definition->to_string();
        const std::string label = "seed " + std::to_string(seed) + ": " + text;

        StlFormula<Y> naive(build_naive_formula(*definition));
        StlOperatorAndSignalIdentifier<Y> tree = incremental<Y>(*definition);
        tree->get_signal_identifiers();  // fills the routing sets, as the monitor does
        ASSERT_EQ(tree->get_max_lookahead(), naive.get_max_lookahead()) << label;

        const int lookahead = int(naive.get_max_lookahead().secs);
        const int last = lookahead + gen.uniform(3, 10);
        const std::vector<Step<double>> trace = gen.trace(last);

        const std::map<Duration, Y> expected = run<Y>(naive, trace, label + " (naive)");
        const std::map<Duration, Y> actual = run<Y>(*tree, trace, label + " (incremental)");

        // On this grid the naive root outputs every time from 0 to the last
        // sample time minus the lookahead, and the incremental tree, which
        // has all the data for those times too, outputs each of them.
        EXPECT_EQ(expected.size(), std::size_t(last - lookahead + 1)) << label;
        for (const auto& [t, v] : expected) {
            const auto it = actual.find(t);
            if (it == actual.end()) {
                ADD_FAILURE() << label << ": no incremental output at " << duration_text(t);
                continue;
            }
            EXPECT_EQ(it->second, v) << label << " at " << duration_text(t);
            ++compared;
        }
    }
    EXPECT_GE(compared, std::size_t(3 * formulas));
}

TEST(NaiveDifferential, real_outputs_agree_with_the_incremental_tree) {
    compare_on_random_formulas<double>(1, 1000);
}

TEST(NaiveDifferential, boolean_outputs_agree_with_the_incremental_tree) {
    compare_on_random_formulas<bool>(10001, 1000);
}

}  // namespace
}  // namespace kavix
