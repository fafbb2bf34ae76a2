/*
 * Compiles a PatternInit into eight Components and matches parsed URL records against them.
 * compile first runs process_init, which takes left-out components from the base URL and strips
 * the ':', '?' and '#' delimiters. Components still absent then become "*", and a port equal to
 * the protocol's default port becomes empty. The protocol is compiled first because whether it can
 * match a special scheme picks the hostname encoder and the pathname options. The compiled form
 * sits behind a shared_ptr to const that copies share; exec and test read the record's raw fields
 * and stop at the first component that fails.
 */
#include "platform/url/url_pattern.hpp"

#include "platform/url/url_parser.hpp"
#include "platform/url/url_pattern_canonical.hpp"
#include "platform/url/url_pattern_component.hpp"

namespace panelwright::url {
namespace {

using Fail = std::unexpected<std::string>;

using pattern::canonical_hash;
using pattern::canonical_hostname;
using pattern::canonical_ipv6_hostname;
using pattern::canonical_opaque_pathname;
using pattern::canonical_pathname;
using pattern::canonical_port;
using pattern::canonical_protocol;
using pattern::canonical_search;
using pattern::canonical_userinfo;
using pattern::compile_component;
using pattern::Component;
using pattern::Encoder;
using pattern::escape_pattern;
using pattern::is_ipv6_hostname_pattern;
using pattern::matches_special_scheme;
using pattern::Modifier;
using pattern::Options;
using pattern::PartType;

// Absolute means a leading '/', or an escaped "\\/" or a group opening "{/" in front: "{/x}" gives
// true, while "x/y", "{x" and "" give false.
bool is_absolute_pathname(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '/') return true;
  return s.size() >= 2 && (s[0] == '\\' || s[0] == '{') && s[1] == '/';
}

// Fills the components of a pattern init from its base URL and strips the
// delimiters of its own components.
std::expected<PatternInit, std::string> process_init(const PatternInit& init) {
  PatternInit result;
  // Inheritance from the base is a cascade in URL order: a component comes from the base only
  // while no earlier one (protocol, hostname, port, pathname, search) is given. A pattern that
  // names the hostname keeps the base's protocol but takes no port, path, search or hash from it.
  // Username and password never come from the base. Base values are escaped so that any pattern
  // syntax in them matches only itself.
  if (init.base_url) {
    auto base = parse(*init.base_url);
    if (!base) return Fail("invalid base URL " + *init.base_url);
    const bool p = init.protocol.has_value(), h = init.hostname.has_value(), o = init.port.has_value(),
               pa = init.pathname.has_value(), s = init.search.has_value();
    if (!p) result.protocol = escape_pattern(base->scheme_);
    if (!p && !h) result.hostname = escape_pattern(base->host_.value_or(""));
    // The port is numeric text and needs no escaping; a base without port_ gives "".
    if (!p && !h && !o) result.port = base->port_ ? std::to_string(*base->port_) : "";
    if (!p && !h && !o && !pa) result.pathname = escape_pattern(serialize_path(*base));
    if (!p && !h && !o && !pa && !s) result.search = escape_pattern(base->query_.value_or(""));
    if (!p && !h && !o && !pa && !s && !init.hash) result.hash = escape_pattern(base->fragment_.value_or(""));
    // A relative pathname is joined to the base's escaped path up to and including its last '/':
    // base path "/a/b" and pathname "c" give "/a/c". A base with an opaque path, or a path without
    // '/', leaves the pathname as given.
    if (init.pathname && !base->opaque_path_ && !is_absolute_pathname(*init.pathname)) {
      std::string base_path = escape_pattern(serialize_path(*base));
      std::size_t slash = base_path.rfind('/');
      if (slash != std::string::npos)
        result.pathname = base_path.substr(0, slash + 1) + *init.pathname;
      else
        result.pathname = init.pathname;
    } else if (init.pathname) {
      result.pathname = init.pathname;
    }
  } else if (init.pathname) {
    result.pathname = init.pathname;
  }
  // Given components override anything taken from the base. Only one trailing ':' of the protocol
  // and one leading '?' or '#' of search and hash is dropped, so "https:" and "https" compile
  // alike.
  if (init.protocol) {
    std::string v = *init.protocol;
    if (v.ends_with(":")) v.pop_back();
    result.protocol = v;
  }
  if (init.username) result.username = init.username;
  if (init.password) result.password = init.password;
  if (init.hostname) result.hostname = init.hostname;
  if (init.port) result.port = init.port;
  if (init.search) result.search = init.search->starts_with("?") ? init.search->substr(1) : *init.search;
  if (init.hash) result.hash = init.hash->starts_with("#") ? init.hash->substr(1) : *init.hash;
  return result;
}

// Matches one component; on a match `out` gets the text and its groups.
bool match_into(const Component& component, std::string_view text, ComponentMatch& out) {
  // The spans come back in the order of component.names, so spans[i] belongs to names[i]. `out` is
  // written only after the match succeeds; a group that took no part in the match gets no value.
  std::vector<pattern::Span> spans;
  if (!component.match(text, &spans)) return false;
  out.input = std::string(text);
  out.groups.clear();
  for (std::size_t i = 0; i < component.names.size(); ++i) {
    std::optional<std::string> value;
    if (spans[i]) value = std::string(text.substr(spans[i]->first, spans[i]->second - spans[i]->first));
    out.groups.emplace_back(component.names[i], std::move(value));
  }
  return true;
}

}  // namespace

