#include "platform/ftp/protocol.hpp"

namespace panelwright::ftp {

std::string connection_error(std::string_view detail) {
  std::string out = "FTP ConnectionError: ";
  out += detail;
  return out;
}

std::string invalid_response(std::string_view detail) {
  std::string out = "FTP InvalidResponse: ";
  out += detail;
  return out;
}

bool Codes::contains(int code) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (codes[i] == code) return true;
  }
  return false;
}

std::string Codes::text() const {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(codes[i]);
  }
  out += "]";
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

namespace {

// Reads "n,n,n,n,n,n" exactly, each n one or more digits worth at most 255.
std::optional<PasvGroup> parse_group(std::string_view inside) {
  std::array<unsigned, 6> numbers{};
  std::size_t index = 0;
  std::size_t i = 0;
  while (true) {
    if (i >= inside.size() || inside[i] < '0' || inside[i] > '9') return std::nullopt;
    unsigned value = 0;
    while (i < inside.size() && inside[i] >= '0' && inside[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(inside[i] - '0');
      if (value > 255) return std::nullopt;
      ++i;
    }
    numbers[index++] = value;
    if (index == 6) break;
    if (i >= inside.size() || inside[i] != ',') return std::nullopt;
    ++i;
  }
  if (i != inside.size()) return std::nullopt;
  PasvGroup group;
  for (std::size_t k = 0; k < 4; ++k) group.host[k] = static_cast<std::uint8_t>(numbers[k]);
  group.port = static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]);
  return group;
}

}  // namespace

std::optional<PasvGroup> parse_pasv(std::string_view line) {
  std::size_t open = line.find('(');
  while (open != std::string_view::npos) {
    std::size_t close = line.find(')', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = line.substr(open + 1, close - open - 1);
    // A nested "(" starts a new candidate; the text before it cannot be a group.
    std::size_t nested = inside.rfind('(');
    if (nested != std::string_view::npos) {
      open = open + 1 + nested;
      continue;
    }
    if (auto group = parse_group(inside)) return group;
    open = line.find('(', close + 1);
  }
  return std::nullopt;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace panelwright::ftp
