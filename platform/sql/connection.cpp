#include "platform/sql/sql.hpp"

#include "platform/text/utf8.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace panelwright::sql {

std::string database_error(int extended_code, std::string_view message) {
  std::string out = "error returned from database: (code: ";
  out += std::to_string(extended_code);
  out += ") ";
  out += message;
  return out;
}

// A null handle is reported as SQLITE_NOMEM; otherwise the handle's last extended code and message
// are used.
std::string database_error(sqlite3* db) {
  if (db == nullptr) return database_error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  return database_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

std::string communication_error(std::string_view cause) {
  std::string out = "error communicating with database: ";
  out += cause;
  return out;
}

// Returns nothing for valid UTF-8; otherwise a message giving the byte index where the first bad
// sequence starts, with its length unless the sequence is only incomplete.
std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto bad = text::first_utf8_error(bytes);
  if (!bad) return std::nullopt;
  if (bad->incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(bad->index);
  return "invalid utf-8 sequence of " + std::to_string(bad->length) + " bytes from index " + std::to_string(bad->index);
}

std::string_view file_name_of(std::string_view url) {
  for (std::string_view prefix : {std::string_view("sqlite://"), std::string_view("sqlite:")}) {
    if (url.starts_with(prefix)) return url.substr(prefix.size());
  }
  return url;
}

// Rows ----------------------------------------------------------------------

namespace {

// Any type code not listed is named NULL.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

std::string decode_error(sqlite3_stmt* stmt, int index, std::string_view cause) {
  std::string out = "error occurred while decoding column \"";
  out += sqlite3_column_name(stmt, index);
  out += "\": ";
  out += cause;
  return out;
}

// For example, reading an INTEGER column as text gives: mismatched types; a field of type text
// takes SQL type TEXT, but the stored value is of SQL type INTEGER.
std::string mismatch(sqlite3_stmt* stmt, int index, std::string_view field, std::string_view wanted) {
  std::string cause = "mismatched types; a field of type ";
  cause += field;
  cause += " takes SQL type ";
  cause += wanted;
  cause += ", but the stored value is of SQL type ";
  cause += storage_class_name(sqlite3_column_type(stmt, index));
  return decode_error(stmt, index, cause);
}

}  // namespace

// Linear, exact and case-sensitive scan of the result column names; when two columns share a name,
// the first one wins.
std::expected<int, std::string> Row::position(std::string_view column) const {
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    if (name != nullptr && column == name) return i;
  }
  return std::unexpected("no column found for name: " + std::string(column));
}

// NULL reads as an empty view. The view points into SQLite's buffer for the current row, so it
// lasts only until the statement steps or resets. Text that is not valid UTF-8 is an error rather
// than being passed on.
std::expected<std::string_view, std::string> Row::text_view_at(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
      return std::string_view();
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      // The length is read after sqlite3_column_text so it counts the text form just fetched; a
      // null pointer is taken as empty.
      std::string_view bytes(p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
      if (auto bad = utf8_error(bytes)) return std::unexpected(decode_error(stmt_, i, *bad));
      return bytes;
    }
    default:
      return std::unexpected(mismatch(stmt_, i, "text", "TEXT"));
  }
}

std::expected<std::string, std::string> Row::text_at(int i) const {
  auto bytes = text_view_at(i);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(*bytes);
}

// Only INTEGER storage is accepted; REAL values and numeric-looking TEXT are mismatches, not
// conversions.
std::expected<std::optional<std::int64_t>, std::string> Row::optional_int64_at(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
      return std::optional<std::int64_t>();
    case SQLITE_INTEGER:
      return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, i));
    default:
      return std::unexpected(mismatch(stmt_, i, "64-bit integer", "INTEGER"));
  }
}

// NULL reads as 0. Values outside the 32-bit range fail instead of being truncated: 3000000000 is
// an error, -5 is returned as is.
std::expected<std::int32_t, std::string> Row::int32_at(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER: {
      const std::int64_t v = sqlite3_column_int64(stmt_, i);
      if (v < INT32_MIN || v > INT32_MAX) {
        return std::unexpected(decode_error(stmt_, i, "out of range integral type conversion attempted"));
      }
      return static_cast<std::int32_t>(v);
    }
    default:
      return std::unexpected(mismatch(stmt_, i, "32-bit integer", "INTEGER"));
  }
}

