#pragma once
// Test helpers for a real window under Xvfb.
//
// Typical use, once per test executable (as root):
//   enter_private_namespaces();        // own mount + network namespace, loopback up
//   auto ca = TestCa::create(dir);     // throwaway CA + certificate for localhost/127.0.0.1
//   trust_ca(ca->bundle);              // bind-mounted over the system bundle, in our namespace only
//   Xvfb x; x.start();
//   HttpsServer s; s.start(pages, 9443, *ca, reports);
//   Child app = Child::spawn({binary}, fresh_env(home, x.display()), out, err);
// Children inherit the namespaces, so fixed ports are private to the test
// executable. Every wait is bounded; every process is stopped by its id.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace panelwright::testing {

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pw-gui");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Moves this process into a new mount namespace (mounts made private) and a
// new network namespace with its loopback up. Call before starting threads.
std::expected<void, std::string> enter_private_namespaces();

struct TestCa {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;  // CN=localhost, SAN localhost and 127.0.0.1
  std::filesystem::path server_key;
  std::filesystem::path bundle;  // the system bundle with ca_cert appended
  static std::expected<TestCa, std::string> create(const std::filesystem::path& dir);
};

// Bind-mounts `bundle` over the system CA bundle (needs a private mount namespace).
std::expected<void, std::string> trust_ca(const std::filesystem::path& bundle);

// A child process, killed (SIGKILL) and reaped on destruction if still running.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept;
  ~Child();
  // Starts argv[0] (a path) with exactly `env`; stdout and stderr go to files.
  static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env, const std::filesystem::path& out,
                                                 const std::filesystem::path& err);
  // Takes charge of a child process started elsewhere.
  static Child adopt(int pid);
  int pid() const { return pid_; }
  // The exit status (or 128 + signal), or nothing when still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill_now();

 private:
  int pid_ = -1;
};

// Xvfb on a free display number chosen by itself (-displayfd).
class Xvfb {
 public:
  std::expected<void, std::string> start(int width = 1600, int height = 1000);
  const std::string& display() const { return display_; }  // ":N"

 private:
  Child child_;
  std::string display_;
};

class HttpsServer {
 public:
  // Serves `root` on 127.0.0.1:`port`; reports posted to /report are appended
  // to `reports`. Returns when the server listens.
  std::expected<void, std::string> start(const std::filesystem::path& root, int port, const TestCa& ca,
                                         const std::filesystem::path& reports);
  // The same over plain HTTP.
  std::expected<void, std::string> start_plain(const std::filesystem::path& root, int port,
                                               const std::filesystem::path& reports);

 private:
  std::expected<void, std::string> start_with(const std::filesystem::path& root, int port, const std::string& cert,
                                              const std::string& key, const std::filesystem::path& reports);
  Child child_;
};

// HOME and the XDG folders inside `home` (created), DISPLAY, PATH, and GTK's
// switch that keeps it from looking for an accessibility bus.
std::vector<std::string> fresh_env(const std::filesystem::path& home, const std::string& display);

// The lines of `file` (empty when it does not exist).
std::vector<std::string> read_lines(const std::filesystem::path& file);
std::string read_file(const std::filesystem::path& file);

// Checks `done` until it holds or `timeout` passes (see poll_until, tests/support/poll.hpp).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

struct WindowFacts {
  unsigned long id = 0;
  std::string title;
  int width = 0;
  int height = 0;
  std::string wm_instance;  // WM_CLASS: the instance name, then the class
  std::string wm_class;
};

// The top-level windows whose title is `title`, read over X11.
std::vector<WindowFacts> find_windows(const std::string& display, const std::string& title);
// Asks the window to close, as a window manager's close button does.
bool request_close(const std::string& display, unsigned long window);
// Saves a screenshot of the whole screen as PNG (ImageMagick's import).
bool screenshot(const std::string& display, const std::filesystem::path& png);

}  // namespace panelwright::testing
