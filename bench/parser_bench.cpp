/*
 * Times parse_formula_text on a typical formula and on a flat && chain of 10,000 operands, then
 * cloning and formatting that chain's tree. The parse benchmarks report bytes of text per second.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "formula_definition/formula_definition.hpp"
#include "parser/parser.hpp"

namespace kavix {
namespace {

std::string chain(std::size_t operands) {
    // chain(3), for example, gives "a > 0 && a > 0 && a > 0".
    std::string text = "a > 0";
    for (std::size_t i = 1; i < operands; ++i) text += " && a > 0";
    return text;
}

// A formula of the size users write, with every kind of level.
void BM_ParseTypicalFormula(benchmark::State& state) {
    const std::string text =
        "G[0, 10](speed > 0 && température < $limit -> F[0.5, 2](brake >= 1 || !(gear == 3))) "
        "U[0, 5] done > 0";
    for (auto _ : state) {
        auto result = parse_formula_text(text);
        benchmark::DoNotOptimize(result.value().get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTypicalFormula);

void BM_ParseFlatChain(benchmark::State& state) {
    const std::string text = chain(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto result = parse_formula_text(text);
        benchmark::DoNotOptimize(result.value().get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseFlatChain)->Arg(10'000);

// Copy, text form and release of a 10,000-deep chain, each with its explicit
// stack or rotation in place of recursion.
void BM_CloneAndReleaseFlatChain(benchmark::State& state) {
    // The timed tree is a clone of the parsed one. Each iteration copies it and releases the copy
    // at the iteration's end, so both costs fall inside the timing.
    const FormulaPtr tree = parse_formula_text(chain(10'000)).value()->clone();
    for (auto _ : state) {
        FormulaPtr copy = tree->clone();
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_CloneAndReleaseFlatChain);

void BM_FormatFlatChain(benchmark::State& state) {
    const FormulaPtr tree = std::move(parse_formula_text(chain(10'000))).value();
    std::string out;
    for (auto _ : state) {
        // Clearing keeps the string's capacity, so after the first pass the timing holds
        // formatting and not buffer growth.
        out.clear();
        tree->fmt(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatFlatChain);

}  // namespace
}  // namespace kavix
