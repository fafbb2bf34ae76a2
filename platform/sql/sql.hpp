#pragma once
// Our SQL toolkit on the SQLite C API: connections with a statement cache,
// positional parameters, rows read by column name, the error texts, the
// create-database operation and an asynchronous connection pool.
//
// Errors are values: every failure is the database error text, e.g.
//   "error returned from database: (code: 2067) UNIQUE constraint failed: plates.name"
//   "error occurred while decoding column \"width\": out of range integral type conversion attempted"
//   "pool timed out while waiting for an open connection"
// Nothing here throws past its interface.
//
// Threads: a Connection is used by one thread at a time. Each connection of a
// pool has a thread of its own that runs its statements; the awaiting task's
// worker stays free.
//
// Locking: a function that needs a mutex held takes the lock as its first
// parameter (`const std::unique_lock<std::mutex>& held`, or a non-const one
// when it waits on a condition with it), so a caller cannot reach it without
// one; it checks that `held` owns the right mutex.

#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace panelwright::sql {

using Blob = std::vector<std::uint8_t>;

// One positional parameter, bound to ?1, ?2, ... (or bare "?") in order.
using Param = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";

// "error returned from database: (code: N) MESSAGE" for the connection's last
// failure, N being SQLite's extended result code.
std::string database_error(sqlite3* db);
std::string database_error(int extended_code, std::string_view message);
// "error communicating with database: " followed by `cause`.
std::string communication_error(std::string_view cause);

// Checks that `bytes` are valid UTF-8. On failure gives
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view bytes);

// Drops a leading "sqlite://" or "sqlite:"; the rest is the file name, unchanged.
std::string_view file_name_of(std::string_view url);

// One result row of a running statement. Valid only inside the row callback.
// Columns are found by name, or read at a position found once for the whole
// statement (`position`, or the query by column names below). A NULL reads as
// the empty text, 0, or no value for the optional reader. Every failure is a
// column-decoding error naming the column.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::expected<std::string, std::string> text(std::string_view column) const;
  std::expected<std::int32_t, std::string> int32(std::string_view column) const;
  std::expected<std::int64_t, std::string> int64(std::string_view column) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_int64(std::string_view column) const;
  std::expected<Blob, std::string> blob(std::string_view column) const;

  // The 0-based position of `column` in the result, or
  // "no column found for name: " and the name.
  std::expected<int, std::string> position(std::string_view column) const;
  // REQUIRES: 0 <= at < the result's column count.
  std::expected<std::string, std::string> text_at(int at) const;
  // As `text_at`, without a copy: the view is into the row's own bytes and
  // valid until the statement steps to the next row or ends.
  std::expected<std::string_view, std::string> text_view_at(int at) const;
  std::expected<std::int32_t, std::string> int32_at(int at) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_int64_at(int at) const;
  std::expected<Blob, std::string> blob_at(int at) const;

 private:
  sqlite3_stmt* stmt_;
};

struct ConnectOptions {
  bool create = false;  // create the file when missing (otherwise a missing file is an error)
  bool wal = false;     // execute "PRAGMA journal_mode = WAL" first
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache_capacity = 100;
};

// One open SQLite connection. Opening executes the pragmas (journal_mode = WAL
// when asked, then foreign_keys = ON) and sets the busy timeout; error codes are
// the extended ones. Statements are prepared once and kept in a cache of the
// most recently used texts.
class Connection {
 public:
  static std::expected<Connection, std::string> open(std::string_view file, const ConnectOptions& options);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one statement to its end; gives the number of rows it changed.
  std::expected<std::uint64_t, std::string> execute(std::string_view sql, std::span<const Param> params = {});

