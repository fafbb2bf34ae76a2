#pragma once
// UTF-8 decoding shared by the URL parser, the host parser and the pattern
// matchers.

#include <cstddef>
#include <string>
#include <string_view>

namespace panelwright::url::utf8 {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes taken; for a broken sequence, the bytes to skip
  bool valid;
};

// Decodes the sequence at `i` (i < s.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid.
inline Decoded decode_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  std::size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (len == 0) return {c, 1, false};
  char32_t cp = c & (0x7F >> len);
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) break;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (k < len) return {c, k, false};
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {c, len, false};
  return {cp, len, true};
}

// The code point at `i`, setting `next` past it; a byte that starts no valid
// sequence reads as itself.
inline char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& next) {
  Decoded d = decode_at(s, i);
  next = i + (d.valid ? d.length : 1);
  return d.code_point;
}

// `s` with every broken sequence replaced by U+FFFD.
inline std::string to_valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    if (d.valid) out.append(s.substr(i, d.length));
    else out += "\xEF\xBF\xBD";
    i += d.length;
  }
  return out;
}

}  // namespace panelwright::url::utf8
