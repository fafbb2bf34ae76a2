/*
 * Canonicalises fixed pattern text by running the URL parser on it and reading back the field it
 * writes. The protocol is parsed as part of a whole URL, while the other components go through
 * parse_with_override on a scratch record that is prepared so the targeted state can run. Empty
 * input gives empty output in each function.
 */
#include "platform/url/url_pattern_canonical.hpp"

#include "platform/url/url_parser.hpp"
#include "platform/url/url_pattern_tokenizer.hpp"

namespace panelwright::url::pattern {
namespace {

using Fail = std::unexpected<std::string>;

}  // namespace

std::expected<std::string, std::string> canonical_protocol(std::string_view value) {
  if (value.empty()) return std::string();
  // The value is given a placeholder authority and path so that it parses as a complete URL; any
  // text that does not yield a parsable URL this way fails.
  auto u = parse(std::string(value) + "://dummy.invalid/");
  if (!u) return Fail("invalid protocol " + std::string(value));
  return u->scheme_;
}

std::expected<std::string, std::string> canonical_userinfo(std::string_view value) {
  std::string out;
  percent_encode_append(out, value, EncodeSet::userinfo);
  return out;
}

std::expected<std::string, std::string> canonical_hostname(std::string_view value, bool opaque) {
  if (value.empty()) return std::string();
  Url dummy;
  // Without opaque, the scratch record gets the https scheme so the hostname state reads the value
  // as a special host; with opaque, the scheme stays empty.
  if (!opaque) dummy.scheme_ = "https";
  if (auto r = parse_with_override(value, dummy, ParseState::hostname); !r)
    return Fail("invalid hostname " + std::string(value));
  return dummy.host_.value_or("");
}

std::expected<std::string, std::string> canonical_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    bool hex = is_ascii_digit(static_cast<unsigned char>(c)) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    if (!hex && c != '[' && c != ']' && c != ':') return Fail("invalid IPv6 hostname " + std::string(value));
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

std::expected<std::string, std::string> canonical_port(std::string_view value, std::string_view protocol) {
  if (value.empty()) return std::string();
  Url dummy;
  dummy.scheme_ = std::string(protocol);
  // The result is the digits of port_ after the parse, or "" when the record ends without one.
  if (auto r = parse_with_override(value, dummy, ParseState::port); !r)
    return Fail("invalid port " + std::string(value));
  return dummy.port_ ? std::to_string(*dummy.port_) : std::string();
}

std::expected<std::string, std::string> canonical_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  bool leading_slash = value[0] == '/';
  // Text without a leading '/' gets "/-" in front so the path-start state reads it as a path;
  // those two bytes are cut from the serialised result afterwards: "foo" becomes "/-foo" and comes
  // back as "foo".
  std::string modified = leading_slash ? std::string(value) : "/-" + std::string(value);
  Url dummy;
  if (auto r = parse_with_override(modified, dummy, ParseState::path_start); !r)
    return Fail("invalid pathname " + std::string(value));
  std::string out = serialize_path(dummy);
  if (!leading_slash) out.erase(0, 2);
  return out;
}

std::expected<std::string, std::string> canonical_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy;
  dummy.opaque_path_ = true;
  // An opaque path holds exactly one segment, so the scratch record starts with one empty segment
  // for the opaque-path state to fill.
  dummy.path_.assign(1, std::string());
  if (auto r = parse_with_override(value, dummy, ParseState::opaque_path); !r)
    return Fail("invalid pathname " + std::string(value));
  return serialize_path(dummy);
}

std::expected<std::string, std::string> canonical_search(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy;
  // The query starts as "" rather than absent, so the query state has an existing query to write
  // into.
  dummy.query_ = "";
  if (auto r = parse_with_override(value, dummy, ParseState::query); !r)
    return Fail("invalid search " + std::string(value));
  return dummy.query_.value_or("");
}

std::expected<std::string, std::string> canonical_hash(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy;
  // The fragment starts as "" for the same reason as the query above.
  dummy.fragment_ = "";
  if (auto r = parse_with_override(value, dummy, ParseState::fragment); !r)
    return Fail("invalid hash " + std::string(value));
  return dummy.fragment_.value_or("");
}

bool is_ipv6_hostname_pattern(std::string_view s) {
  // Two bytes are needed, so "[" alone is not an IPv6 pattern; "[::1]", "{[::1]}" and "\\[::1\\]"
  // are.
  if (s.size() < 2) return false;
  return s[0] == '[' || (s[0] == '{' && s[1] == '[') || (s[0] == '\\' && s[1] == '[');
}

}  // namespace panelwright::url::pattern
