/*
 * Tests for the formula text parser, where parse_formula_text returns either a FormulaDefinition
 * tree or a ParseError holding a message and a byte position. Most cases go through outcome and
 * compare the tree's canonical to_string, which shows the whole grouping, with the expected text.
 * Other tests drive a Parser directly through parse_number, parse_identifier, parse_implication,
 * try_consume_keyword, peek and skip_whitespace and check where pos stops. The cases cover
 * precedence, the rewriting of comparisons, keywords, Unicode names and white space, correctly
 * rounded numbers, each error message and its position, the nesting limit and its stack use, and
 * long flat chains.
 */
#include "parser/parser.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/internal_fault.hpp"
#include "formula_definition/formula_definition.hpp"

namespace kavix {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The canonical text of the parsed tree, or "error at N: message". The
// canonical text brackets every operand and marks variables with "$", so it
// shows the whole structure of the tree.
std::string outcome(std::string_view text) {
    // Positions are byte offsets into the UTF-8 text, so a multibyte character counts several
    // bytes: "température >" fails at 14, not 13.
    auto result = parse_formula_text(text);
    if (!result) {
        return "error at " + std::to_string(result.error().position) + ": " +
               result.error().message;
    }
    return result.value()->to_string();
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    // Reserving once keeps the million-piece inputs below from reallocating again and again.
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// `head`, then `count` copies of `fill`, then `tail`.
std::string padded(std::string_view head, std::size_t count, char fill, std::string_view tail) {
    std::string out(head);
    out.append(count, fill);
    out += tail;
    return out;
}

// One input text and the outcome string it must produce.
struct Case {
    std::string text;
    std::string expected;
};

void expect_outcomes(const std::vector<Case>& cases) {
    // The text is streamed into the failure message so a failing row names its input.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << "text: " << c.text;
}

// >= becomes ¬(x < 5), <= becomes ¬(x > 5), and == becomes the conjunction of both. A bare name on
// the right is a variable and prints with "$", even the words true and F, which are not keywords
// in that position.
TEST(Parser, comparisons_expand_to_the_tree_operators) {
    expect_outcomes({
        {"x > 5", "x > 5"},
        {"x < 5", "x < 5"},
        {"x >= 5", "¬(x < 5)"},
        {"x <= 5", "¬(x > 5)"},
        {"x == 5", "(¬(x < 5)) ∧ (¬(x > 5))"},
        {"x > $limit", "x > $limit"},
        {"x > limit", "x > $limit"},
        {"x > $ y", "x > $y"},
        {"x == $v", "(¬(x < $v)) ∧ (¬(x > $v))"},
        {"x <= $v", "¬(x > $v)"},
        {"x>1", "x > 1"},
        {"x > true", "x > $true"},
        {"x > F", "x > $F"},
    });
}

// -> and implies group to the right; &&, || and U group to the left. U binds tighter than &&, &&
// tighter than ||, and || tighter than ->. A leading ! takes the whole comparison after it.
TEST(Parser, precedence_and_grouping) {
    expect_outcomes({
        {"a > 0 -> b > 0 || !c < 1", "(a > 0) → ((b > 0) v (¬(c < 1)))"},
        {"a>1 -> b>1 -> c>1", "(a > 1) → ((b > 1) → (c > 1))"},
        {"a>1 implies b>1 implies c>1", "(a > 1) → ((b > 1) → (c > 1))"},
        {"a>1 && b>1 || c>1", "((a > 1) ∧ (b > 1)) v (c > 1)"},
        {"a>1 || b>1 && c>1", "(a > 1) v ((b > 1) ∧ (c > 1))"},
        {"a>1 && b>1 && c>1", "((a > 1) ∧ (b > 1)) ∧ (c > 1)"},
        {"a>1 || b>1 || c>1", "((a > 1) v (b > 1)) v (c > 1)"},
        {"a>1 && (b>1 || c>1)", "(a > 1) ∧ ((b > 1) v (c > 1))"},
        {"!a>1 && b>1", "(¬(a > 1)) ∧ (b > 1)"},
        {"a>1 U[0, 1] b>1 U[0, 2] c>1", "((a > 1) U[0, 1] (b > 1)) U[0, 2] (c > 1)"},
        {"a>1 U[0, 1] b>1 && c>1", "((a > 1) U[0, 1] (b > 1)) ∧ (c > 1)"},
        {"a>1 U[0, 1] !b>1", "(a > 1) U[0, 1] (¬(b > 1))"},
        {"a>1 until[0,1] b>1", "(a > 1) U[0, 1] (b > 1)"},
        {"a>1 U[ 0 , 1 ] b>1", "(a > 1) U[0, 1] (b > 1)"},
        {"(a > 1) U[1, 2] (b > 0)", "(a > 1) U[1, 2] (b > 0)"},
        {"F[0,1](a>1) U[0,1] b>1", "(F[0, 1](a > 1)) U[0, 1] (b > 1)"},
        {"a>1 -> b>1 && c>1", "(a > 1) → ((b > 1) ∧ (c > 1))"},
        {"((x > 1))", "x > 1"},
        {"x>1&&y>1||z>1->w>1", "(((x > 1) ∧ (y > 1)) v (z > 1)) → (w > 1)"},
    });
}

// Spaces are allowed inside the window and before "(", and both word and letter forms of F and G
// are accepted. A bound of -0 prints as 0, and fractional bounds print in shortest form.
TEST(Parser, temporal_operators_and_windows) {
    expect_outcomes({
        {"G[0, 0.5](a > 1 && b < 2)", "G[0, 0.5]((a > 1) ∧ (b < 2))"},
        {"F[0, 5] (x > 1)", "F[0, 5](x > 1)"},
        {"eventually [0,5](x>1)", "F[0, 5](x > 1)"},
        {"globally[1, 2](x > 1)", "G[1, 2](x > 1)"},
        {"G [ 1 , 2 ] ( x > 1 )", "G[1, 2](x > 1)"},
        {"G[-0, 1](x > 0)", "G[0, 1](x > 0)"},
        {"F[.25, 0.5](x > 0)", "F[0.25, 0.5](x > 0)"},
        {"F[2, 2](x > 0)", "F[2, 2](x > 0)"},
        {"F[0.000000001, 1.5](x > 0)", "F[0.000000001, 1.5](x > 0)"},
        {"F[0, 1](x > 1 -> y > 1)", "F[0, 1]((x > 1) → (y > 1))"},
        {"G[0, 1](F[0, 2](x > 1))", "G[0, 1](F[0, 2](x > 1))"},
    });
}

// Where a signal is expected, words such as and, or, until, U and the capitalised True are plain
// signal names, and a keyword followed by more identifier characters, as in notx, is one name.
// Where an operand is expected, true, false, not and globally are always keywords. So "true > 1"
// parses true and leaves "> 1" as trailing text at byte 5.
TEST(Parser, keywords_stand_alone_only_where_they_are_keywords) {
    expect_outcomes({
        {"true", "True"},
        {"false", "False"},
        {"true && false", "(True) ∧ (False)"},
        {"not x > 1", "¬(x > 1)"},
        {"not(x > 1)", "¬(x > 1)"},
        {"!(x > 1)", "¬(x > 1)"},
        {"not x > 1 && y > 1", "(¬(x > 1)) ∧ (y > 1)"},
        {"not (x > 1 && y > 1)", "¬((x > 1) ∧ (y > 1))"},
        {"not not x > 1", "¬(¬(x > 1))"},
        {"x > 1 and(y > 2)", "(x > 1) ∧ (y > 2)"},
        {"x > 1 or(y > 2)", "(x > 1) v (y > 2)"},
        {"x>1 implies(y > 2)", "(x > 1) → (y > 2)"},
        {"x>1 or y>2", "(x > 1) v (y > 2)"},
        {"x>1||y>2", "(x > 1) v (y > 2)"},
        {"True > 1", "True > 1"},
        {"and > 1", "and > 1"},
        {"or > 1 and until > 2", "(or > 1) ∧ (until > 2)"},
        {"U > 1 U[0, 1] implies > 1", "(U > 1) U[0, 1] (implies > 1)"},
        {"notx > 1", "notx > 1"},
        {"Fx > 1", "Fx > 1"},
        {"truex > 1", "truex > 1"},
        // Where an operand is expected these words are keywords, never signals.
        {"true > 1", "error at 5: Unexpected trailing characters: '> 1'"},
        {"false < 0", "error at 6: Unexpected trailing characters: '< 0'"},
        {"not > 1", "error at 4: Unexpected token: \">\""},
        {"globally > 1", "error at 9: Expected '[', found Some('>')"},
        // The symbols need nothing special after them.
        {"x>1&&!y>1", "(x > 1) ∧ (¬(y > 1))"},
        {"x>1||(y>1)", "(x > 1) v (y > 1)"},
    });
}

// Names take Unicode letters, and after the first character they may also take digits and other
// number characters. White space includes the ASCII controls and Unicode spaces such as no-break
// space, ideographic space, the line and paragraph separators and next line.
TEST(Parser, unicode_identifiers_and_white_space) {
    expect_outcomes({
        {"température > 20", "température > 20"},
        {"_x > 1", "_x > 1"},
        {"x_1 > 2", "x_1 > 2"},
        {"Δv < 0.5", "Δv < 0.5"},
        {"速度 > 1", "速度 > 1"},
        {"x٣ > 1", "x٣ > 1"},  // an Arabic-Indic digit (Nd) inside a name
        {"x² > 1", "x² > 1"},  // superscript two (No)
        {"xⅫ > 1", "xⅫ > 1"},  // a Roman numeral (Nl)
        {"x > $υψος", "x > $υψος"},
        {"\t\n\v\f\r x > 1 \r\n", "x > 1"},
        {"\u00a0x\u3000>\u20281\u2029", "x > 1"},
        {"\u0085x\u1680>\u2000\u200a1\u202f&&\u205fy>2", "(x > 1) ∧ (y > 2)"},
    });
}

// Canonical number text drops a trailing dot, adds a leading zero, strips leading zeros and keeps
// the sign of -0. A huge integer prints in shortest round-trip digits padded with zeros instead of
// exponent form.
TEST(Parser, numbers_in_their_canonical_text) {
    expect_outcomes({
        {"x > 5.", "x > 5"},
        {"x > .5", "x > 0.5"},
        {"x > -.5", "x > -0.5"},
        {"x > -5", "x > -5"},
        {"x > 5.25", "x > 5.25"},
        {"x > 0.1", "x > 0.1"},
        {"x > -0", "x > -0"},
        {"x > 007", "x > 7"},
        {"x > 123456789012345678901234567890", "x > 123456789012345680000000000000"},
    });
}

TEST(Parser, numbers_convert_with_correct_rounding) {
    struct NumberCase {
        std::string digits;
        double expected;
    };
    const std::vector<NumberCase> cases = {
        {"0.1", 0.1},
        {"-0", -0.0},
        {"-0.0", -0.0},
        // 2^53 + 1 is a tie and rounds to even; a trace above it rounds up.
        {"9007199254740993", 9007199254740992.0},
        {"9007199254740993.000000000000000000001", 9007199254740994.0},
        // The midpoint between 0.3 and the next double is a tie to even.
        {"0.3000000000000000166533453693773481063544750213623046875", 0.30000000000000004},
        {"0.3000000000000000166533453693773481063544750213623046874", 0.3},
        {padded("1", 308, '0', ""), 1e308},
        {padded("", 400, '9', ""), INF},
        {padded("-", 400, '9', ""), -INF},
        {padded("0.", 400, '0', "1"), 0.0},
        {padded("-0.", 400, '0', "1"), -0.0},
        // Subnormals: 3e-324 rounds to the smallest one, 2e-324 to zero.
        {padded("0.", 323, '0', "3"), std::numeric_limits<double>::denorm_min()},
        {padded("0.", 323, '0', "2"), 0.0},
        {padded("0.", 307, '0', "1"), 1e-308},
    };
    // Comparing bit patterns catches a -0.0 that came out as 0.0 and any result one unit in the
    // last place off. The pos check proves every character was consumed.
    for (const auto& c : cases) {
        Parser parser(c.digits);
        auto number = parser.parse_number();
        ASSERT_TRUE(number.ok()) << c.digits;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(number.value()),
                  std::bit_cast<std::uint64_t>(c.expected))
            << c.digits << " gave " << number.value();
        EXPECT_EQ(parser.pos, c.digits.size());
    }
}

// A number is an optional minus, digits and an optional dot with digits, with no plus sign and no
// exponent. "1e3" stops at 1, "1.2.3" stops at 3 after "1.2", "5.." stops at 2 after "5.", and "
// -7x" skips the leading spaces and stops before x. Rows whose end is 0 are failures, reported at
// position 0 as "Expected number".
TEST(Parser, number_reading_stops_where_the_number_ends) {
    struct StopCase {
        std::string text;
        std::size_t end;
    };
    const std::vector<StopCase> cases = {
        {"1e3", 1}, {"+1", 0}, {"1.2.3", 3}, {"- 1", 0}, {"  -7x", 4}, {"5..", 2},
    };
    for (const auto& c : cases) {
        Parser parser(c.text);
        auto number = parser.parse_number();
        if (c.end == 0) {
            ASSERT_FALSE(number.ok()) << c.text;
            EXPECT_EQ(number.error(), (ParseError{"Expected number", 0})) << c.text;
        } else {
            ASSERT_TRUE(number.ok()) << c.text;
            EXPECT_EQ(parser.pos, c.end) << c.text;
        }
    }
}

TEST(Parser, each_message_at_its_position) {
    expect_outcomes({
        // Unexpected token, at the offending character or at the end.
        {"", "error at 0: Unexpected token: \"end of input\""},
        {"   ", "error at 3: Unexpected token: \"end of input\""},
        {"\u3000", "error at 3: Unexpected token: \"end of input\""},
        {"x", "error at 0: Unexpected token: \"x\""},
        {"  x", "error at 2: Unexpected token: \"x\""},
        {"x != 5", "error at 0: Unexpected token: \"x\""},
        {"x = 5", "error at 0: Unexpected token: \"x\""},
        {"5 > x", "error at 0: Unexpected token: \"5\""},
        {"not", "error at 3: Unexpected token: \"end of input\""},
        {"True", "error at 0: Unexpected token: \"T\""},
        {"température", "error at 0: Unexpected token: \"t\""},
        {"éa", "error at 0: Unexpected token: \"é\""},
        {"x > 1 and", "error at 9: Unexpected token: \"end of input\""},
        {"x > 1 && ", "error at 9: Unexpected token: \"end of input\""},
        {"x > 1 ->", "error at 8: Unexpected token: \"end of input\""},
        {"!", "error at 1: Unexpected token: \"end of input\""},
        {"x > 1 U[0, 1]", "error at 13: Unexpected token: \"end of input\""},
        {"x > 1 && )", "error at 9: Unexpected token: \")\""},
        {"\"", "error at 0: Unexpected token: \"\\\"\""},
        {"\\", "error at 0: Unexpected token: \"\\\\\""},
        {"'", "error at 0: Unexpected token: \"'\""},
        {std::string("\0", 1), "error at 0: Unexpected token: \"\\0\""},
        {"\x01", "error at 0: Unexpected token: \"\\u{1}\""},
        {"\u0301", "error at 0: Unexpected token: \"\\u{301}\""},
        {"\u200b", "error at 0: Unexpected token: \"\\u{200b}\""},
        // Expected identifier: after a comparison or a "$".
        {"x >", "error at 3: Expected identifier"},
        {"x > $", "error at 5: Expected identifier"},
        {"x > $5", "error at 5: Expected identifier"},
        {"x > $ ", "error at 6: Expected identifier"},
        {"x > -", "error at 4: Expected identifier"},
        {"x > .", "error at 4: Expected identifier"},
        {"x > -.", "error at 4: Expected identifier"},
        {"x > (y)", "error at 4: Expected identifier"},
        {"température >", "error at 14: Expected identifier"},
        // Expected number, in a window.
        {"F[a, 1](x > 1)", "error at 2: Expected number"},
        {"F[-, 1](x > 1)", "error at 2: Expected number"},
        {"F[0, ](x > 1)", "error at 5: Expected number"},
        {"F[", "error at 2: Expected number"},
        // Expected character.
        {"F[0, 5] x > 1", "error at 8: Expected '(', found Some('x')"},
        {"F > 1", "error at 2: Expected '[', found Some('>')"},
        {"G[1, 2 (x > 0)", "error at 7: Expected ']', found Some('(')"},
        {"F[0 1](x > 1)", "error at 4: Expected ',', found Some('1')"},
        {"F[0, 1]", "error at 7: Expected '(', found None"},
        {"F[0, 1](x > 1", "error at 13: Expected ')', found None"},
        {"(x > 1", "error at 6: Expected ')', found None"},
        {"(x > 1 y", "error at 7: Expected ')', found Some('y')"},
        {"F[0, 1]'", "error at 7: Expected '(', found Some('\\'')"},
        {"F[0, 1]\"", "error at 7: Expected '(', found Some('\"')"},
        {"F[0, 1]é", "error at 7: Expected '(', found Some('é')"},
        {"F[0, 1]\u0301", "error at 7: Expected '(', found Some('\\u{301}')"},
        {"F[0, 1]\n", "error at 8: Expected '(', found None"},
        {"eventually(x > 1)", "error at 10: Expected '[', found Some('(')"},
        {"not(x > 1", "error at 9: Expected ')', found None"},
        // Window checks, just after the "]".
        {"G[5, 1](x > 0)", "error at 7: Invalid interval: start (5) > end (1)"},
        {"F[0.5, .25](x > 0)", "error at 11: Invalid interval: start (0.5) > end (0.25)"},
        {"G[-1, 1](x > 0)", "error at 8: Time interval bounds must be non-negative"},
        {"G[1, -1](x > 0)", "error at 8: Time interval bounds must be non-negative"},
        {"G[-2, -1](x > 0)", "error at 9: Time interval bounds must be non-negative"},
        {"a>1 U[3, 2] b>1", "error at 11: Invalid interval: start (3) > end (2)"},
        // Trailing text, verbatim.
        {"x > 5abc", "error at 5: Unexpected trailing characters: 'abc'"},
        {"x>1 ory>2", "error at 4: Unexpected trailing characters: 'ory>2'"},
        {"x > 1 andy", "error at 6: Unexpected trailing characters: 'andy'"},
        {"x>1 and_y>1", "error at 4: Unexpected trailing characters: 'and_y>1'"},
        {"x>1 and1", "error at 4: Unexpected trailing characters: 'and1'"},
        {"x>1 oré>1", "error at 4: Unexpected trailing characters: 'oré>1'"},
        {"x > 1e3", "error at 5: Unexpected trailing characters: 'e3'"},
        {"x > 1 y", "error at 6: Unexpected trailing characters: 'y'"},
        {"x > 1)", "error at 5: Unexpected trailing characters: ')'"},
        {"x > 1 'q\"\\\t'  ", "error at 6: Unexpected trailing characters: ''q\"\\\t'  '"},
        {"a > 0 U [0, 1] b > 0", "error at 6: Unexpected trailing characters: 'U [0, 1] b > 0'"},
        {"a > 0 until [0, 1] b > 0",
         "error at 6: Unexpected trailing characters: 'until [0, 1] b > 0'"},
        {"x > 1\u00a0y", "error at 7: Unexpected trailing characters: 'y'"},
        {"é > 1 y", "error at 7: Unexpected trailing characters: 'y'"},
        {"x > 1 ∧ y > 1", "error at 6: Unexpected trailing characters: '∧ y > 1'"},
        {"x > 1 &", "error at 6: Unexpected trailing characters: '&'"},
    });
}

TEST(Parser, the_right_operand_error_replaces_the_left_operand) {
    // Once an operator is consumed, its right operand must parse.
    expect_outcomes({
        {"x > 1 || F[2, 1](y > 1)", "error at 16: Invalid interval: start (2) > end (1)"},
        {"x > 1 -> y", "error at 9: Unexpected token: \"y\""},
        {"x > 1 U[0, 1] (y > 1", "error at 20: Expected ')', found None"},
    });
}

// The text form is "Parse error at position N: " followed by the message.
TEST(Parser, parse_error_text_form) {
    EXPECT_EQ((ParseError{"Expected identifier", 12}).to_string(),
              "Parse error at position 12: Expected identifier");
    auto result = parse_formula_text("x > 1 y");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(),
              "Parse error at position 6: Unexpected trailing characters: 'y'");
}

