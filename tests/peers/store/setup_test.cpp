// Database set-up and migrations against real files in a temporary HOME.
#include "src/db/commands.hpp"
#include "store_support.hpp"
#include "tests/support/capture.hpp"

#include <fstream>

#include <sys/stat.h>

using namespace store_test;
using Step = db::InitError::Step;
using panelwright::Setting;

namespace {

// Each test starts from TempHome's fresh HOME with every XDG variable unset, so data_folder() and
// db_file() point under HOME/.local/share until a test sets XDG_DATA_HOME.
class Setup : public TempHome {
 protected:
  // Runs the whole start-up set-up synchronously with default sources, as the program's start
  // would; the error side carries the failing step and its message.
  std::expected<db::DatabasePool, db::InitError> init() {
    return rt::block_on(db::init_database("com.panelwright.app"));
  }
  // A file that a previous start migrated, then changed by `sql`.
  void prepare(const std::string& sql) {
    { auto first = open_store(); }
    Raw raw(db_file());
    ASSERT_EQ(raw.exec(sql), "");
  }
  // Gives "<success>" when set-up passes, so comparing it with an expected message fails visibly;
  // on failure it also checks that the failing step was the migrations.
  std::string failure() {
    auto r = init();
    if (r) return "<success>";
    EXPECT_EQ(r.error().step, Step::Migrations);
    return r.error().message;
  }
};

// Every migration failure message starts with this text; the expectations append the specific
// cause.
constexpr const char* kSetupFailed = "Failed to setup database: Failed to run migrations: ";

}  // namespace

TEST_F(Setup, FirstStartCreatesFoldersFileAndSchemaQuietly) {
  // Standard output is caught at the descriptor, so any print from set-up threads would show up
  // here too.
  auto printed = panelwright::testing::capture_stdout();
  auto pool = init();
  EXPECT_EQ(printed.finish(), "");
  ASSERT_TRUE(pool) << pool.error().message;
  ASSERT_TRUE(fs::is_regular_file(db_file()));

  Raw raw(db_file());
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  // Rowid order in sqlite_master follows creation order: the bookkeeping table first, then the
  // tables of migrations 1 and 2.
  EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                       "AND name NOT LIKE 'sqlite_%' ORDER BY rowid)"),
            "_panelwright_migrations,settings,plates");
  // Execution time varies between runs, so only its sign is checked; each row is version,
  // description, success flag, checksum length and that sign.
  EXPECT_EQ(raw.scalar("SELECT group_concat(version || ':' || description || ':' || success || ':' || "
                       "length(checksum) || ':' || (execution_time >= 0), ',') FROM _panelwright_migrations"),
            "1:initial setup:1:48:1,2:add plates table:1:48:1");
  // Pins the exact checksum stored for version 2, so any change to it fails this test.
  EXPECT_EQ(raw.scalar("SELECT hex(checksum) FROM _panelwright_migrations WHERE version = 2"),
            "757C409D04147D5F221BE410C392726375785A3F429BEB44687F35B010D3CF7C6DAC27801D3F0CC70021967F576282DB");
}

TEST_F(Setup, LaterStartKeepsRowsAndBookkeeping) {
  prepare("INSERT INTO settings VALUES ('k', 'v', 'c')");
  // The concatenated install times and durations act as a fingerprint: if the second start rewrote
  // any bookkeeping row, the value at the end would differ.
  std::string before =
      Raw(db_file()).scalar("SELECT group_concat(installed_on || execution_time) FROM _panelwright_migrations");
  ASSERT_TRUE(init());
  Raw raw(db_file());
  EXPECT_EQ(raw.scalar("SELECT value FROM settings WHERE key = 'k'"), "v");
  EXPECT_EQ(raw.scalar("SELECT group_concat(installed_on || execution_time) FROM _panelwright_migrations"), before);
}

