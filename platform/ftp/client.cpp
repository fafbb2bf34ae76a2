/*
 * Implements the FTP client around a shared State that holds the strand, the control socket, the
 * unread reply bytes and the idle deadline. Each public Client method runs the matching State
 * coroutine on the strand through on_strand. Operations after login are also wrapped in bounded,
 * which races them against the idle deadline. A transfer goes PASV, transfer command, data
 * connection, preliminary reply, data, then finish_transfer's final reply. Every completed socket
 * read, write or connect calls progressed, which pushes the deadline forward. Host names resolve
 * on the blocking pool, and the answer comes back through a channel.
 */
#include "platform/ftp/client.hpp"

#include "platform/runtime/deadline.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/concurrent_channel.hpp>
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
#include <span>

namespace panelwright::ftp {

using asio::ip::tcp;
using runtime::Task;

namespace {

// Size of each control-connection read appended to `input`.
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kListBuffer = 8192;
// A single 1 MiB buffer is reused for every read of one RETR.
constexpr std::size_t kRetrChunk = 1024 * 1024;

std::string line_break_error() {
  return "FTP InvalidArgument: a command argument must not contain a carriage return or line feed";
}

// The system resolver, run on a thread for blocking work.
Result<std::vector<tcp::endpoint>> resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // AF_UNSPEC asks for IPv4 and IPv6 answers alike, and SOCK_STREAM keeps one entry per address
  // instead of one per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno rather than in the resolver's own code.
    return std::unexpected(connection_error(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // address_v4 takes a host-order integer, hence ntohl.
      endpoints.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), port);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      // The scope id is kept so that link-local IPv6 addresses stay reachable.
      endpoints.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(found);
  // Answers of other families are skipped, so this can be empty; connect treats empty as a
  // failure.
  return endpoints;
}

using Endpoints = Result<std::vector<tcp::endpoint>>;

// The system resolver on a thread for blocking work. The wait for it can be
// cancelled (a deadline); the resolver then finishes on its own and its answer
// is dropped.
Task<Endpoints> resolve(std::string host, std::uint16_t port) {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Endpoints)>;
  // The shared pointer keeps the channel alive for the pool job even when the waiter has been
  // cancelled and gone. With room for one message, try_send never blocks the pool thread.
  auto answer = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  asio::post(runtime::blocking_pool(), [answer, host = std::move(host), port] {
    answer->try_send(asio::error_code(), resolve_blocking(host, port));
  });
  asio::error_code ec;
  Endpoints endpoints = co_await answer->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // Reached when the wait is cancelled; the resolver's later answer is dropped.
  if (ec) co_return std::unexpected(connection_error(ec.message()));
  co_return endpoints;
}

