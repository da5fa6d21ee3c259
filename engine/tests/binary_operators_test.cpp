#include "operators/binary_operators/binary_operators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "operators/atomic_operators/atomic_operators.hpp"
#include "operators/not_operator/not_operator.hpp"
#include "support/scripted_operator.hpp"

namespace kavix {
namespace {

using testing::sample;
using testing::Script;
using testing::scripted;
using RI = RobustnessInterval;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

Duration at(double secs) { return duration_from_secs_f64(secs); }

bool same(bool a, bool b) { return a == b; }
bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}
bool same(const RI& a, const RI& b) { return same(a.lower, b.lower) && same(a.upper, b.upper); }

template <class Y>
std::string text(const Y& v) {
    return record_text(v);
}

template <class Y>
using Timed = std::vector<std::pair<double, Y>>;

// One update of the parent: what each scripted child outputs in it, and what
// the parent must output.
template <class Y>
struct Round {
    Timed<Y> left;
    Timed<Y> right;
    Timed<Y> expected;
    OptDuration known_through = std::nullopt;
    // Bytes held after the update (caches and pending times), when given.
    std::optional<std::size_t> held = std::nullopt;
};

template <class Op>
struct Rig {
    using Y = typename Op::Output;
    std::unique_ptr<Op> op;
    std::shared_ptr<Script<Y>> left;
    std::shared_ptr<Script<Y>> right;
};

template <class Op>
Rig<Op> rig(Duration left_lookahead = Duration::ZERO, Duration right_lookahead = Duration::ZERO) {
    using Y = typename Op::Output;
    auto [l, ls] = scripted<Y>();
    auto [r, rs] = scripted<Y>();
    ls->lookahead = left_lookahead;
    rs->lookahead = right_lookahead;
    return Rig<Op>{std::make_unique<Op>(std::move(l), std::move(r)), ls, rs};
}

template <class Y>
void expect_outputs(const StepList<Y>& got, const Timed<Y>& want, const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].timestamp, at(want[i].first)) << label << " step " << i;
        EXPECT_TRUE(same(got[i].value, want[i].second))
            << label << " step " << i << ": " << text(got[i].value) << " instead of "
            << text(want[i].second);
        EXPECT_EQ(got[i].signal, "output") << label;
        EXPECT_EQ(got[i].valid_until, Duration::MAX) << label;
    }
}

// A copy's buffers have exactly their length as capacity, and scripted
// children count nothing, so a copy's size shows how much is held.
template <class Op>
std::size_t held_bytes(const Op& op) {
    return op.clone_box()->total_size() - 176;
}

// Plays the rounds on the rig; every update gets the same input sample, which
// reaches both children (their routing sets are empty).
template <class Op>
void play(Rig<Op>& r, const std::vector<Round<typename Op::Output>>& rounds,
          const std::string& label, bool check_known = false) {
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        r.left->then(rounds[i].left);
        r.right->then(rounds[i].right);
        const auto out = r.op->update(sample("x", 0, 0));
        expect_outputs(out, rounds[i].expected, label + " round " + std::to_string(i + 1));
        if (check_known || rounds[i].known_through) {
            EXPECT_EQ(r.op->known_through(), rounds[i].known_through)
                << label << " round " << i + 1;
        }
        if (rounds[i].held) {
            EXPECT_EQ(held_bytes(*r.op), *rounds[i].held) << label << " round " << i + 1;
        }
    }
}

// ---------------------------------------------------------------- delayed

TEST(BinaryDelayed, merges_the_two_caches_by_time_up_to_the_earlier_watermark) {
    {
        auto r = rig<And<double, false, false>>();
        play(r,
             {{{{0, 1}, {2, 5}}, {{1, 3}, {2, 2}, {3, 7}}, {{1, 1}, {2, 2}}},
              // The 2 s left step now holds until 4 s.
              {{{4, 0}}, {}, {{3, 5}}}},
             "And");
    }
    {
        auto r = rig<Or<double, false, false>>();
        play(r,
             {{{{0, 1}, {2, 5}}, {{1, 3}, {2, 2}, {3, 7}}, {{1, 3}, {2, 5}}},
              {{{4, 0}}, {}, {{3, 7}}},
              // Nothing new known on the right: nothing to output.
              {{{5, 9}}, {}, {}}},
             "Or");
    }
}

TEST(BinaryDelayed, combines_left_value_first_per_value_type) {
    struct RealCase {
        double left, right, conj, disj;
    };
    const std::vector<RealCase> reals = {
        {NaN, 3, 3, 3},          {3, NaN, 3, 3},        {NaN, NaN, NaN, NaN},   {1, 2, 1, 2},
        {0.0, -0.0, -0.0, -0.0}, {-0.0, 0.0, 0.0, 0.0}, {-INF, INF, -INF, INF},
    };
    for (const auto& c : reals) {
        const std::string label = text(c.left) + " with " + text(c.right);
        auto a = rig<And<double, false, false>>();
        play(a, {{{{0, c.left}}, {{0, c.right}}, {{0, c.conj}}}}, "And " + label);
        auto o = rig<Or<double, false, false>>();
        play(o, {{{{0, c.left}}, {{0, c.right}}, {{0, c.disj}}}}, "Or " + label);
    }
    struct BoolCase {
        bool left, right, conj, disj;
    };
    for (const auto& c : std::vector<BoolCase>{
             {true, false, false, true}, {false, false, false, false}, {true, true, true, true}}) {
        auto a = rig<And<bool, false, false>>();
        play(a, {{{{0, c.left}}, {{0, c.right}}, {{0, c.conj}}}}, "And bool");
        auto o = rig<Or<bool, false, false>>();
        play(o, {{{{0, c.left}}, {{0, c.right}}, {{0, c.disj}}}}, "Or bool");
    }
    auto a = rig<And<RI, false, false>>();
    play(a, {{{{0, RI{1, 2}}}, {{0, RI{0, 5}}}, {{0, RI{0, 2}}}}}, "And interval");
    auto o = rig<Or<RI, false, false>>();
    play(o, {{{{0, RI{1, 2}}}, {{0, RI{NaN, 5}}}, {{0, RI{1, 5}}}}}, "Or interval");
}

