#pragma once
// A scripted FTP server on 127.0.0.1 for the faults real servers don't produce.
// It serves control connections one after another on its own thread, answers
// each command word from the script (or with a sane default), runs passive
// transfers of the script's listing and file, and records every line it
// received. Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace panelwright::testing {

class FakeFtpServer {
 public:
  struct Script {
    // Sent on accepting; nothing at all when empty.
    std::string greeting = "220 fake ready\r\n";
    // Replies by command word, instead of the defaults; an empty text answers nothing.
    std::map<std::string, std::string> replies;
    // Lines sent again and again, instead of the reply to a word ("" is the
    // greeting), until the client closes the connection; after 64 MiB the
    // server closes it instead.
    std::map<std::string, std::string> endless;
    // Milliseconds to wait before answering a word ("" is the greeting).
    std::map<std::string, int> delays_ms;
    // Words after whose reply the control connection is closed ("" is the greeting).
    std::set<std::string> close_after;
    // The 227 reply; "%p1%" and "%p2%" stand for the real data port.
    std::string pasv_reply = "227 Entering Passive Mode (127,0,0,1,%p1%,%p2%).\r\n";
    std::string listing;
    std::string file;
    std::string before_data = "150 Here it comes.\r\n";
    std::string after_data = "226 Transfer complete.\r\n";
    // The listing or file goes out in this many pieces, this far apart.
    std::size_t data_pieces = 1;
    int data_gap_ms = 0;
    // Transfers (LIST, RETR, STOR) whose data connection is kept open after the
    // listing or file, or of which nothing is read (STOR), until the client
    // closes it.
    std::set<std::string> hold_data;
  };

