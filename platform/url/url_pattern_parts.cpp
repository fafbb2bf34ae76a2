/*
 * Escapes text for regular expressions and for pattern text, builds the segment wildcard's
 * expression from the delimiter, and spells modifiers; each is a pure string transform.
 */
#include "platform/url/url_pattern_parts.hpp"

namespace panelwright::url::pattern {

std::string escape_regexp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string escape_pattern(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// With delimiter "/" this yields "[^\/]+?", a lazy run of one or more characters other than the
// delimiter, because escape_regexp escapes "/".
std::string segment_wildcard_regexp(const Options& o) { return "[^" + escape_regexp(o.delimiter) + "]+?"; }

const char* modifier_text(Modifier m) {
  switch (m) {
    case Modifier::optional:
      return "?";
    case Modifier::zero_or_more:
      return "*";
    case Modifier::one_or_more:
      return "+";
    case Modifier::none:
      break;
  }
  return "";
}

}  // namespace panelwright::url::pattern
