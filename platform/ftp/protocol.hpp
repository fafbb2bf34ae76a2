#pragma once
// The pure parts of the FTP client: the error texts, the accepted-codes list as
// written in errors, the 227 reply's address group and the UTF-8 check that
// every reply and listing line passes.

#include "platform/text/utf8.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace panelwright::ftp {

// The longest reply line or listing line accepted, its line end included.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The two forms of every FTP client error text.
std::string connection_error(std::string_view detail);  // "FTP ConnectionError: " + detail
std::string invalid_response(std::string_view detail);  // "FTP InvalidResponse: " + detail

// The reply codes a step accepts, in the order its error text shows them.
struct Codes {
  std::array<int, 2> codes{};
  std::size_t count = 0;
  constexpr Codes(int a) : codes{a, 0}, count(1) {}
  constexpr Codes(int a, int b) : codes{a, b}, count(2) {}
  bool contains(int code) const;
  std::string text() const;  // "[150, 125]"
};

using text::is_valid_utf8;

// The first group "(h1,h2,h3,h4,p1,p2)" of six decimal numbers 0..255 in a 227
// reply line, nothing else between the parentheses.
struct PasvGroup {
  std::array<std::uint8_t, 4> host{};
  std::uint16_t port = 0;
};
std::optional<PasvGroup> parse_pasv(std::string_view line);

// True when `text` holds a carriage return or line feed, which would let an
// argument end its command line and start another.
bool has_line_break(std::string_view text);

}  // namespace panelwright::ftp