// "60 s", or "250 ms" for a limit that is not whole seconds.
std::string duration_text(std::chrono::milliseconds limit) {
  // 60000 gives "60 s", 250 gives "250 ms", and 1500 gives "1500 ms".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Runs `task` on `strand` and resumes the awaiting task on its own executor.
template <class T>
Task<T> on_strand(const runtime::Executor& strand, Task<T> task) {
  // co_spawn starts the task on the strand, and use_awaitable resumes the caller on its own
  // executor afterwards.
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace

std::string idle_error(std::chrono::milliseconds idle) {
  return connection_error("no answer from the server for " + duration_text(idle));
}

std::string listing_too_long(std::uint64_t max_bytes) { return too_long("listing", max_bytes); }

std::string file_too_large(std::uint64_t max_bytes) {
  return invalid_response("file larger than " + std::to_string(max_bytes) + " bytes");
}

struct Client::State {
  // The control socket is built on the strand so that all its handlers run one at a time. The
  // initial deadline is replaced by bounded before any operation counts on it.
  State(runtime::Executor ex, Limits l)
      : strand(asio::make_strand(ex)), control(strand), limits(l), idle(runtime::Clock::now()) {}

  runtime::Executor strand;
  tcp::socket control;
  std::string input;  // bytes read from the control connection, not yet taken as lines
  // Set once the control connection reached end of file; handed to every reader.take call together
  // with `input`.
  bool ended = false;
  Limits limits;
  runtime::Deadline idle;  // moved forward by every sign of progress

  void progressed() { idle.move_to(runtime::Clock::now() + limits.idle); }

  // Runs one operation after login on the strand, under the idle limit.
  template <class T>
  Task<Result<T>> bounded(Task<Result<T>> operation) {
    // The deadline is reset at the start so that time spent between operations does not count.
    progressed();
    auto outcome = co_await runtime::run_until(idle, std::move(operation));
    // An empty outcome means the deadline came first, and the idle text is given.
    if (!outcome) co_return std::unexpected(idle_error(limits.idle));
    co_return std::move(*outcome);
  }

  // One reply, single- or multi-line, whatever its code.
  Task<Result<Reply>> read_any_reply() {
    ReplyReader reader;
    for (;;) {
      // Replies already sitting in `input` from an earlier read are taken before anything new is
      // read.
      if (auto reply = reader.take(input, ended)) co_return std::move(*reply);
      std::size_t old = input.size();
      // The buffer grows by 4096, the read fills the tail, and then it shrinks to what arrived: 10
      // bytes plus a 300-byte read leaves 310.
      input.resize(old + kReadChunk);
      asio::error_code ec;
      std::size_t n = co_await control.async_read_some(asio::buffer(input.data() + old, kReadChunk),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      progressed();
      input.resize(old + n);
      // End of file is not an error here. The loop runs again so the reader can decide with the
      // bytes that remain.
      if (ec == asio::error::eof) {
        ended = true;
      } else if (ec) {
        co_return std::unexpected(connection_error(ec.message()));
      }
    }
  }

  // One reply; gives its last line when its code is one of `accepted`.
  Task<Result<std::string>> read_reply(Codes accepted) {
    auto reply = co_await read_any_reply();
    if (!reply) co_return std::unexpected(reply.error());
    if (!accepted.contains(reply->code)) {
      co_return std::unexpected(
          invalid_response("Expected code " + accepted.text() + ", got response: " + reply->line));
    }
    co_return std::move(reply->line);
  }

  Task<Result<void>> send_line(std::string line) {
    // send_line does no line-break check; the callers check arguments, and its fixed lines (PASV,
    // TYPE I, QUIT) hold none.
    line += "\r\n";
    asio::error_code ec;
    co_await asio::async_write(control, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(connection_error(ec.message()));
    // Progress is counted only once the whole line has been written.
    progressed();
    co_return Result<void>();
  }

  // Sends "WORD arg" and reads its reply.
  Task<Result<std::string>> command(std::string word, std::string arg, Codes accepted) {
    // The check comes before any byte is sent, so a bad argument leaves the session untouched.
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
    // Only the port of the 227 reply is used. The address comes from the control connection's peer
    // below, whatever the reply names.
    auto group = parse_pasv(*reply);
    if (!group) co_return std::unexpected(invalid_response("Invalid PASV response: " + *reply));
    asio::error_code ec;
    // The peer is fetched before the transfer command goes out, so a failure here sends nothing
    // more.
    tcp::endpoint peer = control.remote_endpoint(ec);
    if (ec) co_return std::unexpected(connection_error(ec.message()));
    // The transfer command is sent before the data connection is opened; the server's preliminary
    // reply is read only after the connection is established.
    auto sent_command = co_await send_line(std::move(line));
    if (!sent_command) co_return std::unexpected(sent_command.error());
    // The data socket lives on the strand too, like the control socket.
    tcp::socket data(strand);
    co_await data.async_connect(tcp::endpoint(peer.address(), group->port),
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(connection_error(ec.message()));
    progressed();
    auto ready = co_await read_reply(before_data);
    if (!ready) co_return std::unexpected(ready.error());
    co_return std::move(data);
  }

  Task<Result<void>> finish_transfer(tcp::socket& data) {
    asio::error_code ignored;
    // The data socket is closed before waiting for the final 226 or 250 reply; close errors are of
    // no interest.
    data.close(ignored);
    auto done = co_await read_reply(Codes(226, 250));
    if (!done) co_return std::unexpected(done.error());
    co_return Result<void>();
  }

  // Reads a data connection until the server closes it, handing each piece to
  // `take`; more than `max_bytes` in all fails with `too_much`.
  template <class Take>
  Task<Result<void>> receive(tcp::socket& data, std::span<char> buffer, std::uint64_t max_bytes,
                             const std::string& too_much, Take take) {
    std::uint64_t total = 0;
    for (;;) {
      asio::error_code ec;
      std::size_t n = co_await data.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      progressed();
      // The total is checked before the bytes are handed on, so bytes past the limit never reach
      // `take`. With a limit of 100, reads of 60 and 50 fail on the second, and its 50 bytes are
      // not passed.
      total += n;
      if (total > max_bytes) co_return std::unexpected(too_much);
      // Each read's bytes are handed over before its error code is looked at. The end-of-file read
      // usually hands an empty piece.
      if (auto r = take(std::string_view(buffer.data(), n)); !r) co_return std::unexpected(r.error());
      if (ec == asio::error::eof) co_return Result<void>();
      if (ec) co_return std::unexpected(connection_error(ec.message()));
    }
  }

  Task<Result<void>> connect(std::string host, std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    asio::error_code parse_ec;
    auto address = asio::ip::make_address(host, parse_ec);
    // A literal address skips the resolver entirely.
    if (!parse_ec) {
      endpoints.emplace_back(address, port);
    } else {
      auto resolved = co_await resolve(std::move(host), port);
      if (!resolved) co_return std::unexpected(resolved.error());
      endpoints = std::move(*resolved);
      if (endpoints.empty()) co_return std::unexpected(connection_error("could not resolve to any address"));
    }
    std::string last_error;
    bool connected = false;
    for (const auto& ep : endpoints) {
      asio::error_code ec;
      // Closing first gives each endpoint a fresh socket, which async_connect reopens.
      control.close(ec);
      co_await control.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        connected = true;
        break;
      }
      // Only the last endpoint's failure is reported.
      last_error = ec.message();
    }
    if (!connected) co_return std::unexpected(connection_error(last_error));
    auto greeting = co_await read_reply(Codes(220));
    if (!greeting) co_return std::unexpected(greeting.error());
    co_return Result<void>();
  }

  Task<Result<void>> login(std::string user, std::string password) {
    auto reply = co_await command("USER", std::move(user), Codes(230, 331));
    if (!reply) co_return std::unexpected(reply.error());
    // read_reply gives the last line, so its leading code text tells a login without a password
    // (230) from a request for one (331).
    if (reply->starts_with("230")) co_return Result<void>();
    auto pass = co_await command("PASS", std::move(password), Codes(230));
    if (!pass) co_return std::unexpected(pass.error());
    co_return Result<void>();
  }

  Task<Result<bool>> set_binary_type() {
    auto sent = co_await send_line("TYPE I");
    if (!sent) co_return std::unexpected(sent.error());
    // read_any_reply accepts any code, so a refusal gives false instead of an error.
    auto reply = co_await read_any_reply();
    if (!reply) co_return std::unexpected(reply.error());
    co_return reply->code == 200;
  }

  Task<Result<void>> simple(std::string word, std::string arg, Codes accepted) {
    auto reply = co_await command(std::move(word), std::move(arg), accepted);
    if (!reply) co_return std::unexpected(reply.error());
    co_return Result<void>();
  }

  Task<Result<std::vector<std::string>>> list(std::optional<std::string> name) {
    std::string line = "LIST";
    if (name) {
      // The name is checked before PASV, so a bad name opens no transfer.
      if (has_line_break(*name)) co_return std::unexpected(line_break_error());
      line += " " + *name;
    }
    auto opened = co_await open_transfer(std::move(line), Codes(150, 125));
    if (!opened) co_return std::unexpected(opened.error());
    tcp::socket data = std::move(*opened);

    std::vector<std::string> lines;
    std::string pending;  // the line being cut, without its line feed yet
    auto keep = [&]() -> Result<void> {
      // Empty lines are dropped here. Each kept line must be valid UTF-8, or the whole listing
      // fails.
      if (pending.empty()) return {};
      if (!is_valid_utf8(pending)) return std::unexpected(connection_error(kInvalidUtf8));
      lines.push_back(std::move(pending));
      pending.clear();
      return {};
    };
    auto cut = [&](std::string_view chunk) -> Result<void> {
      while (!chunk.empty()) {
        std::size_t lf = chunk.find('\n');
        std::size_t piece = lf == std::string_view::npos ? chunk.size() : lf;
        // The count includes the line feed, so a line plus its line feed must fit within
        // kMaxLineBytes. A chunk with no line feed is appended, and more data is awaited.
        if (pending.size() + piece + (lf == std::string_view::npos ? 0 : 1) > kMaxLineBytes) {
          return std::unexpected(too_long("listing line", kMaxLineBytes));
        }
        pending.append(chunk.substr(0, piece));
        if (lf == std::string_view::npos) break;
        // Looking at pending rather than the chunk also catches a carriage return that arrived at
        // the end of the previous chunk.
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        if (auto r = keep(); !r) return r;
        chunk.remove_prefix(lf + 1);
      }
      return {};
    };
    std::vector<char> buffer(kListBuffer);
    auto received =
        co_await receive(data, buffer, limits.max_listing_bytes, listing_too_long(limits.max_listing_bytes), cut);
    if (!received) co_return std::unexpected(received.error());
    // Bytes after the last line feed form a last line, a carriage return included.
    if (auto r = keep(); !r) co_return std::unexpected(r.error());
    auto done = co_await finish_transfer(data);
    if (!done) co_return std::unexpected(done.error());
    co_return lines;
  }

  Task<Result<void>> stor(std::string name, std::string_view content) {
    if (has_line_break(name)) co_return std::unexpected(line_break_error());
    auto opened = co_await open_transfer("STOR " + name, Codes(125, 150));
    if (!opened) co_return std::unexpected(opened.error());
    tcp::socket data = std::move(*opened);
    // Written piece by piece so that each piece the server takes counts as progress.
    asio::error_code ec;
    while (!content.empty()) {
      // async_write_some may take only part of the content, so the loop advances by what was
      // written.
      std::size_t n = co_await data.async_write_some(asio::buffer(content.data(), content.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(connection_error(ec.message()));
      // A zero-byte write would otherwise loop forever.
      if (n == 0) co_return std::unexpected(connection_error("write zero byte into writer"));
      progressed();
      content.remove_prefix(n);
    }
    // Shutting down the send side tells the server the file has ended before its final reply is
    // awaited; an error here is overwritten, and finish_transfer's outcome decides.
    data.shutdown(tcp::socket::shutdown_send, ec);
    auto done = co_await finish_transfer(data);
    if (!done) co_return std::unexpected(done.error());
    co_return Result<void>();
  }

  Task<Result<void>> retr(std::string name, ChunkSink sink) {
    if (has_line_break(name)) co_return std::unexpected(line_break_error());
    auto opened = co_await open_transfer("RETR " + name, Codes(150, 125));
    if (!opened) co_return std::unexpected(opened.error());
    tcp::socket data = std::move(*opened);
    std::vector<char> buffer(kRetrChunk);
    auto take = [&](std::string_view piece) -> Result<void> {
      // Pieces point into the reused buffer and are valid only during the call; the empty
      // end-of-file piece is not passed to the sink.
      if (!piece.empty()) sink(piece);
      return {};
    };
    auto received = co_await receive(data, buffer, limits.max_file_bytes, file_too_large(limits.max_file_bytes), take);
    if (!received) co_return std::unexpected(received.error());
    auto done = co_await finish_transfer(data);
    if (!done) co_return std::unexpected(done.error());
    co_return Result<void>();
  }

  Task<Result<void>> quit() {
    auto sent = co_await send_line("QUIT");
    if (!sent) co_return std::unexpected(sent.error());
    // QUIT must be answered 221.
    auto reply = co_await read_reply(Codes(221));
    if (!reply) co_return std::unexpected(reply.error());
    co_return Result<void>();
  }
};

Client::Client(runtime::Executor executor, Limits limits)
    : state_(std::make_shared<State>(std::move(executor), limits)) {}

runtime::Executor Client::executor() const { return state_->strand; }

// Each operation holds the shared state until it has ended, so a copy of the
// client that goes away early cannot close the sockets under it.

Task<Result<void>> Client::connect(std::string host, std::uint16_t port) {
  auto state = state_;
  // connect and login skip bounded, so the idle limit does not apply to them.
  co_return co_await on_strand(state->strand, state->connect(std::move(host), port));
}

Task<Result<void>> Client::login(std::string user, std::string password) {
  auto state = state_;
  co_return co_await on_strand(state->strand, state->login(std::move(user), std::move(password)));
}

Task<Result<bool>> Client::set_binary_type() {
  auto state = state_;
  // bounded is created inside on_strand, so the deadline race and the operation both run on the
  // strand.
  co_return co_await on_strand(state->strand, state->bounded(state->set_binary_type()));
}

Task<Result<void>> Client::cwd(std::string directory) {
  auto state = state_;
  // CWD must be answered 250.
  co_return co_await on_strand(state->strand, state->bounded(state->simple("CWD", std::move(directory), Codes(250))));
}

Task<Result<std::vector<std::string>>> Client::list(std::optional<std::string> name) {
  auto state = state_;
  co_return co_await on_strand(state->strand, state->bounded(state->list(std::move(name))));
}

Task<Result<void>> Client::stor(std::string name, std::string_view content) {
  auto state = state_;
  co_return co_await on_strand(state->strand, state->bounded(state->stor(std::move(name), content)));
}

Task<Result<void>> Client::retr(std::string name, ChunkSink sink) {
  auto state = state_;
  co_return co_await on_strand(state->strand, state->bounded(state->retr(std::move(name), std::move(sink))));
}

Task<Result<void>> Client::dele(std::string name) {
  auto state = state_;
  // DELE must be answered 250.
  co_return co_await on_strand(state->strand, state->bounded(state->simple("DELE", std::move(name), Codes(250))));
}

Task<Result<void>> Client::quit() {
  auto state = state_;
  co_return co_await on_strand(state->strand, state->bounded(state->quit()));
}

void Client::close() {
  asio::error_code ignored;
  // This runs on the caller's thread, not the strand, and sends no QUIT; errors from closing are
  // ignored.
  state_->control.close(ignored);
}

}  // namespace panelwright::ftp