// XDG_DATA_HOME replaces HOME/.local/share when it holds a usable path; the HOME-based file must
// not appear alongside it.
TEST_F(Setup, DataFolderFromXdgDataHomeOrHome) {
  ::setenv("XDG_DATA_HOME", (root_ / "xdg-data").c_str(), 1);
  ASSERT_TRUE(init());
  EXPECT_TRUE(fs::exists(root_ / "xdg-data/com.panelwright.app/panelwright-db.sqlite"));
  EXPECT_FALSE(fs::exists(db_file()));

  ::setenv("XDG_DATA_HOME", (root_ / "bad-\xff").c_str(), 1);
  // The byte 0xff makes the variable's value invalid UTF-8, which fails at the NotUnicode step
  // before any folder is made.
  auto bad = init();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().step, Step::NotUnicode);
  EXPECT_NE(bad.error().message.find("invalid utf-8 sequence of 1 bytes from index "), std::string::npos);

  ::setenv("XDG_DATA_HOME", "", 1);
  // An empty XDG_DATA_HOME counts as unset, so the HOME-based location is used again.
  ASSERT_TRUE(init());
  EXPECT_TRUE(fs::exists(db_file()));

  // No variable and no entry in the password database: no folder at all.
  db::InitOptions nowhere;
  // The sources replace the environment lookup and the account's home lookup; with both empty
  // there is no base folder, so init fails at DataDir.
  nowhere.sources.variable = [](std::string_view) { return std::optional<std::string>(); };
  nowhere.sources.account_home = [] { return std::optional<std::string>(); };
  auto r = rt::block_on(db::init_database("com.panelwright.app", nowhere));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Step::DataDir);
  EXPECT_TRUE(r.error().message.starts_with("Failed to get data_dir")) << r.error().message;
}

TEST_F(Setup, FilesArePrivateToTheUser) {
  // With umask 022 anything made without an explicit mode would get 0755 or 0644, so seeing 0700
  // and 0600 shows that set-up sets the modes itself.
  const mode_t old_mask = ::umask(022);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  {
    auto pool = open_store();
    // A write while the pool is open: SQLite makes the -wal and -shm files.
    auto added = rt::block_on(db::add_setting(pool, Setting{"k", "v", "c"}));
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(mode(data_folder()), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(db_file().string() + suffix), 0600u) << suffix;
  }
  // Files an earlier version left open to others are tightened at the next start.
  fs::permissions(data_folder(), fs::perms(0755));
  // SQLite may remove the -wal and -shm files when the last connection closes, so only the files
  // still present are loosened here and checked below.
  for (const char* suffix : {"", "-wal", "-shm"})
    if (fs::exists(db_file().string() + suffix)) fs::permissions(db_file().string() + suffix, fs::perms(0644));
  ASSERT_TRUE(init());
  EXPECT_EQ(mode(data_folder()), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (fs::exists(db_file().string() + suffix)) {
      EXPECT_EQ(mode(db_file().string() + suffix), 0600u) << suffix;
    }
  }
  ::umask(old_mask);
}

