// The nine database bodies against a real, migrated file.
#include "src/db/commands.hpp"

#include "store_support.hpp"
#include "tests/support/capture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <sstream>

using namespace store_test;
using panelwright::Plate;
using panelwright::Setting;

namespace {

// Every field gets a value other than its default, height a negative one, so comparing a whole
// plate catches any column dropped or swapped on the way through the store. The id of 99 is not
// kept: the first test expects ids 1, 2 and 3 instead.
Plate sample(std::string name) {
  Plate p;
  p.id = 99;
  p.name = std::move(name);
  p.host = "192.0.2.7";
  p.size_name = "480x320";
  p.hasp_theme = "dark";
  p.primary_color = "#ff9900";
  p.secondary_color = "#00ccff";
  p.user = "admin";
  p.pass = "s3cret";
  p.width = 480;
  p.height = -320;
  p.ftp_user = "ftp";
  p.ftp_pass = "ftp-pw";
  p.font_sizes = "[12,16,24]";
  return p;
}

// Each test gets a fresh temporary home from TempHome and a pool opened on it. Tests that need
// other pool options reassign pool_ through open_store.
class Store : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    pool_ = open_store();
  }
  // A failed fetch records a non-fatal failure with its error text and yields an empty vector, so
  // the caller's size assertion fails instead of the test crashing on a missing value.
  std::vector<Plate> plates() {
    auto r = rt::block_on(db::get_plates(pool_));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(std::vector<Plate>{});
  }
  // Folds both outcomes into one string, the value or "error: " plus the message, so each check is
  // a single comparison.
  std::string get_default(std::string key, std::string value, std::string category) {
    auto r = rt::block_on(db::get_setting_default(pool_, key, value, category));
    return r ? *r : "error: " + r.error();
  }
  db::DatabasePool pool_;
};

}  // namespace

// Each add prints two lines, so three adds give six lines in call order. The fetched plates equal
// their samples except for id, which runs 1, 2, 3 in insertion order.
TEST_F(Store, AddPrintsBothLinesAndGetReturnsPlatesInOrderWithNewIds) {
  EXPECT_EQ(plates().size(), 0u);
  auto printed = panelwright::testing::capture_stdout();
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(rt::block_on(db::add_plate(pool_, sample(n))));
  EXPECT_EQ(printed.finish(), std::string("ADD PLATE command\nADD plate\n")
                                  .append("ADD PLATE command\nADD plate\nADD PLATE command\nADD plate\n"));
  auto all = plates();
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    Plate want = sample(std::string(1, static_cast<char>('a' + i)));
    want.id = static_cast<std::int64_t>(i + 1);
    EXPECT_EQ(all[i], want);
  }
}

TEST_F(Store, UniqueNamesAndEmptyTexts) {
  ASSERT_TRUE(rt::block_on(db::add_plate(pool_, sample("x"))));
  auto printed = panelwright::testing::capture_stdout();
  // The rejected duplicate still prints both lines, so the printed output does not tell a success
  // from a failure.
  auto dup = rt::block_on(db::add_plate(pool_, sample("x")));
  EXPECT_EQ(printed.finish(), "ADD PLATE command\nADD plate\n");
  EXPECT_EQ(error_of(dup),
            "Failed to add plate: error returned from database: (code: 2067) UNIQUE constraint failed: plates.name");

  // A default-constructed plate is accepted. The raw queries show its text columns stored as empty
  // strings rather than NULL, and the empty pass stored as-is without a protection prefix, giving
  // "|".
  ASSERT_TRUE(rt::block_on(db::add_plate(pool_, Plate{})));
  Raw raw(db_file());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM plates WHERE host IS NULL OR pass IS NULL OR font_sizes IS NULL"), "0");
  EXPECT_EQ(raw.scalar("SELECT pass || '|' || ftp_pass FROM plates WHERE name = ''"), "|");
  auto all = plates();
  ASSERT_EQ(all.size(), 2u);
  // The default plate was added second, so it is the second row fetched.
  EXPECT_EQ(all[1].name, "");
  EXPECT_EQ(all[1].pass, "");
  EXPECT_EQ(all[1].width, 0);
}

