#pragma once

#include <cstddef>
#include <cstdint>

#include "core/stack_room.hpp"

#if defined(__has_feature)
#define KAVIX_CLANG_ADDRESS_SANITIZER __has_feature(address_sanitizer)
#else
#define KAVIX_CLANG_ADDRESS_SANITIZER 0
#endif

namespace kavix {

// The stack that the walks over an operator tree take for each level of the
// formula it was built from: building it, feeding it a sample (incremental
// and naive), printing, copying, resetting and releasing it. Each walk
// recurses once per node, and an implication adds a negation below it, so a
// formula level costs up to two nodes' frames.
//
// The worst measured per formula level, over every kind of node in every
// semantics, is 448 bytes in Release with g++ 12, 706 bytes unoptimised and
// 3008 bytes under the address sanitizer; the bounds leave half as much again
// for other compilers and versions, and stack_room_test.cpp keeps them honest.
#if defined(__SANITIZE_ADDRESS__) || KAVIX_CLANG_ADDRESS_SANITIZER
inline constexpr std::size_t STACK_PER_FORMULA_LEVEL = 4608;
#elif defined(__OPTIMIZE__)
inline constexpr std::size_t STACK_PER_FORMULA_LEVEL = 768;
#else
inline constexpr std::size_t STACK_PER_FORMULA_LEVEL = 1152;
#endif

// The room a walk over a tree `depth` formula levels deep takes below the
// caller's frame, the safety margin not included.
constexpr std::size_t tree_stack_need(std::uint32_t depth) {
    return std::size_t{depth} * STACK_PER_FORMULA_LEVEL;
}

// Throws "not enough stack left to {action} a formula {depth} levels deep".
[[noreturn]] void fail_tree_stack(const char* action, std::uint32_t depth);

}  // namespace kavix