  explicit FakeFtpServer(Script script) : script_(std::move(script)) {
    listener_ = listen_any(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeFtpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::string stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  // Bytes that arrived on a data connection for a refused STOR.
  std::size_t refused_upload_bytes() const {
    std::lock_guard lock(mutex_);
    return refused_upload_bytes_;
  }
  // True once the client ended a control connection (closed it or let it drop).
  bool client_closed() const { return client_closed_; }
  bool received_word(const std::string& word) const {
    for (const auto& line : received()) {
      if (line.rfind(word, 0) == 0) return true;
    }
    return false;
  }
  std::size_t connections() const { return connections_; }

 private:
  static constexpr auto kLimit = std::chrono::seconds(20);

  static int listen_any(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
  }

  // Waits up to `ms` for `fd` to become readable; false on time-out or stop.
  bool wait_readable(int fd, int ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  int accept_within(int listener, int ms) const {
    if (!wait_readable(listener, ms)) return -1;
    return ::accept(listener, nullptr, nullptr);
  }

  static void send_all(int fd, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  std::string read_all(int fd) const {
    std::string out;
    char buf[65536];
    while (wait_readable(fd, 5000)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  void serve() {
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      int fd = accept_within(listener_, 100);
      if (fd < 0) continue;
      ++connections_;
      session(fd);
      ::close(fd);
    }
  }

  void pause_for(const std::string& word) const {
    auto it = script_.delays_ms.find(word);
    if (it != script_.delays_ms.end()) std::this_thread::sleep_for(std::chrono::milliseconds(it->second));
  }

  // Sends `line` without end until the peer has gone, the server stops or
  // 64 MiB have gone out.
  void send_endless(int fd, const std::string& line) const {
    std::string block;
    while (block.size() < 16384) block += line;
    std::size_t at = 0;  // where in `block` the next byte comes from
    for (std::size_t sent = 0; sent < (64u << 20) && !stop_;) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::send(fd, block.data() + at, block.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
      if (n <= 0) continue;
      sent += static_cast<std::size_t>(n);
      at = (at + static_cast<std::size_t>(n)) % block.size();
    }
  }

  // The endless lines for `word`, when the script has them.
  const std::string* endless_for(const std::string& word) const {
    auto it = script_.endless.find(word);
    return it == script_.endless.end() ? nullptr : &it->second;
  }

  void session(int fd) {
    pause_for("");
    if (const auto* endless = endless_for("")) return send_endless(fd, *endless);
    if (!script_.greeting.empty()) send_all(fd, script_.greeting);
    if (script_.close_after.count("")) return;
    std::string input;
    int data_listener = -1;
    char buf[4096];
    while (!stop_) {
      std::size_t lf = input.find('\n');
      if (lf == std::string::npos) {
        if (!wait_readable(fd, 100)) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          client_closed_ = true;
          break;
        }
        input.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      std::string line = input.substr(0, lf + 1);
      input.erase(0, lf + 1);
      {
        std::lock_guard lock(mutex_);
        received_.push_back(line);
      }
      std::string word = line.substr(0, line.find_first_of(" \r\n"));
      pause_for(word);
      auto scripted = script_.replies.find(word);
      if (const auto* endless = endless_for(word)) {
        send_endless(fd, *endless);
        break;
      }
      if (word == "PASV" && scripted == script_.replies.end()) {
        if (data_listener >= 0) ::close(data_listener);
        std::uint16_t data_port = 0;
        data_listener = listen_any(data_port);
        std::string reply = script_.pasv_reply;
        replace(reply, "%p1%", std::to_string(data_port / 256));
        replace(reply, "%p2%", std::to_string(data_port % 256));
        send_all(fd, reply);
      } else if ((word == "LIST" || word == "RETR" || word == "STOR") && data_listener >= 0) {
        transfer(fd, word, scripted == script_.replies.end() ? nullptr : &scripted->second, data_listener);
        ::close(data_listener);
        data_listener = -1;
      } else if (scripted != script_.replies.end()) {
        send_all(fd, scripted->second);
      } else {
        send_all(fd, default_reply(word));
      }
      if (script_.close_after.count(word)) break;
    }
    if (data_listener >= 0) ::close(data_listener);
  }

  void transfer(int fd, const std::string& word, const std::string* refusal, int data_listener) {
    int data = accept_within(data_listener, 5000);
    if (refusal != nullptr) {
      send_all(fd, *refusal);
      if (data >= 0) {
        std::string got = read_all(data);
        std::lock_guard lock(mutex_);
        refused_upload_bytes_ += got.size();
        ::close(data);
      }
      return;
    }
    send_all(fd, script_.before_data);
    const bool hold = script_.hold_data.count(word) > 0;
    if (data >= 0) {
      if (word == "STOR" && !hold) {
        std::string got = read_all(data);
        std::lock_guard lock(mutex_);
        stored_ = std::move(got);
      } else if (word != "STOR") {
        send_in_pieces(data, word == "LIST" ? script_.listing : script_.file);
      }
      if (hold) wait_closed(data);
      ::close(data);
    }
    send_all(fd, script_.after_data);
  }

  void send_in_pieces(int fd, const std::string& text) const {
    const std::size_t pieces = std::max<std::size_t>(script_.data_pieces, 1);
    const std::size_t size = (text.size() + pieces - 1) / pieces;
    for (std::size_t at = 0; at < text.size() && !stop_; at += size) {
      if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script_.data_gap_ms));
      send_all(fd, text.substr(at, size));
    }
  }

  // Waits, bounded, until the peer has closed `fd`; reads and drops nothing
  // but the end of the stream.
  void wait_closed(int fd) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
  }

  static std::string default_reply(const std::string& word) {
    if (word == "USER") return "331 Please specify the password.\r\n";
    if (word == "PASS") return "230 Login successful.\r\n";
    if (word == "TYPE") return "200 Switching to Binary mode.\r\n";
    if (word == "CWD") return "250 Directory successfully changed.\r\n";
    if (word == "DELE") return "250 Delete operation successful.\r\n";
    if (word == "QUIT") return "221 Goodbye.\r\n";
    return "502 Command not implemented.\r\n";
  }

  static void replace(std::string& text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }

  Script script_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> client_closed_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::string stored_;
  std::size_t refused_upload_bytes_ = 0;
  std::thread thread_;
};

}  // namespace panelwright::testing