// NULL reads as an empty blob; otherwise the bytes are copied out of SQLite's buffer.
std::expected<Blob, std::string> Row::blob_at(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
      return Blob();
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
      const int len = sqlite3_column_bytes(stmt_, i);
      return Blob(p, p + len);
    }
    default:
      return std::unexpected(mismatch(stmt_, i, "byte string", "BLOB"));
  }
}

std::expected<std::string, std::string> Row::text(std::string_view column) const {
  auto i = position(column);
  if (!i) return std::unexpected(std::move(i.error()));
  return text_at(*i);
}

std::expected<std::optional<std::int64_t>, std::string> Row::optional_int64(std::string_view column) const {
  auto i = position(column);
  if (!i) return std::unexpected(std::move(i.error()));
  return optional_int64_at(*i);
}

// Unlike optional_int64, NULL comes back as 0.
std::expected<std::int64_t, std::string> Row::int64(std::string_view column) const {
  auto v = optional_int64(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(0);
}

std::expected<std::int32_t, std::string> Row::int32(std::string_view column) const {
  auto i = position(column);
  if (!i) return std::unexpected(std::move(i.error()));
  return int32_at(*i);
}

std::expected<Blob, std::string> Row::blob(std::string_view column) const {
  auto i = position(column);
  if (!i) return std::unexpected(std::move(i.error()));
  return blob_at(*i);
}

// Connections ---------------------------------------------------------------

std::expected<Connection, std::string> Connection::open(std::string_view file, const ConnectOptions& options) {
  // NOMUTEX drops SQLite's own per-connection locking, so one Connection must not be used by two
  // threads at once. Without `create`, a missing file fails to open.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const std::string name(file);
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle's message is read before it is closed; sqlite3_close_v2 accepts a null handle.
    std::string error = db != nullptr ? database_error(db) : database_error(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  Connection conn(db, options.statement_cache_capacity);
  sqlite3_extended_result_codes(db, 1);
  // Kept on the heap so the address handed to SQLite as the handler's argument stays fixed when
  // the Connection is moved.
  conn.busy_ = std::make_unique<BusyWait>();
  conn.busy_->limit = options.busy_timeout;
  sqlite3_busy_handler(db, &Connection::on_busy, conn.busy_.get());
  if (options.wal) {
    if (auto r = conn.execute_script("PRAGMA journal_mode = WAL"); !r) return std::unexpected(std::move(r.error()));
  }
  // SQLite leaves foreign key checks off per connection, so each connection turns them on.
  if (auto r = conn.execute_script("PRAGMA foreign_keys = ON"); !r) return std::unexpected(std::move(r.error()));
  return conn;
}

// Waits for a lock held by another connection, at most the busy timeout. Short
// waits are polled often, so that writers queued on the file take turns
// quickly; longer ones back off to a tenth of the time already waited.
int Connection::on_busy(void* wait, int count) {
  auto* w = static_cast<BusyWait*>(wait);
  const auto now = std::chrono::steady_clock::now();
  // The first call of a wait starts the clock at waiting_since when prepare_bound or
  // count_wait_from set it, so time spent at the gate counts against the same limit.
  if (count == 0) w->since = w->waiting_since.value_or(now);
  const auto waited = now - w->since;
  // Returning 0 makes SQLite give up with SQLITE_BUSY.
  if (waited >= w->limit) return 0;
  if (count < 4) {
    std::this_thread::yield();
    return 1;
  }
  using std::chrono::microseconds;
  // Waited 5 ms gives 500 µs; waited 100 µs gives 10 µs, raised to 20 µs; waited 50 ms gives 5 ms,
  // cut to 2 ms.
  auto pause = std::clamp<std::chrono::steady_clock::duration>(waited / 10, microseconds(20), microseconds(2000));
  // Keeps the last sleep inside the limit: with a 1 s limit and 999.5 ms waited, the 2 ms pause
  // becomes 0.5 ms.
  pause = std::min<std::chrono::steady_clock::duration>(pause, w->limit - waited);
  std::this_thread::sleep_for(pause);
  return 1;
}

// The source is left with a null handle, so its destructor only clears empty containers; the
// cached statements move with the handle they belong to.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      busy_(std::move(other.busy_)),
      gate_(other.gate_),
      cache_capacity_(other.cache_capacity_),
      cache_(std::move(other.cache_)),
      index_(std::move(other.index_)) {}

// This object's own statements and handle are closed before taking over the other's.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    busy_ = std::move(other.busy_);
    gate_ = other.gate_;
    cache_capacity_ = other.cache_capacity_;
    cache_ = std::move(other.cache_);
    index_ = std::move(other.index_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // The index holds iterators into the cache list, so it is emptied before the list.
  index_.clear();
  for (auto& c : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  // Every cached statement is finalized first, so the handle has no statements left open on it
  // when sqlite3_close_v2 runs.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::expected<sqlite3_stmt*, std::string> Connection::prepare_bound(std::string_view sql,
                                                                    std::span<const Param> params) {
  sqlite3_stmt* stmt = nullptr;
  // A hit moves the entry to the front, so the back is always the least recently used. A miss is
  // compiled as a persistent statement and put at the front; with capacity 2, using A, B and then
  // C evicts A. With capacity 0 nothing is cached and finish finalizes the statement.
  if (auto it = index_.find(sql); it != index_.end()) {
    cache_.splice(cache_.begin(), cache_, it->second);
    stmt = it->second->stmt;
  } else {
    const int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(database_error(db_));
    // SQLite reports success with no statement for text made only of blanks or comments.
    if (stmt == nullptr) {  // only blanks or comments: nothing to run
      return std::unexpected(database_error(SQLITE_MISUSE, "statement holds no SQL"));
    }
    if (cache_capacity_ > 0) {
      cache_.push_front(Cached{std::string(sql), stmt, {}, {}, 0});
      index_.emplace(cache_.front().sql, cache_.begin());
      if (cache_.size() > cache_capacity_) {
        index_.erase(cache_.back().sql);
        sqlite3_finalize(cache_.back().stmt);
        cache_.pop_back();
      }
    }
  }
  // Only statements that may write take the gate. The wait is limited to what is left of the busy
  // limit since waiting_since, which stays set until finish: with a 5 s limit and 1 s already
  // waited, try_lock_for gets 4 s. If the gate is not taken in time, the statement still runs, and
  // SQLite's busy handler waits for what is left.
  if (gate_ != nullptr && busy_ && !sqlite3_stmt_readonly(stmt)) {
    const auto now = std::chrono::steady_clock::now();
    if (!busy_->waiting_since) busy_->waiting_since = now;
    const auto waited = now - *busy_->waiting_since;
    gate_held_ = gate_->try_lock_for(std::max(busy_->limit - waited, std::chrono::steady_clock::duration::zero()));
  }
  // Parameters bind to positions 1 to n in order. SQLITE_TRANSIENT makes SQLite copy text and
  // blobs, so params need not outlive the call; text is bound with its length, so embedded NUL
  // bytes are kept.
  for (std::size_t k = 0; k < params.size(); ++k) {
    const int at = static_cast<int>(k + 1);
    const Param& p = params[k];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(p)) {
      rc = sqlite3_bind_null(stmt, at);
    } else if (const auto* i = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt, at, *i);
    } else if (const auto* d = std::get_if<double>(&p)) {
      rc = sqlite3_bind_double(stmt, at, *d);
    } else if (const auto* s = std::get_if<std::string>(&p)) {
      rc = sqlite3_bind_text64(stmt, at, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Blob>(&p)) {
      rc = sqlite3_bind_blob64(stmt, at, b->data(), b->size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      // The bind error is read before finish, because the reset in finish can change the handle's
      // message; finish also releases a gate taken above.
      std::string error = database_error(db_);
      (void)finish(stmt, {});
      return std::unexpected(std::move(error));
    }
  }
  return stmt;
}

// Returns true while a row is ready and false once the statement is done.
std::expected<bool, std::string> Connection::step(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(database_error(db_));
}

// Reset and cleared bindings let a cached statement start fresh, with no parameter left over from
// this run. Clearing waiting_since gives the next statement a full busy budget. Statements not in
// the cache are finalized here; the result is passed through unchanged.
std::expected<void, std::string> Connection::finish(sqlite3_stmt* stmt, std::expected<void, std::string> result) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (busy_) busy_->waiting_since.reset();
  if (gate_held_) {
    gate_held_ = false;
    gate_->unlock();
  }
  // Usually the statement just used, at the front of the cache.
  const bool cached = (!cache_.empty() && cache_.front().stmt == stmt) ||
                      std::any_of(cache_.begin(), cache_.end(), [stmt](const Cached& c) { return c.stmt == stmt; });
  if (!cached) sqlite3_finalize(stmt);
  return result;
}

// Lets a caller start the wait clock at an earlier moment; prepare_bound keeps a value already
// set.
void Connection::count_wait_from(std::chrono::steady_clock::time_point since) {
  if (busy_) busy_->waiting_since = since;
}

std::span<const int> Connection::positions(sqlite3_stmt* stmt, std::span<const std::string_view> columns,
                                           std::vector<int>& scratch) {
  // A statement just prepared or found by prepare_bound is at the front of the cache.
  Cached* entry = !cache_.empty() && cache_.front().stmt == stmt ? &cache_.front() : nullptr;
  // Counts the times SQLite compiled the statement again (after a schema
  // change, e.g. by another connection): its result columns may have moved.
  const int prepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  // The cached map is reused only when the same names come in the same order and SQLite has not
  // recompiled the statement since the map was made.
  if (entry != nullptr && entry->prepared == prepared &&
      std::equal(entry->names.begin(), entry->names.end(), columns.begin(), columns.end())) {
    return entry->at;
  }
  const Row row(stmt);
  scratch.clear();
  scratch.reserve(columns.size());
  // A name not found among the result columns maps to -1.
  for (std::string_view c : columns) scratch.push_back(row.position(c).value_or(-1));
  // For a statement that is not at the front of the cache, the span points into the caller's
  // scratch vector and lasts only as long as that vector is unchanged.
  if (entry == nullptr) return scratch;
  entry->names.assign(columns.begin(), columns.end());
  entry->at = std::move(scratch);
  entry->prepared = prepared;
  return entry->at;
}

// Steps to the end and discards any rows. sqlite3_changes64 counts rows changed by the last
// completed INSERT, UPDATE or DELETE on this handle, so a statement that changes nothing returns
// the count left by an earlier one.
std::expected<std::uint64_t, std::string> Connection::execute(std::string_view sql, std::span<const Param> params) {
  auto stmt = prepare_bound(sql, params);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto more = step(*stmt);
    if (!more) {
      auto r = finish(*stmt, std::unexpected(std::move(more.error())));
      return std::unexpected(std::move(r.error()));
    }
    if (!*more) break;
  }
  const auto changes = static_cast<std::uint64_t>(sqlite3_changes64(db_));
  (void)finish(*stmt, {});
  return changes;
}

// Runs each statement of the text in turn, without the cache, parameters, gate or wait clock, and
// discards rows. It stops at the first failure, leaving earlier statements done; the tail pointer
// moves p to the next statement.
std::expected<void, std::string> Connection::execute_script(std::string_view script) {
  const char* p = script.data();
  const char* end = script.data() + script.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail) != SQLITE_OK) {
      return std::unexpected(database_error(db_));
    }
    p = tail;
    if (stmt == nullptr) continue;  // blanks or a comment at the end
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      std::string error = database_error(db_);
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(error));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

bool Connection::ping() {
  if (db_ == nullptr) return false;
  // Only whether the query succeeds matters; the row is ignored.
  return query("SELECT 1", {}, [](const Row&) -> std::expected<bool, std::string> { return false; }).has_value();
}

// Opens with create and WAL, then closes the connection when it goes out of scope; the journal
// mode is stored in the file and stays for later connections.
std::expected<void, std::string> create_database(std::string_view url, std::chrono::milliseconds busy_timeout) {
  ConnectOptions options;
  options.create = true;
  options.wal = true;
  options.busy_timeout = busy_timeout;
  options.statement_cache_capacity = 0;
  auto conn = Connection::open(file_name_of(url), options);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return {};
}

}  // namespace panelwright::sql
