#pragma once
// The one UTF-8 rule of the program: strict decoding (no overlong forms, no
// surrogates, nothing above U+10FFFF), and where a sequence breaks, how many
// bytes of it were well formed. Pure functions on bytes; any thread may call.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace panelwright::text {

struct Utf8Decoded {
  // The code point; for a broken sequence, its first byte.
  char32_t code_point;
  // Bytes taken. For a broken sequence, the bytes to skip: the lead byte and
  // the continuation bytes that were still possible (at least 1).
  std::size_t length;
  bool valid;
  // Broken only because the text ends inside the sequence.
  bool incomplete;
};

// Decodes the sequence at `i`. REQUIRES: i < s.size().
inline Utf8Decoded decode_utf8_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true, false};
  std::size_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {c, 1, false, false};
  }
  char32_t cp = c & (0x7F >> width);
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {c, k, false, true};
    const auto cc = static_cast<unsigned char>(s[i + k]);
    const bool fits = k == 1 ? (cc >= lo && cc <= hi) : (cc & 0xC0) == 0x80;
    if (!fits) return {c, k, false, false};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, width, true, false};
}

// The code point at `i`, setting `next` past it; a byte that starts no valid
// sequence reads as itself and `next` moves one byte. REQUIRES: i < s.size().
inline char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& next) {
  const Utf8Decoded d = decode_utf8_at(s, i);
  next = i + (d.valid ? d.length : 1);
  return d.code_point;
}

struct Utf8Error {
  std::size_t index;   // where the broken sequence starts
  std::size_t length;  // its well-formed bytes; meaningful when !incomplete
  bool incomplete;     // the text ends inside the sequence
};

// The index of the first byte at or after `i` that is not ASCII. Eight bytes
// are tested at a time (any high bit set in the word means a non-ASCII byte),
// then the word holding it, or the tail, one byte at a time.
inline std::size_t skip_ascii(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  while (i + sizeof(std::uint64_t) <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
    i += sizeof word;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The first broken sequence of `bytes` at or after `from`, the start of a
// sequence.
std::optional<Utf8Error> first_utf8_error_from(std::string_view bytes, std::size_t from);

// The first broken sequence of `bytes`, or nullopt when all of it is valid.
// Inline up to the first byte that is not ASCII: most texts checked are short
// and plain ASCII, and end here without a call.
inline std::optional<Utf8Error> first_utf8_error(std::string_view bytes) {
  const std::size_t i = skip_ascii(bytes, 0);
  if (i == bytes.size()) return std::nullopt;
  return first_utf8_error_from(bytes, i);
}

bool is_valid_utf8(std::string_view bytes);

// `bytes` with every broken sequence replaced by U+FFFD, one per sequence as
// `Utf8Decoded::length` delimits them.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace panelwright::text