// parse_implication stops right after "x > 1" and does not consume the white space after it;
// skipping that lands on y at byte 8. Trailing white space alone is not an error.
TEST(Parser, implication_leaves_the_position_after_the_formula) {
    Parser parser("x > 1   y");
    auto tree = parser.parse_implication();
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(tree.value()->to_string(), "x > 1");
    parser.skip_whitespace();
    EXPECT_EQ(parser.pos, 8u);
    EXPECT_EQ(parser.peek(), U'y');
    EXPECT_EQ(outcome("x > 1   "), "x > 1");
}

// try_consume_keyword skips leading white space and matches case-sensitively. It succeeds only if
// the next character cannot continue a name, which "$", no-break space and a combining mark all
// satisfy. On failure pos stays after the skipped white space: " an" leaves pos at 1.
TEST(Parser, keyword_needs_a_non_identifier_character_after_it) {
    struct KeywordCase {
        std::string text;
        bool consumed;
        std::size_t pos_after;
    };
    const std::vector<KeywordCase> cases = {
        {"and", true, 3},       {"  and(", true, 5}, {"and x", true, 3}, {"andy", false, 0},
        {"and_", false, 0},     {"and1", false, 0},  {"and٣", false, 0}, {"andé", false, 0},
        {"And", false, 0},      {" an", false, 1},   {"and$", true, 3},  {"and\u00a0", true, 3},
        {"and\u0301", true, 3},  // a combining mark is no identifier character
    };
    for (const auto& c : cases) {
        Parser parser(c.text);
        EXPECT_EQ(parser.try_consume_keyword("and"), c.consumed) << c.text;
        EXPECT_EQ(parser.pos, c.pos_after) << c.text;
    }
}

