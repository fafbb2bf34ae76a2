#pragma once
// A small HTTP/1.1 server for tests and benchmarks, on 127.0.0.1 at a free port.
// Each connection gets its own thread and its own handler call per request, so
// a handler may block (delays, barriers). Optionally speaks TLS, and can act as
// a forward proxy that relays only to 127.0.0.1.
//
// Also: `TestCa`, a throwaway certificate authority and a server certificate for
// 127.0.0.1 only (so "localhost" is a name it does not cover), made with the openssl program in a fresh folder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace panelwright::testing {

using Header = std::pair<std::string, std::string>;

struct Received {
  std::string method;
  std::string target;           // as on the request line
  std::vector<Header> headers;  // names as sent
  std::string body;

  // Values of every header named `name` (compared without case).
  std::vector<std::string> all(const std::string& name) const;
  std::optional<std::string> header(const std::string& name) const;
};

struct Reply {
  enum class Fault {
    None,
    ResetBeforeHead,  // close with a reset without sending anything
    ResetInBody,      // the head (with the whole body's length) and half the body, then a reset
    Raw,              // send `raw` as it is, then close
    HoldAfterHead,    // the head (with the whole body's length), then wait up to 10 s for the peer to close
    Silent,           // send nothing; wait up to 30 s for the peer to close
    Endless,          // send `raw`, then `body` over and over until the peer goes (at most 4 GiB)
    Trickle,          // the head, then the body one byte at a time, `pace` apart
  };

  int status = 200;
  std::string reason = "OK";
  std::vector<Header> headers;  // Content-Length and Connection: close are added
  std::string body;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds pace{0};
  Fault fault = Fault::None;
  std::string raw;
  // Forward proxy: relay this request to 127.0.0.1 at this port (a CONNECT
  // becomes a tunnel; any other request is sent on in origin form).
  std::optional<std::uint16_t> relay_port;

  static Reply json(int status, std::string body);
};

struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const Received&)>;

  explicit TestServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string url(const std::string& path = "") const;
  // Every request received so far, in arrival order.
  std::vector<Received> requests() const;
  // How many HoldAfterHead and Silent answers saw the peer close the connection.
  std::size_t peer_closes() const;
  // From now on a request whose body is longer than `bytes` is answered with a
  // reset as soon as its head has arrived, while the client is still sending.
  void reset_bodies_over(std::size_t bytes);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool scheme_https_ = false;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
std::uint16_t refused_port();

class TestCa {
 public:
  TestCa();   // throws std::runtime_error when openssl fails
  ~TestCa();  // removes its folder
  const std::string& ca_file() const { return ca_file_; }
  TlsFiles server_files() const { return {cert_file_, key_file_}; }

 private:
  std::string dir_, ca_file_, cert_file_, key_file_;
};

}  // namespace panelwright::testing
