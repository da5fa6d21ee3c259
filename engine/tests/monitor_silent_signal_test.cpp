// Eager verdicts while one signal of a formula stays silent for long
// stretches: the outputs of every update, in order, must stay those recorded
// in fixtures/silent_signal_outputs.txt. The traces hold long silences of one
// signal while the other decides times alone, a silent signal that sends
// again later than, or earlier than, the others' newest samples, NaN values,
// values that stop an early decision, and a reset.
//
// With KAVIX_RECORD_SILENT_SIGNAL_OUTPUTS set to a path, the test writes the
// outputs there instead of comparing them: that is how the fixture was made.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "interner/interner.hpp"
#include "monitor/monitor.hpp"
#include "parser/parser.hpp"

namespace kavix {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Sample {
    const char* signal;
    double value;
    double time;
};

// A small deterministic generator (the same on every standard library).
struct Random {
    std::uint64_t state;
    // Out of 100, how often a value repeats the last one.
    std::uint32_t keep;
    std::uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }
    // A value that mostly keeps the last one, so that runs of one verdict
    // form, with NaN and values on the thresholds now and then.
    double value(double last) {
        const std::uint32_t r = below(100);
        if (r < keep) return last;
        if (r < keep + 3) return NaN;
        if (r < keep + 5) return 0.0;
        static constexpr double values[] = {-1.0, -0.5, 0.25, 0.75, 1.5};
        return values[below(5)];
    }
};

// The traces, by pattern. Times are multiples of 1/8 s, so that they print
// exactly; every signal's own times increase.
enum class Pattern {
    // x silent while y sends, then x sends once after y's newest sample;
    // again with y silent while x sends.
    LateReturn,
    // x silent, then x sends at a time before y's newest sample, several
    // times.
    EarlyReturn,
    // y and z send, x silent most of the time, z silent for a while too; a
    // reset in the middle.
    ThreeSignals,
};

struct Trace {
    std::vector<Sample> samples;
    // Samples after which the monitor is reset.
    std::vector<std::size_t> resets;
};

Trace make_trace(Pattern pattern, std::uint64_t seed) {
    // Odd seeds make long runs of one value, even ones short runs.
    Random random{seed * 2654435761ULL + 1, seed % 2 == 1 ? 94u : 80u};
    Trace trace;
    std::map<std::string, double> last_time;
    std::map<std::string, double> last_value = {{"x", 1.0}, {"y", -1.0}, {"z", -1.0}};
    const auto send = [&](const char* signal, double time) {
        double& value = last_value[signal];
        value = random.value(value);
        trace.samples.push_back({signal, value, time});
        last_time[signal] = time;
    };
    const auto steps = [&](double& t) { t += 0.125 * (1 + random.below(4)); };
    double t = 0.0;
    switch (pattern) {
        case Pattern::LateReturn:
            for (int round = 0; round < 2; ++round) {
                const char* busy = round == 0 ? "y" : "x";
                const char* silent = round == 0 ? "x" : "y";
                for (int i = 0; i < 60; ++i) {
                    steps(t);
                    send(busy, t);
                }
                steps(t);
                send(silent, t);
                for (int i = 0; i < 20; ++i) {
                    steps(t);
                    send(random.below(2) ? "x" : "y", t);
                }
            }
            break;
        case Pattern::EarlyReturn: {
            double x_time = 0.0;
            for (int round = 0; round < 4; ++round) {
                for (int i = 0; i < 30; ++i) {
                    steps(t);
                    send("y", t);
                }
                // x comes back somewhere inside y's silence-covered stretch.
                const double gap = t - x_time;
                x_time += 0.125 * (1 + random.below(static_cast<std::uint32_t>(gap / 0.125)));
                if (x_time >= t) x_time = t - 0.0625;
                send("x", x_time);
            }
            break;
        }
        case Pattern::ThreeSignals:
            for (int i = 0; i < 150; ++i) {
                steps(t);
                const std::uint32_t r = random.below(20);
                send(r == 0 ? "x" : (i > 40 && i < 90) || r < 10 ? "y" : "z", t);
                if (i == 100) trace.resets.push_back(trace.samples.size());
            }
            break;
    }
    return trace;
}

struct Case {
    const char* formula;
    Pattern pattern;
    std::uint64_t seed;
    SignalInterpolation interpolation = SignalInterpolation::ZeroOrderHold;
};

