/*
 * Finds the first broken UTF-8 sequence, jumping over ASCII runs a word at a time between
 * sequences, and rebuilds text with each broken sequence replaced by U+FFFD.
 */
#include "platform/text/utf8.hpp"

namespace panelwright::text {

std::optional<Utf8Error> first_utf8_error_from(std::string_view bytes, std::size_t from) {
  for (std::size_t i = from; i < bytes.size(); i = skip_ascii(bytes, i)) {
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
      // U+FFFD in UTF-8. The following i += d.length skips the whole broken prefix, so E2 82 41
      // gives one U+FFFD and then 'A'.
      out += "\xEF\xBF\xBD";
    }
    i += d.length;
  }
  return out;
}

}  // namespace panelwright::text
