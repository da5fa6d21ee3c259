// Small traces where the early monitors must say more, or say it sooner,
// than a window that waits for its whole input: a robustness interval is as
// narrow as the samples so far make it, and an eager verdict comes with the
// sample that decides it. One update per sample, zero-order hold. Each
// required value is also the reference evaluation's for the samples so far,
// which holds the reference to the same rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "monitor/monitor.hpp"
#include "parser/parser.hpp"
#include "support/early_reference.hpp"

namespace kavix {
namespace {

using testing::Verdict;

constexpr double INF = std::numeric_limits<double>::infinity();

struct Fed {
    const char* signal;
    double value;
    double time;  // seconds
};

// A monitor of the formula together with the reference's view of what it
// processed. `initial` given: built with these initial values and
// zero-filling (a formula over one signal ignores both).
template <class Y>
class Trial {
  public:
    Trial(const char* text, Semantics semantics,
          const std::optional<std::map<std::string, double>>& initial)
        : formula_(parse(text)), release_(initial_values(*formula_, initial), signal_count() >= 2) {
        auto builder = StlMonitor<Y>::builder().formula(formula_->clone()).semantics(semantics);
        if (initial) {
            for (const auto& [signal, value] : *initial) {
                builder.initialize_signal(intern(signal), value);
            }
            builder.initialize_signals_to_zero();
        }
        auto built = std::move(builder).build();
        if (!built) throw std::runtime_error(built.error());
        monitor_.emplace(std::move(built).value());
    }

    // Feeds one sample: the monitor's output, and the reference's steps
    // grow by what the monitor processed for it.
    MonitorOutput<Y> feed(const Fed& f) {
        const Step<double> step{intern(f.signal), f.value, duration_from_secs_f64(f.time)};
        for (auto& s : release_.feed(std::span(&step, 1), false, store_)) processed_.push_back(s);
        return monitor_->process_step(step);
    }

    testing::Knowledge known() const { return {*release_.start(), processed_}; }
    const FormulaDefinition& formula() const { return *formula_; }

  private:
    static FormulaPtr parse(const char* text) {
        auto parsed = parse_formula_text(text);
        if (!parsed) throw std::runtime_error(parsed.error().to_string());
        return std::move(parsed).value();
    }
    std::size_t signal_count() const { return formula_->get_signal_identifiers().size(); }
    static std::map<Name, double> initial_values(
        const FormulaDefinition& f, const std::optional<std::map<std::string, double>>& given) {
        std::map<Name, double> values;
        if (!given) return values;
        for (const auto& [signal, value] : *given) values.emplace(intern(signal), value);
        for (Name signal : f.get_signal_identifiers()) values.try_emplace(signal, 0.0);
        return values;
    }

