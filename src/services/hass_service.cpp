#include "src/services/hass_service.hpp"

#include "platform/progress/progress.hpp"
#include "platform/url/url.hpp"
#include "src/services/commands.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

namespace panelwright::services {
namespace {

struct Reason {
  std::uint16_t code;
  std::string_view phrase;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string status_text(std::uint16_t status) {
  std::string out = std::to_string(status) + " ";
  for (const auto& reason : kReasons) {
    if (reason.code == status) {
      out += reason.phrase;
      return out;
    }
  }
  out += "<unknown status code>";
  return out;
}

// The address as the progress line shows it, since standard output may end
// up in a launcher's log: the page's text byte for byte, but where the URL
// parser reads a password (in whatever spelling it accepts: "http://me:pw@h",
// "http:me:pw@h", "http:\\me:pw@h", "http://a@b:pw@h", ...) its bytes are
// replaced by "***"; where it reads an empty one (also when only skipped tabs
// and newlines stand between the ':' and the '@') the address is shown as
// given. An address that the parser refuses before it reaches the user
// information is never sent; a password written into it after "://" is hidden
// all the same.
std::string address_for_display(std::string_view address) {
  auto hide = [&](std::size_t begin, std::size_t end) {
    if (begin == end) return std::string(address);
    std::string out(address.substr(0, begin));
    out += "***";
    out += address.substr(end);
    return out;
  };
  if (const auto range = url::password_range(address)) return hide(range->begin, range->end);
  if (url::parse(address)) return std::string(address);
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  const auto start = scheme_end + 3;
  const auto authority_end = address.find_first_of("/?#", start);
  const auto authority =
      address.substr(start, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(address);
  return hide(start + colon + 1, start + at);
}

runtime::Task<std::expected<json::Value, std::string>> fetch_entities(std::string hassurl, std::string token,
                                                                      http::ClientOptions options) {
  using Result = std::expected<json::Value, std::string>;
  progress::print_line("Fetching entities from Home Assistant at: " + address_for_display(hassurl));

  auto client = http::Client::create(std::move(options));
  if (!client) co_return Result(std::unexpect, "Failed to build HTTP client: " + client.error().text());

  std::string authorization = "Bearer " + token;
  if (!http::valid_header_value(authorization)) {
    co_return Result(std::unexpect, "Invalid token format: failed to parse header value");
  }

  http::Request request;
  request.url = hassurl + "/api/states";
  request.headers.emplace_back("Authorization", std::move(authorization));
  // A failing answer is judged by its status alone.
  request.read_body_if = [](std::uint16_t status) { return status >= 200 && status <= 299; };
  auto response = co_await client->send(std::move(request));
  if (!response) co_return Result(std::unexpect, "Request failed: " + response.error().text());

  if (response->status < 200 || response->status > 299) {
    co_return Result(std::unexpect, "Received non-success status code: " + status_text(response->status));
  }
  auto parsed = response->json();
  if (!parsed) co_return Result(std::unexpect, "Failed to parse JSON response: " + parsed.error().text());
  co_return std::move(*parsed);
}

runtime::Task<std::expected<json::Value, std::string>> hass_fetch_entities(std::string hassurl, std::string token) {
  co_return co_await fetch_entities(std::move(hassurl), std::move(token), {});
}

}  // namespace panelwright::services
