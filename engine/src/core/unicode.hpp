#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Unicode character properties, from ICU. Every property the system needs is
// asked here and nowhere else.
namespace kavix::unicode {

bool is_white_space(char32_t c);     // White_Space
bool is_alphabetic(char32_t c);      // Alphabetic
bool is_numeric(char32_t c);         // general category Nd, Nl or No
bool is_grapheme_extend(char32_t c); // Grapheme_Extend
// Printable for record texts: every character except those of the categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs, with the blank U+0020 counted printable.
bool is_printable(char32_t c);

// Decodes the UTF-8 character at `pos` and advances `pos` past it. An invalid
// byte decodes as U+FFFD and advances by one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

}  // namespace kavix::unicode
