/*
 * Turns the host part of a URL into its serialised form. parse_host sends bracketed input to the
 * IPv6 parser. Opaque hosts get a forbidden-byte check and percent-encoding. All other hosts are
 * percent-decoded, then either lowercased or mapped code point by code point and punycode-encoded
 * label by label, checked for forbidden bytes, and parsed as IPv4 when the last label is numeric.
 * The helpers keep no state, and each failure returns std::unexpected with a message.
 */
#include "platform/url/host.hpp"

#include "platform/text/utf8.hpp"
#include "platform/url/url_parser.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace panelwright::url {
namespace {

using Fail = std::unexpected<std::string>;

// Bytes refused in every host, opaque ones included. is_forbidden_domain_byte widens this set for
// domains.
bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  // Domains also refuse C0 controls, '%' and DEL. The check runs after percent-decoding, so a '%'
  // here is one that was left in the decoded text.
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- code points ----

std::vector<char32_t> decode_utf8(std::string_view s) {
  // Each broken sequence becomes one U+FFFD, which map_code_point rejects as disallowed, so
  // invalid UTF-8 in a domain makes the conversion fail.
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    text::Utf8Decoded d = text::decode_utf8_at(s, i);
    out.push_back(d.valid ? d.code_point : 0xFFFD);
    i += d.length;
  }
  // A leading byte order mark is dropped, as UTF-8 decoding without BOM does.
  if (!out.empty() && out[0] == 0xFEFF) out.erase(out.begin());
  return out;
}

// The part of the IDNA mapping that covers ASCII look-alikes and common
// invisible characters. Answers nullopt for a code point that is dropped,
// 0xFFFFFFFF for a disallowed one.
constexpr char32_t kDisallowed = 0xFFFFFFFF;
// Checks run in order: uppercase ASCII is folded and all other ASCII passes unchanged, so the
// later tests only see code points from 0x80 up.
std::optional<char32_t> map_code_point(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp < 0x80) return cp;
  if (cp >= 0x80 && cp <= 0x9F) return kDisallowed;
  if (cp == 0xA0 || cp == 0x3000) return U' ';
  if (cp == 0xAD || cp == 0x200B || cp == 0x2060 || cp == 0xFEFF || (cp >= 0xFE00 && cp <= 0xFE0F)) return std::nullopt;
  // Latin-1 capitals fold by +0x20, except U+00D7, e.g. U+00C9 becomes U+00E9.
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
  if (cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) return U'.';
  // Fullwidth forms shift down to ASCII and are mapped again, so U+FF21 becomes 0x41 and then 'a'.
  if (cp >= 0xFF01 && cp <= 0xFF5E) return map_code_point(cp - 0xFEE0);
  if (cp >= 0x1D400 && cp <= 0x1D419) return cp - 0x1D400 + U'a';  // mathematical bold
  if (cp >= 0x1D41A && cp <= 0x1D433) return cp - 0x1D41A + U'a';
  // The mask test catches the last two code points of every plane, e.g. U+1FFFE and U+10FFFF.
  if (cp == 0xFFFD || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return kDisallowed;
  if (cp == 0x2028 || cp == 0x2029) return kDisallowed;
  return cp;
}

// ---- punycode (RFC 3492) ----

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 128;

