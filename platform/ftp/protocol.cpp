/*
 * Builds the FTP client's error texts, turns control-connection bytes into replies, and parses the
 * address group of a passive-mode reply. ReplyReader::take is called again each time more bytes
 * arrive. Between calls it keeps how far it has scanned for a line feed, how many reply bytes it
 * has taken, and the code and end marker from the first line. None of that state is reset after a
 * reply, so a reader serves one reply. Codes formats accepted codes for error texts, and
 * parse_pasv tries each parenthesised candidate with parse_group.
 */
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

// For example, too_long("reply", 1048576) gives "FTP InvalidResponse: reply longer than 1048576
// bytes".
std::string too_long(std::string_view what, std::uint64_t max_bytes) {
  std::string detail(what);
  detail += " longer than " + std::to_string(max_bytes) + " bytes";
  return invalid_response(detail);
}

std::optional<Result<Reply>> ReplyReader::take(std::string& input, bool ended) {
  auto fail = [](std::string text) { return std::optional<Result<Reply>>(std::unexpected(std::move(text))); };
  for (;;) {
    std::string line;
    // The search starts at scanned_, so bytes already seen without a line feed are not rescanned;
    // this relies on the caller only appending to input.
    std::size_t lf = input.find('\n', scanned_);
    if (lf != std::string::npos) {
      // lf + 1 is the line's length with its line feed: a line of exactly kMaxLineBytes passes,
      // and one byte more fails.
      if (lf + 1 > kMaxLineBytes) return fail(too_long("reply line", kMaxLineBytes));
      line.assign(input, 0, lf + 1);
      input.erase(0, lf + 1);
    } else if (input.size() > kMaxLineBytes) {
      // Past the bound already; at the bound the stream's end may still close
      // the line there, and any byte after it refuses it.
      return fail(too_long("reply line", kMaxLineBytes));
    } else if (!ended) {
      scanned_ = input.size();
      return std::nullopt;
    } else {
      // At the stream's end the remaining bytes, possibly none, form a last line without a line
      // end.
      line = std::move(input);
      input.clear();
    }
    // The front of input now begins a fresh line, so the next search starts from zero.
    scanned_ = 0;
    taken_ += line.size();
    // taken_ sums every line of this reply, so a multi-line reply is bounded as a whole.
    if (taken_ > kMaxReplyBytes) return fail(too_long("reply", kMaxReplyBytes));
    if (!is_valid_utf8(line)) return fail(connection_error(kInvalidUtf8));
    if (end_.empty()) {
      // "123 \n" is the shortest first line taken; "123\n" fails here.
      if (line.size() < 5) return fail(invalid_response("error: could not read reply code"));
      for (int i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') {
          return fail(invalid_response("error: could not parse reply code: invalid digit found in string"));
        }
      }
      // For example, "227 Entering..." gives 2*100 + 2*10 + 7 = 227.
      code_ = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
      end_ = line.substr(0, 3) + " ";
    } else if (line.empty()) {
      return fail(invalid_response("connection closed inside a multi-line reply"));
    }
    // The code's three characters and a blank end the reply; a shorter line never does.
    if (line.size() >= 5 && line.starts_with(end_)) return Reply{code_, std::move(line)};
  }
}

// Looks only at the first count entries, so the unused second slot of a one-code list never
// matches.
bool Codes::contains(int code) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (codes[i] == code) return true;
  }
  return false;
}

// For example, Codes(150, 125) gives "[150, 125]".
std::string Codes::text() const {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(codes[i]);
  }
  out += "]";
  return out;
}

namespace {

// Reads "n,n,n,n,n,n" exactly, each n one or more digits worth at most 255.
std::optional<PasvGroup> parse_group(std::string_view inside) {
  std::array<unsigned, 6> numbers{};
  std::size_t index = 0;
  std::size_t i = 0;
  while (true) {
    // Each field must start with a digit, so an empty field, a sign or a blank fails.
    if (i >= inside.size() || inside[i] < '0' || inside[i] > '9') return std::nullopt;
    unsigned value = 0;
    while (i < inside.size() && inside[i] >= '0' && inside[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(inside[i] - '0');
      // Checked per digit, so a long digit run is refused before it can grow; leading zeros pass,
      // and "007" reads as 7.
      if (value > 255) return std::nullopt;
      ++i;
    }
    numbers[index++] = value;
    if (index == 6) break;
    if (i >= inside.size() || inside[i] != ',') return std::nullopt;
    ++i;
  }
  // Any character after the sixth number refuses the group.
  if (i != inside.size()) return std::nullopt;
  PasvGroup group;
  for (std::size_t k = 0; k < 4; ++k) group.host[k] = static_cast<std::uint8_t>(numbers[k]);
  // The port is p1 * 256 + p2, e.g. 4,1 gives 1025; the largest, 255,255, gives 65535 and fits.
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
      // For "x(a(1,2,3,4,5,6)", open moves from 1 to 3, and the next pass finds the same ")" and
      // tries "1,2,3,4,5,6".
      open = open + 1 + nested;
      continue;
    }
    if (auto group = parse_group(inside)) return group;
    // A candidate that fails is skipped past its ")".
    open = line.find('(', close + 1);
  }
  return std::nullopt;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace panelwright::ftp
