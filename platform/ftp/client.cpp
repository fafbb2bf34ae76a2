#include "platform/ftp/client.hpp"

#include "platform/buffer/buffer.hpp"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace panelwright::ftp {

using asio::ip::tcp;
using runtime::Task;

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kListBuffer = 8192;
constexpr std::size_t kRetrChunk = 256 * 1024;
// A stated size larger than this is not trusted for the first allocation.
constexpr std::uint64_t kMaxSizeHint = 256ull * 1024 * 1024;

const char kInvalidUtf8[] = "stream did not contain valid UTF-8";

std::string line_break_error() {
  return "FTP InvalidArgument: a command argument must not contain a carriage return or line feed";
}

std::string line_too_long(std::string_view what) {
  return invalid_response(std::string(what) + " longer than " + std::to_string(kMaxLineBytes) + " bytes");
}

// The system resolver, run on a thread for blocking work.
Result<std::vector<tcp::endpoint>> resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return std::unexpected(connection_error(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      endpoints.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), port);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      endpoints.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(found);
  return endpoints;
}

}  // namespace

struct Client::State {
  explicit State(runtime::Executor ex) : strand(asio::make_strand(ex)), control(strand) {}

  runtime::Executor strand;
  tcp::socket control;
  std::string input;  // bytes read from the control connection, not yet taken as lines
  bool ended = false;
  bool aborted = false;

