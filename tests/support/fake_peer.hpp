/*
 * FakePeer binds a listening socket to a kernel-chosen loopback port and runs an acceptor thread
 * that polls it every 50 ms. Each accepted socket gets its own thread, which wraps it in a
 * PeerConnection and hands that to the one shared script. PeerConnection owns the socket and
 * closes it when the script returns. It also offers whole-buffer writes, reads with a deadline and
 * MQTT packet reading. mqtt_packet and mqtt_publish build the frames a script sends back with
 * write.
 */
#pragma once
// A scripted TCP peer on 127.0.0.1 for the faults a real server won't produce:
// it accepts connections and runs the test's script on each, with bounded
// reads. Stopped (listener closed, scripts joined) when dropped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace panelwright::testing {

// One accepted connection, as the script sees it.
class PeerConnection {
 public:
  explicit PeerConnection(int fd) : fd_(fd) {}
  ~PeerConnection() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool write(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // send may take fewer bytes than offered, so the loop resends the rest. MSG_NOSIGNAL turns a
      // write to a closed peer into an error return instead of a SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Exactly `n` bytes, or nothing on end of stream or after `limit`.
  std::optional<std::vector<std::uint8_t>> read(std::size_t n,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<std::uint8_t> out(n);
    std::size_t done = 0;
    // There is one deadline for the whole call: each poll gets only the time still left, so a peer
    // that sends one byte at a time cannot stretch the read past `limit`.
    auto until = std::chrono::steady_clock::now() + limit;
    while (done < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
      if (got <= 0) return std::nullopt;
      done += static_cast<std::size_t>(got);
    }
    return out;
  }
  // Whether the other side closed the connection within `limit`.
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::uint8_t sink[4096];
    // Incoming data is read and thrown away until recv reports end of stream or an error, and
    // either counts as closed. Short 50 ms polls keep the check close to the deadline.
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
      if (got <= 0) return true;
    }
    return false;
  }

  // MQTT framing: one packet's fixed header byte and body.
  struct Packet {
    std::uint8_t header = 0;
    std::vector<std::uint8_t> body;
  };
  std::optional<Packet> read_packet(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto h = read(1, limit);
    if (!h) return std::nullopt;
    // MQTT's remaining length takes up to four bytes of seven bits each, least significant first.
    // The top bit of a byte says another follows, so 0xC8 0x01 gives 72 * 1 + 1 * 128 = 200.
    std::size_t length = 0, multiplier = 1;
    for (int i = 0; i < 4; ++i) {
      auto b = read(1, limit);
      if (!b) return std::nullopt;
      length += ((*b)[0] & 0x7f) * multiplier;
      multiplier *= 128;
      if (((*b)[0] & 0x80) == 0) break;
    }
    // Each read gets the same `limit` on its own, so a whole packet can take longer than `limit`.
    auto body = read(length, limit);
    if (!body) return std::nullopt;
    return Packet{(*h)[0], std::move(*body)};
  }

 private:
  int fd_;
};

// Encodes a fixed header with the remaining length of `body`, then the body.
inline std::vector<std::uint8_t> mqtt_packet(std::uint8_t header, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out{header};
  std::size_t n = body.size();
  do {
    // This encodes the length the way read_packet decodes it. A 200-byte body gives 200 % 128 = 72
    // with the continuation bit set (0xC8), then 1, so the bytes are 0xC8 0x01.
    std::uint8_t byte = n % 128;
    n /= 128;
    if (n > 0) byte |= 0x80;
    out.push_back(byte);
  } while (n > 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The body is a two-byte big-endian topic length, then the topic, then a packet id only when a QoS
// bit (0x06) is set in `flags`, then the payload. The fixed header is 0x30 with `flags` in its low
// bits.
inline std::vector<std::uint8_t> mqtt_publish(std::uint8_t flags, std::string_view topic, std::uint16_t pkid,
                                              const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> body{static_cast<std::uint8_t>(topic.size() >> 8),
                                 static_cast<std::uint8_t>(topic.size() & 0xff)};
  body.insert(body.end(), topic.begin(), topic.end());
  if ((flags & 0x06) != 0) {
    body.push_back(static_cast<std::uint8_t>(pkid >> 8));
    body.push_back(static_cast<std::uint8_t>(pkid & 0xff));
  }
  body.insert(body.end(), payload.begin(), payload.end());
  return mqtt_packet(static_cast<std::uint8_t>(0x30 | flags), body);
}

inline const std::vector<std::uint8_t> kConnackAccepted{0x20, 0x02, 0x00, 0x00};

class FakePeer {
 public:
  using Script = std::function<void(PeerConnection&)>;
  explicit FakePeer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves port 0, so bind takes a free port, which getsockname then reads
    // back into port_.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakePeer() {
    // The acceptor is stopped and joined first, so no script thread is added while the threads are
    // joined below. Its 50 ms poll lets it see stopping_ quickly.
    stopping_ = true;
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (auto& t : scripts_) t.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      scripts_.emplace_back([this, fd] {
        PeerConnection c(fd);
        script_(c);
      });
    }
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> scripts_;
};

}  // namespace panelwright::testing