// One compiled component per URL component, shared read-only by every copy of the UrlPattern that
// compiled it.
struct UrlPattern::Compiled {
  Component protocol, username, password, hostname, port, pathname, search, hash;
};

std::expected<UrlPattern, std::string> UrlPattern::compile(const PatternInit& init, PatternOptions options) {
  auto processed = process_init(init);
  if (!processed) return Fail(processed.error());
  PatternInit& p = *processed;
  // Any component that neither the init nor the base supplies matches anything.
  for (auto* f : {&p.protocol, &p.username, &p.password, &p.hostname, &p.port, &p.pathname, &p.search, &p.hash})
    if (!*f) *f = "*";
  // The default port is looked up from the protocol's pattern text, so only a literal scheme
  // qualifies: "https" with port "443" compiles port "", the text exec builds for a record without
  // port_, while "http*" keeps "443".
  if (auto dflt = default_port(*p.protocol); dflt && *p.port == std::to_string(*dflt)) p.port = "";

  auto c = std::make_shared<Compiled>();
  Options defaults;
  auto protocol = compile_component(*p.protocol, canonical_protocol, defaults);
  if (!protocol) return Fail(protocol.error());
  c->protocol = std::move(*protocol);
  // True when the protocol pattern matches any of the six special scheme names, so "*" and "http*"
  // count as special, as "https" does.
  const bool special = matches_special_scheme(c->protocol);

  auto username = compile_component(*p.username, canonical_userinfo, defaults);
  if (!username) return Fail(username.error());
  c->username = std::move(*username);
  auto password = compile_component(*p.password, canonical_userinfo, defaults);
  if (!password) return Fail(password.error());
  c->password = std::move(*password);

  // Hostname and port ignore PatternOptions::ignore_case; only pathname, search and hash compile
  // with it.
  Options host_options;
  host_options.delimiter = ".";
  // A fixed non-special scheme keeps hostnames as opaque hosts, as URLs of
  // that scheme hold them.
  const bool opaque_host = !special && !c->protocol.has_regexp && c->protocol.parts.size() == 1 &&
                           c->protocol.parts[0].type == PartType::fixed &&
                           c->protocol.parts[0].modifier == Modifier::none;
  // With opaque_host false the fixed hostname text is canonicalised as an https host; a fixed
  // "git" protocol gives opaque, but "git*" gives the https form.
  Encoder host_encoder = [opaque_host](std::string_view v) { return canonical_hostname(v, opaque_host); };
  // A hostname pattern starting "[", "{[" or "\\[" is canonicalised as IPv6 text, which takes only
  // hex digits, brackets and colons.
  auto hostname = is_ipv6_hostname_pattern(*p.hostname)
                      ? compile_component(*p.hostname, canonical_ipv6_hostname, host_options)
                      : compile_component(*p.hostname, host_encoder, host_options);
  if (!hostname) return Fail(hostname.error());
  c->hostname = std::move(*hostname);

  // The port is canonicalised with an empty protocol, so no default port is dropped here; that
  // case was settled before compiling.
  auto port = compile_component(
      *p.port, [](std::string_view v) { return canonical_port(v, ""); }, defaults);
  if (!port) return Fail(port.error());
  c->port = std::move(*port);

  Options compile_options;
  compile_options.ignore_case = options.ignore_case;
  Options path_options = compile_options;
  path_options.delimiter = "/";
  path_options.prefix = "/";
  // A protocol that can be special gets '/' as pathname delimiter and prefix; otherwise the
  // pathname is canonicalised as an opaque path with only ignore_case changed from the defaults.
  auto pathname = special ? compile_component(*p.pathname, canonical_pathname, path_options)
                          : compile_component(*p.pathname, canonical_opaque_pathname, compile_options);
  if (!pathname) return Fail(pathname.error());
  c->pathname = std::move(*pathname);
  auto search = compile_component(*p.search, canonical_search, compile_options);
  if (!search) return Fail(search.error());
  c->search = std::move(*search);
  auto hash = compile_component(*p.hash, canonical_hash, compile_options);
  if (!hash) return Fail(hash.error());
  c->hash = std::move(*hash);
  return UrlPattern(std::move(c));
}

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text,
                                                           std::optional<std::string_view> base_url,
                                                           PatternOptions options) {
  auto init = parse_constructor_string(text, base_url);
  if (!init) return Fail(init.error());
  return compile(*init, options);
}

