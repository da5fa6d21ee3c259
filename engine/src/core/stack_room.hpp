#pragma once

#include <cstddef>
#include <cstdint>

namespace kavix {

// Room on the calling thread's stack, for the walks that recurse once per
// formula level (parse, operator-tree build, update). Their depth is bounded
// by a count, MAX_FORMULA_DEPTH, but what that count costs depends on the
// thread: a small thread stack runs out long before it. Each walk asks here
// first and refuses cleanly instead of overflowing.

// Kept free below the deepest frame a walk is allowed to reach: a leaf's own
// work (allocating, interning, formatting a fault), throwing and unwinding an
// exception through the walk, and the sanitizer runtime under ASan.
inline constexpr std::size_t STACK_SAFETY_MARGIN = 32 * 1024;

namespace detail {

// The usable extent of one thread's stack: [low, high), low above the guard
// page. Both 0 until looked up; both 1 when no bound could be found.
struct StackExtent {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

extern constinit thread_local StackExtent this_thread_stack;

// The room for a frame outside the known extent: on the thread's first call
// (which looks the extent up), or on a stack of no known bound.
std::size_t room_outside_known_extent(std::uintptr_t frame) noexcept;

}  // namespace detail

// Bytes between the caller's frame and the low end of the thread's stack.
// The thread's stack bounds are looked up on its first call and kept for the
// thread. Where they cannot be found, or when the caller runs on a stack that
// is not the thread's own (a coroutine's), the room has no known bound and
// is reported as the largest size. Inline: the monitor asks once per sample.
inline std::size_t stack_room() noexcept {
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Read by value: a reference to a thread-local object makes the
    // sanitizer's null check rely on flags that the linker's relaxation of the
    // thread-local access to a constant offset no longer sets.
    const detail::StackExtent stack = detail::this_thread_stack;
    // low <= frame < high, in one comparison.
    if (frame - stack.low < stack.high - stack.low) [[likely]] {
        return frame - stack.low;
    }
    return detail::room_outside_known_extent(frame);
}

// True when the caller may go `bytes` deeper and still keep the margin.
inline bool stack_has_room(std::size_t bytes) noexcept {
    const std::size_t room = stack_room();
    return room >= STACK_SAFETY_MARGIN && room - STACK_SAFETY_MARGIN >= bytes;
}

}  // namespace kavix
