/*
 * Builds the refusal text for a tree walk that lacks stack room, and throws it as an
 * InternalFault.
 */
#include "core/tree_stack.hpp"

#include <string>

#include "core/internal_fault.hpp"

namespace kavix {

void fail_tree_stack(const char* action, std::uint32_t depth) {
    std::string message = "not enough stack left to ";
    message += action;
    message += " a formula ";
    message += std::to_string(depth);
    // The singular form is used only for depth 1.
    message += depth == 1 ? " level deep" : " levels deep";
    throw InternalFault(message);
}

}  // namespace kavix
