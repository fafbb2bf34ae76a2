#pragma once
// The tokens of URL pattern text: fixed characters, escaped characters, "{" and
// "}", ":name" groups, "(...)" regular-expression groups, "*", and the "?" and
// "+" modifiers. Pure functions on UTF-8 text; any thread may call.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::url::pattern {

inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Identifier characters of a group name (`first`: the name's first one).
// Outside ASCII this is an approximation without the Unicode tables: letters
// of every script count, while the punctuation, symbol, arrow and emoji
// blocks do not.
bool is_name_code_point(char32_t c, bool first);

enum class Tok { open, close, regexp, name, ch, escaped_char, other_modifier, asterisk, end, invalid_char };

struct Token {
  Tok type;
  std::size_t index;  // the byte offset where the token starts
  std::string value;  // the name without ":", the expression without "()", the escaped character without "\\"
};

// The tokens of `in`, ending with one `Tok::end`. A malformed piece (a "\\" at
// the end, a ":" without a name, a "(...)" that is no valid group) fails with
// its offset when `strict`; otherwise its first character becomes a
// `Tok::invalid_char` token and tokenizing goes on after that character.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view in, bool strict);

}  // namespace panelwright::url::pattern
