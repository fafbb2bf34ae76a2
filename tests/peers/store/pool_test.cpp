// The connection pool against a real SQLite file.
#include "platform/runtime/runtime.hpp"
#include "platform/sql/sql.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <asio/strand.hpp>
#include <asio/use_future.hpp>

namespace fs = std::filesystem;
namespace rt = panelwright::runtime;
namespace sql = panelwright::sql;
using namespace std::chrono_literals;

namespace {

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pw-pool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = (dir_ / "t.sqlite").string();
    ASSERT_TRUE(sql::create_database("sqlite://" + file_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<sql::Pool> open(sql::PoolOptions o = {}) {
    auto p = rt::block_on(sql::Pool::open(file_, o));
    if (!p) ADD_FAILURE() << p.error();
    return p ? *p : nullptr;
  }
  static std::expected<std::uint64_t, std::string> exec(sql::Pool& pool, std::string text) {
    return rt::block_on(pool.run([&text](sql::Connection& c) { return c.execute(text); }));
  }
  // Another connection on the file, holding its write lock until `unlock`.
  sqlite3* lock_file() {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    return other;
  }
  static void unlock(sqlite3* other) {
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  // Waits, bounded, for `done`.
  template <class F>
  static ::testing::AssertionResult eventually(F done, std::string_view what = "the condition") {
    return panelwright::testing::wait_until(done, 20s, what);
  }

  fs::path dir_;
  std::string file_;
};

// The error text of a failed outcome, "" for a success.
template <class E>
std::string error_of(const E& r) {
  return r ? std::string() : std::string(r.error());
}

rt::Task<std::expected<sql::Lease, std::string>> acquire(std::shared_ptr<sql::Pool> pool) {
  co_return co_await pool->acquire();
}

// Starts `task` on a strand of its own and returns once it has run up to its
// first wait (a request the pool queues, a statement the lane queues): the
// strand runs the handler posted after the task's start only then.
template <class T>
std::future<T> start_until_it_waits(rt::Task<T> task) {
  auto strand = asio::make_strand(rt::executor());
  auto outcome = asio::co_spawn(strand, std::move(task), asio::use_future);
  asio::post(strand, asio::use_future).get();
  return outcome;
}

}  // namespace

TEST_F(Pool, CreateStepSetsWalAndThePoolOpensOneConnection) {
  auto pool = open();
  EXPECT_EQ(pool->open_connections(), 1u);
  EXPECT_EQ(pool->idle_connections(), 1u);
  auto mode = rt::block_on(pool->run([](sql::Connection& c) -> std::expected<std::string, std::string> {
    std::string m;
    auto r = c.query("PRAGMA journal_mode", {}, [&](const sql::Row& row) -> std::expected<bool, std::string> {
      m = *row.text("journal_mode");
      return false;
    });
    if (!r) return std::unexpected(r.error());
    return m;
  }));
  EXPECT_EQ(mode.value_or("?"), "wal");
}

TEST_F(Pool, OpeningOnAMissingFileFails) {
  auto p = rt::block_on(sql::Pool::open((dir_ / "absent.sqlite").string()));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "error returned from database: (code: 14) unable to open database file");
  EXPECT_FALSE(fs::exists(dir_ / "absent.sqlite"));
}

TEST_F(Pool, EleventhRequestWaitsFirstComeFirstServedThenTimesOut) {
  sql::PoolOptions o;
  o.acquire_timeout = 2s;
  auto pool = open(o);
  std::vector<sql::Lease> held;
  for (int i = 0; i < 10; ++i) held.push_back(std::move(*rt::block_on(pool->acquire())));
  EXPECT_EQ(pool->open_connections(), 10u);

  auto first = start_until_it_waits(acquire(pool));
  auto second = start_until_it_waits(acquire(pool));
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  held.pop_back();  // one connection comes back: the earlier request gets it
  ASSERT_EQ(first.wait_for(1s), std::future_status::ready);
  auto got = first.get();  // held until the end, so nothing more comes back
  EXPECT_TRUE(got);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  auto late = second.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "pool timed out while waiting for an open connection");
  EXPECT_EQ(pool->open_connections(), 10u);
}

