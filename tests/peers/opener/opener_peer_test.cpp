// The opener plugin with the desktop's real machinery: GIO launches a test
// desktop entry (found through temporary XDG folders and their mimeapps.list)
// that records its argument instead of opening anything, and
// org.freedesktop.FileManager1 is a fake service on a private session bus.
#include "src/plugins/commands.hpp"
#include "tests/support/mosquitto.hpp"
#include "tests/support/plugin_page.hpp"
#include "tests/support/wait.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <thread>

namespace panelwright {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::kNull;
using testing::PluginPage;
using testing::rejected;
using testing::str;
using namespace std::chrono_literals;

// The fake file manager: owns org.freedesktop.FileManager1 on the session bus
// and records the URIs of each ShowItems call. Runs its own main context.
class FakeFileManager {
 public:
  // Starts the bus thread, then blocks until run() sets state_ or 10 seconds pass; after a timeout
  // state_ is still 0, so owned() reports false.
  FakeFileManager() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [this] { return state_ != 0; });
  }
  // Quitting the loop lets g_main_loop_run in run() return so the join can finish; when the name
  // was not owned, run() never enters the loop and finishes by itself.
  ~FakeFileManager() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return state_ == 1;
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Pushing a fresh context as thread default makes the bus connection dispatch incoming calls on
  // this thread. run() then registers the object, requests the well-known name, reports the
  // outcome through state_ and cv_, and serves calls until the destructor quits the loop.
  void run() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    // The session bus is whichever DBUS_SESSION_BUS_ADDRESS names, which SetUpTestSuite points at
    // the private dbus-daemon.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    // Only the method-call slot is filled; property get and set stay null. The handler accepts any
    // call on the interface, which in the XML has ShowItems only.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* fm = static_cast<FakeFileManager*>(self);
          GVariantIter* iter = nullptr;
          const gchar* startup = nullptr;
          // With "&s", startup borrows from params and is never used; the URI strings are also
          // borrowed, then copied into shown_ as std::string.
          g_variant_get(params, "(as&s)", &iter, &startup);
          const gchar* uri = nullptr;
          {
            // shown_ is filled on this thread and read by shown() on the test thread, so both
            // sides take mutex_.
            std::lock_guard lock(fm->mutex_);
            while (g_variant_iter_next(iter, "&s", &uri)) fm->shown_.push_back(uri);
          }
          g_variant_iter_free(iter);
          // An empty reply completes the caller's ShowItems call, so the plugin's call does not
          // wait for its timeout.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object sits at the path the caller addresses, with the single interface parsed from the
    // XML; the bus must exist and registration must return a nonzero id before the name is
    // requested.
    bool ok = bus && g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                       &vtable, this, nullptr, nullptr) > 0;
    GVariant* reply =
        ok ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
           : nullptr;
    // Only a reply of exactly 1 counts as owning the name; no reply, or any other value, gives
    // state 2.
    std::uint32_t result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    {
      std::lock_guard lock(mutex_);
      state_ = result == 1 ? 1 : 2;
    }
    cv_.notify_all();
    // The loop runs only after the name is owned; otherwise cleanup starts at once.
    if (state_ == 1) g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  int state_ = 0;  // 1 owns the name, 2 failed
  std::vector<std::string> shown_;
};

// One instance is shared by every test in the suite. SetUpTestSuite creates it and
// TearDownTestSuite deletes it.
struct Desktop {
  fs::path root;
  fs::path launches;
  fs::path recorder;
  testing::Process bus;
};
Desktop* desktop = nullptr;

