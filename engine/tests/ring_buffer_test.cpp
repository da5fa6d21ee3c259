/*
 * Tests a time-ordered buffer of steps. Insertion keeps timestamps sorted and sets each step's
 * valid_until to the next step's time, while a finite validity given to the last step is kept.
 * zoh_at finds the step in force at a time, and pruning drops steps that lie a window behind the
 * last time, or that lie behind a guard time whose in-force step must stay. Other cases check that
 * capacity starts at four and doubles, that clone allocates exactly, and that the buffer still
 * works once its storage wraps. The searches from a count and from both ends are checked against
 * count_before.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ring_buffer/ring_buffer.hpp"

namespace kavix {
namespace {

// t turns seconds into a Duration; step builds a step on signal "x" at that time, leaving
// valid_until as Step's default.
Duration t(double secs) { return duration_from_secs_f64(secs); }
Step<double> step(double secs, double value) { return Step<double>{intern("x"), value, t(secs)}; }

// Each step as (timestamp, valid_until) in seconds, with -1 standing for Duration::MAX so that an
// open-ended last step compares in a plain vector.
std::vector<std::pair<double, double>> times_and_valid(const RingBuffer<double>& b) {
    std::vector<std::pair<double, double>> out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        out.emplace_back(as_secs_f64(b[i].timestamp),
                         b[i].valid_until == Duration::MAX ? -1 : as_secs_f64(b[i].valid_until));
    }
    return out;
}

TEST(RingBuffer, insert_keeps_order_and_validity) {
    RingBuffer<double> b;
    b.insert_step(step(1, 10));
    b.insert_step(step(2, 20));
    b.insert_step(step(3, 30));
    // Each step is valid until the next one's time, and the last, with nothing after it, stays
    // open-ended.
    EXPECT_EQ(times_and_valid(b), (std::vector<std::pair<double, double>>{{1, 2}, {2, 3}, {3, -1}}));

    b.insert_step(step(2, 21));  // same time: value replaced, validity kept
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(b[1].value, 21);
    EXPECT_EQ(b[1].valid_until, t(3));

    b.insert_step(step(2.5, 25));  // between: both validities follow the new order
    EXPECT_EQ(times_and_valid(b),
              (std::vector<std::pair<double, double>>{{1, 2}, {2, 2.5}, {2.5, 3}, {3, -1}}));

    b.insert_step(step(0.5, 5));  // before all: closes at the old first time
    EXPECT_EQ(b[0].valid_until, t(1));
    // The old first step is untouched: still valid until 2.
    EXPECT_EQ(b[1].valid_until, t(2));
}

// A finite validity on the last step survives a later insert at 7, so [5, 7) has no step in force;
// the end of a validity is exclusive, which is why 4.9 finds the step and 5 does not.
TEST(RingBuffer, finite_validity_of_last_step_leaves_a_gap) {
    RingBuffer<double> b;
    Step<double> s = step(1, 1);
    s.valid_until = t(5);
    b.insert_step(s);
    b.insert_step(step(7, 2));
    EXPECT_EQ(b[0].valid_until, t(5));
    EXPECT_EQ(b.zoh_at(t(6)), nullptr);
    ASSERT_NE(b.zoh_at(t(7)), nullptr);
    EXPECT_EQ(b.zoh_at(t(7))->value, 2);
    ASSERT_NE(b.zoh_at(t(4.9)), nullptr);
    EXPECT_EQ(b.zoh_at(t(5)), nullptr);
}

// update_step only replaces a step whose timestamp matches exactly: it fails on an empty buffer,
// past the last step (3) and between steps (1.5). zoh_at at 100 still finds the last step because
// its validity is open.
TEST(RingBuffer, zoh_and_update_step_lookups) {
    RingBuffer<double> b;
    EXPECT_EQ(b.zoh_at(t(1)), nullptr);
    EXPECT_FALSE(b.update_step(step(1, 1)));
    b.insert_step(step(1, 1));
    b.insert_step(step(2, 2));
    EXPECT_EQ(b.zoh_at(t(2))->value, 2);
    EXPECT_EQ(b.zoh_at(t(1.5))->value, 1);
    EXPECT_EQ(b.zoh_at(t(0.5)), nullptr);
    EXPECT_EQ(b.zoh_at(t(100))->value, 2);
    EXPECT_FALSE(b.update_step(step(3, 3)));
    EXPECT_FALSE(b.update_step(step(1.5, 3)));
    EXPECT_TRUE(b.update_step(step(1, 7)));
    EXPECT_EQ(b[0].value, 7);
}

TEST(RingBuffer, prune_and_guarded_prune) {
    auto make = [] {
        RingBuffer<double> b;
        for (double s : {0.0, 1.0, 2.0, 10.0}) b.insert_step(step(s, s));
        return b;
    };
    struct Case {
        const char* name;
        double window;
        double guard;  // < 0: plain prune
        std::vector<double> left;
    };
    // Worked with steps at 0, 1, 2 and 10. Window 5 gives cutoff 10 - 5 = 5, so only 10 stays.
    // Window 20 saturates the cutoff to 0, so nothing goes. With guard 1.5 the step at 1 is in
    // force, the anchor is min(1, 1.5) = 1 and the cutoff is min(1, 5) = 1, so only 0 goes. With
    // guard 11 the anchor is 10, the cutoff is 5, and only 10 is left.
    const Case cases[] = {
        {"prune window 5", 5, -1, {10}},
        {"prune window larger than last time", 20, -1, {0, 1, 2, 10}},
        {"prune window zero", 0, -1, {10}},
        {"guard keeps step in force at 1.5", 5, 1.5, {1, 2, 10}},
        {"guard at 0.5", 5, 0.5, {0, 1, 2, 10}},
        {"guard past the last step", 5, 11, {10}},
        {"guard exactly at a step", 5, 2, {2, 10}},
    };
    for (const auto& c : cases) {
        RingBuffer<double> b = make();
        if (c.guard < 0) {
            b.prune(t(c.window));
        } else {
            guarded_prune(b, t(c.window), t(c.guard));
        }
        std::vector<double> left;
        for (std::size_t i = 0; i < b.size(); ++i) left.push_back(b[i].value);
        EXPECT_EQ(left, c.left) << c.name;
    }
}

// No storage until the first insert, which allocates four slots. The fifth step doubles the
// storage to eight. clone allocates only for the five steps held, and clear keeps the storage it
// had.
TEST(RingBuffer, capacity_doubles_from_four_and_copy_is_exact) {
    RingBuffer<double> b;
    EXPECT_EQ(b.capacity(), 0u);
    b.insert_step(step(0, 0));
    EXPECT_EQ(b.capacity(), 4u);
    for (int i = 1; i < 5; ++i) b.insert_step(step(i, i));
    EXPECT_EQ(b.capacity(), 8u);
    RingBuffer<double> copy = b.clone();
    EXPECT_EQ(copy.capacity(), 5u);
    EXPECT_EQ(times_and_valid(copy), times_and_valid(b));
    b.clear();
    EXPECT_EQ(b.capacity(), 8u);
    EXPECT_EQ(RingBuffer<double>().clone().capacity(), 0u);
}

TEST(RingBuffer, works_after_the_storage_wraps_round) {
    RingBuffer<double> b;
    // Keep about four steps while time advances: the front moves through the
    // storage and the back wraps round to its start.
    for (int i = 0; i < 40; ++i) {
        b.insert_step(step(i, i));
        // After inserting i, the cutoff is i - 2, so steps i - 2, i - 1 and i remain. At most four
        // steps are held at once, so the capacity never grows past four.
        b.prune(t(2));
    }
    EXPECT_EQ(b.capacity(), 4u);
    EXPECT_EQ(times_and_valid(b),
              (std::vector<std::pair<double, double>>{{37, 38}, {38, 39}, {39, -1}}));
    // The cutoff is 39 - 1 = 38, so 37 goes and 38 and 39 stay.
    b.prune(t(1));
    b.insert_step(step(38.5, 0));  // insertion in the middle of wrapped storage
    b.insert_step(step(37.5, 0));  // nearer the front: moves the front side
    EXPECT_EQ(times_and_valid(b), (std::vector<std::pair<double, double>>{
                                      {37.5, 38}, {38, 38.5}, {38.5, 39}, {39, -1}}));
    // Four steps already fill the storage of four, so this fifth one forces growth while the
    // contents are wrapped.
    b.insert_step(step(38.75, 1));  // full: grows while wrapped
    EXPECT_EQ(b.capacity(), 8u);
    EXPECT_EQ(b.size(), 5u);
    EXPECT_EQ(b.zoh_at(t(38.8))->value, 1);
    // Sixty appends after growth: every neighbour pair must stay strictly ordered, with validities
    // chained to the next timestamp.
    for (int i = 40; i < 100; ++i) b.insert_step(step(i, i));
    for (std::size_t i = 1; i < b.size(); ++i) {
        EXPECT_LT(b[i - 1].timestamp, b[i].timestamp);
        EXPECT_EQ(b[i - 1].valid_until, b[i].timestamp);
    }
}

// Drives b.steps directly to place the front and the count. Each layout is checked before and
// after make_contiguous, against view() and against one further insert.
TEST(RingBuffer, made_contiguous_keeps_order_and_capacity_and_its_view_reads_it) {
    // Every count of steps and every position of the front in a storage of
    // eight: the view reads what the buffer holds, whether or not the steps
    // had wrapped round.
    int wrapped = 0;
    for (int kept = 1; kept <= 8; ++kept) {
        for (int shift = 0; shift < 8; ++shift) {
            RingBuffer<double> b;
            // Five inserts grow the storage to eight. Popping four leaves one step in it, with the
            // front moved along.
            for (int i = 0; i < 5; ++i) b.insert_step(step(i, 0));
            for (int i = 0; i < 4; ++i) b.steps.pop_front();
            // Each insert followed by pop_front keeps one step and moves the front one slot
            // further.
            for (int i = 0; i < shift; ++i) {
                b.insert_step(step(10 + i, 0));
                b.steps.pop_front();
            }
            // Adds kept - 1 steps holding values 1 to kept - 1 behind the one that holds 0, so
            // step i holds value i.
            for (int i = 1; i < kept; ++i) b.insert_step(step(20 + i, i));
            ASSERT_EQ(b.capacity(), 8u);
            ASSERT_EQ(b.size(), static_cast<std::size_t>(kept));
            // Counts wrapped layouts so that the final check can prove make_contiguous was run on
            // at least one.
            if (!b.steps.is_contiguous()) ++wrapped;
            const auto before = times_and_valid(b);
            b.steps.make_contiguous();
            EXPECT_TRUE(b.steps.is_contiguous());
            EXPECT_EQ(b.capacity(), 8u);
            EXPECT_EQ(times_and_valid(b), before);
            // The view must alias the buffer's own steps, not copies, so addresses are compared.
            const auto view = b.view();
            ASSERT_EQ(view.size(), b.size());
            for (std::size_t i = 0; i < view.size(); ++i) {
                EXPECT_EQ(&view[i], &b[i]);
                EXPECT_EQ(view[i].value, static_cast<double>(i));
            }
            // At kept == 8 the storage is full and this insert grows it; otherwise it may wrap
            // round into free slots.
            b.insert_step(step(30, 0));  // grows or wraps as before
            EXPECT_EQ(b.back().timestamp, t(30));
            EXPECT_EQ(b.size(), static_cast<std::size_t>(kept) + 1);
        }
    }
    EXPECT_GT(wrapped, 0);
}

// The removal rule written as its definition: steps strictly before the
// earlier of the anchor (the in-force step's time, else the guard) and the
// window cutoff go.
std::size_t expected_removed(const RingBuffer<double>& b, Duration window, Duration guard) {
    const Step<double>* in_force = b.zoh_at(guard);
    // With no step in force at the guard, the guard itself is the anchor.
    const Duration anchor = in_force ? std::min(in_force->timestamp, guard) : guard;
    // saturating_sub makes a window longer than the last time give a cutoff of zero instead of
    // wrapping.
    const Duration cutoff = std::min(anchor, saturating_sub(b.back().timestamp, window));
    // The last step is never removed, whatever the cutoff.
    return std::min(b.count_before(cutoff), b.size() - 1);
}

// The fixed seed 7 makes every round repeatable. Timestamps start at 0 to 2 ns and step 1 to 4 ns
// apart, and one step in three gets a finite validity 1 to 4 ns long, which can leave gaps. Window
// and guard can fall past the last step.
TEST(RingBuffer, guarded_prune_matches_its_definition_on_random_buffers_with_gaps) {
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        RingBuffer<double> b;
        std::uint64_t ns = rng() % 3;
        const int n = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) {
            Step<double> s{intern("x"), 0.0, Duration::from_nanos(ns)};
            if (rng() % 3 == 0) s.valid_until = Duration::from_nanos(ns + 1 + rng() % 4);
            b.insert_step(s);
            ns += 1 + rng() % 4;
        }
        const Duration window = Duration::from_nanos(rng() % (ns + 2));
        const Duration guard = Duration::from_nanos(rng() % (ns + 3));
        // Prunes a clone so that b stays whole for the expected count.
        RingBuffer<double> pruned = b.clone();
        guarded_prune(pruned, window, guard);
        const std::size_t removed = expected_removed(b, window, guard);
        ASSERT_EQ(pruned.size(), b.size() - removed) << "round " << round;
        EXPECT_EQ(pruned.front().timestamp, b[removed].timestamp);
    }
}

// The searches that start from a known count or from both ends give the
// count of the plain binary search, for every time before, at, between and
// after the steps, on buffers of every length up to 40.
TEST(RingBuffer, searches_from_a_count_or_from_both_ends_count_as_the_binary_search) {
    // Steps lie at odd nanoseconds 1, 3, ..., 2n - 1, so the times 0 to 2n + 2 hit before, at,
    // between and after every step, on buffers of 0 to 40 steps.
    for (std::uint64_t n = 0; n <= 40; ++n) {
        RingBuffer<double> b;
        for (std::uint64_t i = 0; i < n; ++i) {
            b.insert_step(Step<double>{intern("x"), 0.0, Duration::from_nanos(2 * i + 1)});
        }
        for (std::uint64_t ns = 0; ns <= 2 * n + 2; ++ns) {
            const Duration at = Duration::from_nanos(ns);
            const std::size_t before = b.count_before(at);
            EXPECT_EQ(detail::count_before_near_an_end(b, at), before) << n << " steps, " << ns;
            // count_before_from must give the same count from any starting count up to the answer
            // itself.
            for (std::size_t from = 0; from <= before; ++from) {
                EXPECT_EQ(detail::count_before_from(b, from, at), before) << from;
            }
        }
    }
}

}  // namespace
}  // namespace kavix
