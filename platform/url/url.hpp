#pragma once
// URL parsing and serialising after the WHATWG URL Standard, and (url_pattern.hpp,
// glob.hpp) URL patterns and wildcard patterns.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace panelwright::url {

// A parsed URL record. Accessors return the components as the standard's API
// getters do ("https:", "example.com:8080", "?q", "#f", ...).
class Url {
 public:
  std::string href() const;      // the serialisation
  std::string origin() const;    // "https://example.com:8080", or "null" for opaque origins
  std::string protocol() const;  // "https:"
  std::string scheme() const;    // "https"
  std::string username() const;
  std::string password() const;
  std::string host() const;                          // hostname with ":port" when a port is set
  std::string hostname() const;                      // serialised host ("[::1]" for IPv6), empty when none
  std::string port() const;                          // "" when none or default
  std::optional<std::uint16_t> port_number() const;  // explicit non-default port
  std::optional<std::uint16_t> port_or_default() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?..."
  std::string hash() const;    // "" or "#..."
  bool has_host() const;
  bool is_special() const;
  std::optional<std::string> query() const;  // without "?"
  // The query as application/x-www-form-urlencoded name/value pairs, in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  // The record (public for the parser; use the accessors elsewhere).
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // segments; one element when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` against an optional `base`. Failure gives a short reason.
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// Byte offsets [begin, end) into a text.
struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Where `parse(input)` (no base) reads the password: the bytes of `input`
// itself from after the ':' that ends the user name to the '@' that ends the
// user information (the last one before the host), the tabs and newlines that
// the parser skips included. Found also when parsing fails after the user
// information. None when the parser reads no user information with a ':';
// an empty range, just after the ':', when the password it reads is empty,
// even where only tabs and newlines stand between the ':' and the '@'.
std::optional<ByteRange> password_range(std::string_view input);

}  // namespace panelwright::url