TEST(BinaryDelayed, child_steps_at_or_before_the_last_output_are_dropped) {
    auto r = rig<And<double, false, false>>();
    play(r,
         {{{{0, 1}}, {{0, 2}}, {{0, 1}}},
          // 0 s was output: the left step at 0 s is dropped, so 1 s below is
          // merged with the old left value 1, not with 9.
          {{{0, 9}}, {{1, 5}}, {}},
          {{{2, 3}}, {}, {{1, 1}}}},
         "drop");
    // A cached time that is given again takes the new value.
    auto s = rig<And<double, false, false>>();
    play(s, {{{{0, 1}, {2, 1}}, {{0, 5}}, {{0, 1}}}, {{{2, -4}}, {{3, 5}}, {{2, -4}}}}, "replace");
}

TEST(BinaryDelayed, crossing_steps_of_interpolating_atoms_are_merged) {
    auto positive = [](const char* s) {
        return std::make_unique<Atomic<bool>>(Predicate::greater_than(intern(s), 0), true);
    };
    And<bool, false, false> op(positive("x"), positive("y"));
    op.get_signal_identifiers();
    StepList<bool> out;
    for (const auto& s :
         {sample("x", -1, 0), sample("y", 1, 0), sample("x", 1, 2), sample("y", 3, 2)}) {
        op.update(s, out);
    }
    // x crosses 0 at 1 s and holds from 1.000000001 s on.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].timestamp, at(0));
    EXPECT_FALSE(out[0].value);
    EXPECT_EQ(out[1].timestamp, (Duration{1, 1}));
    EXPECT_TRUE(out[1].value);
    EXPECT_EQ(out[2].timestamp, at(2));
    EXPECT_TRUE(out[2].value);
}

TEST(BinaryDelayed, outputs_nothing_until_both_sides_have_output) {
    auto r = rig<And<bool, false, false>>();
    play(r, {{{{0, true}}, {}, {}}, {{{1, false}}, {}, {}}, {{}, {{0, true}}, {{0, true}}}},
         "one side first");
}

TEST(BinaryDelayed, prunes_to_the_step_in_force_at_the_earlier_watermark_minus_lookahead) {
    Timed<double> left_steps;
    for (int i = 0; i <= 10; ++i) left_steps.push_back({i, 1.0});
    Timed<double> right_steps;
    for (int i = 0; i <= 7; ++i) right_steps.push_back({i, 1.0});
    struct Case {
        const char* label;
        Duration lookahead;
        bool right_outputs;
        std::size_t kept_steps;
    };
    const std::vector<Case> cases = {
        // Watermarks 10 s and 7 s, lookahead 5 s: cutoff 2 s keeps 2..10 and 2..7.
        {"cutoff 2 s", Duration::from_secs(5), true, 9 + 6},
        {"lookahead beyond the watermark: cutoff zero", Duration::from_secs(9), true, 11 + 8},
        {"one watermark none: cutoff zero", Duration::from_secs(5), false, 11},
    };
    for (const auto& c : cases) {
        auto r = rig<And<double, false, false>>(c.lookahead);
        r.left->then(left_steps);
        r.right->then(c.right_outputs ? right_steps : Timed<double>{});
        r.op->update(sample("x", 0, 0));
        EXPECT_EQ(held_bytes(*r.op), c.kept_steps * 40) << c.label;
    }
}

TEST(BinaryDelayed, a_given_cache_step_expired_before_the_cutoff_is_pruned) {
    // The given left cache holds 0 s, valid only until 1 s, then 5 s. No left
    // step is in force at the cutoff 3 s, so 0 s goes although the next step
    // lies after the cutoff.
    RingBuffer<double> given;
    given.insert_step(Step<double>{output_name(), 1.0, at(0), at(1)});
    given.insert_step(output_step(2.0, at(5)));
    auto [l, ls] = scripted<double>();
    auto [r, rs] = scripted<double>();
    And<double, false, false> op(std::move(l), std::move(r), std::move(given));
    ls->then({{6, 3.0}});
    rs->then({{3, 4.0}});
    EXPECT_TRUE(op.update(sample("x", 0, 0)).empty());
    // Left keeps 5 s and 6 s, right its 3 s.
    EXPECT_EQ(held_bytes(op), 3 * 40u);
}

TEST(BinaryOperators, a_fault_in_the_right_child_keeps_the_left_sides_update) {
    Variables vars;
    auto [l, ls] = scripted<bool>();
    And<bool, false, false> op(std::move(l),
                               std::make_unique<Atomic<bool>>(
                                   Predicate::greater_than_var(intern("y"), intern("lim"), vars),
                                   false));
    ls->then({{0, true}});
    EXPECT_THROW(op.update(sample("y", 1, 0)), InternalFault);
    vars.set("lim", 0);
    // The left step of the faulted update was cached and known.
    expect_outputs(op.update(sample("y", 1, 0)), Timed<bool>{{0, true}}, "after the fault");
}

TEST(BinaryOperators, routing_sets_decide_which_child_sees_a_step) {
    auto [l, ls] = scripted<bool>();
    auto [r, rs] = scripted<bool>();
    auto [c, cs] = scripted<bool>();
    ls->signals = {intern("x")};
    rs->signals = {intern("y")};
    // The constant side reads no signal.
    auto inner = std::make_unique<Or<bool, false, false>>(std::move(r), std::move(c));
    And<bool, false, false> op(std::move(l), std::move(inner));

    // Before the routing sets are filled every step reaches every child.
    op.update(sample("z", 0, 0));
    EXPECT_EQ(ls->received.size(), 1u);
    EXPECT_EQ(rs->received.size(), 1u);
    EXPECT_EQ(cs->received.size(), 1u);

    const NameSet names = op.get_signal_identifiers();
    EXPECT_EQ(names.size(), 2u);
    EXPECT_TRUE(names.contains(intern("x")));
    EXPECT_TRUE(names.contains(intern("y")));
    EXPECT_TRUE(op.get_signal_identifiers() == names);

    struct Case {
        const char* signal;
        std::size_t left, right, constant;
    };
    const std::vector<Case> cases = {
        {"z", 0, 0, 0}, {"x", 1, 0, 0}, {"y", 0, 1, 1}, {"x", 1, 0, 0}};
    op.reset();  // routing survives a reset
    for (const auto& k : cases) {
        const std::size_t l0 = ls->received.size(), r0 = rs->received.size(),
                          c0 = cs->received.size();
        EXPECT_TRUE(op.update(sample(k.signal, 0, 1)).empty());
        EXPECT_EQ(ls->received.size() - l0, k.left) << k.signal;
        EXPECT_EQ(rs->received.size() - r0, k.right) << k.signal;
        EXPECT_EQ(cs->received.size() - c0, k.constant) << k.signal;
    }
}

