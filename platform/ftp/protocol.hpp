#pragma once
// The pure parts of the FTP client: the error texts, the reply reader fed
// with the control connection's bytes, the accepted-codes list as written in
// errors, the 227 reply's address group and the UTF-8 check that every reply
// and listing line passes.

#include "platform/text/utf8.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace panelwright::ftp {

template <class T>
using Result = std::expected<T, std::string>;

// The longest reply line or listing line accepted, its line end included.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The longest reply accepted, all of its lines with their line ends counted. A
// multi-line reply that never ends would otherwise hold its call for ever.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// The two forms of every FTP client error text.
std::string connection_error(std::string_view detail);  // "FTP ConnectionError: " + detail
std::string invalid_response(std::string_view detail);  // "FTP InvalidResponse: " + detail

// "FTP InvalidResponse: WHAT longer than MAX bytes", the text of a passed size bound.
std::string too_long(std::string_view what, std::uint64_t max_bytes);

// The detail of a connection error for a line that is not valid UTF-8.
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// One reply: its three-digit code and its last line, line end included.
struct Reply {
  int code = 0;
  std::string line;
};

// Reads one reply, single- or multi-line, from the control connection's bytes
// as they arrive. A line is the bytes up to and including the next line feed,
// or the rest of the stream when it ends without one; each must be valid UTF-8
// and at most kMaxLineBytes long, and the reply's lines together at most
// kMaxReplyBytes. The first line gives the code; the reply ends with the first
// line of at least 5 bytes that starts with the code and a blank. One reader
// reads one reply.
class ReplyReader {
 public:
  // Takes lines from the front of `input`, the bytes received and not taken
  // yet, to which the caller only appends between calls; `ended` says that the
  // stream has ended after them. Gives nothing while the reply needs more
  // bytes, else the reply or its error text. Bytes after the reply stay in
  // `input`.
  std::optional<Result<Reply>> take(std::string& input, bool ended);

 private:
  std::size_t scanned_ = 0;  // bytes at the front of `input` known to hold no line feed
  std::size_t taken_ = 0;    // bytes of the reply's lines taken so far
  int code_ = 0;
  std::string end_;  // the code and a blank, once the first line is read
};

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