// peek decodes one whole UTF-8 code point at pos without skipping anything. Em space is 3 bytes
// and é is 2, so the end is at byte 5, where peek returns nullopt and skipping does not move.
TEST(Parser, peek_and_skip_whitespace_work_on_whole_characters) {
    Parser parser("\u2003é");
    EXPECT_EQ(parser.peek(), U'\u2003');  // peek skips nothing
    parser.skip_whitespace();
    EXPECT_EQ(parser.pos, 3u);
    EXPECT_EQ(parser.peek(), U'é');
    parser.pos = 5;
    EXPECT_EQ(parser.peek(), std::nullopt);
    parser.skip_whitespace();
    EXPECT_EQ(parser.pos, 5u);
}

// A comparison against a bare name becomes a GreaterThanVar or LessThanVar node with both the
// signal and the variable interned.
TEST(Parser, identifiers_are_copied_and_interned_into_the_tree) {
    auto result = parse_formula_text("speed > limit && temp < $max");
    ASSERT_TRUE(result.ok());
    const FormulaDefinition& tree = *result.value();
    ASSERT_EQ(tree.kind, FormulaKind::And);
    EXPECT_EQ(tree.left->kind, FormulaKind::GreaterThanVar);
    EXPECT_EQ(tree.left->signal, intern("speed"));
    EXPECT_EQ(tree.left->variable, intern("limit"));
    EXPECT_EQ(tree.right->kind, FormulaKind::LessThanVar);
    EXPECT_EQ(tree.right->variable, intern("max"));

    // parse_identifier skips the two spaces and reads x, _, ٣ and é (1 + 1 + 2 + 2 bytes),
    // stopping before "+" at byte 8.
    Parser parser("  x_٣é+");
    auto name = parser.parse_identifier();
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name.value(), "x_٣é");
    EXPECT_EQ(parser.pos, 8u);
}