// Both adds are spawned before either is awaited, so they race on the same name. Exactly one wins,
// the other gets the unique-constraint error, and one row remains.
TEST_F(Store, ConcurrentAddsWithOneNameLetOneThrough) {
  std::vector<std::future<db::Done>> calls;
  for (int i = 0; i < 2; ++i) {
    calls.push_back(asio::co_spawn(rt::executor(), db::add_plate(pool_, sample("same")), asio::use_future));
  }
  int ok = 0;
  for (auto& c : calls) {
    auto r = c.get();
    if (r) {
      ++ok;
    } else {
      EXPECT_EQ(
          r.error(),
          "Failed to add plate: error returned from database: (code: 2067) UNIQUE constraint failed: plates.name");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(plates().size(), 1u);
}

TEST_F(Store, UpdateAndDelete) {
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(rt::block_on(db::add_plate(pool_, sample(n))));
  Plate changed = sample("renamed");
  changed.id = 1;  // ignored: the id argument selects the row
  changed.width = 800;
  ASSERT_TRUE(rt::block_on(db::update_plate(pool_, 3, changed)));
  ASSERT_TRUE(rt::block_on(db::update_plate(pool_, 42, changed)));  // no such row: no error, no change
  // Renaming row 3 to the name it already holds does not clash with itself.
  auto same_name = rt::block_on(db::update_plate(pool_, 3, sample("renamed")));
  EXPECT_TRUE(same_name);
  // Row 1 already holds "a", so this update fails whole and row 2 keeps "b".
  auto clash = rt::block_on(db::update_plate(pool_, 2, sample("a")));
  EXPECT_EQ(error_of(clash),
            "Failed to update plate: error returned from database: (code: 2067) UNIQUE constraint failed: plates.name");
  auto all = plates();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "a");
  EXPECT_EQ(all[1].name, "b");
  EXPECT_EQ(all[2].name, "renamed");
  EXPECT_EQ(all[2].id, 3);

  ASSERT_TRUE(rt::block_on(db::delete_plate(pool_, 3)));
  // Deleting an id that is gone is an error, unlike updating one, which succeeds quietly.
  EXPECT_EQ(error_of(rt::block_on(db::delete_plate(pool_, 3))), "Plate not found");
  // After id 3 is deleted the highest id left is 2, yet the new plate gets 4.
  ASSERT_TRUE(rt::block_on(db::add_plate(pool_, sample("d"))));
  EXPECT_EQ(plates().back().id, 4);  // a deleted id is never given again
}

TEST_F(Store, PasswordsAreStoredProtectedAndKeyFileIsPrivate) {
  ASSERT_TRUE(rt::block_on(db::add_plate(pool_, sample("p"))));
  Raw raw(db_file());
  const std::string stored = raw.scalar("SELECT pass FROM plates");
  // The stored pass carries the "pwprot1:" prefix and contains no trace of the plaintext.
  EXPECT_TRUE(stored.starts_with("pwprot1:")) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_NE(raw.scalar("SELECT ftp_pass FROM plates"), stored);  // fresh nonce per value

  // The key lives under the config directory of the home, not beside the database in the data
  // folder. It must be 32 bytes and readable and writable by the owner only.
  const fs::path key = home_ / ".config/com.panelwright.app/secret.key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_FALSE(fs::exists(data_folder() / "secret.key"));

  // A row written directly, with an unprefixed pass, is returned as-is, so plain values pass
  // through get_plates unchanged.
  ASSERT_EQ(raw.exec("INSERT INTO plates (name, pass, ftp_pass) VALUES ('plain', 'typed in', '')"), "");
  auto all = plates();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].pass, "s3cret");
  EXPECT_EQ(all[0].ftp_pass, "ftp-pw");
  EXPECT_EQ(all[1].pass, "typed in");

  // Updating protects again; the plain value never reaches the file.
  Plate p = sample("p");
  p.pass = "other";
  ASSERT_TRUE(rt::block_on(db::update_plate(pool_, 1, p)));
  EXPECT_TRUE(raw.scalar("SELECT pass FROM plates WHERE id = 1").starts_with("pwprot1:"));
  EXPECT_EQ(plates()[0].pass, "other");
}

