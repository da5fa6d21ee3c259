/*
 * Tests stack_room, which gives the bytes left below the current frame on the thread's own stack,
 * and std::size_t's maximum on any other stack. It also tests the constants that bound recursion:
 * STACK_PER_FORMULA_LEVEL, tree_stack_need and STACK_SAFETY_MARGIN for walks over monitor trees,
 * and PARSER_STACK_PER_LEVEL for the parser. Real depth is measured with PaintedStack, which fills
 * a mapped region with a pattern, runs the work on a thread that uses the region as its stack, and
 * counts the bytes that changed. The last tests use 256 KiB stacks to show that a formula near
 * MAX_FORMULA_DEPTH is refused when it is parsed or built, and that every walk over a monitor
 * throws InternalFault instead of descending.
 */
#include "core/stack_room.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/internal_fault.hpp"
#include "core/tree_stack.hpp"
#include "monitor/monitor.hpp"
#include "parser/parser.hpp"

namespace kavix {
namespace {

// Runs `work` on a new thread with a stack of `size` bytes, placed at `stack`
// when one is given.
void run_on_thread(std::size_t size, void* stack, const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    if (stack != nullptr) {
        // A given stack is memory the caller owns and must keep mapped until the thread ends;
        // without one, only the size is set.
        ASSERT_EQ(pthread_attr_setstack(&attributes, stack, size), 0);
    } else {
        ASSERT_EQ(pthread_attr_setstacksize(&attributes, size), 0);
    }
    // A lambda without captures converts to the function pointer pthread_create needs; the
    // std::function is passed through as its argument.
    auto trampoline = [](void* job) -> void* {
        (*static_cast<const std::function<void()>*>(job))();
        return nullptr;
    };
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, trampoline,
                             const_cast<std::function<void()>*>(&work)),
              0);
    // Joining before returning keeps `work`, held by reference, alive for the whole run.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// The room seen `levels` frames further down.
[[gnu::noinline]] std::size_t room_below(int levels) {
    if (levels == 0) return stack_room();
    // The volatile local, read after the recursive call, keeps every frame on the stack and stops
    // the call from being turned into a jump. keep_the_frame - levels is always zero, so the
    // result is the room at the deepest level.
    volatile int keep_the_frame = levels;
    const std::size_t room = room_below(levels - 1);
    return room + static_cast<std::size_t>(keep_the_frame - levels);
}

TEST(StackRoom, is_the_room_below_the_frame_on_a_thread_stack_of_known_size) {
    static constexpr std::size_t SIZE = 256 * 1024;
    run_on_thread(SIZE, nullptr, [] {
        // The thread's stack was set to SIZE bytes, so the room must fall below that but stay
        // above half of it.
        const std::size_t room = stack_room();
        // The thread's start and its thread-local storage take a little.
        EXPECT_LT(room, SIZE);
        EXPECT_GT(room, SIZE / 2);
        // Each of the 64 frames takes more than 16 bytes, so the room 64 levels down is more than
        // 1024 bytes smaller.
        EXPECT_LT(room_below(64), room - 64 * 16);
        EXPECT_TRUE(stack_has_room(SIZE / 4));
        // Asking for the whole room that is left is refused.
        EXPECT_FALSE(stack_has_room(room));
    });
}

TEST(StackRoom, a_stack_that_is_not_the_threads_own_has_no_known_bound) {
    // A coroutine's stack on the heap: its frames lie outside the thread's
    // stack, so no room can be told and none is refused.
    static std::size_t seen = 0;
    // makecontext takes no arguments for a lambda without captures, so the result and both
    // contexts are static.
    static ucontext_t caller, coroutine;
    std::vector<unsigned char> stack(256 * 1024);
    ASSERT_EQ(getcontext(&coroutine), 0);
    coroutine.uc_stack.ss_sp = stack.data();
    coroutine.uc_stack.ss_size = stack.size();
    // uc_link resumes the caller when the lambda returns, which brings swapcontext back here with
    // 0.
    coroutine.uc_link = &caller;
    makecontext(&coroutine, [] { seen = stack_room(); }, 0);
    ASSERT_EQ(swapcontext(&caller, &coroutine), 0);
    // The maximum value means the bound is unknown.
    EXPECT_EQ(seen, std::numeric_limits<std::size_t>::max());
}

// ---------------------------------------------------------------------------
// The checked bounds against the stack the walks really take

// A thread stack painted with a pattern, so that the bytes a run wrote show
// how deep its frames went.
class PaintedStack {
public:
    // 4 MiB, enough for the deepest runs measured here.
    static constexpr std::size_t SIZE = 4u << 20;

