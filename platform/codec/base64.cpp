#include "platform/codec/base64.hpp"

#include "platform/buffer/buffer.hpp"

#include <array>
#include <cstdint>

namespace panelwright::codec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotSymbol = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotSymbol);
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

std::uint8_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }
bool is_symbol(char c) { return value_of(c) != kNotSymbol; }
unsigned byte_of(char c) { return static_cast<unsigned char>(c); }

std::string invalid_symbol(char c, std::size_t offset) {
  return "Invalid symbol " + std::to_string(byte_of(c)) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out;
  buffer::reserve_large(out, (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (byte_of(bytes[i]) << 16) | (byte_of(bytes[i + 1]) << 8) | byte_of(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte_of(bytes[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (byte_of(bytes[i]) << 16) | (byte_of(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

namespace {

// Decodes `text` to `dst`, which has room for text.size() / 4 * 3 bytes, and
// gives the decoded size. `dst` may be `text`'s own first byte: each group of
// four symbols is read before its three bytes are written behind it.
std::expected<std::size_t, std::string> decode_to(std::string_view text, char* dst) {
  const std::size_t n = text.size();
  if (n == 0) return 0;

  // The final group is the last four bytes, or the incomplete tail; the body
  // before it must be symbols only.
  const std::size_t tail = n % 4 == 0 ? 4 : n % 4;
  const std::size_t body = n - tail;

  if (n % 4 == 1 && text[n - 1] != '=' && !is_symbol(text[n - 1])) {
    return std::unexpected(invalid_symbol(text[n - 1], n - 1));
  }

  char* const start = dst;
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint8_t a = value_of(text[i]), b = value_of(text[i + 1]), c = value_of(text[i + 2]), d = value_of(text[i + 3]);
    if (((a | b | c | d) & 0xC0) != 0) {  // some byte is not a symbol
      for (std::size_t k = i; k < i + 4; ++k) {
        if (!is_symbol(text[k])) return std::unexpected(invalid_symbol(text[k], k));
      }
    }
    std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    *dst++ = static_cast<char>(v >> 16);
    *dst++ = static_cast<char>(v >> 8);
    *dst++ = static_cast<char>(v);
  }

  // The final group: symbols, then padding only in its last two places.
  std::size_t symbols = 0;
  std::size_t first_pad = n;
  for (std::size_t k = body; k < n; ++k) {
    char c = text[k];
    std::size_t place = k - body;
    if (c == '=') {
      if (place < 2) return std::unexpected(invalid_symbol('=', k));
      if (first_pad == n) first_pad = k;
    } else if (first_pad != n) {
      return std::unexpected(invalid_symbol('=', first_pad));
    } else if (!is_symbol(c)) {
      return std::unexpected(invalid_symbol(c, k));
    } else {
      ++symbols;
    }
  }
  if (tail == 1) return std::unexpected("Invalid input length: " + std::to_string(n));
  if (tail < 4) return std::unexpected(std::string("Invalid padding"));

  std::uint32_t v = 0;
  for (std::size_t k = 0; k < symbols; ++k) v |= std::uint32_t{value_of(text[body + k])} << (18 - 6 * k);
  const std::size_t bytes = symbols - 1;  // 2 symbols give 1 byte, 3 give 2, 4 give 3
  const std::uint32_t unused = bytes == 3 ? 0 : (v & ((1u << (24 - 8 * bytes)) - 1));
  if (unused != 0) {
    std::size_t last = body + symbols - 1;
    return std::unexpected("Invalid last symbol " + std::to_string(byte_of(text[last])) + ", offset " +
                           std::to_string(last) + ".");
  }
  for (std::size_t k = 0; k < bytes; ++k) *dst++ = static_cast<char>(v >> (16 - 8 * k));
  return static_cast<std::size_t>(dst - start);
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  std::string out;
  buffer::reserve_large(out, text.size() / 4 * 3);
  out.resize(text.size() / 4 * 3);
  auto size = decode_to(text, out.data());
  if (!size) return std::unexpected(std::move(size.error()));
  out.resize(*size);
  return out;
}

std::expected<void, std::string> decode_base64_in_place(std::string& text) {
  auto size = decode_to(text, text.data());
  if (!size) return std::unexpected(std::move(size.error()));
  text.resize(*size);
  return {};
}

}  // namespace panelwright::codec