  // One line, its line end included; the rest of the stream when it ends
  // without one; empty when the stream has ended.
  Task<Result<std::string>> read_line() {
    std::size_t scanned = 0;
    std::string line;
    for (;;) {
      std::size_t lf = input.find('\n', scanned);
      if (lf != std::string::npos) {
        if (lf + 1 > kMaxLineBytes) co_return std::unexpected(line_too_long("reply line"));
        line.assign(input, 0, lf + 1);
        input.erase(0, lf + 1);
        break;
      }
      if (input.size() >= kMaxLineBytes) co_return std::unexpected(line_too_long("reply line"));
      if (ended) {
        line = std::move(input);
        input.clear();
        break;
      }
      scanned = input.size();
      std::size_t old = input.size();
      input.resize(old + kReadChunk);
      asio::error_code ec;
      std::size_t n = co_await control.async_read_some(asio::buffer(input.data() + old, kReadChunk),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      input.resize(old + n);
      if (ec == asio::error::eof) {
        ended = true;
      } else if (ec) {
        co_return std::unexpected(connection_error(ec.message()));
      }
    }
    if (!is_valid_utf8(line)) co_return std::unexpected(connection_error(kInvalidUtf8));
    co_return line;
  }

  // One reply, single- or multi-line; gives its last line when its code is one
  // of `accepted`.
  Task<Result<std::string>> read_reply(Codes accepted) {
    auto first = co_await read_line();
    if (!first) co_return std::unexpected(first.error());
    std::string line = std::move(*first);
    if (line.size() < 5) co_return std::unexpected(invalid_response("error: could not read reply code"));
    for (int i = 0; i < 3; ++i) {
      if (line[i] < '0' || line[i] > '9') {
        co_return std::unexpected(
            invalid_response("error: could not parse reply code: invalid digit found in string"));
      }
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    std::string end_prefix = line.substr(0, 3) + " ";
    while (!(line.size() >= 5 && line.starts_with(end_prefix))) {
      auto next = co_await read_line();
      if (!next) co_return std::unexpected(next.error());
      if (next->empty()) {
        co_return std::unexpected(invalid_response("connection closed inside a multi-line reply"));
      }
      line = std::move(*next);
    }
    if (!accepted.contains(code)) {
      co_return std::unexpected(
          invalid_response("Expected code " + accepted.text() + ", got response: " + line));
    }
    co_return line;
  }

  Task<Result<void>> send_line(std::string line) {
    line += "\r\n";
    asio::error_code ec;
    co_await asio::async_write(control, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(connection_error(ec.message()));
    co_return Result<void>();
  }

  // Sends "WORD arg" and reads its reply.
  Task<Result<std::string>> command(std::string word, std::string arg, Codes accepted) {
    if (has_line_break(arg)) co_return std::unexpected(line_break_error());
    auto sent = co_await send_line(word + " " + arg);
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await read_reply(accepted);
  }

  // PASV, the transfer command, the data connection and the reply before the
  // data. The data connection goes to the control connection's peer address.
  Task<Result<tcp::socket>> open_transfer(std::string line, Codes before_data) {
    auto sent = co_await send_line("PASV");
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await read_reply(Codes(227));
    if (!reply) co_return std::unexpected(reply.error());
    auto group = parse_pasv(*reply);
    if (!group) co_return std::unexpected(invalid_response("Invalid PASV response: " + *reply));
    asio::error_code ec;
    tcp::endpoint peer = control.remote_endpoint(ec);
    if (ec) co_return std::unexpected(connection_error(ec.message()));
    auto sent_command = co_await send_line(std::move(line));
    if (!sent_command) co_return std::unexpected(sent_command.error());
    tcp::socket data(strand);
    co_await data.async_connect(tcp::endpoint(peer.address(), group->port),
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(connection_error(ec.message()));
    auto ready = co_await read_reply(before_data);
    if (!ready) co_return std::unexpected(ready.error());
    co_return std::move(data);
  }

  Task<Result<void>> finish_transfer(tcp::socket& data) {
    asio::error_code ignored;
    data.close(ignored);
    auto done = co_await read_reply(Codes(226, 250));
    if (!done) co_return std::unexpected(done.error());
    co_return Result<void>();
  }
};

Client::Client(runtime::Executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

runtime::Executor Client::executor() const { return state_->strand; }

Task<Result<void>> Client::connect(std::string host, std::uint16_t port) {
  auto state = state_;
  std::vector<tcp::endpoint> endpoints;
  asio::error_code parse_ec;
  auto address = asio::ip::make_address(host, parse_ec);
  if (!parse_ec) {
    endpoints.emplace_back(address, port);
  } else {
    // Named, not a temporary: g++ 12 destroys a lambda temporary inside co_await twice.
    auto resolve = [host, port] { return resolve_blocking(host, port); };
    auto resolved = co_await runtime::run_blocking(std::move(resolve));
    if (!resolved) co_return std::unexpected(resolved.error());
    endpoints = std::move(*resolved);
    if (endpoints.empty()) co_return std::unexpected(connection_error("could not resolve to any address"));
  }
  std::string last_error;
  bool connected = false;
  for (const auto& ep : endpoints) {
    if (state->aborted) co_return std::unexpected(connection_error(asio::error_code(asio::error::operation_aborted).message()));
    asio::error_code ec;
    state->control.close(ec);
    co_await state->control.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      connected = true;
      break;
    }
    last_error = ec.message();
  }
  if (!connected) co_return std::unexpected(connection_error(last_error));
  auto greeting = co_await state->read_reply(Codes(220));
  if (!greeting) co_return std::unexpected(greeting.error());
  co_return Result<void>();
}

Task<Result<void>> Client::login(std::string user, std::string password) {
  auto state = state_;
  auto reply = co_await state->command("USER", std::move(user), Codes(230, 331));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->starts_with("230")) co_return Result<void>();
  auto pass = co_await state->command("PASS", std::move(password), Codes(230));
  if (!pass) co_return std::unexpected(pass.error());
  co_return Result<void>();
}

Task<Result<void>> Client::cwd(std::string directory) {
  auto reply = co_await state_->command("CWD", std::move(directory), Codes(250));
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>();
}

Task<Result<std::vector<std::string>>> Client::list(std::optional<std::string> name) {
  auto state = state_;
  std::string line = "LIST";
  if (name) {
    if (has_line_break(*name)) co_return std::unexpected(line_break_error());
    line += " " + *name;
  }
  auto opened = co_await state->open_transfer(std::move(line), Codes(150, 125));
  if (!opened) co_return std::unexpected(opened.error());
  tcp::socket data = std::move(*opened);

  std::vector<std::string> lines;
  std::string pending;  // the line being cut, without its line feed yet
  auto take = [&](std::string& text) -> Result<void> {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) return {};
    if (!is_valid_utf8(text)) return std::unexpected(connection_error(kInvalidUtf8));
    lines.push_back(std::move(text));
    text.clear();
    return {};
  };
  std::vector<char> buffer(kListBuffer);
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await data.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    std::string_view chunk(buffer.data(), n);
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      std::size_t piece = lf == std::string_view::npos ? chunk.size() : lf;
      if (pending.size() + piece + (lf == std::string_view::npos ? 0 : 1) > kMaxLineBytes) {
        co_return std::unexpected(line_too_long("listing line"));
      }
      pending.append(chunk.substr(0, piece));
      if (lf == std::string_view::npos) break;
      if (auto r = take(pending); !r) co_return std::unexpected(r.error());
      pending.clear();
      chunk.remove_prefix(lf + 1);
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(connection_error(ec.message()));
  }
  if (auto r = take(pending); !r) co_return std::unexpected(r.error());
  auto done = co_await state->finish_transfer(data);
  if (!done) co_return std::unexpected(done.error());
  co_return lines;
}

Task<Result<void>> Client::stor(std::string name, std::string_view content) {
  auto state = state_;
  if (has_line_break(name)) co_return std::unexpected(line_break_error());
  auto opened = co_await state->open_transfer("STOR " + name, Codes(125, 150));
  if (!opened) co_return std::unexpected(opened.error());
  tcp::socket data = std::move(*opened);
  asio::error_code ec;
  std::size_t written =
      co_await asio::async_write(data, asio::buffer(content.data(), content.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(connection_error(ec.message()));
  if (written != content.size()) co_return std::unexpected(connection_error("write zero byte into writer"));
  data.shutdown(tcp::socket::shutdown_send, ec);
  auto done = co_await state->finish_transfer(data);
  if (!done) co_return std::unexpected(done.error());
  co_return Result<void>();
}

Task<Result<std::string>> Client::retr(std::string name, std::uint64_t size_hint) {
  auto state = state_;
  if (has_line_break(name)) co_return std::unexpected(line_break_error());
  auto opened = co_await state->open_transfer("RETR " + name, Codes(150, 125));
  if (!opened) co_return std::unexpected(opened.error());
  tcp::socket data = std::move(*opened);
  std::string content;
  buffer::reserve_large(content, static_cast<std::size_t>(std::min(size_hint, kMaxSizeHint)));
  std::vector<char> chunk(kRetrChunk);
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await data.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (content.size() + n > content.capacity()) {
      buffer::reserve_large(content, std::max(content.capacity() * 2, content.size() + n));
    }
    content.append(chunk.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(connection_error(ec.message()));
  }
  auto done = co_await state->finish_transfer(data);
  if (!done) co_return std::unexpected(done.error());
  co_return content;
}

Task<Result<void>> Client::dele(std::string name) {
  auto reply = co_await state_->command("DELE", std::move(name), Codes(250));
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>();
}

Task<Result<void>> Client::quit() {
  auto state = state_;
  auto sent = co_await state->send_line("QUIT");
  if (!sent) co_return std::unexpected(sent.error());
  auto reply = co_await state->read_reply(Codes(221));
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>();
}

void Client::abort() {
  asio::post(state_->strand, [state = state_] {
    state->aborted = true;
    asio::error_code ignored;
    state->control.close(ignored);
  });
}

void Client::close() {
  asio::error_code ignored;
  state_->control.close(ignored);
}

}  // namespace panelwright::ftp
