// Feeds arbitrary bytes to the formula parser. It must never crash; an error
// lies within the text, and an accepted formula prints, copies and collects
// its signals consistently.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/internal_fault.hpp"
#include "formula_definition/formula_definition.hpp"
#include "parser/parser.hpp"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Recomputes the depth of every node with an explicit stack.
bool depths_consistent(const kavix::FormulaDefinition& root) {
    std::vector<const kavix::FormulaDefinition*> pending{&root};
    while (!pending.empty()) {
        const kavix::FormulaDefinition* node = pending.back();
        pending.pop_back();
        std::uint32_t below = 0;
        for (const auto* operand : {node->left.get(), node->right.get()}) {
            if (!operand) continue;
            below = std::max(below, operand->depth);
            pending.push_back(operand);
        }
        if (node->depth != below + 1) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto result = kavix::parse_formula_text(text);
        if (!result.ok()) {
            const kavix::ParseError& error = result.error();
            check(error.position <= size);
            check(!error.message.empty());
            if (error.message.starts_with("Unexpected trailing characters: '")) {
                check(error.position < size);
            }
            check(error.to_string().starts_with("Parse error at position "));
            return 0;
        }
        const kavix::FormulaDefinition& tree = *result.value();
        const std::string printed = tree.to_string();
        check(!printed.empty());
        const kavix::FormulaPtr copy = tree.clone();
        check(copy->to_string() == printed);
        check(copy->depth == tree.depth);
        check(depths_consistent(tree));
        (void)tree.get_signal_identifiers();

        // Reading a single implication stops where the whole-text rule looks.
        kavix::Parser parser(text);
        auto again = parser.parse_implication();
        check(again.ok() && again.value()->to_string() == printed);
        check(parser.pos <= size);
    } catch (const kavix::InternalFault& fault) {
        // The one fault a text can cause: a window bound past the time range.
        check(std::strstr(fault.what(), "cannot convert float seconds to Duration") != nullptr);
    }
    return 0;
}