  // Runs one statement and calls `on_row(const Row&)` for each row. `on_row`
  // returns std::expected<bool, std::string>: true for the next row, false to
  // stop; an error stops and is the result.
  template <class F>
  std::expected<void, std::string> query(std::string_view sql, std::span<const Param> params, F&& on_row) {
    auto stmt = prepare_bound(sql, params);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto more = step(*stmt);
      if (!more) return finish(*stmt, std::unexpected(std::move(more.error())));
      if (!*more) return finish(*stmt, {});
      std::expected<bool, std::string> go = on_row(Row(*stmt));
      if (!go) return finish(*stmt, std::unexpected(std::move(go.error())));
      if (!*go) return finish(*stmt, {});
    }
  }

  // As `query`, reading the columns named `columns`: `on_row(const Row&,
  // std::span<const int> at)` gets their positions, at[k] being the position
  // of columns[k]. The positions are found at the first row and kept with the
  // cached statement; SQLite re-prepares a statement when the schema changed
  // (its first step notices), and then they are found again, so they always
  // name the columns of the result being read. A name the result lacks fails
  // the query at its first row with "no column found for name: " and the name.
  template <class F>
  std::expected<void, std::string> query(std::string_view sql, std::span<const Param> params,
                                         std::span<const std::string_view> columns, F&& on_row) {
    auto stmt = prepare_bound(sql, params);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::vector<int> scratch;
    std::span<const int> at;
    for (bool first = true;; first = false) {
      auto more = step(*stmt);
      if (!more) return finish(*stmt, std::unexpected(std::move(more.error())));
      if (!*more) return finish(*stmt, {});
      const Row row(*stmt);
      if (first) {
        // After the first step: a re-preparation has happened by now.
        at = positions(*stmt, columns, scratch);
        for (std::size_t k = 0; k < columns.size(); ++k) {
          if (at[k] < 0) return finish(*stmt, std::unexpected(std::move(row.position(columns[k]).error())));
        }
      }
      std::expected<bool, std::string> go = on_row(row, at);
      if (!go) return finish(*stmt, std::unexpected(std::move(go.error())));
      if (!*go) return finish(*stmt, {});
    }
  }

  // Executes every statement of `script` in order, without parameters.
  std::expected<void, std::string> execute_script(std::string_view script);

  // A cheap round trip that tells whether the connection still answers.
  bool ping();

  // Statements that write take `gate` first (waiting at most the busy timeout,
  // then going on without it), so that writers of one pool queue in memory
  // instead of polling the file lock. `gate` must outlive the statements.
  void set_write_gate(std::timed_mutex* gate) { gate_ = gate; }

  // The next statement counts its busy timeout from `since` (when its caller
  // began to wait, e.g. in a queue) instead of from its own first wait, so a
  // caller waits one busy timeout in all.
  void count_wait_from(std::chrono::steady_clock::time_point since);

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db, std::size_t cache_capacity) : db_(db), cache_capacity_(cache_capacity) {}
  void close();
  std::expected<sqlite3_stmt*, std::string> prepare_bound(std::string_view sql, std::span<const Param> params);
  std::expected<bool, std::string> step(sqlite3_stmt* stmt);  // true: a row is ready
  std::expected<void, std::string> finish(sqlite3_stmt* stmt, std::expected<void, std::string> result);
  // The positions of `columns` in `stmt`'s result (-1 for a missing name), kept
  // with the cached statement until it is re-prepared; `scratch` holds them
  // for an uncached one. REQUIRES: `stmt` has stepped to its first row.
  std::span<const int> positions(sqlite3_stmt* stmt, std::span<const std::string_view> columns,
                                 std::vector<int>& scratch);

  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
    std::vector<std::string> names;  // the names that `at` was found for
    std::vector<int> at;
    int prepared = 0;  // SQLite's re-preparation count of `stmt` when `at` was found
  };
  struct BusyWait {
    std::chrono::steady_clock::duration limit;
    std::chrono::steady_clock::time_point since;
    // When the statement's caller began to wait (for the write gate, or in a
    // queue): that wait and the file lock's wait share one busy timeout.
    std::optional<std::chrono::steady_clock::time_point> waiting_since;
  };
  static int on_busy(void* wait, int count);

  sqlite3* db_ = nullptr;
  std::unique_ptr<BusyWait> busy_;
  std::timed_mutex* gate_ = nullptr;
  bool gate_held_ = false;
  std::size_t cache_capacity_ = 100;
  std::list<Cached> cache_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> index_;
};

// Opens (creating it when missing) the database named by `url`, sets WAL mode
// and foreign keys, and closes it again. Fails with the database error text.
std::expected<void, std::string> create_database(std::string_view url,
                                                 std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
  std::size_t statement_cache_capacity = 100;
};

// One thread that runs the jobs posted to it in order, one at a time. A pooled
// connection keeps one for its life: its statements run on a thread whose
// memory and caches are warm with its work, and whose wake-up goes to that
// thread alone. Destroying it runs the jobs still queued, then ends the
// thread; on the thread itself (the last job dropped its owner) the thread
// ends on its own after that job.
class ConnectionThread {
 public:
  // Throws std::system_error when no thread can be started.
  ConnectionThread();
  ~ConnectionThread();
  ConnectionThread(const ConnectionThread&) = delete;
  ConnectionThread& operator=(const ConnectionThread&) = delete;

  void post(std::move_only_function<void()> job);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::move_only_function<void()>> jobs;  // guarded by `mutex`
    bool stopping = false;                             // guarded by `mutex`
  };
  static void serve(const std::shared_ptr<Queue>& queue);
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

