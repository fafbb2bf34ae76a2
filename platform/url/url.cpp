/*
 * Parses URL text into a Url with one state machine, writes the Url back out as text, and supplies
 * the percent-encoding helpers the machine uses. parse first strips leading and trailing C0
 * controls and spaces and removes tabs and newlines. Machine::run then walks the input one byte at
 * a time and fills the Url's scheme, userinfo, host, port, path segments, query and fragment,
 * resolving against an optional base. parse_with_override starts the same machine at a chosen
 * state on an existing Url, and password_range runs it only to find where the password lies in the
 * raw input. The Url accessors build href, origin and the single components from the stored
 * fields.
 */
#include "platform/url/url.hpp"

#include "platform/text/utf8.hpp"
#include "platform/url/host.hpp"
#include "platform/url/url_parser.hpp"

#include <algorithm>
#include <array>

namespace panelwright::url {
namespace {

// A port of -1 marks a special scheme with no default port; default_port turns it into nullopt, so
// "file" gets none.
constexpr std::array<std::pair<std::string_view, int>, 6> kSpecialSchemes{
    {{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// OR-ing 0x20 folds ASCII upper case onto lower case: 'A' (0x41) becomes 'a' (0x61). Bytes such as
// '@' (0x40 to 0x60) land outside 'a'..'z' and are rejected.
bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Changes ASCII letters only; bytes of UTF-8 sequences pass through unchanged.
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

// Case-insensitive, so "%2E" counts as a single dot, just as "%2e" does.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
// Only the ':' form counts as normalised. A "C|" segment is rewritten to "C:" when it is stored as
// the first segment of a file path.
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
// Needs the two drive bytes followed by the end or a '/', '\\', '?' or '#'. "C:/x" and "C:" match;
// "C:x" and "CD:" do not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_tab_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Tabs, CR and LF are removed anywhere in the input, not only at its ends.
std::string remove_tab_newline(std::string_view raw) {
  bool plain = true;
  for (char c : raw) {
    if (is_tab_newline(c) || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  // Fast path: with no tab or newline and no byte of 0x80 or above, the text is ASCII and needs no
  // UTF-8 repair.
  if (plain) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
    if (!is_tab_newline(c)) out += c;
  // Ill-formed UTF-8 is repaired only after the tab and newline bytes are removed, so sequences
  // split by them are joined before validation.
  return text::to_valid_utf8(out);
}

// Where the parser's input lies in `raw`: without leading and trailing C0
// controls and spaces.
std::pair<std::size_t, std::size_t> stripped_bounds(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  return {b, e};
}

// Both parse and password_range go through this, so the machine's byte positions refer to this
// string and not to the raw input.
std::string strip_input(std::string_view raw) {
  const auto [b, e] = stripped_bounds(raw);
  return remove_tab_newline(raw.substr(b, e - b));
}

// For each byte of strip_input(raw), the offset in `raw` of the byte it comes
// from (a replacement character stands for the broken sequence's first byte).
std::vector<std::size_t> stripped_offsets(std::string_view raw) {
  const auto [b, e] = stripped_bounds(raw);
  std::string kept;
  std::vector<std::size_t> from;
  for (std::size_t i = b; i < e; ++i) {
    if (is_tab_newline(raw[i])) continue;
    kept += raw[i];
    from.push_back(i);
  }
  std::vector<std::size_t> out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size();) {
    const text::Utf8Decoded d = text::decode_utf8_at(kept, i);
    if (d.valid) {
      out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(i),
                 from.begin() + static_cast<std::ptrdiff_t>(i + d.length));
    } else {
      // A replacement character is three bytes in UTF-8, so three entries are added. All three
      // point at the broken sequence's first byte.
      out.insert(out.end(), 3, from[i]);
    }
    i += d.length;
  }
  return out;
}

// Holds every parser state. ParseState exposes only the states a caller may start from with an
// override.
enum class St {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Maps each public start state onto its internal one. Any other value falls back to scheme_start.
St to_st(ParseState s) {
  switch (s) {
    case ParseState::scheme_start:
      return St::scheme_start;
    case ParseState::scheme:
      return St::scheme;
    case ParseState::hostname:
      return St::hostname;
    case ParseState::port:
      return St::port;
    case ParseState::path_start:
      return St::path_start;
    case ParseState::opaque_path:
      return St::opaque_path;
    case ParseState::query:
      return St::query;
    case ParseState::fragment:
      return St::fragment;
  }
  return St::scheme_start;
}

void shorten_path(Url& url) {
  if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_drive_letter(url.path_[0])) return;
  if (!url.path_.empty()) url.path_.pop_back();
}

// Returned by at() past either end of the input, so EOF is a value distinct from every byte (0 to
// 255).
constexpr int kEof = -1;

// Holds the input and the cursor p_. run() writes straight into the Url passed by reference, so a
// failed run can leave that Url partly filled.
class Machine {
 public:
  // `base` may be null; only states reached from a relative input read it. `override_state`, when
  // set, makes run() start there and stop after a single component.
  Machine(std::string input, const Url* base, Url& url, std::optional<St> override_state)
      : in_(std::move(input)), base_(base), url_(url), override_(override_state) {}

  std::expected<void, std::string> run();

  // Where in the input the password of the user information lies: from after
  // the ':' that ends the user name to the last '@' before the host; -1 when
  // no such ':' was met. Set as the authority is read, so also when parsing
  // fails later.
  std::ptrdiff_t password_begin() const { return password_begin_; }
  std::ptrdiff_t userinfo_end() const { return userinfo_end_; }

 private:
  // Also answers kEof for p_ == -1, the position used to restart scanning from the first byte.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  // Text after the current byte, used to look one step ahead, for example for the second '/' of
  // "//".
  std::string_view remaining() const {
    std::size_t from = static_cast<std::size_t>(p_ + 1);
    return from <= in_.size() ? std::string_view(in_).substr(from) : std::string_view();
  }
  std::string_view from_pointer() const {
    // p_ can be -1 after a restart, so it is clamped to 0 before slicing.
    std::size_t from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(p_, 0));
    return from <= in_.size() ? std::string_view(in_).substr(from) : std::string_view();
  }
  bool special() const { return special_; }
  // Keeps special_ in step with the scheme. Each scheme change goes through here so later states
  // test the right set of rules.
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
  }
  // On "?" or "#", starts an empty query or fragment and moves to its state.
  bool open_query_or_fragment(int c, St& state) {
    if (c == '?') {
      url_.query_ = "";
      state = St::query;
    } else if (c == '#') {
      url_.fragment_ = "";
      state = St::fragment;
    } else {
      return false;
    }
    return true;
  }

  std::string in_;
  const Url* base_;
  Url& url_;
  std::optional<St> override_;
  std::ptrdiff_t p_ = 0;
  // Initialised from the target Url, which relies on url_ being declared above this member. An
  // override run on an existing special URL starts with special rules.
  bool special_ = is_special_scheme(url_.scheme_);
  std::ptrdiff_t password_begin_ = -1;
  std::ptrdiff_t userinfo_end_ = -1;
};

std::expected<void, std::string> Machine::run() {
  // Without an override the machine always begins at the scheme.
  St state = override_ ? *override_ : St::scheme_start;
  std::string buffer;
  // The three flags persist across loop turns: a second '@', a '[' whose ']' has not yet been
  // read, and the first ':' of the userinfo.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const bool has_override = override_.has_value();
  auto fail = [](const char* why) { return std::unexpected(std::string(why)); };

  // Each turn reads at(p_). A state that sets `--p_` has the same byte read again by the next
  // state. The byte after the input is read as kEof at least once before the loop ends.
  for (;; ++p_) {
    const int c = at(p_);
    switch (state) {
      case St::scheme_start:
        if (c != kEof && is_alpha(static_cast<unsigned char>(c))) {
          buffer += to_lower(static_cast<char>(c));
          state = St::scheme;
        } else if (!has_override) {
          state = St::no_scheme;
          // No leading letter: the same byte is handed to no_scheme, which treats the input as
          // relative.
          --p_;
        } else {
          return fail("invalid scheme");
        }
        break;

      case St::scheme:
        if (c != kEof && (is_alpha(static_cast<unsigned char>(c)) || is_digit(static_cast<unsigned char>(c)) ||
                          c == '+' || c == '-' || c == '.')) {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          // An override may not turn a special scheme into a non-special one or back, give "file"
          // to a URL with credentials or a port, or change a file URL with an empty host. Each
          // refusal returns success and leaves the URL as it was.
          if (has_override) {
            bool new_special = is_special_scheme(buffer);
            if (special() != new_special) return {};
            if ((!url_.username_.empty() || !url_.password_.empty() || url_.port_) && buffer == "file") return {};
            if (url_.scheme_ == "file" && url_.host_ && url_.host_->empty()) return {};
          }
          set_scheme(buffer);
          if (has_override) {
            if (url_.port_ && default_port(url_.scheme_) == url_.port_) url_.port_.reset();
            return {};
          }
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = St::file;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = St::special_relative_or_authority;
          } else if (special()) {
            state = St::special_authority_slashes;
          } else if (remaining().starts_with("/")) {
            state = St::path_or_authority;
            ++p_;
          } else {
            // Anything else, as in "mailto:x", makes a single-segment opaque path.
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state = St::opaque_path;
          }
        } else if (!has_override) {
          buffer.clear();
          state = St::no_scheme;
          // Not a scheme after all (for example "a b"), so scanning restarts at byte 0 in
          // no_scheme; the loop's ++p_ brings -1 to 0.
          p_ = -1;
        } else {
          return fail("invalid scheme");
        }
        break;

      case St::no_scheme:
        // With an opaque base only a fragment-only input resolves: base "mailto:x" and input "#y"
        // give "mailto:x#y".
        if (!base_ || (base_->opaque_path_ && c != '#')) return fail("relative URL without a base");
        if (base_->opaque_path_ && c == '#') {
          set_scheme(base_->scheme_);
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          url_.query_ = base_->query_;
          url_.fragment_ = "";
          state = St::fragment;
        } else if (base_->scheme_ != "file") {
          state = St::relative;
          --p_;
        } else {
          state = St::file;
          --p_;
        }
        break;

      case St::special_relative_or_authority:
        if (c == '/' && remaining().starts_with("/")) {
          state = St::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = St::relative;
          --p_;
        }
        break;

      case St::path_or_authority:
        if (c == '/') {
          state = St::authority;
        } else {
          state = St::path;
          --p_;
        }
        break;

      case St::relative:
        // From here on the scheme is the base's, so special() follows the base.
        set_scheme(base_->scheme_);
        if (c == '/') {
          state = St::relative_slash;
        } else if (special() && c == '\\') {
          state = St::relative_slash;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (open_query_or_fragment(c, state)) {
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path(url_);
            state = St::path;
            --p_;
          }
        }
        break;

      case St::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = St::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = St::authority;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          state = St::path;
          --p_;
        }
        break;

      case St::special_authority_slashes:
        state = St::special_authority_ignore_slashes;
        // "//" skips both slashes here. With any other byte the same byte is handed on, so
        // "http:h" still reaches the authority.
        if (c == '/' && remaining().starts_with("/")) {
          ++p_;
        } else {
          --p_;
        }
        break;

      case St::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = St::authority;
          --p_;
        }
        break;

      case St::authority:
        if (c == '@') {
          // The buffer holds the input's bytes since the last '@' (or the
          // authority's start), one for one.
          if (const auto colon = buffer.find(':'); !password_token_seen && colon != std::string::npos)
            password_begin_ = p_ - static_cast<std::ptrdiff_t>(buffer.size() - colon - 1);
          userinfo_end_ = p_;
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (std::size_t i = 0; i < buffer.size(); ++i) {
            char b = buffer[i];
            // Only the first ':' across all '@' parts splits user from password; later colons are
            // encoded into the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_append(password_token_seen ? url_.password_ : url_.username_,
                                  std::string_view(&buffer[i], 1), EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("missing host");
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = St::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case St::host:
      case St::hostname:
        // For file URLs an override host is handled by file_host, which turns "localhost" into the
        // empty host.
        if (has_override && url_.scheme_ == "file") {
          --p_;
          state = St::file_host;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host");
          if (has_override && *override_ == St::hostname) return fail("port in hostname");
          // Non-special schemes get an opaque host; special ones get domain, IPv4 or IPv6 parsing.
          auto host = parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          url_.host_ = std::move(*host);
          buffer.clear();
          state = St::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          // Special schemes need a non-empty host. For others an empty host is accepted unless an
          // override run would leave credentials or a port without one.
          if (special() && buffer.empty()) return fail("missing host");
          if (has_override && buffer.empty() && (!url_.username_.empty() || !url_.password_.empty() || url_.port_))
            return fail("missing host");
          auto host = parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          url_.host_ = std::move(*host);
          buffer.clear();
          state = St::path_start;
          // A host-only override stops here and keeps the existing path, query and fragment.
          if (has_override) return {};
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case St::port:
        // Only ASCII digits are collected; the value is checked as it is built.
        if (c != kEof && is_digit(static_cast<unsigned char>(c))) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') || has_override) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so the uint32 never overflows; "65536" fails and leading
              // zeros as in "0080" still give 80.
              if (port > 65535) return fail("port out of range");
            }
            auto dflt = default_port(url_.scheme_);
            if (dflt && *dflt == port)
              url_.port_.reset();
            else
              url_.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
            if (has_override) return {};
          }
          // An override with no digits at all fails rather than clearing the port.
          if (has_override) return fail("invalid port");
          state = St::path_start;
          --p_;
        } else {
          return fail("invalid port");
        }
        break;

      case St::file:
        // Starts with an empty host, which the base's host replaces when the input is relative to
        // a file base.
        set_scheme("file");
        url_.host_ = "";
        if (c == '/' || c == '\\') {
          state = St::file_slash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (open_query_or_fragment(c, state)) {
          } else if (c != kEof) {
            url_.query_.reset();
            // The base path is kept without its last segment unless the remaining input begins
            // with a drive letter, which replaces the base path entirely.
            if (!starts_with_drive_letter(from_pointer()))
              shorten_path(url_);
            else
              url_.path_.clear();
            state = St::path;
            --p_;
          }
        } else {
          state = St::path;
          --p_;
        }
        break;

      case St::file_slash:
        if (c == '/' || c == '\\') {
          state = St::file_host;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_drive_letter(base_->path_[0]))
              url_.path_.push_back(base_->path_[0]);
          }
          state = St::path;
          --p_;
        }
        break;

