/*
 * An in-process HTTP or HTTPS server on a kernel-chosen loopback port for client tests. An
 * acceptor thread polls the listener and starts one worker per connection. The worker runs any TLS
 * handshake in Conn, reads one request, records it and asks the test's handler for a Reply. It
 * then writes that reply, plays one of the scripted faults, or relays the connection to another
 * local port. Sockets still open are listed in live_fds under the mutex, and whoever removes a
 * number from that list closes it. The destructor stops accepting, shuts the listed sockets down
 * to wake the workers, and joins them.
 */
#include "tests/support/http/test_server.hpp"

#include "tests/support/poll.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace panelwright::testing {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Binding port 0 lets the kernel pick a free port, which is read back into `port`. Failures throw.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 256) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Server threads write to peers that may have gone (TLS writes use write(), not
// send with MSG_NOSIGNAL): they get EPIPE instead of a SIGPIPE for the whole
// process. Other threads keep the default, so a SIGPIPE the client itself
// would raise still ends the test.
void block_sigpipe_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void reset_close(int fd) {
  // A linger time of zero makes close drop unsent data and send a reset instead of the normal end
  // of stream, so the client sees a connection reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// The bytes written to `fd` that the peer has not acknowledged yet (0 when unknown).
int unacknowledged(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  Conn(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
      // A failed handshake leaves ok() false. serve then skips the request and only closes the
      // socket.
      if (SSL_accept(ssl_) != 1) ok_ = false;
    }
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  // Waits at most 30 s for data; 0 on close, timeout or error.
  long read_some(char* buf, std::size_t n) {
    // Decrypted bytes already buffered inside OpenSSL do not make the socket readable, so the poll
    // is skipped when there are some.
    if (!(ssl_ && SSL_pending(ssl_) > 0)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return 0;
    }
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    auto r = ::recv(fd_, buf, n, 0);
    return r > 0 ? r : 0;
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long r = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(r));
    }
    return true;
  }
  void shutdown_tls() {
    if (ssl_) SSL_shutdown(ssl_);
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

enum class ReadResult { Ok, Ended, TooLong };

// Reads one request head and body from `conn`, using `pending` as the buffer of
// bytes already read. TooLong (with only the head read) when the body is longer
// than `max_body`.
ReadResult read_request(Conn& conn, std::string& pending, Received& out, std::size_t max_body) {
  char buf[16384];
  std::size_t end;
  // This reads until the blank line that ends the head. Bytes past it stay in `pending`, for the
  // body or, in a relay, for the upstream side.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    long n = conn.read_some(buf, sizeof buf);
    if (n <= 0) return ReadResult::Ended;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  auto line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  // The target is everything between the first and last space, so "GET /a HTTP/1.1" gives method
  // GET and target /a. A line with fewer than two spaces ends the connection.
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return ReadResult::Ended;
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    // Lines without a colon are ignored. Values lose their leading spaces and tabs but keep
    // trailing ones, and repeated names are all kept in order.
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      auto first = value.find_first_not_of(" \t");
      value = first == std::string::npos ? "" : value.substr(first);
      out.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  std::size_t length = 0;
  if (auto cl = out.header("content-length")) length = std::stoul(*cl);
  // The limit is checked before any body byte is read, so an oversized body is never buffered.
  if (length > max_body) return ReadResult::TooLong;
  while (pending.size() < length) {
    long n = conn.read_some(buf, sizeof buf);
    if (n <= 0) return ReadResult::Ended;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  out.body = pending.substr(0, length);
  pending.erase(0, length);
  return ReadResult::Ok;
}

// Copies bytes both ways between `client` and the plain socket `upstream` until
// either side closes.
void pipe_both(Conn& client, int upstream, std::string pending, const std::atomic<bool>& stopping) {
  if (!pending.empty() && ::send(upstream, pending.data(), pending.size(), MSG_NOSIGNAL) < 0) return;
  char buf[16384];
  while (!stopping) {
    pollfd p[2] = {{client.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
    // The 200 ms poll limits how long a stop request goes unnoticed. A readable, closed or failed
    // side ends the copy through a read of 0 or a failed send.
    int r = ::poll(p, 2, 200);
    if (r < 0) return;
    if (r == 0) continue;
    if (p[0].revents) {
      long n = client.read_some(buf, sizeof buf);
      if (n <= 0 || ::send(upstream, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) return;
    }
    if (p[1].revents) {
      auto n = ::recv(upstream, buf, sizeof buf, 0);
      if (n <= 0 || !client.write_all(std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

std::string format_reply(const Reply& reply, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : reply.headers) {
    if (lower(name) == "content-length") has_length = true;
    out += name + ": " + value + "\r\n";
  }
  // The length comes from the full reply.body even when a shorter `body` is passed, so replies
  // that send half of it or none of it announce more than arrives.
  if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  // Each connection serves one request, so every reply asks the client to close.
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

std::vector<std::string> Received::all(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) out.push_back(v);
  }
  return out;
}

std::optional<std::string> Received::header(const std::string& name) const {
  auto values = all(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.reason = "Status";
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

struct TestServer::Impl {
  Handler handler;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> peer_closes{0};
  // This is the body size above which a request is answered with a reset. The default never
  // triggers.
  std::atomic<std::size_t> max_body{SIZE_MAX};
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<Received> received;
  std::vector<std::thread> workers;
  // These are accepted sockets not yet closed. The thread that removes an entry, under `mutex`, is
  // the one that closes it, and the destructor shuts down whatever is left.
  std::vector<int> live_fds;

  // Closes `fd` unless the handler has already reset it: by then the number
  // may belong to a connection accepted since.
  void serve(int fd) {
    bool reset = false;
    {
      Conn conn(fd, ctx);
      if (conn.ok()) reset = handle(conn);
    }
    if (reset) return;
    std::lock_guard lock(mutex);
    auto it = std::find(live_fds.begin(), live_fds.end(), fd);
    if (it != live_fds.end()) {
      live_fds.erase(it);
      ::close(fd);
    }
  }

  // True when it has reset the connection.
  bool handle(Conn& conn) {
    std::string pending;
    Received request;
    switch (read_request(conn, pending, request, max_body)) {
      case ReadResult::Ok:
        break;
      case ReadResult::Ended:
        return false;
      case ReadResult::TooLong:
        // The head was read but the body never is, and the client gets a reset.
        take_and_reset(conn.fd());
        return true;
    }
    {
      std::lock_guard lock(mutex);
      // The request is recorded before the handler runs, so requests() lists it even when the
      // reply is a fault or a relay.
      received.push_back(request);
    }
    Reply reply = handler(request);
    // The delay is served in 10 ms steps that check `stopping`, so the destructor does not have to
    // wait out a long delay.
    for (auto waited = std::chrono::milliseconds(0); waited < reply.delay && !stopping;
         waited += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reply.relay_port) {
      relay(conn, request, std::move(pending), *reply.relay_port);
      return false;
    }
    switch (reply.fault) {
      case Reply::Fault::None:
        conn.write_all(format_reply(reply, reply.body));
        conn.shutdown_tls();
        break;
      case Reply::Fault::ResetBeforeHead:
        take_and_reset(conn.fd());
        return true;
      case Reply::Fault::ResetInBody:
        conn.write_all(format_reply(reply, std::string_view(reply.body).substr(0, reply.body.size() / 2)));
        // Reset only once the client has every byte sent so far (none left
        // unacknowledged), so it always gets the head and half the body.
        poll_until([&] { return unacknowledged(conn.fd()) == 0; }, std::chrono::seconds(10));
        take_and_reset(conn.fd());
        return true;
      case Reply::Fault::Raw:
        conn.write_all(reply.raw);
        break;
      case Reply::Fault::HoldAfterHead:
        // The head announces the full body, but none follows. The socket stays open until the
        // client closes it or 10 s pass.
        conn.write_all(format_reply(reply, ""));
        wait_for_peer_close(conn.fd(), std::chrono::seconds(10));
        break;
      case Reply::Fault::Silent:
        wait_for_peer_close(conn.fd(), std::chrono::seconds(30));
        break;
      case Reply::Fault::Trickle:
        if (!conn.write_all(format_reply(reply, ""))) break;
        for (char byte : reply.body) {
          std::this_thread::sleep_for(reply.pace);
          if (stopping || !conn.write_all(std::string_view(&byte, 1))) break;
        }
        break;
      case Reply::Fault::Endless: {
        // `raw` is written once as the head. Then `body` is repeated until 4 << 30 bytes (4 GiB)
        // are counted, a write fails or the server stops. An empty body stops after the head.
        if (!conn.write_all(reply.raw) || reply.body.empty()) break;
        for (std::size_t sent = 0; sent < (std::size_t{4} << 30) && !stopping; sent += reply.body.size()) {
          if (!conn.write_all(reply.body)) break;
        }
        break;
      }
    }
    return false;
  }

  void wait_for_peer_close(int fd, std::chrono::milliseconds limit) {
    char buf[256];
    for (auto waited = std::chrono::milliseconds(0); waited < limit && !stopping;
         waited += std::chrono::milliseconds(50)) {
      pollfd p{fd, POLLIN, 0};
      // Only a recv of 0, an orderly close, counts, and data the client sends meanwhile is
      // dropped. The wait is counted in 50 ms steps.
      if (::poll(&p, 1, 50) == 1 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) {
        ++peer_closes;
        return;
      }
    }
  }

  void take_and_reset(int fd) {
    std::lock_guard lock(mutex);
    auto it = std::find(live_fds.begin(), live_fds.end(), fd);
    // A number no longer listed has already been closed by another path, so it is left alone.
    if (it == live_fds.end()) return;
    live_fds.erase(it);
    reset_close(fd);
  }

  void relay(Conn& conn, const Received& request, std::string pending, std::uint16_t port) {
    int upstream = connect_loopback(port);
    if (upstream < 0) {
      conn.write_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (request.method == "CONNECT") {
      conn.write_all("HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      std::string target = request.target;
      if (auto scheme = target.find("://"); scheme != std::string::npos) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string::npos ? "/" : target.substr(slash);
      }
      std::string head = request.method + " " + target + " HTTP/1.1\r\n";
      for (const auto& [name, value] : request.headers) {
        auto l = lower(name);
        // The client's connection headers are dropped and replaced by Connection: close, so the
        // upstream ends the copy by closing.
        if (l == "proxy-connection" || l == "connection") continue;
        head += name + ": " + value + "\r\n";
      }
      head += "Connection: close\r\n\r\n" + request.body;
      pending = head + pending;
    }
    pipe_both(conn, upstream, std::move(pending), stopping);
    ::close(upstream);
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The socket is listed and its worker started under one lock, so the destructor sees both or
      // neither.
      std::lock_guard lock(mutex);
      live_fds.push_back(fd);
      workers.emplace_back([this, fd] {
        block_sigpipe_in_this_thread();
        serve(fd);
      });
    }
  }
};

TestServer::TestServer(Handler handler, std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("TLS set-up failed");
    }
    scheme_https_ = true;
  }
  impl_->listen_fd = listen_loopback(port_);
  impl_->acceptor = std::thread([impl = impl_.get()] {
    block_sigpipe_in_this_thread();
    impl->accept_loop();
  });
}

TestServer::~TestServer() {
  impl_->stopping = true;
  // Once the acceptor is joined, no socket or worker can be added.
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // shutdown, unlike close, wakes workers blocked in poll or recv with end of stream and leaves
    // each number owned by its worker.
    for (int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
    // The workers are moved out and joined outside the lock, because serve and take_and_reset take
    // the same mutex.
    workers = std::move(impl_->workers);
  }
  for (auto& t : workers) t.join();
  ::close(impl_->listen_fd);
  // The TLS context is freed only after every worker and its SSL object are gone.
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::string TestServer::url(const std::string& path) const {
  return std::string(scheme_https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Received> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t TestServer::peer_closes() const { return impl_->peer_closes; }

void TestServer::reset_bodies_over(std::size_t bytes) { impl_->max_body = bytes; }

std::uint16_t refused_port() {
  // This binds a free port and closes it at once, so nothing listens there and a connection is
  // refused unless the port is taken again meanwhile.
  std::uint16_t port = 0;
  int fd = listen_loopback(port);
  ::close(fd);
  return port;
}

TestCa::TestCa() {
  char tmpl[] = "/tmp/pw-test-ca-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  cert_file_ = dir_ + "/server.pem";
  key_file_ = dir_ + "/server.key";
  const std::string d = dir_;
  const std::string script =
      "cd '" + d + "' && " +
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj '/CN=PanelWright test CA' -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=127.0.0.1' && "
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf";
  // All openssl output goes to openssl.log in the folder, and the error names that file when the
  // script fails.
  if (std::system(("( " + script + " ) > '" + d + "/openssl.log' 2>&1").c_str()) != 0) {
    throw std::runtime_error("openssl failed; see " + d + "/openssl.log");
  }
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace panelwright::testing
