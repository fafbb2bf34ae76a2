// The real program in a real window under Xvfb, sent to a designer page that a
// local HTTPS server offers with a throwaway CA. The process runs in private
// mount and network namespaces, so the CA is trusted through a bind mount and
// the designer's fixed port is ours alone.

#include "tests/support/gui/gui_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace panelwright::testing;
using nlohmann::json;

namespace {

// The fixed port the designer page is served on; the frame's report must show this origin.
constexpr int kDesignerPort = 9443;
// The title find_windows matches; exactly one window with it is expected.
const char* kTitle = "PanelWright v0.3.1";

// State shared by every test, built once in SetUpTestSuite. Members are destroyed in reverse
// order, so the server goes before the temporary directory that holds its report file.
struct Suite {
  TempDir dir{"pw-app-gui"};
  Xvfb xvfb;
  TestCa ca;
  HttpsServer server;
  fs::path reports;
  // Empty unless a set-up step failed; SetUp checks it so each test stops with the reason instead
  // of running against a half-built environment.
  std::string error;
};

// Set only between SetUpTestSuite and TearDownTestSuite; start_program and report_from dereference
// it, so they may only be called from tests.
Suite* suite = nullptr;

// One launch of the program. The child is declared last, so it is destroyed before the home
// directory is removed.
struct Run {
  TempDir home{"pw-app-home"};
  fs::path out, err;
  Child child;
};

// Builds a fresh home and environment for one launch, lets `prepare` seed that home, deletes the
// previous report file, then spawns the test designer binary with stdout and stderr sent to files
// in the home. A spawn failure comes back as its error text.
std::expected<std::unique_ptr<Run>, std::string> start_program(
    const std::function<void(const fs::path& home)>& prepare = nullptr) {
  auto run = std::make_unique<Run>();
  run->out = run->home.path() / "stdout.txt";
  run->err = run->home.path() / "stderr.txt";
  auto env = fresh_env(run->home.path(), suite->xvfb.display());
  // `prepare` runs before the spawn, so files it writes, such as a seeded database, are there at
  // first start.
  if (prepare) prepare(run->home.path());
  // Without this, report_from could find a "top" report left by an earlier test.
  fs::remove(suite->reports);
  auto child = Child::spawn({PW_BINARY_DIR "/panelwright_test_designer"}, env, run->out, run->err);
  if (!child) return std::unexpected(child.error());
  run->child = std::move(*child);
  return run;
}

// Scans the report file line by line and returns the first JSON line whose "from" member equals
// `from`. It returns nullopt while no such line exists yet, which is what wait_until polls on.
std::optional<json> report_from(const std::string& from) {
  for (const auto& line : read_lines(suite->reports)) {
    // Parsing without exceptions turns a malformed line into a discarded value that is skipped,
    // instead of a throw.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("from", "") == from) return j;
  }
  return std::nullopt;
}

class AppWindow : public ::testing::Test {
 protected:
  // Runs each step in order and stops at the first failure. The namespaces come first, so the CA
  // bind mount and the fixed port are private. The CA must exist before it is trusted and before
  // the server uses it. `fail` only records the reason, and SetUp reports it in every test.
  static void SetUpTestSuite() {
    suite = new Suite;
    auto fail = [](std::string e) { suite->error = std::move(e); };
    if (auto r = enter_private_namespaces(); !r) return fail(r.error());
    auto ca = TestCa::create(suite->dir.path());
    if (!ca) return fail(ca.error());
    suite->ca = *ca;
    if (auto r = trust_ca(ca->bundle); !r) return fail(r.error());
    if (auto r = suite->xvfb.start(); !r) return fail(r.error());
    // Set before the server starts, since the server is given this path to write to.
    suite->reports = suite->dir.path() / "reports.txt";
    if (auto r = suite->server.start(PW_SOURCE_DIR "/tests/gui/shell/pages", kDesignerPort, suite->ca, suite->reports);
        !r)
      return fail(r.error());
  }
  static void TearDownTestSuite() {
    // Deleting the suite stops the server and Xvfb and removes the temporary directory, by member
    // destruction.
    delete suite;
    suite = nullptr;
  }
  // An empty error means every set-up step passed.
  void SetUp() override { ASSERT_EQ(suite->error, "") << "the gui test environment could not be set up"; }
};

// Launches the program and waits for reports from both the top page and its frame. It then checks
// each recorded call result, the file modes in the new home, and the window. Last, it checks that
// closing the window ends the program with status 0.
TEST_F(AppWindow, DesignerPageCallsCommandsAndRefusalsHold) {
  auto started = start_program();
  ASSERT_TRUE(started) << started.error();
  auto& run = *started;
  // Polls for up to 60 seconds; on failure the program's stderr is printed to show why the page
  // never reported.
  ASSERT_TRUE(wait_until([] { return report_from("top") && report_from("frame"); }, std::chrono::seconds(60)))
      << "no report from the test page\nstderr:\n"
      << read_file(run->err);
  json top = *report_from("top");
  ASSERT_TRUE(top.contains("results")) << top.dump();
  // Maps each call's name to its settled result, usually "ok" with a "value" or an "error".
  const json& r = top["results"];
  // The trace of a failure shows the results without the plates' passwords.
  json shown = r;
  // Only the copy used for the trace is masked; the checks below still read the real passwords
  // from `r`.
  if (shown["getPlates"].contains("value") && shown["getPlates"]["value"].is_array())
    for (auto& plate : shown["getPlates"]["value"])
      for (const char* field : {"pass", "ftp_pass"})
        if (plate.is_object() && plate.contains(field)) plate[field] = "<hidden>";
  SCOPED_TRACE(shown.dump(1));

  // Compared in full, so an added or missing namespace on the page's global API fails.
  EXPECT_EQ(
      r["global"],
      json::parse(
          R"(["app","core","dpi","event","http","image","menu","mocks","opener","path","shell","tray","webview","window"])"));

  EXPECT_TRUE(r["greet"].value("value", std::string()).starts_with("Hello, Ada")) << r["greet"];
  // The exact refusal text when an integer is passed where a string argument is expected.
  EXPECT_EQ(r["greetBadArgs"]["error"],
            "invalid args `name` for command `greet`: invalid type: integer `5`, expected a borrowed string");
  EXPECT_FALSE(r["greetBytes"]["ok"]);

  // One plate is added, then getPlates must list exactly that plate with its password as stored.
  EXPECT_EQ(r["addPlate"], json::parse(R"({"ok":true,"value":null})"));
  ASSERT_TRUE(r["getPlates"]["ok"]) << r["getPlates"];
  ASSERT_EQ(r["getPlates"]["value"].size(), 1u);
  EXPECT_EQ(r["getPlates"]["value"][0]["name"], "Kitchen");
  EXPECT_EQ(r["getPlates"]["value"][0]["pass"], "secret");

  EXPECT_EQ(r["unknown"]["error"], "Command no_such_command not found");

  EXPECT_EQ(r["appName"]["value"], "panelwright");
  EXPECT_EQ(r["appVersion"]["value"], "0.3.1");
  EXPECT_EQ(r["appIdentifier"]["value"], "com.panelwright.app");
  // The table grants these to the designer page; what answers them is the
  // set's business, so only the gate's refusal must be absent.
  for (auto [key, command] : {std::pair{"windowTitle", "plugin:window|title"}, std::pair{"mqtt", "plugin:mqtt|connect"},
                              std::pair{"opener", "plugin:opener|open_url"}})
    EXPECT_NE(r[key].value("error", std::string()), std::string("Command ") + command + " not allowed by ACL") << key;
  // Here the gate itself refuses.
  EXPECT_EQ(r["http"]["error"], "Command plugin:http|fetch not allowed by ACL");
  // Granted, but no plugin of that name is registered.
  EXPECT_EQ(r["shellOpen"]["error"], "plugin shell not found");
  EXPECT_FALSE(r["unserialisable"]["ok"]);
  // A value that cannot be sent fails on the page with a TypeError text.
  EXPECT_TRUE(r["unserialisable"].value("error", std::string()).starts_with("TypeError")) << r["unserialisable"];

  EXPECT_EQ(r["event"], json::parse(R"({"event":"test-channel","payload":{"n":7,"s":"x"}})"));
  // A call carrying the wrong key is never answered.
  EXPECT_EQ(r["wrongKey"], json::parse(R"({"answered":false})"));
  EXPECT_EQ(r["direct"], "TypeError");

  json frame = *report_from("frame");
  // The frame shares the designer page's origin, yet greet is refused there.
  EXPECT_EQ(frame["origin"], "https://127.0.0.1:9443");
  EXPECT_EQ(frame["greet"], json::parse(R"({"ok":false,"error":"Command greet not allowed by ACL"})"));

  // After a first start the user's files are the user's alone, and WebKit's
  // storage is apart from the database.
  {
    // The data folder sits under the fresh home's default data location.
    const fs::path data = run->home.path() / ".local/share/com.panelwright.app";
    // Keeps only the permission bits, or gives -1 when stat fails, so a missing file fails the
    // comparison instead of matching.
    auto mode = [](const fs::path& p) {
      struct stat st {};
      return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    EXPECT_EQ(mode(data), 0700);
    // The side files SQLite keeps beside the database in WAL mode need the same owner-only mode.
    for (const char* name : {"panelwright-db.sqlite", "panelwright-db.sqlite-wal", "panelwright-db.sqlite-shm"})
      EXPECT_EQ(mode(data / name), 0600) << name;
    EXPECT_EQ(mode(data / "webkit"), 0700);
    EXPECT_EQ(mode(run->home.path() / ".config/com.panelwright.app/secret.key"), 0600);
    // Any other entry in the data folder fails, such as a cache or log written next to the
    // database.
    for (const auto& entry : fs::directory_iterator(data)) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(name.starts_with("panelwright-db.sqlite") || name == "webkit") << "beside the database: " << name;
    }
  }

  auto windows = find_windows(suite->xvfb.display(), kTitle);
  // The window must be found by title exactly once before its size and class are read.
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].width, 1200);
  EXPECT_EQ(windows[0].height, 800);
  // The desktop entry com.panelwright.app.desktop is found by the window's class.
  EXPECT_EQ(windows[0].wm_instance, "com.panelwright.app");
  EXPECT_EQ(windows[0].wm_class, "com.panelwright.app");

  fs::create_directories(PW_BINARY_DIR "/tests/gui/shell/artifacts");
  // EXPECT rather than ASSERT, so a failed screenshot does not skip the close check below.
  EXPECT_TRUE(screenshot(suite->xvfb.display(), PW_BINARY_DIR "/tests/gui/shell/artifacts/main-window.png"));

  // A wait that returns no status means the child was still running after 20 seconds.
  ASSERT_TRUE(request_close(suite->xvfb.display(), windows[0].id));
  auto status = run->child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the program did not end when its window closed";
  EXPECT_EQ(*status, 0) << read_file(run->err);
}