TEST_F(Setup, FolderModesOfTheProgramAndOfTheBaseFolders) {
  const mode_t old_mask = ::umask(022);  // what a folder made without a mode of its own would get: 0755
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  // Each case runs in its own case-N folder; existing entries are made one level at a time in list
  // order, so a parent must come before its children.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> existing;  // made first, in order, under the case's folder
    bool xdg;             // XDG_DATA_HOME and XDG_CONFIG_HOME name xdg/data and xdg/config
    bool store_password;  // the first password makes the key file and its folder
    // Expected permission bits per path; -1 means the path must not exist, since the mode lambda
    // returns -1 when stat fails.
    std::vector<std::pair<const char*, int>> want;
  };
  // The third case stores no password yet still expects the config folder tightened to 0700, so
  // tightening happens at start, not when the key file is made; the fourth expects home/.config
  // absent, since XDG_CONFIG_HOME redirects it.
  const Case cases[] = {
      {"nothing yet: every folder made is private",
       {},
       false,
       true,
       {{"home/.local", 0700},
        {"home/.local/share", 0700},
        {"home/.local/share/com.panelwright.app", 0700},
        {"home/.config", 0700},
        {"home/.config/com.panelwright.app", 0700}}},
      {"the user's base folders are left alone",
       {{"home/.local", 0755}, {"home/.local/share", 0755}, {"home/.config", 0755}},
       false,
       true,
       {{"home/.local", 0755},
        {"home/.local/share", 0755},
        {"home/.local/share/com.panelwright.app", 0700},
        {"home/.config", 0755},
        {"home/.config/com.panelwright.app", 0700}}},
      {"the program's folders found open are tightened at the start",
       {{"home/.local", 0755},
        {"home/.local/share", 0755},
        {"home/.local/share/com.panelwright.app", 0755},
        {"home/.config", 0755},
        {"home/.config/com.panelwright.app", 0755}},
       false,
       false,
       {{"home/.local/share", 0755},
        {"home/.local/share/com.panelwright.app", 0700},
        {"home/.config", 0755},
        {"home/.config/com.panelwright.app", 0700}}},
      {"missing XDG base folders are made private",
       {},
       true,
       true,
       {{"xdg", 0700},
        {"xdg/data", 0700},
        {"xdg/data/com.panelwright.app", 0700},
        {"xdg/config", 0700},
        {"xdg/config/com.panelwright.app", 0700},
        {"home/.config", -1}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives every case a separate folder, so files from an earlier case cannot satisfy
    // a later one.
    const fs::path at = root_ / ("case-" + std::to_string(n++));
    fs::create_directories(at / "home");
    for (const auto& [path, m] : c.existing) {
      fs::create_directory(at / path);
      fs::permissions(at / path, fs::perms(m));
    }
    ::setenv("HOME", (at / "home").c_str(), 1);
    // The XDG variables are set only for XDG cases and unset at the end of every iteration, so the
    // next case falls back to HOME.
    if (c.xdg) {
      ::setenv("XDG_DATA_HOME", (at / "xdg/data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (at / "xdg/config").c_str(), 1);
    }
    {
      auto pool = init();
      ASSERT_TRUE(pool) << pool.error().message;
      // The first stored password makes the key file, and with it the config folders under test;
      // the capture keeps its printed lines out of the test output.
      if (c.store_password) {
        panelwright::Plate plate;
        plate.name = "p";
        plate.pass = "pw";
        auto quiet = panelwright::testing::capture_stdout();
        auto added = rt::block_on(db::add_plate(*pool, plate));
        quiet.finish();
        ASSERT_TRUE(added) << added.error();
        EXPECT_TRUE(fs::exists(at / (c.xdg ? "xdg/config" : "home/.config") / "com.panelwright.app/secret.key"));
      }
    }
    // Checked after the pool's scope has ended, so the modes are the ones left on disk.
    for (const auto& [path, m] : c.want) EXPECT_EQ(mode(at / path), m) << path;
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ::umask(old_mask);
}

TEST_F(Setup, FileInPlaceOfTheDataFolder) {
  fs::create_directories(data_folder().parent_path());
  // A regular file where the data folder belongs makes directory creation fail, reported at
  // CreateDir with the operating system's error.
  std::ofstream(data_folder()) << "x";
  auto r = init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Step::CreateDir);
  EXPECT_TRUE(r.error().message.starts_with("error creating directory ")) << r.error().message;
  EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
}

TEST_F(Setup, FileThatIsNotADatabase) {
  fs::create_directories(data_folder());
  // Four thousand bytes of 'x' are no valid SQLite header, so opening fails with code 26 at
  // CreateDatabase.
  std::ofstream(db_file()) << std::string(4096, 'x');
  auto r = init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Step::CreateDatabase);
  EXPECT_EQ(r.error().message,
            "failed to create database: error returned from database: (code: 26) file is not a database");
}

TEST_F(Setup, MigrationFaults) {
  struct Case {
    const char* name;
    const char* change;
    std::string failure;
  };
  // The second case also corrupts the checksum, yet expects the partial-application message,
  // showing the success flag is checked first.
  const Case cases[] = {
      {"changed checksum", "UPDATE _panelwright_migrations SET checksum = x'00' WHERE version = 1",
       "migration 1 was previously applied but has been modified"},
      {"success false, checked before checksums",
       "UPDATE _panelwright_migrations SET success = false, checksum = x'00' WHERE version = 2",
       "migration 2 is partially applied; fix and remove row from `_panelwright_migrations` table"},
      {"unknown version 3",
       "INSERT INTO _panelwright_migrations (version, description, success, checksum, execution_time) "
       "VALUES (3, 'later', true, x'00', 0)",
       "migration 3 was previously applied but is missing in the resolved migrations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown then SetUp gives every case a fresh HOME and file, so each fault is tested alone.
    TearDown();
    SetUp();
    prepare(c.change);
    // The schema snapshot taken before the failing start must match afterwards: a failed check
    // changes no table.
    const std::string schema = Raw(db_file()).scalar("SELECT group_concat(sql) FROM sqlite_master");
    EXPECT_EQ(failure(), kSetupFailed + c.failure);
    EXPECT_EQ(Raw(db_file()).scalar("SELECT group_concat(sql) FROM sqlite_master"), schema);
  }
}

TEST_F(Setup, OnlyVersionOneRecordedRunsVersionTwo) {
  // Dropping plates and its bookkeeping row leaves the file as if only migration 1 had run; the
  // next start runs version 2 alone and keeps the settings row.
  prepare(
      "DROP TABLE plates; DELETE FROM _panelwright_migrations WHERE version = 2;"
      "INSERT INTO settings VALUES ('k', 'v', 'c')");
  ASSERT_TRUE(init());
  Raw raw(db_file());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM _panelwright_migrations"), "2");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM plates"), "0");
  EXPECT_EQ(raw.scalar("SELECT value FROM settings"), "v");
}

// With tables present but no bookkeeping table, set-up records both versions and leaves the tables
// as found, including the extra column and its value.
TEST_F(Setup, ExistingTablesWithoutBookkeepingAreRecordedUnchanged) {
  fs::create_directories(data_folder());
  {
    Raw raw(db_file());
    ASSERT_EQ(raw.exec("CREATE TABLE settings (key, value, category, extra); INSERT INTO settings VALUES (1,2,3,4);"
                       "CREATE TABLE plates (id INTEGER PRIMARY KEY, name TEXT)"),
              "");
  }
  ASSERT_TRUE(init());
  Raw raw(db_file());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM _panelwright_migrations"), "2");
  EXPECT_EQ(raw.scalar("SELECT extra FROM settings"), "4");
}

// An index named plates takes the name migration 2 needs, since SQLite tables and indexes share
// one namespace; migration 1 stays recorded with its settings table.
TEST_F(Setup, IndexNamedPlatesFailsVersionTwoOnly) {
  fs::create_directories(data_folder());
  {
    Raw raw(db_file());
    ASSERT_EQ(raw.exec("CREATE TABLE t (a); CREATE INDEX plates ON t (a)"), "");
  }
  const std::string text = failure();
  EXPECT_TRUE(text.starts_with(std::string(kSetupFailed) +
                               "while executing migration 2: error returned from database: (code: 1) "))
      << text;
  Raw raw(db_file());
  EXPECT_EQ(raw.scalar("SELECT group_concat(version) FROM _panelwright_migrations"), "1");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'settings'"), "1");
}

// On success the step stores the pool in the application state for later lookup.
TEST_F(Setup, DatabaseStepStoresThePool) {
  panelwright::ipc::AppState state;
  db::database_step(state, "com.panelwright.app");
  EXPECT_NE(state.get<db::DatabasePool>(), nullptr);
}

TEST_F(Setup, FailedStepEndsTheProcessWith101) {
  // The threadsafe style runs the child in a freshly started process, which avoids forking a
  // process whose runtime threads already run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::create_directories(data_folder().parent_path());
  std::ofstream(data_folder()) << "x";
  EXPECT_EXIT(
      {
        panelwright::ipc::AppState state;
        db::database_step(state, "com.panelwright.app");
      },
      testing::ExitedWithCode(101), "error creating directory ");
}
