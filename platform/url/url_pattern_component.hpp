#pragma once
// One compiled component of a URL pattern: its canonical pattern text, its
// parts, and how it is matched (by the matcher of url_pattern_matcher.hpp, or
// by std::regex when it has regular-expression groups). A Component is
// immutable once compiled and may be matched from any number of threads.

#include "platform/url/url_pattern_matcher.hpp"
#include "platform/url/url_pattern_parser.hpp"

#include <expected>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::url::pattern {

struct Component {
  std::string pattern;  // the canonical pattern text
  std::vector<Part> parts;
  std::vector<std::string> names;  // of the parts that are not fixed, in order
  Options options;
  bool has_regexp = false;
  std::optional<std::regex> regex;  // set when has_regexp

  // Whether `text` matches; on a match, `groups` (when given) gets the span
  // of each group, in the order of `names`. A component matched by std::regex
  // does not match a text over 4,096 bytes.
  bool match(std::string_view text, std::vector<Span>* groups) const;
};

// Tokenizes, parses and compiles one component's pattern text. Failure: the
// text does not tokenize or parse, `encode` fails, or a regular-expression
// group is not a valid regular expression.
std::expected<Component, std::string> compile_component(std::string_view input, const Encoder& encode,
                                                        const Options& options);

// Whether a compiled protocol component matches one of the special schemes.
bool matches_special_scheme(const Component& protocol);

}  // namespace panelwright::url::pattern