// Seeds a database whose migration table records version 99, which this program does not know.
// Start-up must end with status 101, print the migration error, and answer no page call.
TEST_F(AppWindow, FailingMigrationsEndStartUpBeforeAnyPageCall) {
  // A database that records a migration this program does not know.
  auto started = start_program([](const fs::path& home) {
    auto folder = home / ".local/share/com.panelwright.app";
    fs::create_directories(folder);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "panelwright-db.sqlite").c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE _panelwright_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL,"
        " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL,"
        " checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);"
        "INSERT INTO _panelwright_migrations (version, description, success, checksum, execution_time)"
        " VALUES (99, 'from a later release', 1, x'00', 0);";
    // Creates the migration table and a row for version 99. Checksum x'00' and execution_time 0
    // only fill the NOT NULL columns.
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  });
  ASSERT_TRUE(started) << started.error();
  auto& run = *started;
  auto status = run->child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the program kept running";
  // The status the program ends with when start-up fails.
  EXPECT_EQ(*status, 101);
  auto err = read_file(run->err);
  bool reported = false;
  // Only the start of the line is matched; the text after "migration 99 " is left free.
  for (const auto& line : read_lines(run->err))
    reported = reported || line.starts_with("Failed to setup database: \"Failed to run migrations: migration 99 ");
  EXPECT_TRUE(reported) << err;
  // start_program deleted the report file, so any "top" report here comes from this run.
  EXPECT_FALSE(report_from("top")) << "a page call was answered";
}

// With no display in the environment, start-up must fail GTK initialisation and end with status
// 101.
TEST_F(AppWindow, NoDisplayEndsStartUpWithStatus101) {
  TempDir home{"pw-app-nodisplay"};
  auto env = fresh_env(home.path(), "");
  // Drops any DISPLAY entry, empty or not, so the child has no display variable at all.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
  auto child =
      Child::spawn({PW_BINARY_DIR "/panelwright_test_designer"}, env, home.path() / "out", home.path() / "err");
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 101);
  bool reported = false;
  for (const auto& line : read_lines(home.path() / "err"))
    reported = reported || line.starts_with("error while running panelwright application: failed to initialise GTK");
  EXPECT_TRUE(reported) << read_file(home.path() / "err");
}

}  // namespace