      case St::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          // A two-byte drive letter such as "C|" is no host. p_ steps back but the buffer is kept,
          // so the path state completes "C|" and stores it as "C:".
          if (!has_override && is_drive_letter(buffer)) {
            state = St::path;
          } else if (buffer.empty()) {
            url_.host_ = "";
            if (has_override) return {};
            state = St::path_start;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return std::unexpected(host.error());
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            if (has_override) return {};
            buffer.clear();
            state = St::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case St::path_start:
        // Special URLs always get a path, and one leading slash or backslash is consumed here
        // rather than read as an empty segment.
        if (special()) {
          state = St::path;
          if (c != '/' && c != '\\') --p_;
        } else if (!has_override && open_query_or_fragment(c, state)) {
        } else if (c != kEof) {
          state = St::path;
          if (c != '/') --p_;
        } else if (has_override && !url_.host_) {
          url_.path_.emplace_back();
        }
        break;

      case St::path:
        if (c == kEof || c == '/' || (special() && c == '\\') || (!has_override && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special() && c == '\\');
          // Each '/' ends one segment, and dot segments are resolved as they end. "/a/b/../c"
          // gives [a, c]; "/a/b/.." gives [a, ""] so the result is "/a/".
          if (is_double_dot(buffer)) {
            shorten_path(url_);
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file path is a drive letter; "C|" there becomes "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          open_query_or_fragment(c, state);
        } else {
          char ch = static_cast<char>(c);
          // Each byte is encoded on its own as it arrives, so the segment is stored already
          // percent-encoded.
          percent_encode_append(buffer, std::string_view(&ch, 1), EncodeSet::path);
        }
        break;

      case St::opaque_path:
        if (url_.path_.empty()) url_.path_.emplace_back();
        if (open_query_or_fragment(c, state)) {
        } else if (c == ' ') {
          std::string_view rest = remaining();
          // A space directly before '?' or '#' is stored as "%20"; other spaces stay literal.
          if (rest.starts_with("?") || rest.starts_with("#"))
            url_.path_[0] += "%20";
          else
            url_.path_[0] += ' ';
        } else if (c != kEof) {
          char ch = static_cast<char>(c);
          // Only control bytes and bytes outside 0x20..0x7E are encoded in an opaque path.
          percent_encode_append(url_.path_[0], std::string_view(&ch, 1), EncodeSet::c0_control);
        }
        break;

      case St::query:
        // With an override a '#' does not end the query; it stays in the buffer and is encoded as
        // "%23".
        if ((!has_override && c == '#') || c == kEof) {
          if (!url_.query_) url_.query_ = "";
          // The query is encoded in one pass when it ends. Special schemes also encode a single
          // quote.
          percent_encode_append(*url_.query_, buffer, special() ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = "";
            state = St::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case St::fragment:
        if (c != kEof) {
          // Bytes are encoded one by one into the fragment, which '#' has already opened as empty.
          if (!url_.fragment_) url_.fragment_ = "";
          char ch = static_cast<char>(c);
          percent_encode_append(*url_.fragment_, std::string_view(&ch, 1), EncodeSet::fragment);
        }
        break;
    }
    // Stops once the EOF position has been processed and no state has stepped back before it.
    if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  return {};
}

}  // namespace

// Exact, case-sensitive match against the six names, so callers pass a lower-cased scheme.
bool is_special_scheme(std::string_view scheme) {
  return std::any_of(kSpecialSchemes.begin(), kSpecialSchemes.end(), [&](const auto& s) { return s.first == scheme; });
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& [name, port] : kSpecialSchemes)
    if (name == scheme) return port < 0 ? std::nullopt : std::optional<std::uint16_t>(port);
  return std::nullopt;
}

namespace {

bool compute_in_set(unsigned char c, EncodeSet set) {
  // Control bytes and every byte outside 0x20..0x7E, including 0x7F, are in every set.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      // The sets nest: path contains query, userinfo contains path, component contains userinfo
      // and form_urlencoded contains component.
      return compute_in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return compute_in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
    case EncodeSet::component:
      return compute_in_set(c, EncodeSet::userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::form_urlencoded:
      return compute_in_set(c, EncodeSet::component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return false;
}

// Counts the enumerators up to form_urlencoded, so the table has one row for each value from 0
// through it.
constexpr int kSetCount = static_cast<int>(EncodeSet::form_urlencoded) + 1;

struct EncodeTable {
  bool member[kSetCount][256];
  EncodeTable() : member{} {
    for (int set = 0; set < kSetCount; ++set)
      for (int c = 0; c < 256; ++c)
        member[set][c] = compute_in_set(static_cast<unsigned char>(c), static_cast<EncodeSet>(set));
  }
};

const EncodeTable& encode_table() {
  // Built once on first use; after that each membership test is a plain array read.
  static const EncodeTable table;
  return table;
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) { return encode_table().member[static_cast<int>(set)][c]; }

// Appends text to out, turning each byte in the set into '%' and two upper-case hex digits: a
// space becomes "%20", byte 0xC3 becomes "%C3".
void percent_encode_append(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool* member = encode_table().member[static_cast<int>(set)];
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (member[c]) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

// Decodes "%XX" with hex digits of either case into one byte. A '%' not followed by two hex digits
// is copied as is, so "%zz" and "%4" are kept. The result may hold bytes that are not UTF-8.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = to_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Tabs and newlines are removed but spaces at the ends are kept, and no base is used.
std::expected<void, std::string> parse_with_override(std::string_view input, Url& url, ParseState state) {
  Machine m(remove_tab_newline(input), nullptr, url, to_st(state));
  return m.run();
}

// The Url is returned only when the machine ends without error.
std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  Url url;
  Machine m(strip_input(input), base, url, std::nullopt);
  auto r = m.run();
  if (!r) return std::unexpected(r.error());
  return url;
}

std::optional<ByteRange> password_range(std::string_view input) {
  Url url;
  // The result of the run is ignored: the password's position is recorded while the authority is
  // read, even when the URL fails later.
  Machine m(strip_input(input), nullptr, url, std::nullopt);
  (void)m.run();
  if (m.password_begin() < 0) return std::nullopt;
  // Maps positions in the stripped text back to bytes of the raw input.
  const auto offsets = stripped_offsets(input);
  // ':' and '@' are ASCII, so each maps to exactly one byte of `input`.
  const std::size_t begin = offsets[static_cast<std::size_t>(m.password_begin()) - 1] + 1;
  // Nothing kept between them: the skipped bytes there are no password.
  if (m.password_begin() == m.userinfo_end()) return ByteRange{begin, begin};
  // The '@' itself ends the range, so the range covers the raw bytes from just after the ':' up
  // to, but not including, the '@'.
  return ByteRange{begin, offsets[static_cast<std::size_t>(m.userinfo_end())]};
}

std::string serialize_path(const Url& url) {
  // An opaque path is stored as a single string and is written without slashes.
  if (url.opaque_path_) return url.path_.empty() ? std::string() : url.path_[0];
  std::string out;
  // Each segment gets its own leading '/', so [a, ""] gives "/a/" and an empty path gives "".
  for (const auto& seg : url.path_) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // The '@' is written only when a user name or password exists, and ':' only with a non-empty
    // password.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += serialize_path(*this);
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL takes its origin from the URL in its path, and only when that is http or https.
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
    // Stored ports are never the scheme's default, so the origin omits default ports. File and
    // other schemes give "null".
    std::string out = scheme_ + "://" + host_.value_or("");
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::scheme() const { return scheme_; }
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }
std::string Url::host() const {
  if (!host_) return "";
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}
std::string Url::hostname() const { return host_.value_or(""); }
std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }
std::optional<std::uint16_t> Url::port_number() const { return port_; }
// Falls back to the scheme's default, so it is empty for file and non-special schemes without an
// explicit port.
std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }
std::string Url::pathname() const { return serialize_path(*this); }
// An empty query gives "" just as a missing one does; query() tells them apart.
std::string Url::search() const { return (query_ && !query_->empty()) ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string(); }
bool Url::has_host() const { return host_.has_value(); }
bool Url::is_special() const { return is_special_scheme(scheme_); }
std::optional<std::string> Url::query() const { return query_; }

// Splits the query on '&' and each part at its first '='. Empty parts are skipped and a part
// without '=' gets an empty value.
std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query_) return out;
  std::string_view q = *query_;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    // '+' becomes a space before percent-decoding, so "%2B" still decodes to '+'. "a=1&&b=x+y%21"
    // gives (a, "1") and (b, "x y!").
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return text::to_valid_utf8(percent_decode(plus));
  };
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view seq = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (seq.empty()) continue;
    std::size_t eq = seq.find('=');
    std::string_view name = seq.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1);
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

}  // namespace panelwright::url