TEST(BinaryOperators, routing_compares_names_by_text_for_small_and_large_routing_sets) {
    // A routing set of up to four names is tested without hashing, a larger
    // one through the set: both must let through a copy of a name interned
    // on another thread, and nothing else.
    Name x_elsewhere;
    std::thread([&] { x_elsewhere = intern("x"); }).join();
    ASSERT_NE(x_elsewhere.record(), intern("x").record());
    struct Case {
        const char* label;
        std::vector<const char*> left_names;
    };
    const std::vector<Case> cases = {
        {"one name", {"x"}},
        {"four names", {"a", "b", "c", "x"}},
        {"five names", {"a", "b", "c", "d", "x"}},
        {"nine names", {"a", "b", "c", "d", "e", "f", "g", "h", "x"}},
    };
    for (const auto& c : cases) {
        auto [l, ls] = scripted<bool>();
        auto [r, rs] = scripted<bool>();
        for (const char* n : c.left_names) ls->signals.push_back(intern(n));
        rs->signals = {intern("y")};
        And<bool, false, false> op(std::move(l), std::move(r));
        op.get_signal_identifiers();
        op.update(Step<double>{x_elsewhere, 0, at(1)});
        op.update(sample("x", 0, 2));
        op.update(sample("z", 0, 3));
        op.update(sample("y", 0, 4));
        EXPECT_EQ(ls->received.size(), 2u) << c.label;
        EXPECT_EQ(rs->received.size(), 1u) << c.label;
    }
    // A copy routes alike: the x step from the other thread reaches its left
    // atom, which decides 0 s with the y step.
    And<bool, false, false> op(
        std::make_unique<Atomic<bool>>(Predicate::greater_than(intern("x"), 0), false),
        std::make_unique<Atomic<bool>>(Predicate::greater_than(intern("y"), 0), false));
    op.get_signal_identifiers();
    auto copy = op.clone_box();
    EXPECT_TRUE(copy->update(Step<double>{x_elsewhere, 1, at(0)}).empty());
    expect_outputs(copy->update(sample("y", 1, 0)), Timed<bool>{{0, true}}, "copy");
}

TEST(BinaryDelayed, a_prune_past_the_last_output_starts_the_next_merge_at_the_front) {
    // The given left steps hold only until 1 s and 6 s, so 3 s, 6 s and 7 s
    // have no left value: the first update outputs 0 s and 5 s, and the
    // prune to 7 s removes the right steps 0 s, 3 s and 6 s, one more than
    // the merge had passed. The next merge starts at the front of both caches.
    RingBuffer<double> given;
    given.insert_step(Step<double>{output_name(), 1.0, at(0), at(1)});
    given.insert_step(Step<double>{output_name(), 2.0, at(5), at(6)});
    auto [l, ls] = scripted<double>();
    auto [r, rs] = scripted<double>();
    Rig<And<double, false, false>> rig_{
        std::make_unique<And<double, false, false>>(std::move(l), std::move(r), std::move(given)),
        ls, rs};
    play(rig_,
         // Left keeps 10 s, right 7 s.
         {{{{10, 4}}, {{0, 3}, {3, 5}, {6, 0}, {7, 9}}, {{0, 1}, {5, 2}}, std::nullopt, 2 * 40},
          {{{12, 6}}, {{11, 1}}, {{10, 4}, {11, 1}}}},
         "prune past the last output");
}

TEST(BinaryOperators, signal_names_of_a_nested_tree_of_atoms) {
    auto inner = std::make_unique<Or<double, false, false>>(
        std::make_unique<Atomic<double>>(Predicate::less_than(intern("y"), 2), false),
        std::make_unique<Atomic<double>>(Predicate::true_(), false));
    And<double, false, false> op(
        std::make_unique<Atomic<double>>(Predicate::greater_than(intern("x"), 1), false),
        std::move(inner));
    EXPECT_EQ(op.total_size(), 176u + 176u + 3 * 48u);
    const NameSet names = op.get_signal_identifiers();
    EXPECT_EQ(names.size(), 2u);
    // Each routing set of the root holds one name (3 slots each); the inner
    // Or's constant side stays empty.
    EXPECT_EQ(op.total_size(), 176u + 176u + 3 * 48u + 2 * 3 * 9u + 3 * 9u);
    // The y step reaches the inner Or, whose constant side answers it too,
    // so the inner Or is known at 1 s; the x step then decides the root.
    op.update(sample("y", 5, 1));
    const auto out = op.update(sample("x", 3, 1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].value, 2.0);
}

TEST(BinaryOperators, interface_answers) {
    auto [l, ls] = scripted<double>();
    auto [r, rs] = scripted<double>();
    ls->reach = Reach{Duration::from_secs(4), Duration::from_secs(1)};
    rs->reach = Reach{Duration::from_secs(2), Duration::from_secs(6)};
    ls->lookahead = Duration::from_secs(3);
    rs->lookahead = Duration::from_secs(5);
    Or<double, false, true> op(std::move(l), std::move(r));
    EXPECT_EQ(op.reach(), (Reach{Duration::from_secs(4), Duration::from_secs(6)}));
    EXPECT_EQ(op.get_max_lookahead(), Duration::from_secs(5));
    EXPECT_EQ(op.known_through(), std::nullopt);

    auto atom = [](const char* s, double c, bool less) {
        return std::make_unique<Atomic<bool>>(
            less ? Predicate::less_than(intern(s), c) : Predicate::greater_than(intern(s), c),
            false);
    };
    And<bool, false, false> conj(atom("x", 1, false), atom("y", 2, true));
    EXPECT_EQ(conj.to_string(), "(x > 1) \u2227 (y < 2)");
    EXPECT_EQ(conj.total_size(), 272u);
    EXPECT_EQ(conj.known_through(), std::nullopt);
    Or<bool, true, false> implication(std::make_unique<Not<bool>>(atom("x", 1, false)),
                                      atom("y", 2, true));
    EXPECT_EQ(implication.to_string(), "(\u00ac(x > 1)) v (y < 2)");
    // An eager node over booleans states each decided piece whole.
    EXPECT_EQ(implication.values_through(), Duration::MAX);
}

