// The constructor strings of url_pattern.hpp: parse_constructor_string, which
// cuts a pattern text into its components, and literal_constructor_string.
#include "platform/url/url_pattern.hpp"

#include "platform/url/url_parser.hpp"
#include "platform/url/url_pattern_canonical.hpp"
#include "platform/url/url_pattern_component.hpp"

namespace panelwright::url {
namespace {

using Fail = std::unexpected<std::string>;

using pattern::canonical_protocol;
using pattern::compile_component;
using pattern::escape_pattern;
using pattern::matches_special_scheme;
using pattern::Options;
using pattern::Tok;
using pattern::Token;
using pattern::tokenize;

// change_state compares these states with <= and >=, so the enumerators must stay in URL component
// order.
enum class CState { init, protocol, authority, username, password, hostname, port, pathname, search, hash, done };

// Single-use cutter of a tokenized pattern into components. index_ is the current token,
// component_start_ the first token of the current component, and increment_ how far to advance
// after a step; rewind and change_state set increment_ to 0 because they have already placed
// index_.
class ConstructorParser {
 public:
  explicit ConstructorParser(std::string_view input) : input_(input) {}

  std::expected<PatternInit, std::string> run() {
    auto tokens = tokenize(input_, false);
    if (!tokens) return Fail(tokens.error());
    tokens_ = std::move(*tokens);
    while (index_ < tokens_.size()) {
      increment_ = 1;
      if (tokens_[index_].type == Tok::end) {
        if (state_ == CState::init) {
          rewind();
          if (is_hash_prefix())
            change_state(CState::hash, 1);
          else if (is_search_prefix())
            change_state(CState::search, 1);
          else
            change_state(CState::pathname, 0);
          index_ += increment_;
          continue;
        }
        // An authority with no '@', '/', '?' or '#' before the end is reread from its start as the
        // hostname.
        if (state_ == CState::authority) {
          rewind();
          state_ = CState::hostname;
          index_ += increment_;
          continue;
        }
        change_state(CState::done, 0);
        break;
      }
      // Tokens inside "{...}" are skipped, so delimiters within a group do not switch components;
      // the closing token goes on to the state switch below.
      if (tokens_[index_].type == Tok::open) {
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[index_].type == Tok::close) {
          --group_depth_;
        } else {
          index_ += increment_;
          continue;
        }
      }
      switch (state_) {
        case CState::init:
          // A ':' in init marks a protocol, so parsing restarts from the first token in the
          // protocol state; only a plain, escaped or invalid character token counts as ':'.
          if (is_char(index_, ":")) {
            rewind();
            state_ = CState::protocol;
          }
          break;
        case CState::protocol:
          // "//" after the ':' leads to the authority and skips all three tokens. A special
          // protocol reads an authority even without "//" ("https:example.com"), and any other
          // protocol goes straight to the pathname.
          if (is_char(index_, ":")) {
            if (auto r = compute_special_flag(); !r) return Fail(r.error());
            CState next = CState::pathname;
            std::size_t skip = 1;
            if (is_char(index_ + 1, "/") && is_char(index_ + 2, "/")) {
              next = CState::authority;
              skip = 3;
            } else if (special_) {
              next = CState::authority;
            }
            change_state(next, skip);
          }
          break;
        case CState::authority:
          // An '@' means the authority holds user information, so it is reread from its start as
          // the username; a '/', '?' or '#' before any '@' means it holds none, and it is reread
          // as the hostname.
          if (is_char(index_, "@")) {
            rewind();
            state_ = CState::username;
          } else if (is_char(index_, "/") || is_search_prefix() || is_hash_prefix()) {
            rewind();
            state_ = CState::hostname;
          }
          break;
        case CState::username:
          if (is_char(index_, ":"))
            change_state(CState::password, 1);
          else if (is_char(index_, "@"))
            change_state(CState::hostname, 1);
          break;
        case CState::password:
          if (is_char(index_, "@")) change_state(CState::hostname, 1);
          break;
        case CState::hostname:
          // ipv6_depth_ keeps the colons inside brackets out of the port: "[::1]:8080" gives
          // hostname "[::1]" and port "8080".
          if (is_char(index_, "["))
            ++ipv6_depth_;
          else if (is_char(index_, "]"))
            --ipv6_depth_;
          else if (is_char(index_, ":") && ipv6_depth_ == 0)
            change_state(CState::port, 1);
          else if (is_char(index_, "/"))
            change_state(CState::pathname, 0);
          else if (is_search_prefix())
            change_state(CState::search, 1);
          else if (is_hash_prefix())
            change_state(CState::hash, 1);
          break;
        case CState::port:
          // '/' is not skipped (skip 0), so the pathname keeps its leading slash.
          if (is_char(index_, "/"))
            change_state(CState::pathname, 0);
          else if (is_search_prefix())
            change_state(CState::search, 1);
          else if (is_hash_prefix())
            change_state(CState::hash, 1);
          break;
        case CState::pathname:
          if (is_search_prefix())
            change_state(CState::search, 1);
          else if (is_hash_prefix())
            change_state(CState::hash, 1);
          break;
        case CState::search:
          if (is_hash_prefix()) change_state(CState::hash, 1);
          break;
        case CState::hash:
        case CState::done:
          break;
      }
      index_ += increment_;
    }
    // A pattern that names a hostname but no port gets port "", so it matches only URLs without a
    // port instead of any port.
    if (result_.hostname && !result_.port) result_.port = "";
    return std::move(result_);
  }

