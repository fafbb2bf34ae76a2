#pragma once
// The URL parser's state machine, exposed for code that edits a URL record one
// component at a time (URL patterns canonicalise pattern text this way).

#include "platform/url/url.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace panelwright::url {

enum class ParseState {
  scheme_start,
  scheme,
  hostname,
  port,
  path_start,
  opaque_path,
  query,
  fragment,
};

// The percent-encode sets of the URL parser.
enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `text` to `out`, percent-encoding every byte of `set` (bytes of
// multi-byte UTF-8 sequences are always encoded).
void percent_encode_append(std::string& out, std::string_view text, EncodeSet set);

// Runs the state machine over `input` on an existing record, starting in
// `state` (a state override): only that state's component is changed. Failure
// leaves `url` partly edited; callers work on a scratch record.
std::expected<void, std::string> parse_with_override(std::string_view input, Url& url, ParseState state);

// The default port of a special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// The URL path serialiser ("/a/b", or the opaque path).
std::string serialize_path(const Url& url);

// Percent-decodes bytes ("%zz" is kept as it is).
std::string percent_decode(std::string_view text);

}  // namespace panelwright::url
