#pragma once
// Shell-style wildcard patterns for window labels and URL scope entries:
//   "*"      any run of characters, "/" included, possibly empty;
//   "?"      exactly one character (one UTF-8 code point);
//   "[...]"  one character of the set: single characters and ranges "a-z";
//            "[!...]" (or "[^...]") for its complement; a "]" right after the
//            opening "[" (or "[!") is a member, as is a "-" first or last.
// Everything else, "\" included, stands for itself. A pattern matches the whole
// text, byte for byte (case-sensitively). Compiled once; a compiled pattern is
// immutable and safe to share between threads.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::url {

class GlobPattern {
 public:
  // Failure: a "[" without its closing "]", or a range whose ends are reversed.
  static std::expected<GlobPattern, std::string> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind { literal, any_one, any_run, set } kind;
    std::string literal_text;                           // literal
    std::vector<std::pair<char32_t, char32_t>> ranges;  // set, inclusive
    bool negated = false;                               // set
  };
  bool match_one(const Token& t, char32_t c) const;

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace panelwright::url