// Bounds become Duration{seconds, nanoseconds}: 0.000000001 gives {0, 1} and 2.5 gives {2,
// 500000000}. The until node is the root, and the F is its left child.
TEST(Parser, windows_convert_to_time_values) {
    auto result = parse_formula_text("F[0.000000001, 2.5](x > 1) U[1, 1] y > 1");
    ASSERT_TRUE(result.ok());
    const FormulaDefinition& until = *result.value();
    EXPECT_EQ(until.interval, (TimeInterval{Duration{1, 0}, Duration{1, 0}}));
    EXPECT_EQ(until.left->interval, (TimeInterval{Duration{0, 1}, Duration{2, 500'000'000}}));
}

// A bound beyond the Duration range throws InternalFault instead of returning a ParseError. The
// first text's bound is 2^64, and 400 nines read as infinity. In the third text both bounds become
// infinity, which the start > end check does not reject, so the conversion is reached and throws.
TEST(Parser, window_bound_past_the_time_range_is_an_internal_fault) {
    const std::vector<std::string> texts = {
        "F[0, 18446744073709551616](x > 1)",
        "G[0, " + std::string(400, '9') + "](x > 1)",
        "x > 1 U[" + std::string(400, '9') + ", " + std::string(401, '9') + "] y > 1",
    };
    for (const auto& text : texts) {
        try {
            parse_formula_text(text);
            ADD_FAILURE() << "expected a fault for " << text;
        } catch (const InternalFault& e) {
            EXPECT_STREQ(e.what(),
                         "cannot convert float seconds to Duration: value is either too big or "
                         "NaN");
        }
    }
    // The largest double below 2^64 still converts.
    EXPECT_EQ(outcome("F[0, 18446744073709549568](x > 1)"), "F[0, 18446744073709550000](x > 1)");
}

