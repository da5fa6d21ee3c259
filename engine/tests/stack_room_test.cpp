#include "core/stack_room.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <ucontext.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace kavix {
namespace {

// Runs `work` on a new thread with a stack of `size` bytes, placed at `stack`
// when one is given.
void run_on_thread(std::size_t size, void* stack, const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    if (stack != nullptr) {
        ASSERT_EQ(pthread_attr_setstack(&attributes, stack, size), 0);
    } else {
        ASSERT_EQ(pthread_attr_setstacksize(&attributes, size), 0);
    }
    auto trampoline = [](void* job) -> void* {
        (*static_cast<const std::function<void()>*>(job))();
        return nullptr;
    };
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, trampoline,
                             const_cast<std::function<void()>*>(&work)),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// The room seen `levels` frames further down.
[[gnu::noinline]] std::size_t room_below(int levels) {
    if (levels == 0) return stack_room();
    volatile int keep_the_frame = levels;
    const std::size_t room = room_below(levels - 1);
    return room + static_cast<std::size_t>(keep_the_frame - levels);
}

TEST(StackRoom, is_the_room_below_the_frame_on_a_thread_stack_of_known_size) {
    static constexpr std::size_t SIZE = 256 * 1024;
    run_on_thread(SIZE, nullptr, [] {
        const std::size_t room = stack_room();
        // The thread's start and its thread-local storage take a little.
        EXPECT_LT(room, SIZE);
        EXPECT_GT(room, SIZE / 2);
        EXPECT_LT(room_below(64), room - 64 * 16);
        EXPECT_TRUE(stack_has_room(SIZE / 4));
        EXPECT_FALSE(stack_has_room(room));
    });
}

TEST(StackRoom, a_stack_that_is_not_the_threads_own_has_no_known_bound) {
    // A coroutine's stack on the heap: its frames lie outside the thread's
    // stack, so no room can be told and none is refused.
    static std::size_t seen = 0;
    static ucontext_t caller, coroutine;
    std::vector<unsigned char> stack(256 * 1024);
    ASSERT_EQ(getcontext(&coroutine), 0);
    coroutine.uc_stack.ss_sp = stack.data();
    coroutine.uc_stack.ss_size = stack.size();
    coroutine.uc_link = &caller;
    makecontext(&coroutine, [] { seen = stack_room(); }, 0);
    ASSERT_EQ(swapcontext(&caller, &coroutine), 0);
    EXPECT_EQ(seen, std::numeric_limits<std::size_t>::max());
}

}  // namespace
}  // namespace kavix
