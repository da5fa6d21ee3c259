/*
 * Tests the core value types: Duration arithmetic, conversion from float seconds and its text
 * form, the plain and record text of reals, quoted texts, robustness semantics over bool, double
 * and RobustnessInterval, the name interner, NameSet and the shared Variables store. Each test
 * builds values with small helpers and compares them with expected values or exact fault messages.
 * Fault tests catch InternalFault and compare what() character for character, so rewording a
 * message breaks them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "core/duration.hpp"
#include "core/format.hpp"
#include "core/internal_fault.hpp"
#include "core/name_set.hpp"
#include "core/robustness_interval.hpp"
#include "core/semantics.hpp"
#include "core/variables.hpp"
#include "interner/interner.hpp"
#include "ring_buffer/step.hpp"

namespace kavix {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Quiet NaN, used to check how each operation passes on or skips NaN.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Shorthand builder. Every call here passes ns below one second.
Duration d(std::uint64_t s, std::uint32_t ns) { return Duration{s, ns}; }

TEST(Duration, ordering_is_by_seconds_then_nanos) {
    // The addition test shows MAX is d(UINT64_MAX, 999'999'999), so this value sits exactly one
    // nanosecond under it.
    EXPECT_GT(Duration::MAX, d(UINT64_MAX, 999'999'998));
    EXPECT_EQ(Duration::MAX, Duration::MAX);
    EXPECT_GT(d(1, 0), d(0, 999'999'999));
}

TEST(Duration, addition_carries_and_faults_on_overflow) {
    // 600ms plus 400ms carries one whole second and leaves zero nanos.
    EXPECT_EQ(add(d(0, 600'000'000), d(0, 400'000'000)), d(1, 0));
    // Reaching exactly MAX is not an overflow. Only going past it faults.
    EXPECT_EQ(add(d(UINT64_MAX, 0), d(0, 999'999'999)), Duration::MAX);
    EXPECT_EQ(add(Duration::MAX, Duration::ZERO), Duration::MAX);
    try {
        add(Duration::MAX, d(0, 1));
        FAIL() << "expected a fault";
    } catch (const InternalFault& e) {
        EXPECT_STREQ(e.what(), "overflow when adding durations");
    }
    // The seconds alone do not overflow here. The carry from 1 + 999'999'999 nanos pushes them
    // past UINT64_MAX.
    EXPECT_THROW(add(d(UINT64_MAX, 1), d(0, 999'999'999)), InternalFault);
}

TEST(InternalFault, message_keeps_the_bytes_after_a_nul_and_survives_a_copy) {
    using namespace std::string_literals;
    // The s suffix builds a std::string of the full length, including the embedded NUL, which a
    // plain literal would cut off.
    const std::string text = "Variable 'x\0y' not found in context"s;
    const InternalFault fault(text);
    const InternalFault copy = fault;
    EXPECT_EQ(fault.message(), text);
    EXPECT_EQ(copy.message(), text);
    // The C string stops at the NUL byte; only message() has the whole text.
    EXPECT_STREQ(fault.what(), "Variable 'x");
}

TEST(Duration, subtractions) {
    // Borrow case: 1s minus 1ns leaves 0s and 999'999'999ns.
    EXPECT_EQ(checked_sub(d(1, 0), d(0, 1)), d(0, 999'999'999));
    // checked_sub gives nullopt when the result would be negative, while saturating_sub clamps it
    // to ZERO; equal operands give ZERO, not nullopt.
    EXPECT_EQ(checked_sub(d(0, 5), d(0, 6)), std::nullopt);
    EXPECT_EQ(saturating_sub(d(0, 5), d(0, 6)), Duration::ZERO);
    EXPECT_EQ(checked_sub(d(3, 0), d(3, 0)), Duration::ZERO);
}

TEST(Duration, real_seconds) {
    // 1.5 is exact in binary, so exact equality is expected.
    EXPECT_EQ(as_secs_f64(d(1, 500'000'000)), 1.5);
    EXPECT_EQ(as_secs_f64(Duration::ZERO), 0.0);
}

TEST(Duration, from_seconds_rounds_the_binary_value_to_nearest_even) {
    struct Case {
        double seconds;
        Duration expected;
    };
    // Expected nanos come from the stored binary value, not the decimal. 2^-10 s is exactly
    // 976'562.5ns and ties to the even 976'562. 2.5e-9 and 5e-10 round up, so their stored values
    // lie just above the decimal. 0.9999999999999999 rounds to 1e9 nanos, which carries into one
    // second. The largest double below 2^64 is 2^64 - 2048, hence UINT64_MAX - 2047. -0.0 converts
    // to zero rather than faulting.
    const Case cases[] = {
        {0.0, d(0, 0)},
        {-0.0, d(0, 0)},
        {1.5, d(1, 500'000'000)},
        {2.5e-9, d(0, 3)},
        {0.9999999995, d(0, 999'999'999)},
        {1e10 + 0.3, d(10'000'000'000, 299'999'237)},
        {5e-10, d(0, 1)},
        {4e-10, d(0, 0)},
        {std::ldexp(1.0, -10), d(0, 976'562)},
        {std::numeric_limits<double>::denorm_min(), d(0, 0)},
        {0.9999999999999999, d(1, 0)},
        {std::ldexp(1.0, 63), d(std::uint64_t{1} << 63, 0)},
        {std::nextafter(std::ldexp(1.0, 64), 0.0), d(UINT64_MAX - 2047, 0)},
        {1.000000001, d(1, 1)},
        // Both sides of each end of the range with 1 to 63 fraction bits.
        {std::ldexp(1.0, -11), d(0, 488'281)},
        {std::nextafter(std::ldexp(1.0, -11), 0.0), d(0, 488'281)},
        {std::ldexp(1.0, -12), d(0, 244'141)},
        {std::ldexp(3.0, -12), d(0, 732'422)},
        {std::ldexp(1.0, 51) + 0.5, d(std::uint64_t{1} << 51, 500'000'000)},
        {std::ldexp(1.0, 52) - 0.5, d((std::uint64_t{1} << 52) - 1, 500'000'000)},
        {std::ldexp(1.0, 52), d(std::uint64_t{1} << 52, 0)},
        {0.1, d(0, 100'000'000)},
        {10000.3, d(10'000, 300'000'000)},
    };
    for (const auto& c : cases) {
        // Streaming the seconds names the failing case in the report.
        EXPECT_EQ(duration_from_secs_f64(c.seconds), c.expected) << c.seconds;
    }
}

TEST(Duration, from_seconds_faults_with_the_two_messages) {
    struct Case {
        double seconds;
        const char* message;
    };
    const char* negative = "cannot convert float seconds to Duration: value is negative";
    const char* too_big = "cannot convert float seconds to Duration: value is either too big or NaN";
    // A NaN of either sign gets the too-big message, never the negative one. Any value below zero,
    // even -1e-300, is negative. 2^64 is the first value that cannot fit in the seconds.
    const Case cases[] = {
        {-1.0, negative}, {-INF, negative}, {-1e-300, negative},
        {NaN, too_big},   {INF, too_big},   {std::ldexp(1.0, 64), too_big},
        {-NaN, too_big},
    };
    for (const auto& c : cases) {
        try {
            duration_from_secs_f64(c.seconds);
            // ADD_FAILURE rather than FAIL, so the loop goes on to the remaining cases.
            ADD_FAILURE() << "no fault for " << c.seconds;
        } catch (const InternalFault& e) {
            EXPECT_STREQ(e.what(), c.message) << c.seconds;
        }
    }
}

TEST(Duration, text_form) {
    struct Case {
        Duration value;
        const char* text;
    };
    // The unit is the largest of s, ms, µs and ns whose integer part is nonzero, with trailing
    // zeros of the fraction dropped. So 12'500ns prints as 12.5µs, 1'000'001ns as 1.000001ms, and
    // zero as 0ns.
    const Case cases[] = {
        {d(1, 500'000'000), "1.5s"}, {d(0, 250'000'000), "250ms"},
        {d(0, 0), "0ns"},            {d(0, 12'500), "12.5\u00b5s"},
        {d(0, 999), "999ns"},        {d(2, 0), "2s"},
        {d(1, 1), "1.000000001s"},   {d(0, 1'000'001), "1.000001ms"},
        {Duration::MAX, "18446744073709551615.999999999s"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text(c.value), c.text);
}

TEST(Format, plain_reals) {
    struct Case {
        double value;
        const char* text;
    };
    // Plain form never uses an exponent: 1e23 prints all 24 digits and 1e-7 its leading zeros. NaN
    // loses its sign while -0 keeps it.
    const Case cases[] = {
        {1.0, "1"},      {-0.0, "-0"},  {0.0, "0"},          {1.5, "1.5"},
        {NaN, "NaN"},    {-NaN, "NaN"}, {INF, "inf"},        {-INF, "-inf"},
        {1e23, "100000000000000000000000"}, {1e-7, "0.0000001"}, {-2.25, "-2.25"},
        {0.1, "0.1"},    {123456.789, "123456.789"},        {5e-324, nullptr},
    };
    for (const auto& c : cases) {
        // The nullptr entry is checked on its own below, since its text is too long to write out.
        if (c.text) {
            EXPECT_EQ(plain_real(c.value), c.text);
        }
    }
    const std::string tiny = plain_real(5e-324);
    EXPECT_EQ(tiny.substr(0, 2), "0.");
    EXPECT_EQ(tiny.back(), '5');
    // 5e-324 is the smallest subnormal. Its text is "0." plus 323 zeros and the digit 5, 326
    // characters in all.
    EXPECT_EQ(tiny.size(), 2u + 323u + 1u);
}

TEST(Format, record_reals) {
    struct Case {
        double value;
        const char* text;
    };
    // Record form always shows a fraction or an exponent, and integers get ".0". Exponent form
    // starts below 1e-4 and from 1e16 up, with no plus sign or padding in the exponent, while 1e15
    // still prints in full.
    const Case cases[] = {
        {1.0, "1.0"},       {0.0, "0.0"},         {-0.0, "-0.0"},     {0.5, "0.5"},
        {1e16, "1e16"},     {1.5e-5, "1.5e-5"},   {1e-4, "0.0001"},   {9.9e-5, "9.9e-5"},
        {1e15, "1000000000000000.0"},             {-1.25e20, "-1.25e20"},
        {NaN, "NaN"},       {-INF, "-inf"},       {2.0, "2.0"},       {123.456, "123.456"},
        {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& c : cases) EXPECT_EQ(record_real(c.value), c.text) << c.value;
}

TEST(Format, quoted_texts_escape_like_record_texts) {
    struct Case {
        const char* text;
        const char* quoted;
    };
    const Case cases[] = {
        {"x", "\"x\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
        {"it's", "\"it's\""},
        {"\x7f", "\"\\u{7f}\""},
        {"\u00e9t\u00e9", "\"\u00e9t\u00e9\""},
        {"e\u0301", "\"e\\u{301}\""},          // combining accent extends a grapheme
        {"a b", "\"a b\""},
        {"\u00a0", "\"\\u{a0}\""},             // no-break space is Zs
        {"\u200b", "\"\\u{200b}\""},           // format character
        {"\u2028", "\"\\u{2028}\""},
        {"end of input", "\"end of input\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted) << c.text;
    // An embedded NUL needs a view with an explicit length, and is escaped as \0.
    EXPECT_EQ(quoted_text(std::string_view("\0", 1)), "\"\\0\"");
    // In a char quote the single quote is escaped and the double quote is not, the reverse of
    // quoted_text.
    EXPECT_EQ(quoted_char(U'\''), "'\\''");
    EXPECT_EQ(quoted_char(U'"'), "'\"'");
    EXPECT_EQ(quoted_char(U'x'), "'x'");
    EXPECT_EQ(quoted_char(U'\n'), "'\\n'");
    EXPECT_EQ(quoted_char(U'\u00e9'), "'\u00e9'");
}

TEST(RecordText, steps_and_intervals) {
    // Steps print the signal as a quoted text, the value in record form and the timestamp as
    // duration text.
    EXPECT_EQ(record_text(Step<double>{intern("x"), 1.5, d(2, 0)}),
              "Step { signal: \"x\", value: 1.5, timestamp: 2s }");
    EXPECT_EQ(record_text(Step<double>{intern("x"), -0.0, Duration::ZERO}),
              "Step { signal: \"x\", value: -0.0, timestamp: 0ns }");
    // output_step names its signal "output" for both bool and interval values.
    EXPECT_EQ(record_text(output_step(false, d(1, 500'000'000))),
              "Step { signal: \"output\", value: false, timestamp: 1.5s }");
    EXPECT_EQ(record_text(output_step(RobustnessInterval{-INF, 0.5}, Duration::ZERO)),
              "Step { signal: \"output\", value: RobustnessInterval(-inf, 0.5), timestamp: 0ns }");
    EXPECT_EQ(record_text(Step<double>{intern("a\"b"), 2.0, d(0, 1)}),
              "Step { signal: \"a\\\"b\", value: 2.0, timestamp: 1ns }");
    EXPECT_EQ(record_text(RobustnessInterval{-INF, INF}), "RobustnessInterval(-inf, inf)");
    // Interval bounds use record form, so 2.0 keeps its fraction and NaN prints as NaN.
    EXPECT_EQ(record_text(RobustnessInterval{2.0, NaN}), "RobustnessInterval(2.0, NaN)");
}

template <class T>
using S = RobustnessSemantics<T>;
using RI = RobustnessInterval;

// Stricter than ==: NaN matches NaN and 0.0 differs from -0.0, since several semantics results are
// checked for the sign of zero.
bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}
bool same(RI a, RI b) { return same(a.lower, b.lower) && same(a.upper, b.upper); }

TEST(Semantics, predicates) {
    // For bool, a NaN value against a threshold is false. For double it stays NaN, and for
    // intervals both bounds become NaN.
    EXPECT_FALSE(S<bool>::atomic_greater_than(NaN, 1));
    EXPECT_TRUE(std::isnan(S<double>::atomic_greater_than(NaN, 1)));
    EXPECT_TRUE(same(S<RI>::atomic_greater_than(NaN, 1), RI{NaN, NaN}));
    EXPECT_FALSE(S<bool>::atomic_less_than(1, 1));
    // Equal value and threshold give robustness 0, which bool reads as not strictly less.
    EXPECT_TRUE(same(S<double>::atomic_less_than(1, 1), 0.0));
    EXPECT_TRUE(same(S<RI>::atomic_less_than(1, 1), RI{0.0, 0.0}));
    EXPECT_FALSE(S<bool>::atomic_greater_than(INF, INF));
    // Double results match value minus threshold: INF - INF is NaN, and -0.0 - 0.0 keeps the
    // negative zero.
    EXPECT_TRUE(std::isnan(S<double>::atomic_greater_than(INF, INF)));
    EXPECT_TRUE(same(S<double>::atomic_greater_than(-0.0, 0.0), -0.0));
    EXPECT_TRUE(same(S<double>::atomic_greater_than(2.0, 2.0), 0.0));
}

TEST(Semantics, nan_ignoring_min_max_return_second_on_equality) {
    // On equal operands, including 0.0 and -0.0, both conjunction and disjunction return the
    // second one, so the sign of zero follows argument order.
    EXPECT_TRUE(same(S<double>::conjunction(0.0, -0.0), -0.0));
    EXPECT_TRUE(same(S<double>::conjunction(-0.0, 0.0), 0.0));
    EXPECT_TRUE(same(S<double>::disjunction(0.0, -0.0), -0.0));
    EXPECT_TRUE(same(S<double>::disjunction(-0.0, 0.0), 0.0));
    // A NaN operand is skipped in favour of the other, and only two NaNs give NaN.
    EXPECT_EQ(S<double>::conjunction(NaN, 3.0), 3.0);
    EXPECT_EQ(S<double>::conjunction(3.0, NaN), 3.0);
    EXPECT_TRUE(std::isnan(S<double>::disjunction(NaN, NaN)));
    // Since undetermined() is NaN for double, it acts as an identity for both operations.
    EXPECT_EQ(S<double>::conjunction(S<double>::undetermined(), -2.0), -2.0);
    EXPECT_EQ(S<double>::disjunction(-2.0, S<double>::undetermined()), -2.0);
    // Intervals combine bound by bound, min for conjunction and max for disjunction, skipping a
    // NaN bound as for doubles.
    EXPECT_TRUE(same(S<RI>::conjunction({-1, 4}, {0, 2}), RI{-1, 2}));
    EXPECT_TRUE(same(S<RI>::disjunction({-1, 4}, {NaN, 2}), RI{-1, 4}));
}

TEST(Semantics, negation_and_constants) {
    EXPECT_TRUE(same(S<double>::negation(0.0), -0.0));
    EXPECT_TRUE(same(S<double>::negation(-0.0), 0.0));
    EXPECT_TRUE(std::isnan(S<double>::negation(NaN)));
    // Negating an interval swaps and negates its bounds, so {1, 2} becomes {-2, -1}.
    EXPECT_TRUE(same(S<RI>::negation({1, 2}), RI{-2, -1}));
    EXPECT_TRUE(same(S<RI>::negation({-INF, 0.5}), RI{-0.5, INF}));
    // Undetermined is the whole real line for intervals, NaN for double and false for bool.
    EXPECT_TRUE(same(S<RI>::undetermined(), RI{-INF, INF}));
    EXPECT_FALSE(S<bool>::undetermined());
    EXPECT_TRUE(std::isnan(S<double>::undetermined()));
    EXPECT_EQ(S<double>::eventually_identity(), -INF);
    EXPECT_EQ(S<double>::globally_identity(), INF);
    EXPECT_EQ(S<double>::atomic_true(), S<double>::globally_identity());
}

TEST(Semantics, absorbing_tests) {
    // Only the exact extreme absorbs: -1e308 can still be lowered, and NaN never absorbs. An
    // interval absorbs only when both bounds are the extreme.
    EXPECT_FALSE(S<double>::absorbs_conjunction(-1e308));
    EXPECT_TRUE(S<double>::absorbs_conjunction(-INF));
    EXPECT_FALSE(S<double>::absorbs_conjunction(NaN));
    EXPECT_FALSE(S<RI>::absorbs_conjunction({-INF, 0}));
    EXPECT_TRUE(S<RI>::absorbs_conjunction({-INF, -INF}));
    EXPECT_FALSE(S<RI>::absorbs_conjunction({-INF, NaN}));
    EXPECT_TRUE(S<double>::absorbs_disjunction(INF));
    EXPECT_TRUE(S<RI>::absorbs_disjunction({INF, INF}));
    EXPECT_TRUE(S<bool>::absorbs_conjunction(false));
    EXPECT_TRUE(S<bool>::absorbs_disjunction(true));
}

TEST(Interner, same_text_gives_same_copy_per_thread_and_equal_across_threads) {
    const Name a = intern("speed");
    const Name b = intern(std::string("spe") + "ed");
    // The same text interned twice in one thread yields the same record, even from a freshly built
    // string.
    EXPECT_EQ(a.record(), b.record());
    Name other;
    std::thread([&] { other = intern("speed"); }).join();
    // Another thread holds its own copy, so the records differ while the names still compare
    // equal.
    EXPECT_NE(other.record(), a.record());
    EXPECT_EQ(other, a);
    EXPECT_EQ(other.view(), "speed");  // still valid after its thread ended
    // Empty text interns to the default Name.
    EXPECT_EQ(intern(""), Name());
    EXPECT_EQ(intern("").view(), "");
    EXPECT_NE(intern("a"), intern("b"));
    EXPECT_LT(intern("a"), intern("b"));
}

std::string name_of(int i) {
    std::string s = "s";
    s += std::to_string(i);
    return s;
}

TEST(NameSet, membership_capacity_and_equality) {
    NameSet set;
    // An empty set has zero capacity. The first insert grows it to 3, and 21 names grow it to 28.
    EXPECT_EQ(set.capacity(), 0u);
    EXPECT_FALSE(set.contains(intern("x")));
    EXPECT_TRUE(set.insert(intern("x")));
    // insert reports whether the name was new.
    EXPECT_FALSE(set.insert(intern("x")));
    EXPECT_EQ(set.capacity(), 3u);
    for (int i = 0; i < 20; ++i) set.insert(intern(name_of(i)));
    EXPECT_EQ(set.size(), 21u);
    EXPECT_EQ(set.capacity(), 28u);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(set.contains(intern(name_of(i))));
    Name cross;
    std::thread([&] { cross = intern("s7"); }).join();
    // A name interned on another thread is still found, even though its record differs.
    EXPECT_TRUE(set.contains(cross));
    NameSet other;
    for (Name n : set) other.insert(n);
    // A set rebuilt by iterating the first compares equal to it, so iteration visits every member.
    EXPECT_EQ(set, other);
    std::size_t seen = 0;
    for (Name n : set) {
        (void)n;
        ++seen;
    }
    EXPECT_EQ(seen, 21u);
}

TEST(Variables, store_operations) {
    Variables vars;
    EXPECT_TRUE(vars.is_empty());
    // Setting a name again overwrites its value rather than adding an entry.
    vars.set("x", 1);
    vars.set("x", 2);
    EXPECT_EQ(vars.names().size(), 1u);
    EXPECT_EQ(vars.get("x"), 2.0);
    // get accepts both raw text and an interned Name.
    EXPECT_EQ(vars.get(intern("x")), 2.0);
    // remove returns the removed value, and nullopt once it is gone.
    EXPECT_EQ(vars.remove("x"), 2.0);
    EXPECT_EQ(vars.remove("x"), std::nullopt);
    EXPECT_FALSE(vars.contains("x"));
    vars.set("n", NaN);
    EXPECT_TRUE(std::isnan(*vars.get("n")));
    // The empty name is an ordinary key.
    vars.set("", 3);
    EXPECT_EQ(vars.get(""), 3.0);
    vars.clear();
    EXPECT_TRUE(vars.is_empty());
    EXPECT_TRUE(vars.iter().empty());
    EXPECT_TRUE(vars.names().empty());
    // The store stays usable after clear.
    vars.set("y", 5);
    EXPECT_EQ(vars.get("y"), 5.0);
}

TEST(Variables, handles_share_one_store) {
    Variables a;
    // Copying a Variables shares the store, so a set through one handle is seen through the other.
    Variables b = a;
    a.set("threshold", 4.5);
    EXPECT_EQ(b.get("threshold"), 4.5);
    EXPECT_TRUE(a.same_store(b));
    // A freshly made Variables gets its own store.
    EXPECT_FALSE(a.same_store(Variables()));
    const auto entries = b.iter();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "threshold");
}

}  // namespace
}  // namespace kavix