class Pool;
// Everything a pool holds: its settings, open and idle connections, waiting
// requests and the writer lane. Shared by the pool, its leases and its tasks.
struct PoolState;

// A connection lent by the pool; it goes back when the lease ends (or is closed
// when it is too old or was marked broken).
class Lease {
 public:
  Lease();
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();
  // REQUIRES: the lease holds a connection: it came from a successful
  // `Pool::acquire` and has not been moved from or given back.
  Connection& connection() const;
  // REQUIRES: as for connection(). The thread that serves the connection.
  ConnectionThread& thread() const;
  // The connection failed its check; it is closed instead of going back.
  void mark_broken() { broken_ = true; }
  bool needs_ping() const { return needs_ping_; }

  struct Slot;

 private:
  friend struct PoolState;
  void give_back();
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Slot> slot_;
  bool needs_ping_ = false;
  bool broken_ = false;
};

// The connection pool: at most `max_connections` open, none opened ahead of
// need, requests served first come first served and each waiting at most
// `acquire_timeout` (then kPoolTimedOut), idle connections closed after
// `idle_timeout`, connections older than `max_lifetime` closed instead of being
// lent or taken back, and an idle connection pinged before it is lent. The
// upkeep runs as a background task on the runtime. Safe to use from any thread.
class Pool {
 public:
  // Opens the pool on the existing file named by `url` and checks it by opening
  // one connection, which is kept for reuse.
  static runtime::Task<std::expected<std::shared_ptr<Pool>, std::string>> open(std::string url,
                                                                               PoolOptions options = {});
  ~Pool();

  // Waits for a connection (the lease's check is done by `run`).
  runtime::Task<std::expected<Lease, std::string>> acquire();

  // Runs `fn(Connection&)` on a pooled connection, on the connection's thread.
  // `fn` returns std::expected<T, std::string>; so does `run`. Reads use it;
  // single writing statements belong on `write`.
  template <class F>
  auto run(F fn) -> runtime::Task<std::invoke_result_t<F&, Connection&>>;

  // Runs one writing statement (INSERT, UPDATE, DELETE, an upsert) on the
  // pool's writer lane and gives the number of rows it changed, or the
  // database error text. The lane is one connection leased from the pool (one
  // of its `max_connections`, leased when writes arrive and given back when
  // none wait), served by that connection's thread, which runs the queued
  // statements one after another, each its own autocommit statement, committed
  // before its caller is answered; the callers of one run of the queue are
  // answered together in one post to the runtime. A failing statement fails
  // its own caller only; when no connection can be leased, the callers queued
  // then get the pool's error. Every caller is answered exactly once, also when
  // the pool is destroyed while its statement waits: queued statements still
  // run. `sql` and `params` must stay valid until the call is answered.
  runtime::Task<std::expected<std::uint64_t, std::string>> write(std::string_view sql,
                                                                 std::span<const Param> params = {});

  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  const PoolOptions& options() const;

 private:
  explicit Pool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<PoolState> state_;
};

template <class F>
auto Pool::run(F fn) -> runtime::Task<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  for (;;) {
    auto lease = co_await acquire();
    if (!lease) co_return R(std::unexpect, std::move(lease.error()));
    std::optional<R> result;
    try {
      ConnectionThread* thread = &lease->thread();
      auto post = [thread](std::move_only_function<void()> job) { thread->post(std::move(job)); };
      result = co_await runtime::run_blocking_via(post, [&]() -> std::optional<R> {
        if (lease->needs_ping() && !lease->connection().ping()) {
          lease->mark_broken();
          return std::nullopt;
        }
        return fn(lease->connection());
      });
    } catch (const std::exception& e) {
      co_return R(std::unexpect, communication_error(e.what()));
    }
    if (result) co_return std::move(*result);
    // The idle connection failed its check and is closed; take another.
  }
}

// Migration runner ---------------------------------------------------------

// One compiled-in, forward-only migration; it runs inside a transaction.
struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

// The 48-byte SHA-384 digest of `bytes`.
Blob sha384(std::string_view bytes);

// Brings the file up to date with `migrations` (ascending versions) on one
// pooled connection, keeping the bookkeeping table `table`. Fails with the
// runner's error text ("while executing migrations: ...", "migration 2 was
// previously applied but has been modified", ...).
runtime::Task<std::expected<void, std::string>> migrate(Pool& pool, std::span<const Migration> migrations,
                                                        std::string table);

}  // namespace panelwright::sql
