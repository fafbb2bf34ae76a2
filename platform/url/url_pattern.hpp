#pragma once
// URL patterns: a pattern text such as "https://*.example.com/app/:page" is split
// into its eight components (protocol, username, password, hostname, port,
// pathname, search, hash), each compiled once from fixed text, "*" wildcards,
// named groups (":name"), "{...}" groups with "?", "*" or "+" modifiers and
// regular-expression groups ("(\\d+)"); a full URL matches when every component
// matches.
//
// Components without regular-expression groups are matched by a matcher of
// our own. It never explores a failed state twice, so it takes at most time
// quadratic in the component's length for any pattern, and its stack depth
// grows with the number of parts, not with the text. It follows a repeated
// group with a prefix or suffix ("/:seg+") at most 2,000 iterations deep; a
// text it could only match deeper than that does not match.
// Components with regular-expression groups are matched by std::regex
// (ECMAScript syntax; named groups inside them are not supported), whose
// recursion grows with the text, so they do not match texts over 4,096 bytes;
// its backtracking can still take exponential time on a regular expression
// with nested repetition ("((?:a+)+)"), so such groups belong only in
// patterns written by the program, never in patterns taken from outside.
//
// A compiled UrlPattern is immutable; copies share the compiled form and may be
// used from any number of threads at once.

#include "platform/url/url.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace panelwright::url {

// The component texts of a pattern before compiling. An absent component
// becomes "*" when compiled; an empty one matches only the empty component.
// `base_url` fills the components the text leaves out from a URL.
struct PatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
  std::optional<std::string> base_url;
};

struct PatternOptions {
  bool ignore_case = false;  // for pathname, search and hash
};

// Splits a pattern text into its components, as given (not yet canonicalised).
// A text without a protocol needs `base_url`; the base is kept in the result.
// Failure: a malformed text (an unbalanced "{" or "(", a bad escape, ...) or a
// missing protocol without base.
std::expected<PatternInit, std::string> parse_constructor_string(
    std::string_view text, std::optional<std::string_view> base_url = std::nullopt);

// One matched component: the component's text and its groups in pattern order,
// named by their ":name" or by their index ("0", "1", ...) when unnamed; a group
// that took no part in the match has no value.
struct ComponentMatch {
  std::string input;
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct PatternMatch {
  ComponentMatch protocol, username, password, hostname, port, pathname, search, hash;
};

// A constructor string that stands for `url` itself: its components as the
// parser wrote them, with every character that is pattern syntax ("*", "+",
// "?", ":", "{", "}", "(", ")", "\\") escaped, so that "app:v2" or "a+b" match
// only themselves and not a group or a modifier.
std::string literal_constructor_string(const Url& url);

class UrlPattern {
 public:
  // Compiles the components of `init`, canonicalising their fixed text the way
  // the URL parser writes each component. Failure: a component that does not
  // parse or canonicalise, a repeated group name, or an invalid regular expression.
  static std::expected<UrlPattern, std::string> compile(const PatternInit& init, PatternOptions options = {});

  // parse_constructor_string, then compile.
  static std::expected<UrlPattern, std::string> compile(std::string_view text,
                                                        std::optional<std::string_view> base_url = std::nullopt,
                                                        PatternOptions options = {});

  // Whether a URL matches. A text that does not parse as a URL (against
  // `base_url` when given) never matches.
  bool test(std::string_view url, std::optional<std::string_view> base_url = std::nullopt) const;
  bool test(const Url& url) const;

  std::optional<PatternMatch> exec(std::string_view url, std::optional<std::string_view> base_url = std::nullopt) const;
  std::optional<PatternMatch> exec(const Url& url) const;

  // The canonical pattern text of each component ("https", "*", "/app/:page").
  const std::string& protocol() const;
  const std::string& username() const;
  const std::string& password() const;
  const std::string& hostname() const;
  const std::string& port() const;
  const std::string& pathname() const;
  const std::string& search() const;
  const std::string& hash() const;
  bool has_regexp_groups() const;

  struct Compiled;

 private:
  explicit UrlPattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace panelwright::url
