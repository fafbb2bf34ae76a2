#pragma once
// The canonicalisers of a pattern's fixed text, one per component: each writes
// a piece of fixed text the way the URL parser writes that component, or fails
// with "invalid <component> <text>". An empty text stays empty. Pure; any
// thread.

#include <expected>
#include <string>
#include <string_view>

namespace panelwright::url::pattern {

std::expected<std::string, std::string> canonical_protocol(std::string_view value);
std::expected<std::string, std::string> canonical_userinfo(std::string_view value);  // never fails
// `opaque`: the host of a URL whose scheme is not special.
std::expected<std::string, std::string> canonical_hostname(std::string_view value, bool opaque);
// Hex digits, "[", "]" and ":" only, in lower case.
std::expected<std::string, std::string> canonical_ipv6_hostname(std::string_view value);
std::expected<std::string, std::string> canonical_port(std::string_view value, std::string_view protocol);
std::expected<std::string, std::string> canonical_pathname(std::string_view value);
std::expected<std::string, std::string> canonical_opaque_pathname(std::string_view value);
std::expected<std::string, std::string> canonical_search(std::string_view value);
std::expected<std::string, std::string> canonical_hash(std::string_view value);

// Whether a hostname pattern is an IPv6 address ("[", "{[" or "\\[" first),
// whose fixed text canonical_ipv6_hostname canonicalises.
bool is_ipv6_hostname_pattern(std::string_view s);

}  // namespace panelwright::url::pattern
