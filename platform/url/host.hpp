#pragma once
// Host parsing: domains (lower-cased, non-ASCII labels to punycode), IPv4 in
// all its numeric forms, IPv6, and the opaque hosts of non-special schemes.

#include <expected>
#include <string>
#include <string_view>

namespace panelwright::url {

// Parses a host from its URL text and answers its serialisation ("example.com",
// "192.0.2.1", "[::1]"). `opaque` is true for non-special schemes.
std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque);

// Domain to ASCII: lower-cases ASCII, converts non-ASCII labels to "xn--"
// punycode, and checks "xn--" labels decode. No Unicode case mapping or
// normalisation is applied to non-ASCII text.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

}  // namespace panelwright::url