 private:
  // A lookahead past the end reads the last token, so checks such as index_ + 2 need no bounds
  // test.
  const Token& safe(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }
  bool is_char(std::size_t i, std::string_view value) const {
    const Token& t = safe(i);
    return t.value == value && (t.type == Tok::ch || t.type == Tok::escaped_char || t.type == Tok::invalid_char);
  }
  // A plain '?' character always starts the search. A '?' token of another type counts only when
  // no name, regexp, group close or asterisk precedes it, as it then has nothing to modify; in
  // "/:id?" it stays an optional modifier in the pathname.
  bool is_search_prefix() const {
    if (is_char(index_, "?")) return true;
    if (tokens_[index_].value != "?") return false;
    if (index_ == 0) return true;
    Tok prev = safe(index_ - 1).type;
    return !(prev == Tok::name || prev == Tok::regexp || prev == Tok::close || prev == Tok::asterisk);
  }
  bool is_hash_prefix() const { return is_char(index_, "#"); }
  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }
  // The text runs from the component's first token to the current token, taken from the input
  // bytes, so escapes stay as written.
  std::string component_string() const {
    std::size_t start = safe(component_start_).index;
    std::size_t end = tokens_[index_].index;
    return std::string(input_.substr(start, end - start));
  }
  std::optional<std::string>* field(CState s) {
    switch (s) {
      case CState::protocol:
        return &result_.protocol;
      case CState::username:
        return &result_.username;
      case CState::password:
        return &result_.password;
      case CState::hostname:
        return &result_.hostname;
      case CState::port:
        return &result_.port;
      case CState::pathname:
        return &result_.pathname;
      case CState::search:
        return &result_.search;
      case CState::hash:
        return &result_.hash;
      default:
        return nullptr;
    }
  }
  void change_state(CState next, std::size_t skip) {
    if (auto* f = field(state_)) *f = component_string();
    auto before = [&](CState limit) { return state_ != CState::init && state_ <= limit; };
    if (state_ != CState::init && next != CState::done) {
      if (before(CState::password) && next >= CState::port && !result_.hostname) result_.hostname = "";
      if (before(CState::port) && next >= CState::search && !result_.pathname) result_.pathname = special_ ? "/" : "";
      if (before(CState::pathname) && next == CState::hash && !result_.search) result_.search = "";
    }
    state_ = next;
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }
  // The protocol text read so far is compiled to decide whether it can match a special scheme;
  // text that does not compile fails the whole parse.
  std::expected<void, std::string> compute_special_flag() {
    Options defaults;
    auto protocol = compile_component(component_string(), canonical_protocol, defaults);
    if (!protocol) return Fail(protocol.error());
    special_ = matches_special_scheme(*protocol);
    return {};
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  PatternInit result_;
  std::size_t component_start_ = 0, index_ = 0, increment_ = 1;
  int group_depth_ = 0, ipv6_depth_ = 0;
  bool special_ = false;
  CState state_ = CState::init;
};

}  // namespace

// User information is written only when a host exists and either part is non-empty, and a ':'
// password only when the password is non-empty. A URL without host gets no "//", so its path
// follows the ':' directly. The port goes out as plain digits.
std::string literal_constructor_string(const Url& url) {
  std::string out = escape_pattern(url.scheme_) + ":";
  if (url.host_) {
    out += "//";
    if (!url.username_.empty() || !url.password_.empty()) {
      out += escape_pattern(url.username_);
      if (!url.password_.empty()) out += ":" + escape_pattern(url.password_);
      out += "@";
    }
    out += escape_pattern(*url.host_);
    if (url.port_) out += ":" + std::to_string(*url.port_);
  }
  out += escape_pattern(serialize_path(url));
  if (url.query_) out += "?" + escape_pattern(*url.query_);
  if (url.fragment_) out += "#" + escape_pattern(*url.fragment_);
  return out;
}

std::expected<PatternInit, std::string> parse_constructor_string(std::string_view text,
                                                                 std::optional<std::string_view> base_url) {
  ConstructorParser parser(text);
  auto init = parser.run();
  if (!init) return init;
  // A text that names no protocol can only be completed from a base, so it fails without one; a
  // given base is stored for compile to resolve against.
  if (!base_url && !init->protocol) return Fail("a relative pattern needs a base URL: " + std::string(text));
  if (base_url) init->base_url = std::string(*base_url);
  return init;
}

}  // namespace panelwright::url
