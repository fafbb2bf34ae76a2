#pragma once
// Real FTP servers for tests and benchmarks: vsftpd (needs root: a local
// system user and a PAM service of its own) and pyftpdlib (Debian's python3),
// the latter both stock (sessions start in ASCII type, the standard's default)
// and starting its sessions in binary type as a plate's server does.
// Each instance gets a fresh folder as its root, listens on a free port of
// 127.0.0.1, and is stopped by its process id.

#include "tests/support/poll.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace panelwright::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline int run_command(const std::string& command) { return std::system(command.c_str()); }

inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class FtpServerProcess {
 public:
  enum class Kind { vsftpd, pyftpdlib, pyftpdlib_ascii };

  // The login every server instance accepts.
  static constexpr const char* kUser = "pwftptest";
  static constexpr const char* kPassword = "pw-ftp-test-secret";

  // Why this kind cannot run here, or nothing.
  static std::optional<std::string> unavailable(Kind kind) {
    if (kind == Kind::vsftpd) {
      if (::geteuid() != 0) return "vsftpd needs root here (a local system user and a PAM service file)";
      if (!fs::exists("/usr/sbin/vsftpd")) return "vsftpd is not installed (scripts/deps/ftp.txt)";
    } else if (run_command("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") != 0) {
      return "python3-pyftpdlib is not installed (scripts/deps/ftp.txt)";
    }
    return std::nullopt;
  }

  explicit FtpServerProcess(Kind kind) : kind_(kind) {
    char dir_template[] = "/tmp/pw-ftp-server-XXXXXX";
    base_ = ::mkdtemp(dir_template);
    ::chmod(base_.c_str(), 0755);  // vsftpd's session runs as the test user
    root_ = base_ / "root";
    fs::create_directories(root_);
    if (kind == Kind::vsftpd) {
      start_vsftpd();
    } else {
      start_pyftpdlib(kind == Kind::pyftpdlib_ascii);
    }
  }

  ~FtpServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  FtpServerProcess(const FtpServerProcess&) = delete;
  FtpServerProcess& operator=(const FtpServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  const fs::path& root() const { return root_; }
  Kind kind() const { return kind_; }
  bool running() const { return pid_ > 0; }
  const std::string& failure() const { return failure_; }

  // Makes a file or folder in the server's root that its user can use.
  void give_to_user(const fs::path& path) const {
    if (kind_ == Kind::vsftpd) run_command(std::string("chown -R ") + kUser + ": '" + path.string() + "'");
  }

 private:
  void start_vsftpd() {
    // The test user and PAM service are shared by every run and left in place;
    // both are set to the same content each time.
    // vsftpd enters the user's home before its local_root, so the home must exist.
    const std::string home = std::string("/var/lib/") + kUser;
    if (run_command(std::string("id -u ") + kUser + " >/dev/null 2>&1") != 0) {
      run_command("useradd -M -d " + home + " -s /bin/bash " + kUser + " >/dev/null 2>&1");
    } else {
      run_command("usermod -d " + home + " " + kUser + " >/dev/null 2>&1");
    }
    fs::create_directories(home);
    run_command(std::string("chown ") + kUser + ": " + home);
    run_command(std::string("echo '") + kUser + ":" + kPassword + "' | chpasswd");
    const std::string pam =
        "auth required pam_unix.so nodelay\naccount required pam_unix.so\nsession required pam_unix.so\n";
    const fs::path pam_file = std::string("/etc/pam.d/") + kUser;
    if (!fs::exists(pam_file) || read_text(pam_file) != pam) write_text(pam_file, pam);
    give_to_user(root_);

    fs::path empty = base_ / "empty";
    fs::create_directories(empty);
    ::chmod(empty.c_str(), 0755);
    std::mt19937 rng(std::random_device{}());
    std::uint16_t pasv_min = static_cast<std::uint16_t>(30000 + rng() % 25000);
    port_ = free_port();
    std::ostringstream conf;
    conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_
         << "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
            "chroot_local_user=YES\nallow_writeable_chroot=YES\nlocal_root="
         << root_.string() << "\npasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" << pasv_min
         << "\npasv_max_port=" << pasv_min + 99 << "\nsecure_chroot_dir=" << empty.string()
         << "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\npam_service_name=" << kUser
         << "\ndelay_failed_login=0\nxferlog_enable=NO\nuserlist_enable=NO\nmax_per_ip=0\nmax_clients=0\n";
    fs::path conf_file = base_ / "vsftpd.conf";
    write_text(conf_file, conf.str());
    spawn({"/usr/sbin/vsftpd", conf_file.string()});
    wait_ready();
  }

  void start_pyftpdlib(bool stock) {
    const std::string script = R"(import logging, os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
port_file, root, user, password, stock = sys.argv[1:6]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
class Handler(FTPHandler):
    # Unless stock: start sessions in binary type, as a plate's server does;
    # pyftpdlib's own default (ASCII) rewrites line ends until TYPE I.
    def on_login(self, username):
        if stock != "stock":
            self._current_type = "i"
Handler.authorizer = authorizer
Handler.auth_failed_timeout = 0
logging.basicConfig(level=logging.WARNING)
server = FTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
)";
    fs::path script_file = base_ / "server.py";
    fs::path port_file = base_ / "port";
    write_text(script_file, script);
    spawn({"/usr/bin/python3", script_file.string(), port_file.string(), root_.string(), kUser, kPassword,
           stock ? "stock" : "binary"});
    // The script renames the port file into place once it listens.
    poll_until(
        [&] {
          if (fs::exists(port_file)) port_ = static_cast<std::uint16_t>(std::stoi(read_text(port_file)));
          return port_ != 0 || !alive();
        },
        kStartBound);
    wait_ready();
  }

  void spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = (base_ / "server.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void wait_ready() {
    bool ready = false;
    poll_until(
        [&] {
          ready = alive() && port_ != 0 && accepts_connections(port_);
          return ready || pid_ <= 0;
        },
        kStartBound);
    if (ready) return;
    failure_ = "the FTP server did not start: " + read_text(base_ / "server.log");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // How long a server may take to listen (a loaded machine starts python slowly).
  static constexpr std::chrono::seconds kStartBound{30};

  Kind kind_;
  fs::path base_;
  fs::path root_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace panelwright::testing
