/*
 * Compiles one pattern component and matches text against it. compile_component tokenizes the
 * text, parses it into parts with the component's encoder, records the names of the non-fixed
 * parts, and builds the canonical pattern string. Only when some part is a regular expression is a
 * std::regex built from the parts. match uses that regex when present and match_parts otherwise,
 * and matches_special_scheme reuses match against the six special scheme names.
 */
#include "platform/url/url_pattern_component.hpp"

#include "platform/url/url_pattern_generator.hpp"

#include <array>

namespace panelwright::url::pattern {
namespace {

using Fail = std::unexpected<std::string>;

// std::regex recurses once or more per character; components matched by it
// do not match longer texts.
constexpr std::size_t kMaxRegexText = 4096;

constexpr std::array<std::string_view, 6> kSpecial{"ftp", "file", "http", "https", "ws", "wss"};

}  // namespace

bool Component::match(std::string_view text, std::vector<Span>* groups) const {
  // One span per entry of names, each empty until its group takes part in the match.
  std::vector<Span> spans(names.size());
  if (regex) {
    if (text.size() > kMaxRegexText) return false;
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, *regex)) return false;
    // Capture group i + 1 is read as names[i], which relies on the generated regular expression
    // having one capturing group per non-fixed part, in order; the bound on m.size() stops the
    // read at the captures that exist.
    for (std::size_t i = 0; i < names.size() && i + 1 < m.size(); ++i)
      if (m[i + 1].matched)
        spans[i] = std::make_pair(static_cast<std::size_t>(m[i + 1].first - text.begin()),
                                  static_cast<std::size_t>(m[i + 1].second - text.begin()));
  } else {
    if (!match_parts(parts, text, options, spans)) return false;
  }
  // `groups` is written only on success.
  if (groups) *groups = std::move(spans);
  return true;
}

std::expected<Component, std::string> compile_component(std::string_view input, const Encoder& encode,
                                                        const Options& options) {
  auto tokens = tokenize(input, true);
  if (!tokens) return Fail(tokens.error());
  auto parts = parse_parts(std::move(*tokens), options, encode);
  if (!parts) return Fail(parts.error());
  Component c;
  c.options = options;
  for (const auto& p : *parts) {
    // Every non-fixed part gets an entry, so unnamed wildcards and regular expressions are counted
    // too, and the order matches the spans match returns.
    if (p.type != PartType::fixed) c.names.push_back(p.name);
    if (p.type == PartType::regexp) c.has_regexp = true;
  }
  c.pattern = generate_pattern_string(*parts, options);
  if (c.has_regexp) {
    // Each regexp part's escapes are checked before std::regex sees them, and a std::regex_error
    // while building is turned into the same failure.
    for (const auto& p : *parts)
      if (p.type == PartType::regexp && !valid_regexp_escapes(p.value))
        return Fail("invalid regular expression in pattern " + std::string(input));
    auto flags = std::regex::ECMAScript;
    if (options.ignore_case) flags |= std::regex::icase;
    try {
      c.regex.emplace(generate_regexp(*parts, options), flags);
    } catch (const std::regex_error&) {
      return Fail("invalid regular expression in pattern " + std::string(input));
    }
  }
  c.parts = std::move(*parts);
  return c;
}

bool matches_special_scheme(const Component& protocol) {
  for (auto s : kSpecial)
    if (protocol.match(s, nullptr)) return true;
  return false;
}

}  // namespace panelwright::url::pattern