TEST_F(Pool, WriteMeetingAHeldLockFailsAfterTheBusyTimeout) {
  sql::PoolOptions o;
  o.busy_timeout = 200ms;
  auto pool = open(o);
  ASSERT_TRUE(exec(*pool, "CREATE TABLE t (a)"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  auto r = exec(*pool, "INSERT INTO t VALUES (2)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "error returned from database: (code: 5) database is locked");

  // Writers of the pool queued behind one another still wait one busy timeout
  // each, not one per writer ahead of them.
  o.busy_timeout = 500ms;
  auto queued = open(o);
  auto timed_write = [](std::shared_ptr<sql::Pool> p) -> rt::Task<std::pair<std::string, double>> {
    const auto t0 = std::chrono::steady_clock::now();
    std::string text = "INSERT INTO t VALUES (4)";
    auto r = co_await p->run([&text](sql::Connection& c) { return c.execute(text); });
    co_return std::pair{error_of(r), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  };
  std::vector<std::future<std::pair<std::string, double>>> writers;
  for (int i = 0; i < 3; ++i) writers.push_back(asio::co_spawn(rt::executor(), timed_write(queued), asio::use_future));
  for (auto& w : writers) {
    auto [error, seconds] = w.get();
    EXPECT_EQ(error, "error returned from database: (code: 5) database is locked");
    EXPECT_LT(seconds, 0.95);
  }

  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(exec(*pool, "INSERT INTO t VALUES (3)"));
}

TEST_F(Pool, IdleConnectionsCloseAndOldOnesAreNotTakenBack) {
  sql::PoolOptions o;
  o.idle_timeout = 100ms;
  auto pool = open(o);
  EXPECT_TRUE(eventually([&] { return pool->open_connections() == 0; }, "the idle connection to close"));
  EXPECT_TRUE(exec(*pool, "CREATE TABLE t (a)"));

  sql::PoolOptions young;
  young.max_lifetime = 100ms;
  young.idle_timeout = 1h;
  auto aging = open(young);
  {
    auto lease = rt::block_on(aging->acquire());
    ASSERT_TRUE(lease);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(aging->idle_connections(), 0u);
  EXPECT_TRUE(eventually([&] { return aging->open_connections() == 0; }, "the old connection to close"));
  EXPECT_TRUE(exec(*aging, "INSERT INTO t VALUES (1)"));
}

TEST_F(Pool, StatementErrorsAndCacheLimit) {
  sql::PoolOptions o;
  o.statement_cache_capacity = 2;
  auto pool = open(o);
  ASSERT_TRUE(exec(*pool, "CREATE TABLE t (a NOT NULL, UNIQUE (a))"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(exec(*pool, "INSERT INTO t VALUES (" + std::to_string(i) + ")"));
  }
  auto dup = exec(*pool, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(error_of(dup), "error returned from database: (code: 2067) UNIQUE constraint failed: t.a");
  auto null = exec(*pool, "INSERT INTO t VALUES (NULL)");
  EXPECT_EQ(error_of(null), "error returned from database: (code: 1299) NOT NULL constraint failed: t.a");
  auto syntax = exec(*pool, "INSERT INTO");
  EXPECT_TRUE(error_of(syntax).starts_with("error returned from database: (code: 1) ")) << error_of(syntax);
  const sql::Param bound[] = {std::int64_t{9}};
  auto changed =
      rt::block_on(pool->run([&](sql::Connection& c) { return c.execute("DELETE FROM t WHERE a < ?", bound); }));
  EXPECT_EQ(changed.value_or(0), 5u);
}

namespace {

// Writes `value` into t through the writer lane; `started` counts the callers
// that are about to queue their statement.
rt::Task<std::string> lane_insert(sql::Pool& pool, std::int64_t value, std::atomic<int>* started) {
  const sql::Param params[] = {value};
  auto write = pool.write("INSERT INTO t VALUES (?)", params);
  started->fetch_add(1);
  co_return error_of(co_await std::move(write));
}

}  // namespace

TEST_F(Pool, LaneAnswersEveryQueuedWriteAlsoWhenThePoolIsGone) {
  auto pool = open();
  ASSERT_TRUE(exec(*pool, "CREATE TABLE t (a UNIQUE)"));
  // The lane's first statement waits for this lock while the others queue up.
  sqlite3* other = lock_file();
  constexpr int kWriters = 60;
  std::atomic<int> started{0};
  std::vector<std::future<std::string>> writes;
  for (int i = 0; i < kWriters; ++i) {
    // Value 7 twice: exactly one of the two fails, with its own error.
    const std::int64_t value = i == kWriters - 1 ? 7 : i;
    writes.push_back(start_until_it_waits(lane_insert(*pool, value, &started)));
  }
  ASSERT_TRUE(eventually([&] { return started.load() == kWriters; }));
  pool.reset();
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

  int failed = 0;
  for (auto& w : writes) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    const std::string error = w.get();
    if (!error.empty()) {
      ++failed;
      EXPECT_EQ(error, "error returned from database: (code: 2067) UNIQUE constraint failed: t.a");
    }
  }
  EXPECT_EQ(failed, 1);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT count(*) FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), kWriters - 1);
  sqlite3_finalize(st);
  sqlite3_close(other);
}

TEST_F(Pool, LaneWritesWaitOneBusyTimeoutEachAndTheLaneConnectionIsOneOfTheLimit) {
  sql::PoolOptions o;
  o.busy_timeout = 500ms;
  auto pool = open(o);
  ASSERT_TRUE(exec(*pool, "CREATE TABLE t (a)"));
  sqlite3* other = lock_file();
  auto timed = [](std::shared_ptr<sql::Pool> p) -> rt::Task<std::pair<std::string, double>> {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = co_await p->write("INSERT INTO t VALUES (1)");
    co_return std::pair{error_of(r), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  };
  std::vector<std::future<std::pair<std::string, double>>> writers;
  for (int i = 0; i < 3; ++i) writers.push_back(asio::co_spawn(rt::executor(), timed(pool), asio::use_future));
  for (auto& w : writers) {
    auto [error, seconds] = w.get();
    EXPECT_EQ(error, "error returned from database: (code: 5) database is locked");
    EXPECT_LT(seconds, 0.95);  // not one busy timeout per statement ahead in the queue
  }
  unlock(other);

  // With every connection lent, the lane waits like any request and times out.
  sql::PoolOptions one;
  one.max_connections = 1;
  one.acquire_timeout = 300ms;
  auto single = open(one);
  {
    auto held = rt::block_on(single->acquire());
    ASSERT_TRUE(held);
    auto r = rt::block_on(single->write("INSERT INTO t VALUES (2)"));
    EXPECT_EQ(error_of(r), "pool timed out while waiting for an open connection");
  }
  EXPECT_EQ(rt::block_on(single->write("INSERT INTO t VALUES (3)")).value_or(0), 1u);
  EXPECT_EQ(single->open_connections(), 1u);
}

TEST_F(Pool, QueriesByColumnNamesKeepPositionsPerStatementAndNames) {
  auto pool = open();
  // Reads the columns `names` of the one row of `text`, joined by ",".
  auto read = [&](std::string text, std::vector<std::string_view> names) {
    return rt::block_on(pool->run([&](sql::Connection& c) -> std::expected<std::string, std::string> {
      std::string out = "rows:";
      auto r = c.query(text, {}, names,
                       [&](const sql::Row& row, std::span<const int> at) -> std::expected<bool, std::string> {
                         for (std::size_t k = 0; k < names.size(); ++k)
                           out += (k ? "," : "") + row.text_at(at[k]).value_or("?");
                         return true;
                       });
      if (!r) return std::unexpected(r.error());
      return out;
    }));
  };
  const std::string select = "SELECT 'x' AS a, 'y' AS b";
  EXPECT_EQ(read(select, {"b", "a"}).value_or("error"), "rows:y,x");
  EXPECT_EQ(read(select, {"a"}).value_or("error"), "rows:x");  // same statement, other names
  EXPECT_EQ(read(select, {"b", "a"}).value_or("error"), "rows:y,x");
  EXPECT_EQ(error_of(read(select, {"a", "c"})), "no column found for name: c");
  EXPECT_EQ(read("SELECT 'x' AS a WHERE 0", {"c"}).value_or("error"), "rows:");  // no row, nothing to read
}

TEST_F(Pool, AConnectionsStatementsRunOnItsOwnThread) {
  auto pool = open();
  auto thread_of_run = [&] {
    return rt::block_on(pool->run(
        [](sql::Connection&) -> std::expected<std::thread::id, std::string> { return std::this_thread::get_id(); }));
  };
  // One caller at a time gets the same idle connection, so the same thread,
  // never the caller's or a runtime worker's.
  const auto first = thread_of_run();
  ASSERT_TRUE(first);
  EXPECT_NE(*first, std::this_thread::get_id());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(thread_of_run().value_or(std::thread::id()), *first);
  EXPECT_EQ(pool->open_connections(), 1u);
}

TEST(ConnectionThread, RunsJobsInOrderAndEndsAfterTheQueuedOnesAlsoFromItsOwnJob) {
  std::vector<int> ran;
  {
    sql::ConnectionThread t;
    for (int i = 0; i < 5; ++i) {
      t.post([&ran, i] {
        std::this_thread::sleep_for(2ms);
        ran.push_back(i);
      });
    }
  }  // the jobs still queued run before the thread ends
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));

  // The last owner dropped by a job on the thread itself (as when a pool ends
  // on its writer lane): the thread ends on its own, after that job.
  auto* t = new sql::ConnectionThread();
  std::promise<void> deleted;
  t->post([t, &deleted] {
    delete t;
    deleted.set_value();
  });
  EXPECT_EQ(deleted.get_future().wait_for(5s), std::future_status::ready);
}