// Damps delta by kDamp after the first encoded code point and halves it after later ones, then
// scales it by the number of points so far. k counts how far the base-36 thresholds move.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// 0..25 map to 'a'..'z' and 26..35 map to '0'..'9', e.g. 27 gives '1'.
char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Copies the ASCII code points, adds '-' only if there were any, then emits each larger code point
// in ascending order as a variable-length base-36 delta. For example, "ü" (0xFC) gives delta 124,
// which encodes as "tda".
std::optional<std::string> punycode_encode(const std::vector<char32_t>& input) {
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out += static_cast<char>(c);
  std::uint32_t h = static_cast<std::uint32_t>(out.size());
  const std::uint32_t b = h;
  if (b > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (h < input.size()) {
    std::uint32_t m = 0xFFFFFFFF;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Fails if adding (m - n) * (h + 1) would carry delta past 32 bits.
    if ((m - n) > (0xFFFFFFFF - delta) / (h + 1)) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      // Each smaller code point passed counts one more insertion position. A delta that wraps to
      // zero is overflow.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          // Threshold for this digit position: k - bias clamped to the range 1..26.
          std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
          if (q < t) break;
          out += encode_digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += encode_digit(q);
        // h == b marks the first non-ASCII code point, which adapt damps more strongly.
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// Copies the text before the last '-' as ASCII, then reads each base-36 number as a combined code
// point and insertion index into out. "tda" yields i = 19 + 3*35 = 124, so n = 128 + 124 = 252,
// which is inserted at 0.
std::optional<std::vector<char32_t>> punycode_decode(std::string_view input) {
  std::vector<char32_t> out;
  std::size_t b = input.rfind('-');
  // With no '-' there is no ASCII part, and decoding starts at the first byte.
  if (b == std::string_view::npos) b = 0;
  for (std::size_t j = 0; j < b; ++j) {
    if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
    out.push_back(static_cast<unsigned char>(input[j]));
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (std::size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
    std::uint32_t oldi = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return std::nullopt;
      char c = input[in++];
      std::uint32_t digit = (c >= '0' && c <= '9')   ? static_cast<std::uint32_t>(c - '0' + 26)
                            : (c >= 'a' && c <= 'z') ? static_cast<std::uint32_t>(c - 'a')
                            : (c >= 'A' && c <= 'Z') ? static_cast<std::uint32_t>(c - 'A')
                                                     : kBase;
      if (digit >= kBase) return std::nullopt;
      // Fails if digit * w would carry i past 32 bits.
      if (digit > (0xFFFFFFFF - i) / w) return std::nullopt;
      i += digit * w;
      std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (digit < t) break;
      if (w > 0xFFFFFFFF / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    // There are one more insertion positions than code points decoded so far, because insertion
    // may go at the end.
    std::uint32_t len = static_cast<std::uint32_t>(out.size()) + 1;
    bias = adapt(i - oldi, len, oldi == 0);
    if (i / len > 0xFFFFFFFF - n) return std::nullopt;
    n += i / len;
    i %= len;
    // Rejects results beyond U+10FFFF and surrogates.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, n);
    ++i;
  }
  return out;
}

// Or-ing with 0x20 makes 'x' and 'n' case-insensitive. The dashes must match exactly.
bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// A decoded "xn--" label must be empty or hold non-ASCII text that the mapping
// keeps as it is.
bool valid_decoded_label(const std::vector<char32_t>& label) {
  // An empty label passes. Otherwise at least one code point must be non-ASCII, so "xn--abc-",
  // which decodes to "abc", is refused, as is any code point the mapping would change, such as
  // 'A'.
  bool non_ascii = label.empty();
  for (char32_t cp : label) {
    if (cp >= 0x80) non_ascii = true;
    auto mapped = map_code_point(cp);
    if (!mapped || *mapped != cp) return false;
    if (cp == '.') return false;
  }
  return non_ascii;
}

// ---- IPv4 ----

// Parses one IPv4 part; nullopt is failure; values above 2^32 clamp there.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // The prefix picks the radix: "0x" or "0X" gives hex, any other leading '0' gives octal, and
  // otherwise decimal. "0x", "0" and "00" all read as 0.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    else
      return std::nullopt;
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    // The clamp keeps v from overflowing while still exceeding every limit parse_ipv4 allows, so
    // oversized parts fail there.
    if (v > (1ULL << 32)) v = (1ULL << 32);
  }
  return v;
}

// Always returns at least one part. n dots give n + 1 parts, some possibly empty, e.g. "a..b."
// gives a, "", b, "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// One trailing empty label from a final dot is ignored. "1.09" counts as numeric because it is all
// digits, so parse_ipv4 rejects it instead of treating it as a domain.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Fail("invalid IPv4 address");
  // The last number fills all the remaining bytes: with n numbers it must be below 2^(8*(5-n)).
  // "127.1" gives 1 < 2^24 and serialises as 127.0.0.1.
  if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) return Fail("invalid IPv4 address");
  std::uint64_t addr = numbers.back();
  // Leading numbers are the high bytes: the first is shifted by 24, the second by 16, and so on.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) addr += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((addr >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// ---- IPv6 ----

std::expected<std::string, std::string> parse_ipv6(std::string_view s) {
  // Pieces are filled left to right, and compress records the piece index at which "::" appeared.
  // A leading ':' must be part of "::".
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  auto hexval = [](int c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const Fail bad("invalid IPv6 address");
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      if (compress != -1) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // Reads at most four hex digits. A fifth leaves p on a hex digit, which the branches below
    // reject.
    while (length < 4 && hexval(at(p)) >= 0) {
      value = value * 16 + hexval(at(p));
      ++p;
      ++length;
    }
    // Embedded IPv4: the digits just read are read again as decimal. Four numbers fill the last
    // two pieces, with no leading zeros and none above 255.
    if (at(p) == '.') {
      if (length == 0) return bad;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return bad;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return bad;
        }
        if (at(p) < '0' || at(p) > '9') return bad;
        while (at(p) >= '0' && at(p) <= '9') {
          int n = at(p) - '0';
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return bad;
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return bad;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A ':' that ends the input, as in "1:", is refused.
      if (at(p) == -1) return bad;
    } else if (at(p) != -1) {
      return bad;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Pieces written after "::" are swapped to the end, and the gap keeps its zeros. "1::2" yields
  // [1,0,2,...], compress 2 and piece 3, and one swap gives [1,0,0,0,0,0,0,2].
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // Skips the rest of the compressed zero run after "::" has been written.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // At index 0 both colons are written. Elsewhere the previous piece already ended with one.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece_text;
    std::uint16_t v = address[i];
    // Lowercase hex without leading zeros; zero prints as "0".
    do {
      piece_text.insert(piece_text.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += piece_text;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace

// Maps each code point, then handles each dot-separated label: ASCII labels are kept, but one
// starting "xn--" must decode to valid text, and other labels are punycode-encoded behind "xn--".
// "ü" becomes "xn--tda".
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  std::vector<char32_t> mapped;
  for (char32_t cp : decode_utf8(domain)) {
    auto m = map_code_point(cp);
    if (!m) continue;
    if (*m == kDisallowed) return Fail("invalid domain character");
    mapped.push_back(*m);
  }
  std::string out;
  std::size_t start = 0;
  // i runs up to mapped.size() so that the last label is handled. A dot is written back only
  // between labels, so a trailing dot keeps an empty last label.
  for (std::size_t i = 0; i <= mapped.size(); ++i) {
    if (i < mapped.size() && mapped[i] != '.') continue;
    std::vector<char32_t> label(mapped.begin() + static_cast<std::ptrdiff_t>(start),
                                mapped.begin() + static_cast<std::ptrdiff_t>(i));
    bool ascii = true;
    for (char32_t cp : label) ascii = ascii && cp < 0x80;
    if (ascii) {
      std::string text;
      for (char32_t cp : label) text += static_cast<char>(cp);
      if (starts_with_xn(text)) {
        auto decoded = punycode_decode(std::string_view(text).substr(4));
        if (!decoded || !valid_decoded_label(*decoded)) return Fail("invalid punycode label");
      }
      out += text;
    } else {
      auto encoded = punycode_encode(label);
      if (!encoded) return Fail("invalid domain label");
      out += "xn--" + *encoded;
    }
    if (i < mapped.size()) out += '.';
    start = i + 1;
  }
  // Also reached when every code point was dropped, e.g. input made only of U+00AD.
  if (out.empty()) return Fail("empty host");
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque) {
  if (input.starts_with("[")) {
    // The brackets are stripped. "[" alone fails here, and "[]" fails in parse_ipv6 with too few
    // pieces.
    if (!input.ends_with("]") || input.size() < 2) return Fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (char c : input)
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return Fail("invalid host character");
    std::string out;
    percent_encode_append(out, input, EncodeSet::c0_control);
    return out;
  }
  // Decoding first means that percent-encoded bytes are also checked and mapped.
  std::string decoded = percent_decode(input);
  bool ascii = true;
  for (char c : decoded) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string ascii_domain;
  if (ascii) {
    // The ASCII path only lowercases. domain_to_ascii runs only to validate "xn--" labels, and its
    // result is discarded while the lowercased text is kept.
    ascii_domain = decoded;
    for (char& c : ascii_domain)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    bool has_xn = false;
    for (auto label : split_dots(ascii_domain)) has_xn = has_xn || starts_with_xn(label);
    if (has_xn) {
      auto checked = domain_to_ascii(ascii_domain);
      if (!checked) return checked;
    }
    if (ascii_domain.empty()) return Fail("empty host");
  } else {
    auto converted = domain_to_ascii(decoded);
    if (!converted) return converted;
    ascii_domain = std::move(*converted);
  }
  for (char c : ascii_domain)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return Fail("invalid host character");
  // A numeric last label makes the whole host an IPv4 address, so it is returned in dotted decimal
  // or rejected.
  if (ends_in_number(ascii_domain)) return parse_ipv4(ascii_domain);
  return ascii_domain;
}

}  // namespace panelwright::url
