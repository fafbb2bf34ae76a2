#include "platform/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace panelwright::text {
namespace {

// The index of the first byte at or after `i` that is not ASCII. Eight bytes
// are tested at a time (any high bit set in the word means a non-ASCII byte),
// then the word holding it, or the tail, one byte at a time.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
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

}  // namespace

std::optional<Utf8Error> first_utf8_error(std::string_view bytes) {
  for (std::size_t i = skip_ascii(bytes, 0); i < bytes.size(); i = skip_ascii(bytes, i)) {
    const Utf8Decoded d = decode_utf8_at(bytes, i);
    if (!d.valid) return Utf8Error{i, d.length, d.incomplete};
    i += d.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !first_utf8_error(bytes); }

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Decoded d = decode_utf8_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += d.length;
  }
  return out;
}

}  // namespace panelwright::text
