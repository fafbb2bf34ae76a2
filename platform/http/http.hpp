#pragma once
// The HTTP client: one `Client` per call, on libcurl's multi interface, driven by
// the runtime's executors so that a request in flight holds no thread.
//
// Behaviour every client has and no caller sets:
//   - URLs are parsed and serialised by platform/url; only http and https with a
//     host are sent;
//   - redirects (301, 302, 303, 307, 308 with a Location) are followed, at most
//     ten in a row; 301/302/303 turn a POST into a GET without body; the
//     Authorization header is dropped when a redirect leaves the origin;
//   - the proxy environment variables are honoured as libcurl reads them:
//     http_proxy in lower case only (libcurl ignores HTTP_PROXY on purpose, as
//     a CGI program's request can set it), https_proxy, all_proxy and no_proxy
//     in either case;
//   - TLS peers are verified against the system trust store;
//   - each request carries "accept: */*" unless it sets its own accept header;
//   - an idle limit (`ClientOptions::idle_limit`): connecting may take that
//     long, and a request in flight fails when no byte moves for that long; a
//     slow transfer that keeps moving is never cut off;
//   - an answer body may hold at most `ClientOptions::max_body_bytes` bytes;
//     reading stops there and the answer's body counts as broken off;
//   - an answer head that cannot be read (a folded header line without a
//     header before it, or with nothing but blanks) fails the request;
//   - bodies are neither compressed nor decompressed.
//
// Errors carry one of five fixed phrases and, where the failure belongs to the
// request as a whole, the request's URL with any password shown as "***"; the
// text never names the cause.

#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/url/url.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace panelwright::http {

enum class ErrorKind {
  Builder,   // "builder error": the request cannot be made
  Request,   // "error sending request": no answer head arrived
  Redirect,  // "error following redirect"
  Decode,    // "error decoding response body": the body is not what was asked for
  Body,      // "request or response body error": a body could not be transferred
};

struct Error {
  ErrorKind kind = ErrorKind::Request;
  // The request's URL as `href_for_display` writes it, when the failure belongs
  // to the whole request.
  std::optional<std::string> url;

  // The phrase, then " for url (URL)" when `url` is set.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

std::string_view phrase(ErrorKind kind);

// The serialisation of `url` for texts that people see (error texts, progress
// lines): a password becomes "***", the rest is unchanged.
std::string href_for_display(url::Url url);

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // parsed by the client before anything is sent
  std::vector<Header> headers;
  std::optional<std::string> body;
  // When set and it returns false for the final answer's status, the answer's
  // body is not read: the transfer ends at the head and `Response::body` stays
  // empty. Redirects that are followed are never asked about.
  std::function<bool(std::uint16_t status)> read_body_if;
};

struct Response {
  std::uint16_t status = 0;
  std::string url;              // the serialised URL that gave this answer
  std::vector<Header> headers;  // names in lower case, in the order received
  std::string body;             // what arrived, whole
  // Set when the answer head arrived but its body broke off; `body` then holds
  // the part that arrived.
  std::optional<Error> body_error;

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body parsed as one JSON text: `body_error` when the body broke off,
  // otherwise an Error of kind Decode when it does not parse.
  std::expected<json::Value, Error> json() const;
};

// Whether `value` can stand as an HTTP header value: every byte is a tab or lies
// in 32..126 or 128..255.
bool valid_header_value(std::string_view value);
// Whether `name` is an HTTP header name (a token: visible ASCII without separators).
bool valid_header_name(std::string_view name);

// The bounds every client keeps unless told otherwise. No plate or Home
// Assistant server comes near them.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;  // 256 MiB
inline constexpr std::chrono::milliseconds kIdleLimit{60000};

struct ClientOptions {
  // A PEM file of trusted certificates used instead of the system store. For
  // tests only; product code never sets it.
  std::optional<std::string> ca_file;
  // The most bytes one answer body may have. A longer body ends the transfer
  // there: the answer's `body_error` is set (kind Body).
  std::size_t max_body_bytes = kMaxBodyBytes;
  // The longest connecting may take, and the longest a request in flight may
  // go without a byte sent or received. Passing it before the answer head is a
  // Request error, after it a `body_error`.
  std::chrono::milliseconds idle_limit = kIdleLimit;
};

// One client: one libcurl multi handle and its connections. Not shareable between
// concurrent sends: await one `send` at a time. May be created, used and
// destroyed on any thread; destroying it closes its connections.
class Client {
 public:
  // Fails (kind Builder) only when libcurl cannot give a handle.
  static std::expected<Client, Error> create(ClientOptions options = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends `request` and reads the whole answer. Fails with
  //   Builder  (no URL) when the URL text does not parse;
  //   Builder  (URL) when it has no host, is not http(s), or a header is invalid;
  //   Request  (URL of the hop) when no answer head arrived;
  //   Redirect (URL of the hop) when a redirect cannot be followed.
  // An answer whose body breaks off is a success with `body_error` set.
  runtime::Task<std::expected<Response, Error>> send(Request request);

  struct Core;

 private:
  explicit Client(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace panelwright::http
