#pragma once
// A small FTP client on asio: one plain TCP control connection, passive data
// connections only, and exactly the commands the plate services need. No TYPE
// command is ever sent, so every transfer runs in the server's default type.
//
// Every operation gives its result or one error text of the form
// "FTP ConnectionError: ..." or "FTP InvalidResponse: ..."; nothing throws
// except std::bad_alloc. An argument holding a carriage return or line feed is
// refused before any byte of its command line is sent.
//
// Data connections always go to the address the control connection reached,
// with the port from the 227 reply: a server cannot point the client at another
// machine.
//
// Threads: a Client is used by one task at a time; its operations run one after
// another, never two at once. `abort` alone may be called from any thread at any
// moment. Copies share one connection.

#include "platform/ftp/protocol.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::ftp {

template <class T>
using Result = std::expected<T, std::string>;

class Client {
 public:
  // A client that is not connected. Its sockets run on a strand of `executor`.
  explicit Client(runtime::Executor executor);

  // The strand the client's sockets belong to. Steps that may be cut short by
  // `abort` must run on it.
  runtime::Executor executor() const;

  // Resolves `host` (an IP address is used as it is, a name goes to the system
  // resolver on a thread for blocking work), tries the addresses in order until
  // one accepts, and reads the greeting, which must be 220.
  runtime::Task<Result<void>> connect(std::string host, std::uint16_t port);

  // USER, then PASS only when USER was answered 331; logged in on 230.
  runtime::Task<Result<void>> login(std::string user, std::string password);

  runtime::Task<Result<void>> cwd(std::string directory);

  // LIST, or "LIST name"; the listing's lines without their line ends, empty
  // lines dropped, in the order received.
  runtime::Task<Result<std::vector<std::string>>> list(std::optional<std::string> name);

  // STOR: writes every byte of `content`, which must stay alive until the
  // operation has finished.
  runtime::Task<Result<void>> stor(std::string name, std::string_view content);

  // RETR: every byte of the file in one buffer. `size_hint` (a size the server
  // stated, 0 when unknown) only sizes the first allocation.
  runtime::Task<Result<std::string>> retr(std::string name, std::uint64_t size_hint = 0);

  runtime::Task<Result<void>> dele(std::string name);
  runtime::Task<Result<void>> quit();

  // Closes the control connection now; a pending step ends with an error and no
  // later connection attempt is made. Any thread.
  void abort();

  // Closes the control connection without QUIT. Not while an operation runs.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace panelwright::ftp