// For each opener, L - 1 levels around a leaf must parse, and L levels must fail at the start of
// the last piece's level. That is (L - 1) pieces plus the offset where the piece opens its level:
// the "(" for grouped operands, or the arrow or "implies" for implications.
TEST(Parser, nesting_up_to_the_limit_parses_and_one_more_level_fails) {
    const std::size_t L = MAX_FORMULA_DEPTH;
    struct NestCase {
        std::string piece;         // opens one nesting level
        std::string closer;        // closes it again
        std::size_t level_offset;  // where in the piece the level starts
    };
    const std::vector<NestCase> cases = {
        {"!", "", 0},
        {"(", ")", 0},
        {"not ", "", 0},
        {"not(", ")", 0},
        {"F[0, 1](", ")", 0},
        {"globally[0,1](", ")", 0},
        {"x > 1 -> ", "", 6},
        {"x > 1 implies ", "", 6},
        {"x>1 U[0,1] (", ")", 11},
        {"x>1 && (", ")", 7},
    };
    for (const auto& c : cases) {
        const std::string fits = repeat(c.piece, L - 1) + "x > 1" + repeat(c.closer, L - 1);
        auto fit = parse_formula_text(fits);
        EXPECT_TRUE(fit.ok()) << c.piece << ": " << fit.error().to_string();

        const std::string deeper = repeat(c.piece, L) + "x > 1" + repeat(c.closer, L);
        auto deep = parse_formula_text(deeper);
        ASSERT_FALSE(deep.ok()) << c.piece;
        EXPECT_EQ(deep.error(), (ParseError{"Formula nesting too deep",
                                            (L - 1) * c.piece.size() + c.level_offset}))
            << c.piece;
    }
}