std::optional<PatternMatch> UrlPattern::exec(const Url& url) const {
  PatternMatch m;
  const Compiled& c = *compiled_;
  std::string port = url.port_ ? std::to_string(*url.port_) : std::string();
  if (!match_into(c.protocol, url.scheme_, m.protocol) || !match_into(c.username, url.username_, m.username) ||
      !match_into(c.password, url.password_, m.password) ||
      !match_into(c.hostname, url.host_.value_or(""), m.hostname) || !match_into(c.port, port, m.port) ||
      !match_into(c.pathname, serialize_path(url), m.pathname) ||
      !match_into(c.search, url.query_.value_or(""), m.search) ||
      !match_into(c.hash, url.fragment_.value_or(""), m.hash))
    return std::nullopt;
  return m;
}

bool UrlPattern::test(const Url& url) const {
  const Compiled& c = *compiled_;
  // Passing nullptr to match skips gathering group spans, the only difference from exec.
  std::string port = url.port_ ? std::to_string(*url.port_) : std::string();
  return c.protocol.match(url.scheme_, nullptr) && c.username.match(url.username_, nullptr) &&
         c.password.match(url.password_, nullptr) && c.hostname.match(url.host_.value_or(""), nullptr) &&
         c.port.match(port, nullptr) && c.pathname.match(serialize_path(url), nullptr) &&
         c.search.match(url.query_.value_or(""), nullptr) && c.hash.match(url.fragment_.value_or(""), nullptr);
}

namespace {
// An unparsable base makes the input unmatchable rather than an error, and parse failure of the
// input itself does the same.
std::optional<Url> parse_input(std::string_view url, std::optional<std::string_view> base_url) {
  std::optional<Url> base;
  if (base_url) {
    auto b = parse(*base_url);
    if (!b) return std::nullopt;
    base = std::move(*b);
  }
  auto u = parse(url, base ? &*base : nullptr);
  if (!u) return std::nullopt;
  return std::move(*u);
}
}  // namespace

std::optional<PatternMatch> UrlPattern::exec(std::string_view url, std::optional<std::string_view> base_url) const {
  auto u = parse_input(url, base_url);
  if (!u) return std::nullopt;
  return exec(*u);
}

bool UrlPattern::test(std::string_view url, std::optional<std::string_view> base_url) const {
  auto u = parse_input(url, base_url);
  return u && test(*u);
}

// The references point into the shared compiled form and stay valid while any copy of this
// UrlPattern lives.
const std::string& UrlPattern::protocol() const { return compiled_->protocol.pattern; }
const std::string& UrlPattern::username() const { return compiled_->username.pattern; }
const std::string& UrlPattern::password() const { return compiled_->password.pattern; }
const std::string& UrlPattern::hostname() const { return compiled_->hostname.pattern; }
const std::string& UrlPattern::port() const { return compiled_->port.pattern; }
const std::string& UrlPattern::pathname() const { return compiled_->pathname.pattern; }
const std::string& UrlPattern::search() const { return compiled_->search.pattern; }
const std::string& UrlPattern::hash() const { return compiled_->hash.pattern; }
bool UrlPattern::has_regexp_groups() const {
  const Compiled& c = *compiled_;
  return c.protocol.has_regexp || c.username.has_regexp || c.password.has_regexp || c.hostname.has_regexp ||
         c.port.has_regexp || c.pathname.has_regexp || c.search.has_regexp || c.hash.has_regexp;
}

}  // namespace panelwright::url
