/*
 * Process and display helpers for GUI tests that run a real program against local servers. Child
 * is the common core: spawn forks and execs a path with an exact environment and output sent to
 * files. wait polls for the exit code until a deadline, and the destructor kills and reaps
 * whatever still runs. Xvfb, HttpsServer, screenshot and run_quiet, which drives openssl for
 * TestCa, all build on Child. The namespace functions give this process tree a private network and
 * mount view, in which trust_ca swaps in a bundle holding the test CA. The X11 helpers open one
 * connection per call to find, close or capture windows.
 */
#include "tests/support/gui/gui_harness.hpp"

#include "tests/support/poll.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace panelwright::testing {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Runs a command to completion (bounded), output discarded; true on status 0.
bool run_quiet(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  // The environment is fixed and minimal. The command is still named by absolute path, because
  // spawn uses execve without a PATH search.
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  auto child = Child::spawn(argv, env, "/dev/null", "/dev/null");
  if (!child) return false;
  auto status = child->wait(timeout);
  return status && *status == 0;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    // The name joins the process id and a random number. create_directory fails on a name that
    // already exists, so each new try gets a new number.
    auto candidate = fs::temp_directory_path() / (prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::expected<void, std::string> enter_private_namespaces() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::unexpected(errno_text("unshare"));
  // Making every mount private, recursively, keeps later mounts such as trust_ca's bind mount
  // inside this namespace rather than spreading them to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::unexpected(errno_text("making mounts private"));
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return std::unexpected(errno_text("socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  if (!ok) return std::unexpected(errno_text("bringing loopback up"));
  return {};
}

std::expected<TestCa, std::string> TestCa::create(const fs::path& dir) {
  TestCa ca;
  ca.ca_cert = dir / "ca.crt";
  auto ca_key = dir / "ca.key";
  ca.server_cert = dir / "server.crt";
  ca.server_key = dir / "server.key";
  auto csr = dir / "server.csr";
  auto ext = dir / "server.ext";
  ca.bundle = dir / "bundle.crt";
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  // The steps run in order, and each one reads files the earlier ones wrote: a self-signed CA and
  // its key, then a server key with a signing request, then that request signed by the CA.
  if (!run_quiet({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                  "/CN=panelwright-test-ca", "-keyout", ca_key, "-out", ca.ca_cert}))
    return std::unexpected("openssl could not make the test CA");
  if (!run_quiet({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                  ca.server_key, "-out", csr}))
    return std::unexpected("openssl could not make the server key");
  if (!run_quiet({"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", ca.ca_cert, "-CAkey", ca_key,
                  "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", ca.server_cert}))
    return std::unexpected("openssl could not sign the server certificate");
  std::ofstream bundle(ca.bundle);
  bundle << read_file("/etc/ssl/certs/ca-certificates.crt") << "\n" << read_file(ca.ca_cert);
  if (!bundle) return std::unexpected("could not write the CA bundle");
  return ca;
}

std::expected<void, std::string> trust_ca(const fs::path& bundle) {
  // This bind-mounts one file over another. After enter_private_namespaces, only this process and
  // its children see the replacement.
  if (mount(bundle.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) != 0)
    return std::unexpected(errno_text("bind-mounting the CA bundle"));
  return {};
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Any process this object still holds is killed and reaped before it takes over the other's
    // id, which leaves `other` empty.
    kill_now();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Child::~Child() { kill_now(); }

Child Child::adopt(int pid) {
  Child c;
  c.pid_ = pid;
  return c;
}

std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env, const fs::path& out,
                                               const fs::path& err) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return std::unexpected(errno_text("fork"));
  if (pid == 0) {
    // This runs in the child only. stdout and stderr go to the given files, truncated, and stdin
    // reads from /dev/null. A file that cannot be opened leaves the inherited descriptor in place.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    if (o >= 0) dup2(o, 1);
    if (e >= 0) dup2(e, 2);
    if (n >= 0) dup2(n, 0);
    setpgid(0, 0);
    execve(args[0], args.data(), envp.data());
    // This is reached only when execve fails, and 127 is what wait will then report.
    _exit(127);
  }
  Child c;
  c.pid_ = pid;
  return c;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return std::nullopt;
  std::optional<int> code;
  poll_until(
      [&] {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
          pid_ = -1;
          // A normal exit(3) gives 3, and a child killed by SIGKILL (9) gives 128 + 9 = 137.
          // Anything else gives 255.
          code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
        } else if (r < 0) {
          // A waitpid error also forgets the id but leaves the result empty.
          pid_ = -1;
        }
        return pid_ < 0;
      },
      timeout);
  return code;
}

void Child::kill_now() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::expected<void, std::string> Xvfb::start(int width, int height) {
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected(errno_text("pipe"));
  pid_t pid = fork();
  if (pid < 0) return std::unexpected(errno_text("fork"));
  if (pid == 0) {
    close(fds[0]);
    // Xvfb is told to write its display number to descriptor 3, so the pipe's write end is moved
    // there. When the pipe already received 3, it is left as it is.
    if (fds[1] != 3) {
      dup2(fds[1], 3);
      close(fds[1]);
    }
    int n = open("/dev/null", O_RDWR);
    dup2(n, 0);
    dup2(n, 1);
    dup2(n, 2);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -noreset: by default the server resets when its last client leaves, and
    // a client that connects during the reset is refused, so a test that runs
    // its program several times in a row would now and then find no display.
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  // The process is adopted at once, so if Xvfb never reports a display it is still killed when
  // this object goes away.
  child_ = Child::adopt(pid);
  std::string number;
  // The pipe is made non-blocking, so a read with nothing yet returns -1 and poll_until tries
  // again until the 20 s deadline.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  poll_until(
      [&] {
        char buf[32];
        auto n = read(fds[0], buf, sizeof buf);
        if (n > 0) number.append(buf, static_cast<std::size_t>(n));
        // The wait ends at end of stream or once a full line has arrived. For example "1\n"
        // becomes the display ":1" after the trailing newline is trimmed.
        return n == 0 || number.find('\n') != std::string::npos;
      },
      std::chrono::seconds(20));
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) return std::unexpected("Xvfb did not report a display");
  display_ = ":" + number;
  return {};
}