TEST(BinaryOperators, reset_keeps_capacities_and_a_copy_evolves_independently) {
    auto r = rig<And<double, false, false>>();
    r.left->then({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}});
    r.right->then({});
    r.op->update(sample("x", 0, 0));
    const std::size_t grown = r.op->total_size();
    EXPECT_EQ(grown, 176u + 8 * 40u);

    auto copy = r.op->clone_box();
    r.op->reset();
    EXPECT_EQ(r.left->resets, 1);
    EXPECT_EQ(r.right->resets, 1);
    EXPECT_EQ(r.op->total_size(), grown);

    // The reset node holds nothing and has forgotten its watermarks: a right
    // step alone gives nothing. The copy still holds the five left steps.
    EXPECT_EQ(held_bytes(*r.op), 0u);
    EXPECT_EQ(held_bytes(*copy), 5 * 40u);
    r.left->then({});
    r.right->then({{2, 0}});
    EXPECT_TRUE(r.op->update(sample("x", 0, 0)).empty());
}

TEST(BinaryOperators, copy_gives_the_same_outputs_as_the_original) {
    auto atom = [](const char* s) {
        return std::make_unique<Atomic<bool>>(Predicate::greater_than(intern(s), 0), false);
    };
    auto op = std::make_unique<Or<bool, true, false>>(atom("x"), atom("y"));
    op->get_signal_identifiers();
    op->update(sample("x", -1, 0));
    auto copy = op->clone_box();
    const std::vector<Step<double>> rest = {sample("y", 1, 0), sample("x", 1, 1),
                                            sample("y", -1, 1), sample("x", -1, 2)};
    for (const auto& s : rest) {
        const auto a = op->update(s);
        const auto b = copy->update(s);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].timestamp, b[i].timestamp);
            EXPECT_EQ(a[i].value, b[i].value);
            EXPECT_EQ(a[i].signal, b[i].signal);
            EXPECT_EQ(a[i].valid_until, b[i].valid_until);
        }
    }
    // The copy reset answers as a fresh node; the original goes on.
    copy->reset();
    auto fresh = op->clone_box();
    fresh->reset();
    for (const auto& s : rest) {
        EXPECT_EQ(copy->update(s).size(), fresh->update(s).size());
    }
}

// ------------------------------------------------------ robustness interval

// "0 (1, 2); 1ns~ (-inf, 4)": one update's steps, "~" marking a step that
// only says where the value changes between output times.
std::string restated(const StepList<RI>& steps) {
    std::string out;
    for (const Step<RI>& s : steps) {
        if (!out.empty()) out += "; ";
        out += duration_text(s.timestamp);
        out += s.signal == "output" ? " (" : "~ (";
        append_plain_real(out, s.value.lower);
        out += ", ";
        append_plain_real(out, s.value.upper);
        out += ')';
        EXPECT_EQ(s.valid_until, Duration::MAX);
    }
    return out;
}

// Scripted children answer their latest output as values_through, as a
// comparison does: each is known through its latest step.
template <class Op>
std::vector<std::string> restate_rounds(Rig<Op>& r, const std::vector<Round<RI>>& rounds) {
    std::vector<std::string> got;
    for (const Round<RI>& round : rounds) {
        r.left->then(round.left);
        r.right->then(round.right);
        got.push_back(restated(r.op->update(sample("x", 0, 0))));
    }
    return got;
}

TEST(BinaryRosi, combines_the_sides_wherever_either_changes_the_unknown_included) {
    // The left side is known through 0 s, the right through 1 s: from just
    // after 0 s the left side is undetermined, from just after 1 s both.
    auto a = rig<And<RI, false, true>>();
    EXPECT_EQ(restate_rounds(a, {{{{0, RI{1, 2}}}, {{0, RI{3, 4}}, {1, RI{0, 5}}}, {}}}),
              (std::vector<std::string>{"0ns (1, 2); 1ns~ (-inf, 4); 1s (-inf, 5); 1.000000001s~ "
                                        "(-inf, inf)"}));
    auto o = rig<Or<RI, false, true>>();
    EXPECT_EQ(restate_rounds(o, {{{{0, RI{1, 2}}}, {{0, RI{3, 4}}, {1, RI{0, 5}}}, {}}}),
              (std::vector<std::string>{"0ns (3, 4); 1ns~ (3, inf); 1s (0, inf); 1.000000001s~ "
                                        "(-inf, inf)"}));
    // A NaN bound is no value: the other side's bound stands.
    auto n = rig<And<RI, false, true>>();
    EXPECT_EQ(restate_rounds(n, {{{{0, RI{NaN, 2}}}, {{0, RI{3, NaN}}}, {}}}),
              (std::vector<std::string>{"0ns (3, 2); 1ns~ (-inf, inf)"}));
    // A side that has output nothing yet is undetermined.
    auto u = rig<And<RI, false, true>>();
    EXPECT_EQ(restate_rounds(u, {{{{0, RI{1, 2}}}, {}, {}}}),
              (std::vector<std::string>{"0ns (-inf, 2); 1ns~ (-inf, inf)"}));
}