class Opener : public ::testing::Test {
 protected:
  // GIO reads the XDG folders and the session bus address once: set them up
  // before the first GIO call of the process.
  static void SetUpTestSuite() {
    desktop = new Desktop;
    desktop->root = testing::fresh_dir("opener");
    const fs::path& r = desktop->root;
    // Each XDG variable set below points into one of these folders, so GIO sees only the test
    // entry and the test's mimeapps.list.
    for (auto d : {"data/applications", "config", "system", "cache", "runtime", "home"}) fs::create_directories(r / d);
    // The runtime folder gets owner-only permissions, the mode expected of a runtime directory.
    fs::permissions(r / "runtime", fs::perms::owner_all);
    desktop->launches = r / "launches.txt";
    desktop->recorder = r / "record.sh";
    // The recorder appends each argument on its own line, so a launch with one argument adds
    // exactly one line to launches.txt.
    std::ofstream(desktop->recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                                     << desktop->launches.string() << "'; done\n";
    fs::permissions(desktop->recorder, fs::perms::owner_all);
    // With %u the entry gets one URI, or a local path for files, as its single argument. It
    // declares the four types the tests open.
    std::ofstream(r / "data/applications/pw-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << desktop->recorder.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;text/plain;\n";
    // These defaults make the recorder the handler for https, mailto, folders and plain text. tel
    // has no entry, so opening a tel URL fails.
    std::ofstream(r / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=pw-test-opener.desktop\n"
           "x-scheme-handler/mailto=pw-test-opener.desktop\ninode/directory=pw-test-opener.desktop\n"
           "text/plain=pw-test-opener.desktop\n";
    ::setenv("HOME", (r / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (r / "system").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (r / "system").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (r / "runtime").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // A private session bus of this test's own.
    desktop->bus =
        testing::Process({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, r / "bus.txt", r / "bus.err");
    // --print-address=1 writes the address to stdout, which goes to bus.txt. Waiting for the
    // newline ensures the whole address is there, and the erase strips that newline.
    ASSERT_TRUE(testing::wait_for_text(r / "bus.txt", "\n"));
    std::string address = testing::read_text(r / "bus.txt");
    address.erase(address.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  static void TearDownTestSuite() {
    desktop->bus.stop();
    fs::remove_all(desktop->root);
    delete desktop;
  }
  // Each test starts without a launches file, so it only counts its own launches.
  void SetUp() override { fs::remove(desktop->launches); }

  // Rereads the file until it holds at least expected lines, or 20 seconds pass, and returns the
  // last read even after a timeout. With expected 0 it returns at once, so launches(0) shows only
  // what was recorded at that moment.
  static std::vector<std::string> launches(std::size_t expected) {
    std::vector<std::string> lines;
    auto recorded = [&] {
      lines.clear();
      std::istringstream in(testing::read_text(desktop->launches));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines.size() >= expected;
    };
    EXPECT_TRUE(testing::wait_until(recorded, 20s, std::to_string(expected) + " recorded launches"));
    return lines;
  }
};

// A scope of the same shape as the application's: the four kinds of address,
// opened only by the system's handler.
opener::Scope test_scope() {
  opener::Scope s;
  s.url = [](std::string_view url, const std::optional<std::string>& with) {
    if (with) return false;
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
      if (url.starts_with(prefix)) return true;
    }
    return false;
  };
  return s;
}

TEST_F(Opener, OpensUrlsInScopeWithTheSystemHandler) {
  PluginPage page(make_opener_plugin(test_scope()));
  // The shell metacharacters must come through verbatim as the recorder's one argument, so nothing
  // on the way runs them in a shell.
  const std::string odd = "https://example.invalid/a;b?c=$(touch%20x)&d='e'";
  EXPECT_EQ(str(page.call("open_url", Value{{"url", odd}})), kNull);
  EXPECT_EQ(str(page.call("open_url", Value{{"url", "mailto:someone@example.invalid"}, {"with", nullptr}})), kNull);
  EXPECT_EQ(launches(2), (std::vector<std::string>{odd, "mailto:someone@example.invalid"}));

  struct Case {
    Value args;
    std::string error;
  };
  // The first three are refused by the scope, with the message naming the url and any program. The
  // last two fail argument parsing before the scope is consulted.
  const std::vector<Case> refusals = {
      {Value{{"url", "ftp://plate.local/x"}}, "Not allowed to open url ftp://plate.local/x"},
      {Value{{"url", "https://example.invalid/"}, {"with", "firefox"}},
       "Not allowed to open url https://example.invalid/ with firefox"},
      {Value{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {Value{{"with", "x"}}, "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {Value{{"url", "https://a/"}, {"with", 3}},
       "invalid args `with` for command `open_url`: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : refusals) EXPECT_EQ(str(page.call("open_url", c.args)), rejected(c.error)) << c.args.dump();
  // A scheme nobody handles fails with GIO's message.
  auto tel = page.call("open_url", Value{{"url", "tel:+4912345"}});
  EXPECT_FALSE(tel.ok);
  // Still two lines: the refusals and the tel failure launched nothing.
  EXPECT_EQ(launches(2).size(), 2u);
}

TEST_F(Opener, NamedProgramGetsTheUrlAsItsOneArgument) {
  // Through the platform call: the application's scope never admits a program.
  const std::string url = "https://example.invalid/x y;$(id)|`id`";
  ASSERT_TRUE(opener::open_url(url, desktop->recorder.string()));
  EXPECT_EQ(launches(1), std::vector<std::string>{url});
  // A missing program must fail, and its error must name the path.
  auto missing = opener::open_url(url, std::string("/nonexistent/program"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/program"), std::string::npos) << missing.error();
}

TEST_F(Opener, OpenPathIsOutsideTheScope) {
  PluginPage page(make_opener_plugin(test_scope()));
  // The scope sets only a url rule, so every open_path call is refused, with or without a program.
  EXPECT_EQ(str(page.call("open_path", Value{{"path", "/tmp"}})), rejected("Not allowed to open path /tmp"));
  EXPECT_EQ(str(page.call("open_path", Value{{"path", "/tmp"}, {"with", "xdg-open"}})),
            rejected("Not allowed to open path /tmp with xdg-open"));
  // The platform call itself opens a folder with its handler.
  fs::path folder = desktop->root / "a folder";
  fs::create_directories(folder);
  // The folder resolves to inode/directory, whose default handler is the recorder.
  ASSERT_TRUE(opener::open_path(folder.string(), std::nullopt));
  auto lines = launches(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], folder.string());  // GIO hands local files over as paths
}

TEST_F(Opener, RevealItemInDir) {
  PluginPage page(make_opener_plugin(test_scope()));
  fs::path item = desktop->root / "items" / "plate #1.json";
  fs::create_directories(item.parent_path());
  std::ofstream(item) << "{}";

  // No file manager on the bus: the containing folder is opened.
  EXPECT_EQ(str(page.call("reveal_item_in_dir", Value{{"path", item.string()}})), kNull);
  auto lines = launches(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (desktop->root / "items").string());

  {
    FakeFileManager fm;
    ASSERT_TRUE(fm.owned());
    // Cleared so the check below sees only launches made while the fake owns the name.
    fs::remove(desktop->launches);
    EXPECT_EQ(str(page.call("reveal_item_in_dir", Value{{"path", item.string()}})), kNull);
    // The item is passed as a file URI with the space encoded as %20 and # as %23.
    EXPECT_EQ(fm.shown(),
              std::vector<std::string>{"file://" + (desktop->root / "items" / "plate%20%231.json").string()});
    // With a file manager present, no folder is opened.
    EXPECT_TRUE(launches(0).empty());
  }

  auto missing = page.call("reveal_item_in_dir", Value{{"path", (desktop->root / "nothing").string()}});
  // A path that does not exist is rejected with the path followed by the system's error text.
  EXPECT_EQ(str(missing), rejected((desktop->root / "nothing").string() + ": No such file or directory"));
  EXPECT_EQ(str(page.call("reveal_item_in_dir", Value{})),
            rejected("invalid args `path` for command `reveal_item_in_dir`: command reveal_item_in_dir missing "
                     "required key path"));
}

}  // namespace
}  // namespace panelwright