    FormulaPtr formula_;
    Variables store_;
    testing::ReleaseModel release_;
    std::vector<testing::ProcessedStep> processed_;
    std::optional<StlMonitor<Y>> monitor_;
};

template <class Y>
std::optional<Y> output_for(const MonitorOutput<Y>& out, Duration t) {
    for (const Step<Y>& v : out.verdicts()) {
        if (v.timestamp == t) return v.value;
    }
    return std::nullopt;
}

// The interval for time 0 after each listed sample.
TEST(MonitorEarlyOutputs, robustness_interval_is_as_narrow_as_the_samples_make_it) {
    struct Row {
        const char* formula;
        std::optional<std::map<std::string, double>> initial;
        std::vector<Fed> samples;
        std::vector<std::pair<std::size_t, RobustnessInterval>> time_zero_after;
    };
    const std::vector<Row> rows = {
        // The antecedent fails by 3 at once, whatever G gives: exact.
        {"(x > 5) -> G[0, 3](x > 0)", std::nullopt, {{"x", 2, 0}}, {{0, {3, 3}}}},
        // Each G is at most its known sample's robustness.
        {"G[0, 3](x > 0) && G[0, 3](x > 1)", std::nullopt, {{"x", 2, 0}}, {{0, {-INF, 1}}}},
        // Every end of the until's window is at most -1 and the one at 0 is -1.
        {"F[0, 0]((x > 1) U[0, 1] (x > 3))",
         std::nullopt,
         {{"x", 2, 0}, {"x", 0, 0.5}},
         {{1, {-1, -1}}}},
        // The left side fails by 1 at 0 already; exact once x is known at 1.5.
        {"(x > 2) U[1.5, 1.5] (x < 2)",
         std::nullopt,
         {{"x", 1, 0}, {"x", 1, 0.5}, {"x", 1, 1}, {"x", 1, 1.5}},
         {{0, {-INF, -1}}, {1, {-INF, -1}}, {2, {-INF, -1}}, {3, {-1, -1}}}},
        // y < 2 holds by 2 at 1; x is known only at 0.
        {"G[1, 1]((y < 2) || (x > 2))",
         std::map<std::string, double>{{"x", 0}, {"y", 3}},
         {{"y", 1, 0.5}, {"y", 0, 1}},
         {{1, {2, INF}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.formula);
        Trial<RobustnessInterval> trial(row.formula, Semantics::RobustnessInterval, row.initial);
        for (std::size_t i = 0; i < row.samples.size(); ++i) {
            const MonitorOutput<RobustnessInterval> out = trial.feed(row.samples[i]);
            for (const auto& [after, required] : row.time_zero_after) {
                if (after != i) continue;
                SCOPED_TRACE("after sample " + std::to_string(i));
                const RobustnessInterval reference =
                    testing::robustness_intervals(trial.formula(), trial.known())
                        .at(Duration::ZERO);
                EXPECT_TRUE(testing::same_interval(reference, required))
                    << "reference " << record_text(reference);
                const auto given = output_for(out, Duration::ZERO);
                if (!given) {
                    ADD_FAILURE() << "no interval for time 0: " << out.to_string();
                    continue;
                }
                EXPECT_TRUE(testing::same_interval(*given, required))
                    << record_text(*given) << ", required " << record_text(required);
            }
        }
    }
}

// Each listed verdict comes with the listed sample, the first one that
// decides it, and its time gets no verdict at any other sample.
TEST(MonitorEarlyOutputs, eager_verdict_comes_with_the_sample_that_decides_it) {
    struct Expected {
        std::size_t sample;
        double time;
        bool verdict;
    };
    struct Row {
        const char* formula;
        std::optional<std::map<std::string, double>> initial;
        std::vector<Fed> samples;
        std::vector<Expected> verdicts;
    };
    const std::vector<Row> rows = {
        // The left side already fails at 0.
        {"(x > 2) U[1.5, 1.5] (x < 2)",
         std::nullopt,
         {{"x", 1, 0}, {"x", 1, 0.5}, {"x", 1, 1}, {"x", 1, 1.5}},
         {{0, 0, false}}},
        // x < 2 holds at each sample of x, whatever y does after 0.
        {"(y > 2) || ((y < 2) || (x < 2))",
         std::map<std::string, double>{},
         {{"x", 1, 0.5}, {"x", 1, 1}},
         {{0, 0, true}, {0, 0.5, true}, {1, 1, true}}},
        // y < 2 at 1 decides time 0 while x is known only at 0.
        {"G[1, 1]((y < 2) || (x > 2))",
         std::map<std::string, double>{{"x", 0}, {"y", 3}},
         {{"y", 1, 0.5}, {"y", 0, 1}},
         {{1, 0, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.formula);
        Trial<bool> trial(row.formula, Semantics::EagerQualitative, row.initial);
        std::optional<testing::StepFunction<Verdict>> before;
        for (std::size_t i = 0; i < row.samples.size(); ++i) {
            SCOPED_TRACE("sample " + std::to_string(i));
            const MonitorOutput<bool> out = trial.feed(row.samples[i]);
            const auto reference = testing::eager_verdicts(trial.formula(), trial.known());
            for (const Expected& e : row.verdicts) {
                const Duration t = duration_from_secs_f64(e.time);
                const auto given = output_for(out, t);
                if (e.sample != i) {
                    EXPECT_FALSE(given.has_value()) << "t=" << e.time << ": " << out.to_string();
                    continue;
                }
                const Verdict required = e.verdict ? Verdict::True : Verdict::False;
                EXPECT_EQ(reference.at(t), required) << "reference at t=" << e.time;
                if (before) {
                    EXPECT_EQ(before->at(t), Verdict::Unknown) << "reference before, t=" << e.time;
                }
                if (!given) {
                    ADD_FAILURE() << "no verdict for t=" << e.time << ": " << out.to_string();
                    continue;
                }
                EXPECT_EQ(*given, e.verdict) << "t=" << e.time;
            }
            before = reference;
        }
    }
}

}  // namespace
}  // namespace kavix