TEST(BinaryRosi, restates_from_where_a_side_changed_through_all_the_last_update_gave) {
    // Each side is known through its sampled_through; with a lookahead of
    // 1 s on the left, a time is final once both are sampled 1 s past it.
    auto r = rig<And<RI, false, true>>(Duration::from_secs(1));
    const auto sampled = [&](double s) { r.left->sampled_through = r.right->sampled_through = at(s); };
    std::vector<std::string> got;
    const auto round = [&](Round<RI> step) {
        for (const std::string& text : restate_rounds(r, {std::move(step)})) got.push_back(text);
    };
    sampled(0);
    round({{{0, RI{1, 3}}, {1, RI{2, 2}}}, {{0, RI{2, 2}}}, {}});
    sampled(1);
    round({{{1, RI{2, 2}}}, {{1, RI{2, 2}}, {2, RI{0, 0}}}, {}});
    sampled(2);
    round({{}, {{3, RI{1, 1}}}, {}});
    round({{}, {{4, RI{1, 1}}}, {}});
    EXPECT_EQ(got, (std::vector<std::string>{
                       // The left step at 1 s lies past what the left side knows.
                       "0ns (1, 2); 1ns~ (-inf, inf); 1s (-inf, inf)",
                       // Both sides now known from just after 0 s on, where
                       // the restatement starts; 0 s is final.
                       "1ns~ (1, 2); 1s (2, 2); 1.000000001s~ (-inf, inf); 2s (-inf, inf)",
                       "1.000000001s~ (2, 2); 2s (0, 0); 2.000000001s~ (-inf, inf); 3s (-inf, inf)",
                       // Only the right side's new step at 4 s changed.
                       "4s (-inf, inf)",
                   }));
    // The caches keep the steps from the one in force just after 1 s on.
    EXPECT_EQ(held_bytes(*r.op), (1 + 4) * 48u);
}

// An operator over two comparisons or constants, its routing sets filled.
template <class Op>
std::unique_ptr<Op> over(Predicate left, Predicate right) {
    using Y = typename Op::Output;
    auto op = std::make_unique<Op>(std::make_unique<Atomic<Y>>(std::move(left), false),
                                   std::make_unique<Atomic<Y>>(std::move(right), false));
    op->get_signal_identifiers();
    return op;
}

TEST(BinaryRosi, a_side_that_reads_no_signal_is_known_everywhere_and_holds_nothing_back) {
    const Name x = intern("x");
    // True answers every step, also y's, whose times it outputs; it holds
    // the value through any time and finality waits for x alone.
    auto a = over<And<RI, false, true>>(Predicate::greater_than(x, 0), Predicate::true_());
    std::vector<std::string> got;
    for (const auto& s : {sample("x", 1, 0), sample("y", 0, 2), sample("x", 2, 1), sample("y", 0, 0.5),
                          sample("x", 3, 3)}) {
        got.push_back(restated(a->update(s)));
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       // 0 s is final at once: x is sampled there.
                       "0ns (1, 1); 1ns~ (-inf, inf)",
                       "2s (-inf, inf)",
                       // x known through 1 s holds its value there.
                       "1ns~ (1, 1); 1s (2, 2); 1.000000001s~ (-inf, inf); 2s (-inf, inf)",
                       // True's step at 0.5 s, late, where the value is final.
                       "1.000000001s~ (-inf, inf); 2s (-inf, inf)",
                       "1.000000001s~ (2, 2); 2s (2, 2); 3s (3, 3); 3.000000001s~ (-inf, inf)",
                   }));
    // Both sides constant: one value, output once for each new time.
    auto c = over<Or<RI, false, true>>(Predicate::false_(), Predicate::true_());
    got.clear();
    for (const auto& s : {sample("x", 0, 1), sample("y", 0, 3), sample("x", 0, 2)}) {
        got.push_back(restated(c->update(s)));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"1s (inf, inf)", "3s (inf, inf)", "2s (inf, inf)"}));
}

TEST(BinaryRosi, a_time_from_one_cache_before_the_other_sides_first_step) {
    // The right side's first step is at 1 s: before it the right side is
    // unknown, so 0 s holds only what the left side bounds.
    auto a = rig<And<RI, false, true>>();
    EXPECT_EQ(restate_rounds(a, {{{{0, RI{1, 2}}, {1, RI{1, 2}}}, {{1, RI{3, 4}}}, {}}}),
              (std::vector<std::string>{"0ns (-inf, 2); 1s (1, 2); 1.000000001s~ (-inf, inf)"}));
    auto o = rig<Or<RI, false, true>>();
    EXPECT_EQ(restate_rounds(o, {{{{0, RI{1, 2}}, {1, RI{1, 2}}}, {{1, RI{3, 4}}}, {}}}),
              (std::vector<std::string>{"0ns (1, inf); 1s (3, 4); 1.000000001s~ (-inf, inf)"}));
}

TEST(BinaryRosi, a_side_restating_a_time_replaces_the_value_it_gave_there) {
    // Lookaheads of 2 s keep every time open here. The left child restates
    // 0 s alone in the second update: its new value holds until its step at
    // 1 s, which stays, and replaces the one given before.
    const Duration two = Duration::from_secs(2);
    auto r = rig<Or<RI, false, true>>(two, two);
    EXPECT_EQ(
        restate_rounds(r, {{{{0, RI{0, 0}}, {1, RI{-3, -3}}}, {{0, RI{-1, -1}}, {1, RI{3, 3}}}, {}},
                           {{{0, RI{5, 5}}}, {{2, RI{-2, -2}}}, {}}}),
        (std::vector<std::string>{"0ns (0, 0); 1s (3, 3); 1.000000001s~ (-inf, inf)",
                                  "0ns (5, 5); 1s (3, 3); 1.000000001s~ (3, inf); 2s (-2, inf); "
                                  "2.000000001s~ (-inf, inf)"}));
}

TEST(BinaryRosi, a_lookahead_up_to_the_largest_time_faults_nothing_and_keeps_every_time_open) {
    // A time is final once the input is sampled its lookahead past it: with
    // the largest lookahead none is, and no sum is formed that could
    // overflow. A left child restating 1 s then still changes it; with no
    // lookahead 1 s was final after the first update and stays as it was.
    struct Case {
        Duration lookahead;
        std::string second;
    };
    const std::vector<Case> cases = {
        {Duration::MAX, "1s (1, 1); 1.000000001s~ (-inf, inf)"},
        {*checked_sub(Duration::MAX, at(1)), "1s (1, 1); 1.000000001s~ (-inf, inf)"},
        {Duration::ZERO, "1.000000001s~ (-inf, inf)"},
    };
    for (const Case& c : cases) {
        auto r = rig<And<RI, false, true>>(c.lookahead);
        EXPECT_EQ(
            restate_rounds(r, {{{{1, RI{0, 0}}}, {{1, RI{2, 2}}}, {}}, {{{1, RI{1, 1}}}, {}, {}}}),
            (std::vector<std::string>{"0ns~ (-inf, inf); 1s (0, 0); 1.000000001s~ (-inf, inf)",
                                      c.second}))
            << duration_text(c.lookahead);
    }
}

