/*
 * Turns formula text into a tree of FormulaDefinition nodes by recursive descent over a single
 * byte offset `pos` into `input`, decoding UTF-8 where characters matter. The precedence runs from
 * implication (lowest, right-grouping) through or, and, and windowed until, down to unary
 * operators, atoms and parenthesised formulas. The level functions return null after storing the
 * error in `failure_`, and `finish` turns that into a ParseResult. Each recursive step first
 * passes `enter_nested` and then holds a `Nested` guard, so `nesting_` always matches the
 * recursion depth. `parse_formula_text` is the entry point, and it also rejects anything left
 * after the formula.
 */
#include "parser/parser.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <system_error>

#include "core/duration.hpp"
#include "core/format.hpp"
#include "core/stack_room.hpp"
#include "core/unicode.hpp"
#include "interner/interner.hpp"

namespace kavix {

namespace {

bool is_ascii(char32_t c) { return c < 0x80; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_white_space(char32_t c) {
    // In ASCII, white space is the space plus the control characters tab through carriage return.
    if (is_ascii(c)) return c == ' ' || (c >= '\t' && c <= '\r');
    return unicode::is_white_space(c);
}

bool is_identifier_start(char32_t c) {
    if (is_ascii(c)) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return unicode::is_alphabetic(c);
}

bool is_identifier_char(char32_t c) {
    if (is_ascii(c)) return is_identifier_start(c) || (c >= '0' && c <= '9');
    return unicode::is_alphabetic(c) || unicode::is_numeric(c);
}

// Correctly rounded conversion of a text that `parse_number` accepted.
// Values beyond the range of a double become an infinity, values below the
// smallest subnormal zero, each with the text's sign.
std::optional<double> decimal_to_double(std::string_view text) {
    double value = 0.0;
    const char* first = text.data();
    const char* last = first + text.size();
    // The fixed format accepts no exponent, which matches the digits-and-point text that
    // `parse_number` produces.
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
    // The whole text must convert; a partial read falls through and is rejected below.
    if (ec == std::errc{} && ptr == last) return value;
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    // from_chars leaves the value unset out of range; strtod rounds it right.
    // The "C" locale keeps the decimal point a point whatever the process set.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // strtod needs a NUL-terminated string, and a string_view gives no such guarantee.
    const std::string copy(text);
    char* end = nullptr;
    value = strtod_l(copy.c_str(), &end, c_locale);
    // Any text left unread by strtod makes the conversion fail instead of returning a prefix's
    // value.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

}  // namespace

// Appends to `out` without clearing it, giving text such as "Parse error at position 4: Expected
// number".
void ParseError::fmt(std::string& out) const {
    out += "Parse error at position ";
    out += std::to_string(position);
    out += ": ";
    out += message;
}

std::string ParseError::to_string() const {
    std::string out;
    fmt(out);
    return out;
}

// Holds one nesting level for the life of a nested parse.
class Parser::Nested {
  public:
    // The count is restored in the destructor, so every early null return from a nested level
    // still leaves `nesting_` correct.
    explicit Nested(Parser& parser) : parser_(parser) { ++parser_.nesting_; }
    ~Nested() { --parser_.nesting_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

  private:
    Parser& parser_;
};

void Parser::skip_whitespace() {
    while (pos < input.size()) {
        std::size_t next = pos;
        // Decodes into a copy of the offset, so `pos` moves only past characters that are white
        // space.
        if (!is_white_space(unicode::decode_utf8(input, next))) return;
        pos = next;
    }
}

std::optional<char32_t> Parser::peek() const {
    if (pos >= input.size()) return std::nullopt;
    std::size_t at = pos;
    return unicode::decode_utf8(input, at);
}

bool Parser::at_symbol(std::string_view symbol) const {
    // Compares raw bytes at `pos` without skipping white space, so callers skip it first.
    return input.substr(pos).starts_with(symbol);
}

std::optional<ParseError> Parser::consume_char(char c) {
    skip_whitespace();
    const std::optional<char32_t> next = peek();
    if (next == static_cast<char32_t>(c)) {
        // `c` is a single byte, so stepping one byte moves past the matched character.
        ++pos;
        return std::nullopt;
    }
    std::string message = "Expected '";
    message += c;
    message += "', found ";
    // The message ends in "Some(...)" with the quoted character found, or "None" at end of input.
    if (next) {
        message += "Some(";
        append_quoted_char(message, *next);
        message += ')';
    } else {
        message += "None";
    }
    return ParseError{std::move(message), pos};
}

bool Parser::try_consume_keyword(std::string_view word) {
    skip_whitespace();
    if (!at_symbol(word)) return false;
    std::size_t after = pos + word.size();
    // A keyword must not run into an identifier character, so "order" is not read as "or" followed
    // by "der".
    if (after < input.size() && is_identifier_char(unicode::decode_utf8(input, after))) {
        return false;
    }
    pos += word.size();
    return true;
}

ParseResult<std::string> Parser::parse_identifier() {
    skip_whitespace();
    const std::size_t start = pos;
    std::size_t next = pos;
    if (pos >= input.size() || !is_identifier_start(unicode::decode_utf8(input, next))) {
        // On failure `pos` stays just past the skipped white space.
        return ParseError{"Expected identifier", pos};
    }
    pos = next;
    while (pos < input.size()) {
        next = pos;
        if (!is_identifier_char(unicode::decode_utf8(input, next))) break;
        pos = next;
    }
    return std::string(input.substr(start, pos - start));
}

// Accepts an optional '-', then digits, then optionally '.' and more digits, needing at least one
// digit in total. So "5.", ".5" and "-.5" pass, while "-", "." and any '+' or exponent do not.
// Each failure puts `pos` back to the start of the number.
ParseResult<double> Parser::parse_number() {
    skip_whitespace();
    const std::size_t start = pos;
    if (pos < input.size() && input[pos] == '-') ++pos;
    std::size_t digits = 0;
    while (pos < input.size() && is_ascii_digit(input[pos])) ++pos, ++digits;
    if (pos < input.size() && input[pos] == '.') {
        ++pos;
        while (pos < input.size() && is_ascii_digit(input[pos])) ++pos, ++digits;
    }
    if (digits == 0) {
        pos = start;
        return ParseError{"Expected number", start};
    }
    const std::optional<double> value = decimal_to_double(input.substr(start, pos - start));
    if (!value) {
        pos = start;
        return ParseError{"Invalid number", start};
    }
    return *value;
}

ParseResult<TimeInterval> Parser::parse_interval() {
    // Reads "[a, b]", with white space allowed around each part; every error returns at once.
    if (auto error = consume_char('[')) return std::move(*error);
    auto start = parse_number();
    if (!start) return std::move(start).error();
    if (auto error = consume_char(',')) return std::move(*error);
    auto end = parse_number();
    if (!end) return std::move(end).error();
    if (auto error = consume_char(']')) return std::move(*error);

    const double a = start.value();
    const double b = end.value();
    // Both bound errors report the position just after the closing ']'.
    if (a < 0.0 || b < 0.0) return ParseError{"Time interval bounds must be non-negative", pos};
    if (a > b) {
        std::string message = "Invalid interval: start (";
        append_plain_real(message, a);
        message += ") > end (";
        append_plain_real(message, b);
        message += ')';
        return ParseError{std::move(message), pos};
    }
    // -0 is not below zero; it converts to a zero bound.
    return TimeInterval{duration_from_secs_f64(a), duration_from_secs_f64(b)};
}

// The precedence levels below return the tree, or null after recording the
// error in `failure_`. Their frames hold little more than a few pointers, so
// deep nesting costs little stack; the public operations wrap them.

FormulaPtr Parser::fail(ParseError error) {
    failure_ = std::move(error);
    return nullptr;
}

// Expects `failure_` to be set whenever `tree` is null; it is reset so that a later parse starts
// with no stored error.
ParseResult<FormulaPtr> Parser::finish(FormulaPtr tree) {
    if (tree) return tree;
    ParseError error = std::move(*failure_);
    failure_.reset();
    return error;
}

ParseResult<FormulaPtr> Parser::parse_implication() { return finish(implication_level()); }
ParseResult<FormulaPtr> Parser::parse_or() { return finish(or_level()); }
ParseResult<FormulaPtr> Parser::parse_and() { return finish(and_level()); }
ParseResult<FormulaPtr> Parser::parse_until() { return finish(until_level()); }
ParseResult<FormulaPtr> Parser::parse_unary() { return finish(unary_level()); }
ParseResult<FormulaPtr> Parser::parse_primary() { return finish(primary_level()); }

bool Parser::enter_nested(std::size_t at) {
    // The count bounds the recursion on an ordinary stack; the room check
    // stops it sooner on a small thread stack, with the same error.
    if (formula_too_deep(std::size_t{nesting_} + 1) || !stack_has_room(PARSER_STACK_PER_LEVEL)) {
        fail(ParseError{std::string(FORMULA_NESTING_TOO_DEEP), at});
        return false;
    }
    return true;
}

FormulaPtr Parser::implication_level() {
    FormulaPtr left = or_level();
    if (!left) return nullptr;
    skip_whitespace();
    // The operator's position is kept so that a depth error points at the "->" or "implies" that
    // caused it.
    const std::size_t op_at = pos;
    if (at_symbol("->")) {
        pos += 2;
    } else if (!try_consume_keyword("implies")) {
        return left;
    }
    // The right operand is a whole implication, so a -> b -> c groups right.
    if (!enter_nested(op_at)) return nullptr;
    // Only right operands recurse here, so only they add to the nesting count.
    Nested level(*this);
    FormulaPtr right = implication_level();
    if (!right) return nullptr;
    return FormulaDefinition::implies(std::move(left), std::move(right));
}

FormulaPtr Parser::or_level() {
    // A loop instead of recursion makes a || b || c group as or(or(a, b), c) and adds no nesting.
    FormulaPtr tree = and_level();
    while (tree) {
        skip_whitespace();
        if (at_symbol("||")) {
            pos += 2;
        } else if (!try_consume_keyword("or")) {
            return tree;
        }
        FormulaPtr right = and_level();
        if (!right) return nullptr;
        tree = FormulaDefinition::or_(std::move(tree), std::move(right));
    }
    // Reached only when the first operand failed, with the error already in `failure_`.
    return nullptr;
}

FormulaPtr Parser::and_level() {
    // Same left-grouping loop as the or level, one step tighter, so a || b && c is or(a, and(b,
    // c)).
    FormulaPtr tree = until_level();
    while (tree) {
        skip_whitespace();
        if (at_symbol("&&")) {
            pos += 2;
        } else if (!try_consume_keyword("and")) {
            return tree;
        }
        FormulaPtr right = until_level();
        if (!right) return nullptr;
        tree = FormulaDefinition::and_(std::move(tree), std::move(right));
    }
    return nullptr;
}

FormulaPtr Parser::until_level() {
    FormulaPtr tree = unary_level();
    while (tree) {
        skip_whitespace();
        // The letters must be followed directly by the window's "[".
        if (at_symbol("U[")) {
            // `pos` is left on the '[' so that `parse_interval` can consume it.
            pos += 1;
        } else if (at_symbol("until[")) {
            pos += 5;
        } else {
            return tree;
        }
        const std::optional<TimeInterval> interval = read_interval();
        if (!interval) return nullptr;
        // The right operand is a unary formula, so a U[0,1] b && c parses as and(until(a, b), c),
        // and chained untils group to the left.
        FormulaPtr right = unary_level();
        if (!right) return nullptr;
        tree = FormulaDefinition::until(*interval, std::move(tree), std::move(right));
    }
    return nullptr;
}

std::optional<TimeInterval> Parser::read_interval() {
    // Converts the result to an optional, storing any error in `failure_` for the level functions.
    auto interval = parse_interval();
    if (!interval) {
        fail(std::move(interval).error());
        return std::nullopt;
    }
    return interval.value();
}

bool Parser::expect_char(char c) {
    auto error = consume_char(c);
    if (error) fail(std::move(*error));
    return !error;
}

FormulaPtr Parser::parenthesised() {
    // This function does not count a level itself; each caller holds a `Nested` guard around it.
    if (!expect_char('(')) return nullptr;
    FormulaPtr inner = implication_level();
    if (!inner || !expect_char(')')) return nullptr;
    return inner;
}

FormulaPtr Parser::unary_level() {
    skip_whitespace();
    const std::size_t p0 = pos;

    // Each '!' recurses once, so a run of them is bounded by the same depth check as parentheses.
    if (peek() == U'!') {
        if (!enter_nested(p0)) return nullptr;
        Nested level(*this);
        ++pos;
        FormulaPtr inner = unary_level();
        if (!inner) return nullptr;
        return FormulaDefinition::not_(std::move(inner));
    }

    FormulaPtr atom;
    const Word word = read_word(p0, atom);
    switch (word) {
        case Word::Atom:
            return atom;
        case Word::None:
            return primary_level();
        case Word::Eventually:
        case Word::Globally: {
            const bool eventually = word == Word::Eventually;
            // The window is read before the depth check, and the operand must be parenthesised, as
            // in F[0,5](x > 1).
            const std::optional<TimeInterval> interval = read_interval();
            if (!interval) return nullptr;
            if (!enter_nested(p0)) return nullptr;
            Nested level(*this);
            FormulaPtr inner = parenthesised();
            if (!inner) return nullptr;
            return eventually ? FormulaDefinition::eventually(*interval, std::move(inner))
                              : FormulaDefinition::globally(*interval, std::move(inner));
        }
        case Word::Not: {
            if (!enter_nested(p0)) return nullptr;
            Nested level(*this);
            skip_whitespace();
            // After "not", a '(' takes a whole parenthesised formula; anything else binds as a
            // single unary operand.
            FormulaPtr inner = peek() == U'(' ? parenthesised() : unary_level();
            if (!inner) return nullptr;
            return FormulaDefinition::not_(std::move(inner));
        }
    }
    // The enumeration's values are all handled above.
    return nullptr;  // not reached: every word is handled above
}

// Reads the identifier that starts an atom. Keywords that take an operand
// are returned for the caller to recurse on; constants and comparisons are
// built here, out of the recursive frames, into `atom` (null on failure).
Parser::Word Parser::read_word(std::size_t start, FormulaPtr& atom) {
    auto identifier = parse_identifier();
    if (!identifier) {
        // Without an identifier, `pos` goes back so that the primary level sees the original
        // character.
        pos = start;
        return Word::None;
    }
    const std::string& word = identifier.value();
    // These words are matched as whole identifiers, so "Fx" is an ordinary name, while "F[" stops
    // at the bracket and is the operator.
    if (word == "F" || word == "eventually") return Word::Eventually;
    if (word == "G" || word == "globally") return Word::Globally;
    if (word == "not") return Word::Not;

    if (word == "true") {
        atom = FormulaDefinition::true_();
    } else if (word == "false") {
        atom = FormulaDefinition::false_();
    } else {
        atom = comparison(start, word);
    }
    return Word::Atom;
}

FormulaPtr Parser::comparison(std::size_t start, std::string_view signal_text) {
    enum class Op { Equal, GreaterEqual, LessEqual, Greater, Less };
    skip_whitespace();
    Op op;
    // Two-character operators are tried first so that ">=" is not taken as ">" followed by a stray
    // "=".
    if (at_symbol("==")) {
        op = Op::Equal, pos += 2;
    } else if (at_symbol(">=")) {
        op = Op::GreaterEqual, pos += 2;
    } else if (at_symbol("<=")) {
        op = Op::LessEqual, pos += 2;
    } else if (at_symbol(">")) {
        op = Op::Greater, pos += 1;
    } else if (at_symbol("<")) {
        op = Op::Less, pos += 1;
    } else {
        // No comparison: the identifier is not an atom; let the primary level
        // report its first character.
        pos = start;
        return primary_level();
    }

    // The signal is interned only once an operator confirms that the identifier starts a
    // comparison.
    const Name signal = intern(signal_text);
    skip_whitespace();
    std::optional<double> constant;
    Name variable;
    if (peek() == U'$') {
        ++pos;
        auto name = parse_identifier();
        if (!name) return fail(std::move(name).error());
        variable = intern(name.value());
    } else {
        const std::size_t number_start = pos;
        // For "x > -y", the number fails on the bare '-', and the identifier retry then fails with
        // "Expected identifier".
        auto number = parse_number();
        if (number) {
            constant = number.value();
        } else {
            // A bare name on the right is a variable, as if written with "$".
            pos = number_start;
            auto name = parse_identifier();
            if (!name) return fail(std::move(name).error());
            variable = intern(name.value());
        }
    }

    // Exactly one of `constant` and `variable` is set on this path; the constant form wins
    // whenever it is present.
    auto greater = [&] {
        return constant ? FormulaDefinition::greater_than(signal, *constant)
                        : FormulaDefinition::greater_than_var(signal, variable);
    };
    auto less = [&] {
        return constant ? FormulaDefinition::less_than(signal, *constant)
                        : FormulaDefinition::less_than_var(signal, variable);
    };
    switch (op) {
        case Op::Greater:
            return greater();
        case Op::Less:
            return less();
        case Op::GreaterEqual:
            // Only greater and less nodes exist, so x >= 3 is built as not(x < 3), and x == 3 as
            // and(not(x < 3), not(x > 3)).
            return FormulaDefinition::not_(less());
        case Op::LessEqual:
            return FormulaDefinition::not_(greater());
        case Op::Equal:
            return FormulaDefinition::and_(FormulaDefinition::not_(less()),
                                           FormulaDefinition::not_(greater()));
    }
    return nullptr;  // not reached: every operator is handled above
}

FormulaPtr Parser::primary_level() {
    skip_whitespace();
    // Only a parenthesised formula is valid here; any other character becomes an "Unexpected
    // token" error.
    if (peek() == U'(') {
        if (!enter_nested(pos)) return nullptr;
        Nested level(*this);
        return parenthesised();
    }
    return fail(unexpected_token());
}

ParseError Parser::unexpected_token() const {
    std::string message = "Unexpected token: ";
    if (pos < input.size()) {
        std::size_t next = pos;
        // The full UTF-8 character at `pos` is quoted, not just its first byte.
        unicode::decode_utf8(input, next);
        append_quoted_text(message, input.substr(pos, next - pos));
    } else {
        // At the end of input, the message names "end of input" in place of a character.
        append_quoted_text(message, "end of input");
    }
    return ParseError{std::move(message), pos};
}

ParseResult<FormulaPtr> parse_formula_text(std::string_view text) {
    Parser parser(text);
    auto tree = parser.parse_implication();
    if (!tree) return tree;
    parser.skip_whitespace();
    // After a complete formula, only white space may follow; "a > 1 b" fails with the trailing
    // text 'b' at the offset of the 'b'.
    if (parser.pos < text.size()) {
        std::string message = "Unexpected trailing characters: '";
        message += text.substr(parser.pos);
        message += '\'';
        return ParseError{std::move(message), parser.pos};
    }
    return tree;
}

}  // namespace kavix