    PaintedStack()
        : memory_(static_cast<unsigned char*>(mmap(nullptr, SIZE, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
    ~PaintedStack() { munmap(memory_, SIZE); }
    PaintedStack(const PaintedStack&) = delete;
    PaintedStack& operator=(const PaintedStack&) = delete;

    // The bytes of the stack that `work` used, run on a thread of its own.
    std::size_t used_by(const std::function<void()>& work) {
        // Repaints before every run so that marks left by an earlier run are not counted.
        std::memset(memory_, PAINT, SIZE);
        run_on_thread(SIZE, memory_, work);
        // Bytes are counted as untouched from the low end of the region, which holds the unused
        // part of a stack that grows down from its high end.
        return SIZE - untouched();
    }

private:
    static constexpr unsigned char PAINT = 0xA5;

    // Read past the sanitizer: the dead thread's frames may still be poisoned.
    // Whole words first, then the bytes of the first word written.
    [[gnu::no_sanitize_address]] std::size_t untouched() const {
        std::uint64_t painted_word;
        // A word whose every byte is PAINT, for comparing eight bytes at a time.
        std::memset(&painted_word, PAINT, sizeof painted_word);
        const volatile std::uint64_t* words = reinterpret_cast<std::uint64_t*>(memory_);
        std::size_t n = 0;
        while (n < SIZE / 8 && words[n] == painted_word) ++n;
        // Turns the whole words into bytes, then goes on byte by byte into the first word that was
        // partly written.
        n *= 8;
        while (n < SIZE && memory_[n] == PAINT) ++n;
        return n;
    }

    unsigned char* memory_;
};

// The leaf of every chain: x > 0.5.
FormulaPtr x_above() { return FormulaDefinition::greater_than(intern("x"), 0.5); }

// Windows of [0, 0] give outputs at every level on every sample, and keep
// the naive evaluation linear.
constexpr TimeInterval NOW{};

// One formula level wrapped around `inner`, for every kind of node and both
// sides of the binary ones (a chain grows down the side it recurses on).
struct Level {
    const char* name;
    FormulaPtr (*wrap)(FormulaPtr inner);
};
using F = FormulaDefinition;
// Eleven kinds of level. Each binary one appears twice so that the chain grows down its left side
// once and down its right side once.
const Level LEVELS[] = {
    {"not", [](FormulaPtr f) { return F::not_(std::move(f)); }},
    {"and left", [](FormulaPtr f) { return F::and_(std::move(f), x_above()); }},
    {"and right", [](FormulaPtr f) { return F::and_(x_above(), std::move(f)); }},
    {"or left", [](FormulaPtr f) { return F::or_(std::move(f), x_above()); }},
    {"or right", [](FormulaPtr f) { return F::or_(x_above(), std::move(f)); }},
    {"implies left", [](FormulaPtr f) { return F::implies(std::move(f), x_above()); }},
    {"implies right", [](FormulaPtr f) { return F::implies(x_above(), std::move(f)); }},
    {"eventually", [](FormulaPtr f) { return F::eventually(NOW, std::move(f)); }},
    {"globally", [](FormulaPtr f) { return F::globally(NOW, std::move(f)); }},
    {"until left", [](FormulaPtr f) { return F::until(NOW, std::move(f), x_above()); }},
    {"until right", [](FormulaPtr f) { return F::until(NOW, x_above(), std::move(f)); }},
};

// The depth counts the leaf, so a depth of d wraps d - 1 times, and 1 gives the bare leaf.
FormulaPtr chain(const Level& level, std::uint32_t depth) {
    FormulaPtr f = x_above();
    for (std::uint32_t i = 1; i < depth; ++i) f = level.wrap(std::move(f));
    return f;
}

struct Options {
    const char* name;
    Semantics semantics;
    Algorithm algorithm;
    SignalInterpolation interpolation;
};
// Every semantics under the incremental algorithm, linear interpolation for both qualitative
// kinds, and the naive algorithm for the delayed qualitative and quantitative kinds.
const Options OPTIONS[] = {
    {"delayed qualitative", Semantics::DelayedQualitative, Algorithm::Incremental,
     SignalInterpolation::ZeroOrderHold},
    {"delayed qualitative, linear", Semantics::DelayedQualitative, Algorithm::Incremental,
     SignalInterpolation::Linear},
    {"eager qualitative", Semantics::EagerQualitative, Algorithm::Incremental,
     SignalInterpolation::ZeroOrderHold},
    {"eager qualitative, linear", Semantics::EagerQualitative, Algorithm::Incremental,
     SignalInterpolation::Linear},
    {"delayed quantitative", Semantics::DelayedQuantitative, Algorithm::Incremental,
     SignalInterpolation::ZeroOrderHold},
    {"robustness interval", Semantics::RobustnessInterval, Algorithm::Incremental,
     SignalInterpolation::ZeroOrderHold},
    {"naive qualitative", Semantics::DelayedQualitative, Algorithm::Naive,
     SignalInterpolation::ZeroOrderHold},
    {"naive quantitative", Semantics::DelayedQuantitative, Algorithm::Naive,
     SignalInterpolation::ZeroOrderHold},
};

template <class Y>
StlMonitor<Y> build(const Options& o, FormulaPtr formula) {
    auto built = StlMonitor<Y>::builder()
                     .formula(std::move(formula))
                     .semantics(o.semantics)
                     .algorithm(o.algorithm)
                     .signal_interpolation(o.interpolation)
                     .build();
    // EXPECT rather than ASSERT, since an ASSERT cannot return from a function that returns a
    // value.
    EXPECT_TRUE(built.ok()) << built.error();
    return std::move(built).value();
}

// Every walk over the tree, in one run: build, feed one by one and as a
// batch, print, ask for signals and lookahead, reset, copy, release.
template <class Y>
void walk_everything(const Options& o, FormulaPtr formula) {
    std::vector<Step<double>> trace;
    for (std::uint64_t i = 0; i < 40; ++i) {
        // Values cycle through -1, 0 and 1, 250 ms apart.
        const double value = static_cast<double>(i % 3) - 1.0;  // crosses 0.5 often
        trace.push_back(Step<double>{intern("x"), value, Duration::from_millis(250 * i)});
    }
    // Held in an optional so that monitor.reset() destroys the monitor inside the measured run,
    // and its teardown counts too.
    std::optional<StlMonitor<Y>> monitor(build<Y>(o, std::move(formula)));
    for (const Step<double>& step : std::span(trace).first(20)) monitor->process_step(step);
    monitor->update_batch(std::span(trace).subspan(20));
    monitor->to_string();
    monitor->get_signal_identifiers();
    monitor->get_max_lookahead();
    // The copy of the root is gone by the end of this statement, so copying and discarding are
    // both measured.
    monitor->root().clone_box().reset();
    monitor->reset();
    monitor.reset();
}

template <class Y>
void expect_walks_within_the_checked_room(const Options& o, PaintedStack& stack) {
    // The cost per level is the difference between two deep chains, whose
    // deepest frames lie in the same walk.
    constexpr std::uint32_t SHALLOWER = 32, DEEPER = 96;
    // Stack taken by a thread that does nothing, removed from the total below.
    const std::size_t nothing = stack.used_by([] {});
    for (const Level& level : LEVELS) {
        FormulaPtr shallower = chain(level, SHALLOWER);
        FormulaPtr deeper = chain(level, DEEPER);
        const std::size_t used_shallower =
            stack.used_by([&] { walk_everything<Y>(o, std::move(shallower)); });
        const std::size_t used_deeper =
            stack.used_by([&] { walk_everything<Y>(o, std::move(deeper)); });
        // Subtracting the shallower run removes the fixed cost, and dividing by the 64 extra
        // levels leaves the cost of one level.
        const std::size_t per_level = (used_deeper - used_shallower) / (DEEPER - SHALLOWER);
        EXPECT_LE(per_level, STACK_PER_FORMULA_LEVEL) << o.name << ", " << level.name;
        // What a check in front of the walk asks for covers it, leaf work
        // and all.
        EXPECT_LE(used_deeper - nothing, tree_stack_need(DEEPER) + STACK_SAFETY_MARGIN)
            << o.name << ", " << level.name;
    }
}

TEST(StackBounds, every_walk_over_a_monitor_tree_stays_within_the_room_its_check_asks_for) {
    PaintedStack stack;
    for (const Options& o : OPTIONS) {
        // Picks the output type for each semantics: RobustnessInterval, double for the
        // quantitative kind, bool for both qualitative kinds.
        switch (o.semantics) {
            case Semantics::RobustnessInterval:
                expect_walks_within_the_checked_room<RobustnessInterval>(o, stack);
                break;
            case Semantics::DelayedQuantitative:
                expect_walks_within_the_checked_room<double>(o, stack);
                break;
            case Semantics::DelayedQualitative:
            case Semantics::EagerQualitative:
                expect_walks_within_the_checked_room<bool>(o, stack);
                break;
        }
    }
}

// levels - 1 openers and closers around "x > 1", so a level count of 1 gives the bare comparison.
std::string nested(std::string_view opener, std::string_view closer, std::size_t levels) {
    std::string text;
    for (std::size_t i = 1; i < levels; ++i) text += opener;
    text += "x > 1";
    for (std::size_t i = 1; i < levels; ++i) text += closer;
    return text;
}

TEST(StackBounds, every_nesting_level_of_the_parser_stays_within_the_room_it_asks_for) {
    constexpr std::size_t LEVELS_DEEP = 256;
    struct Construct {
        const char* opener;
        const char* closer;
    };
    // Prefix forms such as "!", "not " and "x > 1 -> " need no closer and nest without brackets.
    const Construct constructs[] = {{"!", ""},         {"(", ")"},         {"not ", ""},
                                    {"not(", ")"},     {"F[0, 1](", ")"},  {"G[0, 1](", ")"},
                                    {"x > 1 -> ", ""}, {"x>1 U[0,1] (", ")"}};
    PaintedStack stack;
    for (const Construct& c : constructs) {
        const std::string shallow = nested(c.opener, c.closer, 1);
        const std::string deep = nested(c.opener, c.closer, LEVELS_DEEP);
        // Parsing the bare comparison is the baseline, so only the 255 nested levels are charged
        // below.
        const std::size_t leaf = stack.used_by([&] { EXPECT_TRUE(parse_formula_text(shallow)); });
        const std::size_t used = stack.used_by([&] { EXPECT_TRUE(parse_formula_text(deep)); });
        EXPECT_LE(used - leaf, (LEVELS_DEEP - 1) * PARSER_STACK_PER_LEVEL) << c.opener;
    }
}

// ---------------------------------------------------------------------------
// Small thread stacks

constexpr std::size_t SMALL_STACK = 256 * 1024;
// The fault messages below give this depth as 998 levels.
constexpr std::uint32_t NEAR_LIMIT = MAX_FORMULA_DEPTH - 2;

TEST(SmallStack, a_formula_near_the_nesting_limit_is_refused_where_it_is_made) {
    const std::string text = nested("(", ")", NEAR_LIMIT);
    // Both chains are built on the test's own thread; only parsing and building run on the small
    // stack.
    FormulaPtr incremental = chain(LEVELS[0], NEAR_LIMIT);
    FormulaPtr naive = chain(LEVELS[0], NEAR_LIMIT);
    run_on_thread(SMALL_STACK, nullptr, [&] {
        auto parsed = parse_formula_text(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message, "Formula nesting too deep");
        // Each formula is moved out through its pointer into the builder, once per algorithm.
        for (auto [formula, algorithm] : {std::pair{&incremental, Algorithm::Incremental},
                                          std::pair{&naive, Algorithm::Naive}}) {
            auto built = StlMonitor<double>::builder()
                             .formula(std::move(*formula))
                             .algorithm(algorithm)
                             .build();
            ASSERT_FALSE(built.ok());
            EXPECT_EQ(built.error(), "Formula nesting too deep");
        }
    });
}

// Built on the test's own thread; each walk then runs on a 256 KiB thread and must throw
// InternalFault naming its action before it recurses.
TEST(SmallStack, a_monitor_walked_on_a_small_stack_faults_before_descending_and_feeds_nothing) {
    using Monitor = StlMonitor<double>;
    struct Case {
        const char* walk;
        std::function<void(Monitor&)> call;
        const char* action;
    };
    // One sample at time zero, the same for every case.
    const Step<double> step{intern("x"), 1.0, Duration::ZERO};
    const std::vector<Case> cases = {
        {"process_step", [&](Monitor& m) { m.process_step(step); }, "update"},
        {"update_batch", [&](Monitor& m) { m.update_batch(std::span(&step, 1)); }, "update"},
        {"reset", [](Monitor& m) { m.reset(); }, "reset"},
        {"to_string", [](Monitor& m) { m.to_string(); }, "print"},
        {"specification", [](Monitor& m) { m.specification(); }, "print"},
        {"get_signal_identifiers", [](Monitor& m) { m.get_signal_identifiers(); }, "inspect"},
        {"get_max_lookahead", [](Monitor& m) { m.get_max_lookahead(); }, "inspect"},
    };
    for (Algorithm algorithm : {Algorithm::Incremental, Algorithm::Naive}) {
        const Options o{"", Semantics::DelayedQuantitative, algorithm,
                        SignalInterpolation::ZeroOrderHold};
        Monitor monitor = build<double>(o, chain(LEVELS[0], NEAR_LIMIT));
        for (const Case& c : cases) {
            run_on_thread(SMALL_STACK, nullptr, [&] {
                try {
                    c.call(monitor);
                    ADD_FAILURE() << c.walk << ": expected a fault";
                } catch (const InternalFault& fault) {
                    EXPECT_EQ(fault.message(), std::string("not enough stack left to ") +
                                                   c.action + " a formula 998 levels deep")
                        << c.walk;
                }
            });
        }
        // Copying the root is checked under the naive algorithm only; the fault is rethrown so
        // that EXPECT_THROW sees it.
        if (algorithm == Algorithm::Naive) {
            run_on_thread(SMALL_STACK, nullptr, [&] {
                EXPECT_THROW(
                    {
                        try {
                            monitor.root().clone_box();
                        } catch (const InternalFault& fault) {
                            EXPECT_EQ(fault.message(),
                                      "not enough stack left to copy a formula 998 levels deep");
                            throw;
                        }
                    },
                    InternalFault);
            });
        }
        // Nothing was fed: on this thread's stack the first sample still
        // starts the trace and gives its verdict.
        const MonitorOutput<double> out = monitor.process_step(step);
        ASSERT_EQ(out.verdicts().size(), 1u);
        EXPECT_EQ(out.verdicts()[0].timestamp, Duration::ZERO);
    }
}

}  // namespace
}  // namespace kavix