std::expected<void, std::string> HttpsServer::start(const fs::path& root, int port, const TestCa& ca,
                                                    const fs::path& reports) {
  return start_with(root, port, ca.server_cert.string(), ca.server_key.string(), reports);
}

std::expected<void, std::string> HttpsServer::start_plain(const fs::path& root, int port, const fs::path& reports) {
  return start_with(root, port, "-", "-", reports);
}

std::expected<void, std::string> HttpsServer::start_with(const fs::path& root, int port, const std::string& cert,
                                                         const std::string& key, const fs::path& reports) {
  auto log = reports.parent_path() / ("server-" + std::to_string(port) + ".log");
  auto child = Child::spawn(
      {"/usr/bin/python3", PW_HTTPS_SERVER_SCRIPT, root.string(), std::to_string(port), cert, key, reports.string()},
      {"PATH=/usr/bin:/bin"}, log, log.string() + ".err");
  if (!child) return std::unexpected(child.error());
  child_ = std::move(*child);
  // The server counts as started once its log contains "ready". On timeout the error text carries
  // its stderr.
  bool ready = wait_until([&] { return read_file(log).find("ready") != std::string::npos; }, std::chrono::seconds(20));
  if (!ready) return std::unexpected("the test server did not start: " + read_file(log.string() + ".err"));
  return {};
}

std::vector<std::string> fresh_env(const fs::path& home, const std::string& display) {
  for (auto sub : {".local/share", ".cache", ".config", "runtime"}) fs::create_directories(home / sub);
  fs::permissions(home / "runtime", fs::perms::owner_all);
  return {"HOME=" + home.string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
          "DISPLAY=" + display,
          "NO_AT_BRIDGE=1",
          "PATH=/usr/bin:/bin"};
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return poll_until(done, timeout);
}

namespace {

struct Display {
  ::Display* d;
  explicit Display(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~Display() {
    if (d) XCloseDisplay(d);
  }
};

std::string window_name(::Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string name;
  // The UTF-8 _NET_WM_NAME is read first, up to 1024 32-bit units. When that read fails or returns
  // no data, the older WM_NAME is read through XFetchName. A window with neither has an empty
  // name.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    name.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return name;
  }
  char* legacy = nullptr;
  if (XFetchName(d, w, &legacy) && legacy) {
    name = legacy;
    XFree(legacy);
  }
  return name;
}

void collect(::Display* d, Window w, const std::string& title, std::vector<WindowFacts>& out) {
  // Every window in the tree whose name matches exactly is recorded at any depth, with its size
  // and WM_CLASS strings. The search then goes into the children depth-first, so a parent comes
  // before its children in `out`.
  if (window_name(d, w) == title) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(d, w, &attrs);
    WindowFacts facts{w, title, attrs.width, attrs.height, {}, {}};
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      if (hint.res_name) facts.wm_instance = hint.res_name;
      if (hint.res_class) facts.wm_class = hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    out.push_back(std::move(facts));
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) collect(d, children[i], title, out);
    if (children) XFree(children);
  }
}

}  // namespace

std::vector<WindowFacts> find_windows(const std::string& display, const std::string& title) {
  Display dpy(display);
  std::vector<WindowFacts> out;
  if (!dpy.d) return out;
  collect(dpy.d, DefaultRootWindow(dpy.d), title, out);
  return out;
}

bool request_close(const std::string& display, unsigned long window) {
  Display dpy(display);
  if (!dpy.d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  // This is the message a window manager sends for its close button: WM_PROTOCOLS carrying
  // WM_DELETE_WINDOW. The program may act on it or ignore it.
  ev.xclient.message_type = XInternAtom(dpy.d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy.d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // True only means the event was sent, not that the window closed. The flush pushes the event out
  // before the connection is dropped.
  bool ok = XSendEvent(dpy.d, window, False, NoEventMask, &ev) != 0;
  XFlush(dpy.d);
  return ok;
}

bool screenshot(const std::string& display, const fs::path& png) {
  std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "HOME=/tmp"};
  auto child = Child::spawn({"/usr/bin/import", "-window", "root", png.string()}, env, "/dev/null", "/dev/null");
  if (!child) return false;
  auto status = child->wait(std::chrono::seconds(30));
  // Success needs exit status 0 within 30 s and the file to exist afterwards.
  return status && *status == 0 && fs::exists(png);
}

}  // namespace panelwright::testing