// ------------------------------------------------------------------- eager

TEST(BinaryEager, absorbing_values_of_reals_and_intervals) {
    {
        auto r = rig<And<double, true, false>>();
        play(r, {{{{0, -INF}, {1, -INF}, {2, NaN}, {3, -INF}}, {}, {{0, -INF}, {1, -INF}}}},
             "And real");
    }
    {
        auto r = rig<Or<double, true, false>>();
        play(r, {{{}, {{0, INF}, {1, 5}, {2, INF}}, {{0, INF}}}}, "Or real");
    }
    {
        auto r = rig<And<RI, true, false>>();
        play(r,
             {{{{0, RI{-INF, -INF}}, {1, RI{-INF, 0}}, {2, RI{-INF, -INF}}},
               {},
               {{0, RI{-INF, -INF}}}}},
             "And interval");
    }
    {
        auto r = rig<Or<RI, true, false>>();
        play(r, {{{{0, RI{INF, INF}}, {1, RI{NaN, INF}}}, {}, {{0, RI{INF, INF}}}}}, "Or interval");
    }
}

// Eager booleans over real atoms; returns, per sample, the outputs.
std::vector<StepList<bool>> run(StlOperatorTrait<bool>& op,
                                const std::vector<Step<double>>& samples) {
    op.get_signal_identifiers();
    std::vector<StepList<bool>> outs;
    for (const auto& s : samples) outs.push_back(op.update(s));
    return outs;
}

std::unique_ptr<StlOperatorTrait<bool>> positive(const char* signal) {
    return std::make_unique<Atomic<bool>>(Predicate::greater_than(intern(signal), 0), false);
}

template <bool EAGER>
std::unique_ptr<StlOperatorTrait<bool>> nested_or() {
    return std::make_unique<Or<bool, EAGER, false>>(
        std::make_unique<And<bool, EAGER, false>>(positive("x"), positive("y")), positive("x"));
}

// The verdicts of an eager update: its steps named "output".
Timed<bool> verdicts(const StepList<bool>& steps) {
    Timed<bool> out;
    for (const auto& s : steps) {
        if (s.signal == "output") out.emplace_back(as_secs_f64(s.timestamp), s.value);
    }
    return out;
}

// Eager over booleans: a time is decided where a side absorbs (false for
// And, true for Or) or both sides are decided, whichever side's sample
// comes first, and gets its verdict once, with the sample that decides it.
TEST(BinaryEager, decides_where_a_side_absorbs_or_both_are_decided) {
    const std::vector<Step<double>> samples = {sample("x", 1, 0), sample("y", -1, 0),
                                               sample("x", -1, 1), sample("x", 1, 2),
                                               sample("y", 1, 2)};
    struct Case {
        bool is_and;
        std::vector<Timed<bool>> verdicts;  // per sample
    };
    const std::vector<Case> cases = {
        // 0 waits for y; x alone decides 1; 2 waits for y again.
        {true, {{}, {{0, false}}, {{1, false}}, {}, {{2, true}}}},
        // x alone decides 0 and 2; 1 waits until y is known through it,
        // after 2 got its verdict.
        {false, {{{0, true}}, {}, {}, {{2, true}}, {{1, false}}}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<StlOperatorTrait<bool>> op;
        if (c.is_and) {
            op = std::make_unique<And<bool, true, false>>(positive("x"), positive("y"));
        } else {
            op = std::make_unique<Or<bool, true, false>>(positive("x"), positive("y"));
        }
        op->get_signal_identifiers();
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < samples.size(); ++i) {
                EXPECT_EQ(verdicts(op->update(samples[i])), c.verdicts[i])
                    << op->to_string() << " sample " << i << " round " << round;
            }
            op->reset();
        }
    }
}

TEST(BinaryEager, a_parent_takes_a_childs_verdicts_wherever_they_lie) {
    // ((x > 0) ∧ (y > 0)) v (x > 0): x alone fails at 1 s on both sides of
    // the Or, which decides 1 s with x's sample, while y is known only
    // through 0 s; the delayed monitor waits for y.
    const std::vector<Step<double>> samples = {sample("x", -1, 0), sample("y", 1, 0),
                                               sample("x", -1, 1), sample("y", -1, 1),
                                               sample("y", -1, 2)};
    auto delayed = nested_or<false>();
    auto eager = nested_or<true>();
    const std::vector<Timed<bool>> want_delayed = {{}, {{0, false}}, {}, {{1, false}}, {}};
    const std::vector<Timed<bool>> want_eager = {{{0, false}}, {}, {{1, false}}, {}, {}};
    const auto d = run(*delayed, samples);
    const auto e = run(*eager, samples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        expect_outputs(d[i], want_delayed[i], "delayed sample " + std::to_string(i + 1));
        EXPECT_EQ(verdicts(e[i]), want_eager[i]) << "eager sample " << i + 1;
    }
}

TEST(BinaryEager, what_is_final_is_forgotten) {
    // x = -1 then y = 1 at each instant: each time is decided by x alone,
    // then settled once y is known. The node's size must not grow.
    auto op = std::make_unique<And<bool, true, false>>(positive("x"), positive("y"));
    op->get_signal_identifiers();
    std::size_t size_after_ten = 0;
    for (int i = 0; i < 4000; ++i) {
        EXPECT_EQ(verdicts(op->update(sample("x", -1, i))), (Timed<bool>{{double(i), false}}))
            << i;
        EXPECT_TRUE(verdicts(op->update(sample("y", 1, i))).empty()) << i;
        if (i == 9) size_after_ten = op->total_size();
    }
    EXPECT_EQ(op->total_size(), size_after_ten);
}

