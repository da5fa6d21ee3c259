#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "formula_definition/formula_definition.hpp"
#include "formula_definition/time_interval.hpp"

namespace kavix {

// A failed parse: what went wrong and the byte offset into the UTF-8 text.
struct ParseError {
    std::string message;
    std::size_t position = 0;

    // "Parse error at position {}: {}"
    void fmt(std::string& out) const;
    std::string to_string() const;

    friend bool operator==(const ParseError&, const ParseError&) = default;
};

// The value of a parse step or the error that ended the parse.
template <class T>
class ParseResult {
  public:
    ParseResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    ParseResult(ParseError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    ParseError& error() & { return std::get<1>(state_); }
    const ParseError& error() const& { return std::get<1>(state_); }
    ParseError&& error() && { return std::get<1>(std::move(state_)); }

  private:
    std::variant<T, ParseError> state_;
};

// The stack one nesting level takes, through every precedence level down to
// the next nested construct: at most 816 bytes measured in Release, 1008
// unoptimised and 2688 under the address sanitizer (a parenthesis, the
// costliest level). The parser checks for this much room at each level.
inline constexpr std::size_t PARSER_STACK_PER_LEVEL = 4096;

// Recursive-descent parser of the formula language, one operation per
// precedence level, working directly on the UTF-8 text. `input` is borrowed
// for the life of the parser; `pos` is a byte offset on a character boundary.
//
// Each nested construct (a parenthesis, "!", "not", "F[..](", "G[..](" and
// the right operand of an implication) takes one nesting level; a parse that
// would pass `MAX_FORMULA_DEPTH` levels fails with "Formula nesting too deep"
// where the construct starts, so the parser's recursion stays bounded. The
// same error comes sooner when the thread's stack has no room left for one
// more level.
class Parser {
  public:
    std::string_view input;
    std::size_t pos = 0;

    explicit Parser(std::string_view text) : input(text) {}

    // One whole implication (the grammar's top level) from `pos`; leaves `pos`
    // after it, possibly before trailing white space.
    ParseResult<FormulaPtr> parse_implication();
    ParseResult<FormulaPtr> parse_or();
    ParseResult<FormulaPtr> parse_and();
    ParseResult<FormulaPtr> parse_until();
    ParseResult<FormulaPtr> parse_unary();
    ParseResult<FormulaPtr> parse_primary();
    ParseResult<TimeInterval> parse_interval();
    ParseResult<double> parse_number();
    ParseResult<std::string> parse_identifier();
    // Requires the character `c` after white space.
    std::optional<ParseError> consume_char(char c);
    // Consumes `word` after white space when no identifier character follows.
    [[gnu::noinline]] bool try_consume_keyword(std::string_view word);
    [[gnu::noinline]] void skip_whitespace();
    // The character at `pos`, white space not skipped; none at the end.
    std::optional<char32_t> peek() const;

  private:
    // Nesting levels entered so far; the atom itself is level 1, as a leaf
    // counts one in a tree's `depth`.
    std::uint32_t nesting_ = 1;

    class Nested;
    enum class Word { None, Atom, Eventually, Globally, Not };

    // The error of the level call that returned null; see the .cpp.
    std::optional<ParseError> failure_;

    FormulaPtr fail(ParseError error);
    ParseResult<FormulaPtr> finish(FormulaPtr tree);
    bool enter_nested(std::size_t at);
    [[gnu::noinline]] FormulaPtr implication_level();
    [[gnu::noinline]] FormulaPtr or_level();
    [[gnu::noinline]] FormulaPtr and_level();
    [[gnu::noinline]] FormulaPtr until_level();
    [[gnu::noinline]] FormulaPtr unary_level();
    [[gnu::noinline]] FormulaPtr primary_level();
    [[gnu::noinline]] FormulaPtr parenthesised();
    [[gnu::noinline]] Word read_word(std::size_t start, FormulaPtr& atom);
    [[gnu::noinline]] FormulaPtr comparison(std::size_t start, std::string_view signal_text);
    [[gnu::noinline]] std::optional<TimeInterval> read_interval();
    [[gnu::noinline]] bool expect_char(char c);
    ParseError unexpected_token() const;
    bool at_symbol(std::string_view symbol) const;
};

// Parses a whole formula text: one implication, then only white space.
// Trailing text fails with "Unexpected trailing characters: '{}'" at its start.
ParseResult<FormulaPtr> parse_formula_text(std::string_view text);

}  // namespace kavix
