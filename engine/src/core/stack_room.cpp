#include "core/stack_room.hpp"

#include <pthread.h>

#include <limits>

namespace kavix::detail {

constinit thread_local StackExtent this_thread_stack;

namespace {

// Fills in the extent of the calling thread's stack.
void look_up_stack(StackExtent& stack) noexcept {
    stack = StackExtent{1, 1};
    pthread_attr_t attributes;
    // For the main thread this reads the process's memory map and stack
    // limit, which is why it is done once per thread.
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    const int status = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (status != 0 || low == nullptr || size == 0) return;
    const auto start = reinterpret_cast<std::uintptr_t>(low);
    stack = StackExtent{start, start + size};
}

}  // namespace

// Out of line and cold, so that the common path stays a few instructions.
[[gnu::cold]] std::size_t room_outside_known_extent(std::uintptr_t frame) noexcept {
    StackExtent& stack = this_thread_stack;
    if (stack.high == 0) look_up_stack(stack);
    if (frame < stack.low || frame >= stack.high) return std::numeric_limits<std::size_t>::max();
    return frame - stack.low;
}

}  // namespace kavix::detail