// ------------------------------------------------------ eager over reals

// Eager nodes over reals and intervals keep the delayed mode's merge, and
// decide a time that one side alone knows only by its infinite extreme:
// -inf decides an And, inf an Or. Such a time waits among the pending times
// until both sides know it. Over -inf and inf alone the reals act as
// booleans (false and true).
constexpr double NO = -INF;
constexpr double YES = INF;

TEST(BinaryEager, child_steps_at_the_last_output_time_are_dropped) {
    auto r = rig<And<double, true, false>>();
    play(r,
         {{{{0, 1}}, {{0, 1}}, {{0, 1}}},
          // 0 s was settled: the left 5 at 0 s is dropped, so 1 s is merged
          // with the old left value 1, not with 5, once the left side is
          // known there.
          {{{0, 5}}, {{1, 3}}, {}},
          {{{2, 7}}, {}, {{1, 1}}}},
         "drop");
}

TEST(BinaryEager, a_step_routed_to_neither_child_still_merges_and_prunes) {
    auto [l, ls] = scripted<double>();
    auto [r, rs] = scripted<double>();
    ls->signals = {intern("x")};
    rs->signals = {intern("y")};
    ls->known_through = Duration::ZERO;
    And<double, true, false> op(std::move(l), std::move(r));
    op.get_signal_identifiers();
    ls->then({{0, 1}, {1, 1}});
    rs->then({{0, 2}, {1, 2}});
    EXPECT_TRUE(op.update(sample("x", 0, 1)).empty());
    expect_outputs(op.update(sample("y", 0, 1)), Timed<double>{{0, 1}}, "left known through 0");
    // A z step reaches no child, but the left child's known_through is asked
    // again: it now covers 1 s, which is merged, and both caches are pruned.
    ls->known_through = at(1);
    expect_outputs(op.update(sample("z", 0, 1)), Timed<double>{{1, 1}}, "left known through 1");
    EXPECT_EQ(ls->received.size(), 1u);
    EXPECT_EQ(rs->received.size(), 1u);
    EXPECT_EQ(op.known_through(), at(1));
    // Two cached steps and two routing sets of one name (3 slots each).
    EXPECT_EQ(held_bytes(op), 2 * 40u + 2 * 3 * 9u);
}

TEST(BinaryEager, early_decisions_pending_times_and_known_through) {
    auto r = rig<And<double, true, false>>();
    // The held bytes show the pending times (12 each) beside the cached
    // steps (40 each). In the fifth update 5 s is met again at the common
    // watermark and dropped as already output: that settles it, so it leaves
    // the pending times there and then.
    play(r,
         {{{{0, YES}}, {}, {}, Duration::ZERO, 40},
          {{}, {{0, YES}}, {{0, YES}}, Duration::ZERO, 2 * 40},
          {{{5, NO}}, {}, {{5, NO}}, Duration::ZERO, 3 * 40 + 12},
          {{}, {{3, YES}}, {{3, YES}}, at(3), 3 * 40 + 12},
          {{}, {{6, YES}}, {}, at(5), 3 * 40},
          {{{7, YES}}, {}, {{6, NO}}, at(6), 3 * 40}},
         "six updates", true);
    // Nothing is pending any more; the caches keep 5 s and 7 s on the left
    // and 6 s on the right.
    EXPECT_EQ(held_bytes(*r.op), 3 * 40u);
}

TEST(BinaryEager, a_time_output_early_between_two_pending_times_is_not_output_again) {
    // 8 s is output early after 10 s: the pending times are not in output
    // order by time, and each must still be found.
    auto r = rig<And<double, true, false>>();
    r.left->then({{0, NO}, {10, NO}});
    r.right->then({});
    expect_outputs(r.op->update(sample("x", 0, 0)), Timed<double>{{0, NO}, {10, NO}}, "left alone");
    // The right side is known only through 5 s: its 8 s step is not yet
    // usable, but the left -inf in force at 8 s decides it.
    r.right->known_through = at(5);
    r.left->then({});
    r.right->then({{8, NO}});
    expect_outputs(r.op->update(sample("x", 0, 0)), Timed<double>{{8, NO}}, "8 s early");
    // Known through 10 s (the right side holds its 8 s value there): 8 s and
    // 10 s are met on both sides; both were output before. They settle and
    // leave, 0 s with them.
    r.right->known_through = at(10);
    r.left->then({});
    r.right->then({});
    expect_outputs(r.op->update(sample("x", 0, 0)), Timed<double>{}, "nothing again");
    EXPECT_EQ(r.op->known_through(), at(10));
    EXPECT_EQ(held_bytes(*r.op), 2 * 40u);
    r.left->then({{12, YES}});
    r.right->then({{12, YES}});
    r.right->known_through = std::nullopt;
    expect_outputs(r.op->update(sample("x", 0, 0)), Timed<double>{{12, YES}}, "both known");
}

TEST(BinaryEager, one_sided_outputs_stop_at_the_first_undecided_time) {
    struct Case {
        const char* label;
        bool is_and;
        std::vector<Round<double>> rounds;
    };
    const std::vector<Case> cases = {
        {"And, right silent",
         true,
         {{{{0, NO}}, {}, {{0, NO}}},
          {{{1, NO}}, {}, {{1, NO}}},
          {{{2, YES}}, {}, {}},
          {{{3, NO}}, {}, {}}}},
        {"Or, right silent",
         false,
         {{{{0, YES}}, {}, {{0, YES}}},
          {{{1, YES}}, {}, {{1, YES}}},
          {{{2, NO}}, {}, {}},
          {{{3, YES}}, {}, {}}}},
        {"Or, right silent, undecided first", false, {{{{0, NO}}, {}, {}}, {{{1, YES}}, {}, {}}}},
        {"And, a time before the other side's first step is never output",
         true,
         {{{{1, NO}}, {{2, YES}}, {}}, {{{3, YES}}, {{4, YES}}, {{2, NO}, {3, YES}}}}},
        {"Or, early output beyond the common watermark",
         false,
         {{{{1, YES}}, {{2, NO}}, {}}, {{{3, YES}}, {{4, YES}}, {{2, YES}, {3, YES}, {4, YES}}}}},
        {"And, one side first then the other at the same time",
         true,
         {{{{0, YES}}, {}, {}, Duration::ZERO}, {{}, {{0, NO}}, {{0, NO}}, at(0)}}},
    };
    for (const auto& c : cases) {
        if (c.is_and) {
            auto r = rig<And<double, true, false>>();
            play(r, c.rounds, c.label);
        } else {
            auto r = rig<Or<double, true, false>>();
            play(r, c.rounds, c.label);
        }
    }
    // The And with a silent right side: 0 s and 1 s wait as pending times,
    // and the node is known only through zero.
    auto r = rig<And<double, true, false>>();
    play(r, cases[0].rounds, "pending");
    EXPECT_EQ(r.op->known_through(), Duration::ZERO);
    EXPECT_EQ(held_bytes(*r.op), 4 * 40u + 2 * 12u);
}