TEST(Parser, nesting_and_builder_depth_agree_for_negations) {
    // L - 1 negations over a leaf make a tree exactly MAX_FORMULA_DEPTH deep,
    // which the shared depth check accepts; one more is refused by both.
    const std::size_t L = MAX_FORMULA_DEPTH;
    // The leaf counts as depth 1, so L - 1 negations give depth exactly L.
    auto fit = parse_formula_text(repeat("!", L - 1) + "x > 1");
    ASSERT_TRUE(fit.ok());
    EXPECT_EQ(fit.value()->depth, L);
    EXPECT_FALSE(formula_too_deep(fit.value()->depth));
    EXPECT_TRUE(formula_too_deep(FormulaDefinition::depth_over(*fit.value())));
}

// The parser fails at the limit instead of recursing through a million levels. Each of "!" and "("
// opens one level, so "!(" reaches level L at byte L - 1. "not " is 4 bytes and "G[0,1](" is 7. In
// "x>1->" (5 bytes) the level opens at the arrow, 3 bytes in.
TEST(Parser, a_million_openers_fail_cleanly) {
    const std::size_t L = MAX_FORMULA_DEPTH;
    const std::size_t million = 1'000'000;
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {repeat("!", million), L - 1},          {repeat("(", million), L - 1},
        {repeat("not ", million), 4 * (L - 1)}, {repeat("G[0,1](", million), 7 * (L - 1)},
        {repeat("!(", million), L - 1},         {repeat("x>1->", million), 5 * (L - 1) + 3},
    };
    for (const auto& [text, position] : cases) {
        auto result = parse_formula_text(text);
        ASSERT_FALSE(result.ok()) << text.substr(0, 10);
        EXPECT_EQ(result.error(), (ParseError{"Formula nesting too deep", position}))
            << text.substr(0, 10);
    }
}

