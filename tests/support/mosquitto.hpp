/*
 * Runs a private MQTT broker for tests. Mosquitto picks loopback ports and writes a config with a
 * plain listener and, when tls is set, two TLS listeners. Their certificates are made with openssl
 * in the broker's fresh folder. It then starts the broker as a Process and waits until its log
 * says it is running. Process forks and execs a command with its output sent to files, and on stop
 * sends SIGTERM and reaps the child. The other helpers read files, pick ports, run shell lines and
 * poll for text.
 */
#pragma once
// Test peers for MQTT: a mosquitto broker of the test's own (plain, TLS, and
// client-certificate listeners on free loopback ports, throwaway CA), started
// and stopped by process id, plus small helpers for child processes.

#include "tests/support/poll.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace panelwright::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::string s = read_text(p);
  return {s.begin(), s.end()};
}

inline std::filesystem::path fresh_dir(const std::string& tag) {
  // mkdtemp fills in the six X's in place. The tag keeps folders of different helpers apart.
  std::string templ = (std::filesystem::temp_directory_path() / ("pw-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // a{} leaves sin_port at 0, so bind asks the kernel for any free port, which getsockname then
  // reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port comes back in network byte order, so ntohs converts it.
  return ntohs(a.sin_port);
}

// Runs a shell command line written by the test itself; throws on failure.
inline void sh(const std::string& command) {
  // std::system gives non-zero both when the command fails and when no shell could run it.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// A child process with its standard output and error in files; killed and
// reaped by id when dropped.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::filesystem::path& out, const std::filesystem::path& err) {
    pid_ = ::fork();
    // Runs only in the child. It sends standard output and error to the files (created or
    // truncated), then replaces itself with the program. _exit is reached only when execvp fails,
    // and it skips the copied parent's destructors.
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> args;
      // execvp needs a null-terminated char* array. The pointers stay valid because the child
      // never returns from this block.
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  // The source is left at -1, so its destructor's stop does nothing.
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept {
    // The current child is stopped before this object takes over the other one.
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Process() { stop(); }
  void stop() {
    // Covers a default, moved-from or reaped object, and a fork that failed with -1.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Waits (bounded) for the process to end by itself; gives its exit status.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::optional<int> code;
    poll_until(
        [&] {
          int status = 0;
          // With WNOHANG, waitpid returns 0 while the child still runs. Only a match with pid_
          // means it ended.
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          // Clearing pid_ keeps a later stop from signalling a reaped id.
          pid_ = -1;
          // A child killed by a signal reports 128 instead of an exit code.
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
          return true;
        },
        limit);
    return code;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits (bounded) until `file` contains `text`.
inline bool wait_for_text(const std::filesystem::path& file, const std::string& text,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // The whole file is read again on each poll.
  return poll_until([&] { return read_text(file).find(text) != std::string::npos; }, limit);
}

// Throwaway certificates: a CA, a server certificate for localhost and
// 127.0.0.1, a client certificate, and a second CA that signed nothing here.
struct Certificates {
  std::filesystem::path dir;
  explicit Certificates(std::filesystem::path d) : dir(std::move(d)) {
    // Each command starts with a cd into the folder, so every file name in it is relative to that
    // folder.
    const std::string q = "cd '" + dir.string() + "' && ";
    // EC P-256 keys, written unencrypted because of -nodes.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    sh(q + "openssl req -x509 " + key + " -days 2 -subj /CN=test-ca -keyout ca.key -out ca.crt 2>/dev/null");
    sh(q + "openssl req -x509 " + key + " -days 2 -subj /CN=other-ca -keyout other.key -out other.crt 2>/dev/null");
    // The extension file gives the server certificate both a DNS and an IP name, so clients can
    // connect by either.
    sh(q + "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext");
    sh(q + "openssl req " + key + " -subj /CN=localhost -keyout server.key -out server.csr 2>/dev/null");
    // Signed by test-ca. -CAcreateserial creates the serial file on first use, and the client
    // signing reuses it.
    sh(q +
       "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
       "-extfile server.ext -out server.crt 2>/dev/null");
    sh(q + "openssl req " + key + " -subj /CN=test-client -keyout client.key -out client.csr 2>/dev/null");
    // No extension file here, so the client certificate carries no subjectAltName.
    sh(q +
       "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
       "-out client.crt 2>/dev/null");
  }
  std::filesystem::path operator/(const std::string& name) const { return dir / name; }
};

// mosquitto with a plain, a TLS and a client-certificate listener.
class Mosquitto {
 public:
  explicit Mosquitto(const std::string& tag = "mosquitto", bool tls = true)
      : dir_(fresh_dir(tag)), plain_port_(free_port()) {
    std::ostringstream conf;
    // With per_listener_settings, allow_anonymous and the TLS file options apply to the listener
    // they follow, which is why each listener block repeats them. persistence false keeps no state
    // between runs.
    conf << "per_listener_settings true\npersistence false\nlog_dest stderr\nuser root\nset_tcp_nodelay true\n"
         << "listener " << plain_port_ << " 127.0.0.1\nallow_anonymous true\n";
    if (tls) {
      // The certificates are made in dir_ itself, next to the config and logs.
      certs_.emplace(dir_);
      tls_port_ = free_port();
      client_cert_port_ = free_port();
      // Writes two TLS listeners; only the second demands a client certificate.
      for (auto [port, require] : {std::pair{tls_port_, false}, std::pair{client_cert_port_, true}}) {
        conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
             << "cafile " << (*certs_ / "ca.crt").string() << "\ncertfile " << (*certs_ / "server.crt").string()
             << "\nkeyfile " << (*certs_ / "server.key").string() << "\n";
        if (require) conf << "require_certificate true\n";
      }
    }
    // The temporary stream is flushed and closed at the end of this statement, before the broker
    // reads the file.
    std::ofstream(dir_ / "mosquitto.conf") << conf.str();
    // With log_dest stderr, the broker's log lands in log_path(), which the next line watches.
    process_ = Process({"mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "out.log", log_path());
    if (!wait_for_text(log_path(), " running")) throw std::runtime_error("mosquitto did not start: " + log());
  }
  ~Mosquitto() {
    // The broker is stopped before its folder is removed.
    process_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t plain_port() const { return plain_port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t client_cert_port() const { return client_cert_port_; }
  // Valid only when built with tls; otherwise certs_ is empty, and tls_port and client_cert_port
  // stay 0.
  const Certificates& certs() const { return *certs_; }
  std::filesystem::path log_path() const { return dir_ / "mosquitto.log"; }
  std::string log() const { return read_text(log_path()); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::uint16_t plain_port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::uint16_t client_cert_port_ = 0;
  std::optional<Certificates> certs_;
  Process process_;
};

}  // namespace panelwright::testing