std::unique_ptr<StlOperatorTrait<double>> positive_real(const char* signal) {
    return std::make_unique<Atomic<double>>(Predicate::greater_than(intern(signal), 0), false);
}

template <bool EAGER>
std::unique_ptr<StlOperatorTrait<double>> nested_real_or() {
    return std::make_unique<Or<double, EAGER, false>>(
        std::make_unique<And<double, EAGER, false>>(positive_real("x"), positive_real("y")),
        positive_real("x"));
}

// Eager reals over real atoms; returns, per sample, the outputs.
std::vector<StepList<double>> run(StlOperatorTrait<double>& op,
                                  const std::vector<Step<double>>& samples) {
    op.get_signal_identifiers();
    std::vector<StepList<double>> outs;
    for (const auto& s : samples) outs.push_back(op.update(s));
    return outs;
}

TEST(BinaryEager, parent_follows_a_known_through_raised_without_output) {
    // ((x > 0) ∧ (y > 0)) v (x > 0) over reals, x = -inf: at the 4th sample
    // the inner And settles 1 s without outputting anything (1 s was output
    // early), and raises its known_through to 1 s. The Or must decide 1 s
    // then, as delayed mode does.
    const std::vector<Step<double>> samples = {sample("x", NO, 0), sample("y", 1, 0),
                                               sample("x", NO, 1), sample("y", -1, 1),
                                               sample("y", -1, 2)};
    auto delayed = nested_real_or<false>();
    auto eager = nested_real_or<true>();
    const std::vector<Timed<double>> want_delayed = {{}, {{0, NO}}, {}, {{1, NO}}, {}};
    // Eager decides 0 s at once: x > 0 is -inf on both sides of the Or.
    const std::vector<Timed<double>> want_eager = {{{0, NO}}, {}, {}, {{1, NO}}, {}};
    const auto d = run(*delayed, samples);
    const auto e = run(*eager, samples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        expect_outputs(d[i], want_delayed[i], "delayed sample " + std::to_string(i + 1));
        expect_outputs(e[i], want_eager[i], "eager sample " + std::to_string(i + 1));
    }
}

TEST(BinaryEager, pending_times_settle_when_the_other_side_catches_up) {
    // Over reals, x = -inf then y = 1 at each instant: every time is first
    // output early and then met again once y is known. The pending queue
    // must not grow.
    auto op = std::make_unique<And<double, true, false>>(positive_real("x"), positive_real("y"));
    op->get_signal_identifiers();
    std::size_t size_after_ten = 0;
    for (int i = 0; i < 4000; ++i) {
        const auto early = op->update(sample("x", NO, i));
        ASSERT_EQ(early.size(), 1u) << i;
        EXPECT_EQ(early[0].timestamp, at(i));
        EXPECT_EQ(early[0].value, NO);
        EXPECT_TRUE(op->update(sample("y", 1, i)).empty()) << i;
        EXPECT_EQ(op->known_through(), at(i));
        if (i == 9) size_after_ten = op->total_size();
    }
    EXPECT_EQ(op->total_size(), size_after_ten);
}

TEST(SettleEagerWatermark, settles_the_latest_time_at_or_before_the_watermark) {
    auto steps = [](std::vector<double> times) {
        StepList<bool> list;
        for (double t : times) list.push_back(output_step(false, at(t)));
        return list;
    };
    auto pending_of = [](const Ring<Duration>& q) {
        std::vector<Duration> v;
        for (std::size_t i = 0; i < q.size(); ++i) v.push_back(q[i]);
        return v;
    };
    struct Case {
        const char* label;
        std::vector<double> pending_before;  // in time order, as the queue keeps it
        OptDuration last_before;
        std::vector<double> outputs;
        OptDuration watermark;
        OptDuration settled_by_filter;
        OptDuration last_after;
        std::vector<double> pending_after;
    };
    const std::vector<Case> cases = {
        {"no watermark: everything waits",
         {},
         std::nullopt,
         {0, 1},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {0, 1}},
        {"outputs on both sides of the watermark",
         {7},
         at(1),
         {2, 3, 5},
         at(3),
         std::nullopt,
         at(3),
         {5, 7}},
        {"nothing at or before the watermark",
         {4, 9},
         at(1),
         {6},
         at(5),
         std::nullopt,
         at(1),
         {4, 6, 9}},
        {"an early time between pending times goes in time order",
         {0, 10},
         std::nullopt,
         {8},
         at(5),
         std::nullopt,
         std::nullopt,
         {0, 8, 10}},
        {"a dropped pending time settles", {0, 4}, std::nullopt, {}, at(0), at(0), at(0), {4}},
        {"the later of output and dropped time", {2, 8}, at(1), {3}, at(5), at(4), at(4), {8}},
    };
    for (const auto& c : cases) {
        Ring<Duration> pending;
        for (double t : c.pending_before) pending.push_back(at(t));
        OptDuration last = c.last_before;
        const auto out = steps(c.outputs);
        settle_eager_watermark<bool>(out, c.watermark, c.settled_by_filter, last, pending);
        EXPECT_EQ(last, c.last_after) << c.label;
        std::vector<Duration> want;
        for (double t : c.pending_after) want.push_back(at(t));
        EXPECT_EQ(pending_of(pending), want) << c.label;
    }
}

}  // namespace
}  // namespace kavix