TEST(Parser, nesting_resets_between_siblings) {
    // Levels are released when a nested formula closes, so many shallow
    // groups in a row never add up to the limit.
    const std::string groups = repeat("(!(x > 1)) && ", 3 * MAX_FORMULA_DEPTH) + "x > 1";
    auto result = parse_formula_text(groups);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
}

// Runs `body` on a new thread with a stack of `stack_bytes`.
void run_with_stack(std::size_t stack_bytes, void (*body)()) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t thread;
    auto trampoline = [](void* f) -> void* {
        reinterpret_cast<void (*)()>(f)();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, reinterpret_cast<void*>(body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

#if defined(__SANITIZE_ADDRESS__)
// 6 MiB under AddressSanitizer, found through the GCC macro or Clang's __has_feature, and 2 MiB
// otherwise.
constexpr std::size_t SMALL_STACK = 6u << 20;  // sanitizer frames are about three times larger
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t SMALL_STACK = 6u << 20;
#else
constexpr std::size_t SMALL_STACK = 2u << 20;
#endif
#else
constexpr std::size_t SMALL_STACK = 2u << 20;
#endif

TEST(Parser, deepest_accepted_nesting_fits_a_small_thread_stack) {
    // The deepest accepted parse through the most expensive level (a
    // parenthesis runs through every precedence level) on a 2 MiB stack, a
    // quarter of the usual default thread stack; it needs about 0.8 MiB.
    run_with_stack(SMALL_STACK, [] {
        const std::size_t L = MAX_FORMULA_DEPTH;
        auto temporal = parse_formula_text(repeat("F[0,1](", L - 1) + "x>1" + repeat(")", L - 1));
        EXPECT_TRUE(temporal.ok());
        auto parens = parse_formula_text(repeat("(", L - 1) + "x>1" + repeat(")", L - 1));
        EXPECT_TRUE(parens.ok());
        // A 100000-parenthesis input must fail at the depth limit rather than overflow the small
        // stack.
        EXPECT_FALSE(parse_formula_text(repeat("(", 100'000)).ok());
    });
}

// n operands joined by n - 1 left-grouping operators give a tree of depth n, which prints with n -
// 1 leading parentheses. Printing, cloning, collecting signals and releasing all work on that
// depth.
TEST(Parser, long_flat_chains_parse_print_copy_and_release) {
    const std::size_t n = 10'000;
    struct ChainCase {
        std::string op;
        std::string connective;
    };
    const std::vector<ChainCase> cases = {
        {" && ", " ∧ "}, {" || ", " v "}, {" and ", " ∧ "}, {" U[0, 1] ", " U[0, 1] "}};
    for (const auto& c : cases) {
        const std::string text = repeat("a>0" + c.op, n - 1) + "b>0";
        auto result = parse_formula_text(text);
        ASSERT_TRUE(result.ok()) << c.op;
        FormulaPtr tree = std::move(result).value();
        EXPECT_EQ(tree->depth, n) << c.op;

        const std::string printed = tree->to_string();
        // Left grouping: n - 1 opening parentheses, then the innermost pair.
        EXPECT_TRUE(printed.starts_with(repeat("(", n - 1) + "a > 0)" + c.connective + "(a > 0))"))
            << c.op;
        EXPECT_TRUE(printed.ends_with(c.connective + "(b > 0)")) << c.op;

        FormulaPtr copy = tree->clone();
        // The original is released before the copy is used, so the copy's text and depth must come
        // from its own nodes.
        tree.reset();
        EXPECT_EQ(copy->to_string(), printed) << c.op;
        EXPECT_EQ(copy->depth, n) << c.op;
        const NameSet signals = copy->get_signal_identifiers();
        // The 9999 uses of a collapse into one entry, so the set holds just a and b.
        EXPECT_EQ(signals.size(), 2u);
        EXPECT_TRUE(signals.contains(intern("a")) && signals.contains(intern("b")));
    }
}

}  // namespace
}  // namespace kavix
