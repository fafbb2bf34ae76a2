#pragma once
// The parts a URL pattern component is compiled into, and how parts are
// spelled in pattern text and in regular expressions. Pure; any thread.

#include <string>
#include <string_view>

namespace panelwright::url::pattern {

enum class PartType { fixed, regexp, segment_wildcard, full_wildcard };
enum class Modifier { none, optional, zero_or_more, one_or_more };

// Fixed text (`value`), or a group: a regular expression (`value`), a segment
// wildcard (anything up to the next delimiter) or a full wildcard, with its
// name and the fixed text before and after it, all with its modifier.
struct Part {
  PartType type = PartType::fixed;
  Modifier modifier = Modifier::none;
  std::string value;
  std::string name;
  std::string prefix;
  std::string suffix;
};

// How one component is compiled and matched.
struct Options {
  std::string delimiter;  // one code point or empty
  std::string prefix;     // one code point or empty
  bool ignore_case = false;
};

// The regular expression a full wildcard stands for.
inline constexpr std::string_view kFullWildcard = ".*";

// The regular expression a segment wildcard stands for under `o`.
std::string segment_wildcard_regexp(const Options& o);

// `s` with every character that is syntax in a regular expression escaped.
std::string escape_regexp(std::string_view s);

// `s` with every character that is syntax in pattern text escaped.
std::string escape_pattern(std::string_view s);

// "?", "*", "+", or "" for none.
const char* modifier_text(Modifier m);

}  // namespace panelwright::url::pattern
