/*
 * Splits UTF-8 pattern text into tokens in one left-to-right pass, reading one code point at a
 * time. ":" names and "(...)" groups are scanned ahead to their end. Malformed pieces either fail
 * the whole call or become invalid_char tokens, depending on `strict`. is_name_code_point decides
 * where a name stops.
 */
#include "platform/url/url_pattern_tokenizer.hpp"

#include "platform/text/utf8.hpp"

namespace panelwright::url::pattern {
namespace {

using Fail = std::unexpected<std::string>;

using text::code_point_at;

}  // namespace

bool is_name_code_point(char32_t c, bool first) {
  if (c < 0x80) {
    if (is_ascii_alpha(c) || c == '_' || c == '$') return true;
    return !first && is_ascii_digit(c);
  }
  // The zero-width joiners and the two tie characters may continue a name but not start one; this
  // check must come before the 0x2000–0x206F exclusion below, which would otherwise reject them.
  if (c == 0x200C || c == 0x200D || c == 0x203F || c == 0x2040) return !first;
  // Below U+00C0 only ª, µ and º count, since the rest of that range is control characters,
  // punctuation and symbols.
  if (c < 0xC0) return c == 0xAA || c == 0xB5 || c == 0xBA;
  if (c == 0xD7 || c == 0xF7) return false;
  if ((c >= 0x2000 && c <= 0x206F) || (c >= 0x2190 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x3003) ||
      (c >= 0xFFF0 && c <= 0xFFFF) || (c >= 0x1F000 && c <= 0x1FAFF))
    return false;
  return true;
}

std::expected<std::vector<Token>, std::string> tokenize(std::string_view in, bool strict) {
  std::vector<Token> tokens;
  std::size_t index = 0;
  // Records a token that starts at the current index and moves index to `next`; the value may be
  // narrower than the token, e.g. ":abc" at offset 0 gives index 0 and value "abc".
  auto add = [&](Tok type, std::size_t next, std::size_t value_pos, std::size_t value_len) {
    tokens.push_back({type, index, std::string(in.substr(value_pos, value_len))});
    index = next;
  };
  // Non-strict callers pass `next` just past the first offending character, so the invalid_char
  // value is that character alone and scanning resumes after it.
  auto error = [&](std::size_t next, std::size_t value_pos) -> std::expected<void, std::string> {
    if (strict) return Fail("invalid pattern text at offset " + std::to_string(value_pos));
    add(Tok::invalid_char, next, value_pos, next - value_pos);
    return {};
  };
  while (index < in.size()) {
    std::size_t next = 0;
    char32_t cp = code_point_at(in, index, next);
    if (cp == '*') {
      add(Tok::asterisk, next, index, next - index);
    } else if (cp == '+' || cp == '?') {
      add(Tok::other_modifier, next, index, next - index);
    } else if (cp == '\\') {
      if (next >= in.size()) {
        if (auto e = error(next, index); !e) return Fail(e.error());
        continue;
      }
      std::size_t escaped = next;
      // The token spans the backslash and the escaped code point, but its value holds only the
      // escaped one.
      code_point_at(in, escaped, next);
      add(Tok::escaped_char, next, escaped, next - escaped);
    } else if (cp == '{') {
      add(Tok::open, next, index, next - index);
    } else if (cp == '}') {
      add(Tok::close, next, index, next - index);
    } else if (cp == ':') {
      std::size_t pos = next, start = next;
      while (pos < in.size()) {
        std::size_t after = 0;
        char32_t c = code_point_at(in, pos, after);
        if (!is_name_code_point(c, pos == start)) break;
        pos = after;
      }
      // No name character followed the ":", e.g. ":/", so the error reports the offset of the ":".
      if (pos <= start) {
        if (auto e = error(start, index); !e) return Fail(e.error());
        continue;
      }
      add(Tok::name, pos, start, pos - start);
    } else if (cp == '(') {
      int depth = 1;
      std::size_t pos = next, start = next;
      bool err = false;
      while (pos < in.size()) {
        std::size_t after = 0;
        char32_t c = code_point_at(in, pos, after);
        // Non-ASCII anywhere fails, and so does "?" right after the opening "(".
        if (c >= 0x80 || (pos == start && c == '?')) {
          err = true;
          break;
        }
        // An escape consumes two code points, so an escaped ")" or "(" never changes the depth.
        if (c == '\\') {
          if (after >= in.size()) {
            err = true;
            break;
          }
          char32_t e = code_point_at(in, after, after);
          if (e >= 0x80) {
            err = true;
            break;
          }
          pos = after;
          continue;
        }
        if (c == ')') {
          if (--depth == 0) {
            pos = after;
            break;
          }
        } else if (c == '(') {
          ++depth;
          // A nested "(" must be followed by "?", so nested plain capturing groups fail.
          if (after >= in.size() || in[after] != '?') {
            err = true;
            break;
          }
        }
        pos = after;
      }
      // depth != 0 means the input ended before the matching ")", and a zero length means "()".
      // For "(ab)": start 1, pos 4, value "ab".
      if (err || depth != 0 || pos - start - 1 == 0) {
        if (auto e = error(start, index); !e) return Fail(e.error());
        continue;
      }
      add(Tok::regexp, pos, start, pos - start - 1);
    } else {
      add(Tok::ch, next, index, next - index);
    }
  }
  tokens.push_back({Tok::end, index, ""});
  return tokens;
}

}  // namespace panelwright::url::pattern