std::vector<Case> cases() {
    const std::vector<const char*> formulas = {
        "(x > 0) && (y > 0)",
        "(x > 0) || (y > 0)",
        "(x > 0) -> (y > 0)",
        "!((x > 0) && (y < 0.5))",
        "G[0, 2]((x > 0) && (y > 0))",
        "F[0, 2]((x > 0) || (y > 0))",
        "F[1, 3]((x > 0) && (y > 0))",
        "G[0, 1](F[0, 1]((x > 0) || (y < 0)))",
        "(x > 0) && G[0, 2](y > 0)",
        "((x > 0) && (y > 0)) U[0, 2] (y > 0.5)",
        "((x > 0) && (y > 0)) || (z > 0)",
        "((x > 0) || (y > 0)) && ((y < 1) || (z > 0))",
    };
    std::vector<Case> all;
    for (const char* formula : formulas) {
        for (const Pattern pattern : {Pattern::LateReturn, Pattern::EarlyReturn, Pattern::ThreeSignals}) {
            for (std::uint64_t seed : {1, 2}) all.push_back({formula, pattern, seed});
        }
    }
    for (const char* formula : {"(x > 0) && (y > 0)", "(x > 0) || (y > 0)", "G[0, 2]((x > 0) && (y > 0))"}) {
        for (const Pattern pattern : {Pattern::LateReturn, Pattern::EarlyReturn}) {
            all.push_back({formula, pattern, 3, SignalInterpolation::Linear});
        }
    }
    return all;
}

const char* pattern_name(Pattern pattern) {
    switch (pattern) {
        case Pattern::LateReturn: return "late return";
        case Pattern::EarlyReturn: return "early return";
        case Pattern::ThreeSignals: return "three signals";
    }
    return "";
}

// The case's heading, then a line for every sample that gave outputs: its
// index, then each evaluation's outputs in order, evaluations apart by '|'.
std::string outputs_of(const Case& c) {
    std::ostringstream text;
    text << "# " << c.formula << " / " << pattern_name(c.pattern) << " / seed " << c.seed
         << (c.interpolation == SignalInterpolation::Linear ? " / linear" : "") << "\n";
    auto parsed = parse_formula_text(c.formula);
    if (!parsed.ok()) return text.str() + "parse error\n";
    const std::pair<Name, double> initial[] = {{intern("x"), 1.0}};
    auto built = StlMonitor<bool>::builder()
                     .formula(std::move(parsed).value())
                     .semantics(Semantics::EagerQualitative)
                     .signal_interpolation(c.interpolation)
                     .initialize_signals(initial)
                     .initialize_signals_to_zero()
                     .build();
    if (!built.ok()) return text.str() + built.error() + "\n";
    StlMonitor<bool> monitor = std::move(built).value();
    const Trace trace = make_trace(c.pattern, c.seed);
    std::size_t next_reset = 0;
    for (std::size_t i = 0; i < trace.samples.size(); ++i) {
        if (next_reset < trace.resets.size() && trace.resets[next_reset] == i) {
            monitor.reset();
            ++next_reset;
            text << i << " reset\n";
        }
        const Sample& s = trace.samples[i];
        const MonitorOutput<bool> out = monitor.process_step(
            Step<double>{intern(s.signal), s.value, duration_from_secs_f64(s.time)});
        std::string line;
        bool any = false;
        for (const auto& evaluation : out.evaluations) {
            line += " |";
            for (const Step<bool>& o : evaluation.outputs) {
                line += ' ';
                append_duration_text(line, o.timestamp);
                line += o.value ? ":T" : ":F";
                any = true;
            }
        }
        if (any) text << i << line << "\n";
    }
    return text.str();
}

// The fixture, split at the case headings.
std::map<std::string, std::string> recorded_outputs() {
    const std::filesystem::path path =
        std::filesystem::path(__FILE__).parent_path() / "fixtures" / "silent_signal_outputs.txt";
    std::ifstream file(path);
    EXPECT_TRUE(file) << "cannot read " << path;
    std::map<std::string, std::string> by_heading;
    std::string line;
    std::string heading;
    while (std::getline(file, line)) {
        if (line.rfind("# ", 0) == 0) heading = line;
        by_heading[heading] += line + "\n";
    }
    return by_heading;
}

TEST(MonitorSilentSignal, eager_outputs_stay_those_recorded) {
    const std::vector<Case> all = cases();
    if (const char* record = std::getenv("KAVIX_RECORD_SILENT_SIGNAL_OUTPUTS")) {
        std::ofstream file(record);
        for (const Case& c : all) file << outputs_of(c);
        ASSERT_TRUE(file.good()) << "cannot write " << record;
        return;
    }
    const std::map<std::string, std::string> recorded = recorded_outputs();
    EXPECT_EQ(recorded.size(), all.size());
    for (const Case& c : all) {
        const std::string outputs = outputs_of(c);
        const std::string heading = outputs.substr(0, outputs.find('\n'));
        const auto found = recorded.find(heading);
        ASSERT_NE(found, recorded.end()) << "no recorded outputs for " << heading;
        EXPECT_EQ(outputs, found->second);
    }
}

}  // namespace
}  // namespace kavix
