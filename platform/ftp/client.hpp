#pragma once
// A small FTP client on asio: one plain TCP control connection, passive data
// connections only, and exactly the commands the plate services need.
//
// Every operation gives its result or one error text of the form
// "FTP ConnectionError: ..." or "FTP InvalidResponse: ..."; nothing throws
// except std::bad_alloc. An argument holding a carriage return or line feed is
// refused before any byte of its command line is sent.
//
// Bounds (Limits): every operation after login must keep moving, and the
// listing and a downloaded file are capped in size; passing a bound ends the
// operation with its error text (below). Connecting and logging in are left to
// the caller's own deadlines. Every reply, the greeting included, is capped at
// kMaxReplyBytes (protocol.hpp), so that a multi-line reply without end, whose
// every line is progress, still ends its operation.
//
// Data connections always go to the address the control connection reached,
// with the port from the 227 reply: a server cannot point the client at another
// machine.
//
// Threads: a Client is used by one task at a time; its operations run one after
// another, never two at once, each on the client's strand whatever thread awaits
// it. An operation may be cancelled (asio's per-operation cancellation, as
// runtime::run_until does): it then ends at once and the connection is no
// longer usable. Copies share one connection.

#include "platform/ftp/protocol.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::ftp {

// The bounds of one client. The product uses the defaults; tests set short ones.
struct Limits {
  // The longest wait for progress in any operation after login: a reply line,
  // a data connection being opened, a byte read or written on it. A transfer
  // that keeps moving is never cut, however long it takes. Passing it fails with
  // "FTP ConnectionError: no answer from the server for 60 s" (the limit, in
  // whole seconds, or in milliseconds as "250 ms" when not whole).
  std::chrono::milliseconds idle{60'000};
  // Bytes a LIST may deliver; more fail with
  // "FTP InvalidResponse: listing longer than 67108864 bytes".
  std::uint64_t max_listing_bytes = 64ull * 1024 * 1024;
  // Bytes a RETR may deliver; more fail with
  // "FTP InvalidResponse: file larger than 1073741824 bytes".
  std::uint64_t max_file_bytes = 1024ull * 1024 * 1024;
};

// The error texts of the bounds above.
std::string idle_error(std::chrono::milliseconds idle);
std::string listing_too_long(std::uint64_t max_bytes);
std::string file_too_large(std::uint64_t max_bytes);

// Receives a downloaded file's bytes, in order, in pieces as they arrive.
using ChunkSink = std::function<void(std::string_view)>;

class Client {
 public:
  // A client that is not connected. Its sockets run on a strand of `executor`.
  explicit Client(runtime::Executor executor, Limits limits = {});

  // The strand the client's sockets belong to. A deadline raced against one of
  // the client's operations (runtime::run_until) must run on it.
  runtime::Executor executor() const;

  // Resolves `host` (an IP address is used as it is, a name goes to the system
  // resolver on a thread for blocking work), tries the addresses in order until
  // one accepts, and reads the greeting, which must be 220.
  runtime::Task<Result<void>> connect(std::string host, std::uint16_t port);

  // USER, then PASS only when USER was answered 331; logged in on 230.
  runtime::Task<Result<void>> login(std::string user, std::string password);

  // "TYPE I". Gives true when the server answered 200 and false for any other
  // reply code (the session then stays in the server's default type); fails
  // only when no reply could be read.
  runtime::Task<Result<bool>> set_binary_type();

  runtime::Task<Result<void>> cwd(std::string directory);

  // LIST, or "LIST name"; the listing's lines without their line ends, empty
  // lines dropped, in the order received. A line ends at a line feed, which is
  // removed with a carriage return directly before it; bytes after the last
  // line feed form a last line, kept as they are.
  runtime::Task<Result<std::vector<std::string>>> list(std::optional<std::string> name);

  // STOR: writes every byte of `content`, which must stay alive until the
  // operation has finished.
  runtime::Task<Result<void>> stor(std::string name, std::string_view content);

  // RETR: hands every byte of the file to `sink` as it arrives; the pieces
  // given before a failure are not taken back.
  runtime::Task<Result<void>> retr(std::string name, ChunkSink sink);

  runtime::Task<Result<void>> dele(std::string name);
  runtime::Task<Result<void>> quit();

  // Closes the control connection without QUIT. Not while an operation runs.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace panelwright::ftp