TEST_F(Store, UnopenablePasswordReadsEmptyAndNamesOnlyIdAndField) {
  ASSERT_TRUE(rt::block_on(db::add_plate(pool_, sample("p"))));
  // With the key file removed, the freshly opened store can no longer open values protected
  // before.
  fs::remove(home_ / ".config/com.panelwright.app/secret.key");
  // A store opened afresh, as after the key file was lost.
  pool_ = open_store();
  auto warned = panelwright::testing::capture_stderr();
  // The fetch still succeeds. Each unopenable password reads as empty, and each gets one warning
  // line on stderr naming the plate id and the field but never the plaintext; two fields give
  // exactly two lines.
  auto all = plates();
  const std::string err = warned.finish();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].pass, "");
  EXPECT_EQ(all[0].ftp_pass, "");
  EXPECT_EQ(all[0].name, "p");
  EXPECT_NE(err.find("plate 1: the stored pass cannot be opened"), std::string::npos) << err;
  EXPECT_NE(err.find("plate 1: the stored ftp_pass cannot be opened"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
}

TEST_F(Store, RowsFromAnotherWriterDecodeByTheRules) {
  Raw raw(db_file());
  // Only id and name are set. The NULL columns must decode to the defaults of Plate, as the
  // comparison below shows.
  ASSERT_EQ(raw.exec("INSERT INTO plates (id, name) VALUES (1, 'nulls')"), "");
  auto all = plates();
  ASSERT_EQ(all.size(), 1u);
  Plate nulls;
  nulls.id = 1;
  nulls.name = "nulls";
  EXPECT_EQ(all[0], nulls);

  // Each case puts one bad value into row 2 while row 1 stays valid. The whole get_plates call
  // then fails with the fetch prefix, the column name and the reason, rather than skipping the bad
  // row.
  struct Case {
    const char* values;
    std::string error;
  };
  const std::string prefix = "Failed to fetch plates: error occurred while decoding column ";
  const Case cases[] = {
      {"width = 'wide'", prefix + "\"width\": mismatched types; a field of type 32-bit integer takes SQL type "
                                  "INTEGER, but the stored value is of SQL type TEXT"},
      {"width = 2.5", prefix + "\"width\": mismatched types; a field of type 32-bit integer takes SQL type "
                               "INTEGER, but the stored value is of SQL type REAL"},
      {"height = 2147483648", prefix + "\"height\": out of range integral type conversion attempted"},
      {"width = -2147483649", prefix + "\"width\": out of range integral type conversion attempted"},
      {"host = x'61ff62'", prefix + "\"host\": mismatched types; a field of type text takes SQL type TEXT, but the "
                                    "stored value is of SQL type BLOB"},
      {"host = CAST(x'61ff62' AS TEXT)", prefix + "\"host\": invalid utf-8 sequence of 1 bytes from index 1"},
      {"font_sizes = CAST(x'41e282' AS TEXT)", prefix + "\"font_sizes\": incomplete utf-8 byte sequence from index 1"},
      {"pass = x'70'", prefix + "\"pass\": mismatched types; a field of type text takes SQL type TEXT, but the "
                                "stored value is of SQL type BLOB"},
      {"ftp_pass = CAST(x'7077ff' AS TEXT)", prefix + "\"ftp_pass\": invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    // Each case deletes and re-inserts both rows, so it starts from the same state and only its
    // own bad value is present.
    ASSERT_EQ(raw.exec("DELETE FROM plates; INSERT INTO plates (id, name) VALUES (1, 'x'), (2, 'y');"
                       "UPDATE plates SET " +
                       std::string(c.values) + " WHERE id = 2"),
              "");
    auto r = rt::block_on(db::get_plates(pool_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // 2147483647 is the largest 32-bit integer and still decodes. The out-of-range cases above,
  // 2147483648 and -2147483649, are one step past each end.
  ASSERT_EQ(raw.exec("DELETE FROM plates; INSERT INTO plates (id, name, width) VALUES (1, 'x', 2147483647)"), "");
  EXPECT_EQ(plates().at(0).width, 2147483647);
}

TEST_F(Store, SettingsWriteByPairAndByKey) {
  Raw raw(db_file());
  // Lists every setting as key=value@category, sorted by category and then key and joined by
  // spaces. The all-empty setting therefore comes first and shows as "=@".
  auto rows = [&] {
    return raw.scalar(
        "SELECT group_concat(key || '=' || value || '@' || category, ' ') FROM "
        "(SELECT * FROM settings ORDER BY category, key)");
  };
  ASSERT_TRUE(rt::block_on(db::add_setting(pool_, Setting{"k", "1", "a"})));
  ASSERT_TRUE(rt::block_on(db::add_setting(pool_, Setting{"k", "2", "b"})));
  ASSERT_TRUE(rt::block_on(db::add_setting(pool_, Setting{"", "", ""})));
  // The same key is allowed in another category (k in a and in b), but a repeated (key, category)
  // pair is refused with code 1555.
  EXPECT_EQ(error_of(rt::block_on(db::add_setting(pool_, Setting{"k", "3", "a"}))),
            "Failed to add setting: error returned from database: (code: 1555) UNIQUE constraint failed: "
            "settings.key, settings.category");
  EXPECT_EQ(rows(), "=@ k=1@a k=2@b");

  // set_setting overwrites the value of an existing pair and inserts a pair that is missing.
  ASSERT_TRUE(rt::block_on(db::set_setting(pool_, Setting{"k", "9", "a"})));
  ASSERT_TRUE(rt::block_on(db::set_setting(pool_, Setting{"n", "new", "a"})));
  EXPECT_EQ(rows(), "=@ k=9@a n=new@a k=2@b");

  // update_setting and delete_setting select by key alone, so k changes or goes in both
  // categories. An absent key is not an error.
  ASSERT_TRUE(rt::block_on(db::update_setting(pool_, "k", "u")));
  ASSERT_TRUE(rt::block_on(db::update_setting(pool_, "absent", "u")));
  EXPECT_EQ(rows(), "=@ k=u@a n=new@a k=u@b");

  ASSERT_TRUE(rt::block_on(db::delete_setting(pool_, "k")));
  ASSERT_TRUE(rt::block_on(db::delete_setting(pool_, "absent")));
  EXPECT_EQ(rows(), "=@ n=new@a");
}

TEST_F(Store, SettingFailuresCarryTheirPrefixes) {
  db::InitOptions quick;
  // While another connection holds the write lock, the 100 ms busy timeout makes each call fail
  // quickly. Each command wraps the same locked error in its own prefix, and the prefix of
  // set_setting has no colon.
  quick.pool.busy_timeout = std::chrono::milliseconds(100);
  pool_ = open_store(quick);
  Raw other(db_file());
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
  const std::string locked = "error returned from database: (code: 5) database is locked";
  EXPECT_EQ(error_of(rt::block_on(db::set_setting(pool_, Setting{"k", "v", "c"}))),
            "could not update setting " + locked);
  EXPECT_EQ(error_of(rt::block_on(db::update_setting(pool_, "k", "v"))), "Failed to update setting: " + locked);
  EXPECT_EQ(error_of(rt::block_on(db::delete_setting(pool_, "k"))), "Failed to delete setting: " + locked);
  EXPECT_EQ(error_of(rt::block_on(db::delete_plate(pool_, 1))), "Failed to delete plate: " + locked);
  auto printed = panelwright::testing::capture_stdout();
  // The key and category are printed before the insert is tried, so the line appears even though
  // the insert fails.
  EXPECT_EQ(get_default("k", "v", "c"), "error: Failed to insert default setting: k error: " + locked);
  EXPECT_EQ(printed.finish(), "k c\n");
  ASSERT_EQ(other.exec("COMMIT"), "");
}

TEST_F(Store, SettingWithDefault) {
  auto printed = panelwright::testing::capture_stdout();
  // A missing pair is inserted with the given text verbatim and announced with "theme ui". The
  // returned value is that JSON rewritten without spaces.
  EXPECT_EQ(get_default("theme", "{ \"b\": 1 }", "ui"), "{\"b\":1}");
  EXPECT_EQ(printed.finish(), "theme ui\n");
  Raw raw(db_file());
  EXPECT_EQ(raw.scalar("SELECT value FROM settings WHERE key = 'theme'"), "{ \"b\": 1 }");

  auto printed_again = panelwright::testing::capture_stdout();
  // The pair now exists, so the new default is ignored and nothing is printed.
  EXPECT_EQ(get_default("theme", "ignored", "ui"), "{\"b\":1}");
  EXPECT_EQ(printed_again.finish(), "");

  // Another category is another pair.
  EXPECT_EQ(get_default("theme", "plain text", "other"), "\"plain text\"");
  // Plain text comes back wrapped in quotes, as a JSON string. The (theme, other) pair is a second
  // row beside (theme, ui).
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM settings WHERE key = 'theme'"), "2");

  // One value is text holding an invalid UTF-8 byte and the other is a blob. Each makes the read
  // fail with a decoding error under "Failed to get setting".
  ASSERT_EQ(raw.exec("INSERT INTO settings VALUES ('bad', CAST(x'ff' AS TEXT), 'c'), ('blob', x'35', 'c')"), "");
  EXPECT_EQ(get_default("bad", "x", "c"),
            "error: Failed to get setting: error occurred while decoding column \"value\": invalid utf-8 sequence of "
            "1 bytes from index 0");
  EXPECT_TRUE(
      get_default("blob", "x", "c")
          .starts_with(
              "error: Failed to get setting: error occurred while decoding column \"value\": mismatched types"));
}

TEST_F(Store, SettingReadFollowsASchemaChangeByAnotherConnection) {
  // One connection, so both reads run the same cached statement.
  db::InitOptions one;
  // With max_connections set to 1, every read below goes through the same connection.
  one.pool.max_connections = 1;
  pool_ = open_store(one);
  Raw raw(db_file());
  // The columns are inserted in the order key, value, category.
  ASSERT_EQ(raw.exec("INSERT INTO settings VALUES ('theme', '\"dark\"', 'ui')"), "");
  EXPECT_EQ(get_default("theme", "x", "ui"), "\"dark\"");

  // The same columns in another order: the value is still read from `value`.
  ASSERT_EQ(raw.exec("CREATE TABLE moved (key TEXT NOT NULL, category TEXT NOT NULL, value TEXT NOT NULL, "
                     "PRIMARY KEY (key, category));"
                     "INSERT INTO moved SELECT key, category, value FROM settings;"
                     "DROP TABLE settings; ALTER TABLE moved RENAME TO settings"),
            "");
  // The rebuilt table orders its columns key, category, value. A read by position would now return
  // "ui" instead of "\"dark\"".
  EXPECT_EQ(get_default("theme", "x", "ui"), "\"dark\"");
  EXPECT_EQ(get_default("theme", "x", "ui"), "\"dark\"");

  // Without a column `value` the read fails as it does in a fresh process.
  ASSERT_EQ(raw.exec("ALTER TABLE settings RENAME COLUMN value TO val"), "");
  EXPECT_EQ(get_default("theme", "x", "ui"), "error: Failed to get setting: no column found for name: value");
  // A freshly opened pool gives the same message, so the cached and the fresh paths agree.
  pool_ = open_store(one);
  EXPECT_EQ(get_default("theme", "x", "ui"), "error: Failed to get setting: no column found for name: value");
}

namespace {

// Awaits one body and counts its answer.
rt::Task<std::string> answered(rt::Task<db::Done> call, std::atomic<int>* answers) {
  auto r = co_await std::move(call);
  // The counter goes up for every outcome, success or error, so the final total shows that no call
  // was lost.
  answers->fetch_add(1);
  // The result is compared with Call::error, where an empty string means success.
  co_return error_of(r);
}

}  // namespace

TEST_F(Store, ConcurrentMixedWritesGiveEachCallerItsOwnOutcome) {
  // Plates seed-0 .. seed-39 (ids 1 .. 40) and settings s-0 .. s-19 in category c.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(rt::block_on(db::add_plate(pool_, sample("seed-" + std::to_string(i)))));
  // Seeds 40 plates, seed-0 to seed-39 with ids 1 to 40, and 20 settings, s-0 to s-19, in category
  // c.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(rt::block_on(db::add_setting(pool_, Setting{"s-" + std::to_string(i), "v", "c"})));

  const std::string unique_name = "error returned from database: (code: 2067) UNIQUE constraint failed: plates.name";
  const std::string unique_pair =
      "error returned from database: (code: 1555) UNIQUE constraint failed: settings.key, settings.category";
  // A factory that creates the task only at spawn time, paired with the exact error text the task
  // must end with.
  struct Call {
    std::function<rt::Task<db::Done>()> start;
    std::string error;  // "" for a success
  };
  std::vector<Call> calls;
  auto n = [](const char* prefix, int i) { return prefix + std::to_string(i); };
  int adds = 0;
  // adds counts every add_plate call, failing ones too, because each add prints both lines whether
  // it succeeds or fails.
  for (int i = 0; i < 60; ++i, ++adds) {
    calls.push_back({[=, this] { return db::add_plate(pool_, sample(n("new-", i))); }, ""});
  }
  // seed-20 to seed-39 are neither renamed (ids 1–10) nor deleted (ids 11–20), so these re-adds
  // fail whatever order the calls run in.
  for (int i = 20; i < 40; ++i, ++adds) {
    calls.push_back(
        {[=, this] { return db::add_plate(pool_, sample(n("seed-", i))); }, "Failed to add plate: " + unique_name});
  }
  for (int i = 0; i < 10; ++i) {
    calls.push_back({[=, this] { return db::update_plate(pool_, i + 1, sample(n("upd-", i))); }, ""});
  }
  // Id 21 holds seed-20, and seed-30 sits at id 31, which no call touches, so this clash does not
  // depend on timing.
  calls.push_back(
      {[this] { return db::update_plate(pool_, 21, sample("seed-30")); }, "Failed to update plate: " + unique_name});
  for (int i = 10; i < 20; ++i) calls.push_back({[=, this] { return db::delete_plate(pool_, i + 1); }, ""});
  // No seeded id comes near 9000, so each of these deletes reports "Plate not found".
  for (int i = 0; i < 10; ++i)
    calls.push_back({[=, this] { return db::delete_plate(pool_, 9000 + i); }, "Plate not found"});
  for (int i = 0; i < 20; ++i) {
    calls.push_back({[=, this] { return db::add_setting(pool_, Setting{n("n-", i), "v", "c"}); }, ""});
    calls.push_back({[=, this] { return db::set_setting(pool_, Setting{n("m-", i), "v", "c"}); }, ""});
  }
  // Each setting operation works on its own range of keys: s-0 to s-4 are re-added, s-5 to s-9
  // set, s-10 to s-14 updated and s-15 to s-19 deleted. No outcome then depends on the order the
  // calls run in.
  for (int i = 0; i < 5; ++i) {
    calls.push_back({[=, this] {
                       return db::add_setting(pool_, Setting{n("s-", i), "x", "c"});
                     },
                     "Failed to add setting: " + unique_pair});
    calls.push_back({[=, this] { return db::set_setting(pool_, Setting{n("s-", 5 + i), "set", "c"}); }, ""});
    calls.push_back({[=, this] { return db::update_setting(pool_, n("s-", 10 + i), "upd"); }, ""});
    calls.push_back({[=, this] { return db::delete_setting(pool_, n("s-", 15 + i)); }, ""});
  }

  std::atomic<int> answers{0};
  std::vector<std::future<std::string>> outcomes;
  auto printed = panelwright::testing::capture_stdout();
  // Every call is spawned before any is awaited, so all of them run concurrently on the executor.
  for (auto& c : calls)
    outcomes.push_back(asio::co_spawn(rt::executor(), answered(c.start(), &answers), asio::use_future));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    // A 20-second bound per outcome turns a hang into a failure instead of a stuck test.
    ASSERT_EQ(outcomes[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(outcomes[i].get(), calls[i].error);
  }
  const std::string out = printed.finish();
  EXPECT_EQ(answers.load(), static_cast<int>(calls.size()));

  // Every add printed both of its lines, each whole.
  std::istringstream lines(out);
  int commands = 0, inserts = 0, others = 0;
  // Lines are matched whole, so two adds writing into the same line would show up in others.
  for (std::string line; std::getline(lines, line);) {
    if (line == "ADD PLATE command") {
      ++commands;
    } else if (line == "ADD plate") {
      ++inserts;
    } else {
      ++others;
    }
  }
  // 80 adds in all: 60 new names and 20 duplicates.
  EXPECT_EQ(commands, adds);
  EXPECT_EQ(inserts, adds);
  EXPECT_EQ(others, 0);

  // The file holds exactly the acknowledged writes.
  Raw raw(db_file());
  std::vector<std::string> names;
  // The expected names are upd-0 to upd-9 (renamed ids 1–10), the untouched seed-20 to seed-39 and
  // new-0 to new-59. seed-0 to seed-19 are gone through renames and deletes.
  for (int i = 0; i < 10; ++i) names.push_back(n("upd-", i));
  for (int i = 20; i < 40; ++i) names.push_back(n("seed-", i));
  for (int i = 0; i < 60; ++i) names.push_back(n("new-", i));
  std::sort(names.begin(), names.end());
  std::string want;
  for (const auto& name : names) want += (want.empty() ? "" : ",") + name;
  EXPECT_EQ(raw.scalar("SELECT group_concat(name) FROM (SELECT name FROM plates ORDER BY name)"), want);
  // Renames keep their ids, and the deleted ids 11 to 20 leave no rows.
  EXPECT_EQ(raw.scalar("SELECT group_concat(id) FROM (SELECT id FROM plates WHERE name LIKE 'upd-%' ORDER BY id)"),
            "1,2,3,4,5,6,7,8,9,10");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM plates WHERE id BETWEEN 11 AND 20"), "0");

  std::vector<std::string> settings;
  // s-0 to s-4 keep "v" because their re-adds failed, and s-15 to s-19 were deleted.
  for (int i = 0; i < 5; ++i) settings.push_back(n("s-", i) + "=v");
  for (int i = 5; i < 10; ++i) settings.push_back(n("s-", i) + "=set");
  for (int i = 10; i < 15; ++i) settings.push_back(n("s-", i) + "=upd");
  for (int i = 0; i < 20; ++i) settings.push_back(n("n-", i) + "=v");
  for (int i = 0; i < 20; ++i) settings.push_back(n("m-", i) + "=v");
  std::sort(settings.begin(), settings.end());
  want.clear();
  for (const auto& s : settings) want += (want.empty() ? "" : ",") + s;
  EXPECT_EQ(raw.scalar("SELECT group_concat(kv) FROM (SELECT key || '=' || value AS kv FROM settings ORDER BY kv)"),
            want);
}
