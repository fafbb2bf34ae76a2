/*
 * Runs one SQL statement per settings operation on the shared pool and turns a stored value into
 * the JSON text answered to callers. The write functions bind their parameters in statement order
 * and hand them to execute, which reduces the write's result to success or the database's error
 * text. find queries by key and category on a pool connection and keeps the value column of the
 * first row.
 */
#include "src/db/settings.hpp"

#include "platform/json/json.hpp"

namespace panelwright::db::settings {
namespace {

// Each static_assert pins its statement's exact length, so editing the text also means updating
// the asserted size.
constexpr std::string_view kInsert = "INSERT INTO settings (key, value, category) VALUES (?1, ?2, ?3)";
static_assert(kInsert.size() == 63);

// SQLite accepts this ON CONFLICT target only when a unique index or constraint covers (key,
// category).
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value, category) \n         VALUES (?1, ?2, ?3) \n"
    "         ON CONFLICT(key, category) DO UPDATE SET value = excluded.value";
static_assert(kUpsert.size() == 147);

// This matches by key alone, so a key stored under several categories gets every one of them
// updated. The placeholders take the value first and the key second.
constexpr std::string_view kUpdate = "\n        UPDATE settings \n        SET value = ?\n        WHERE key = ?\n    ";
static_assert(kUpdate.size() == 74);

constexpr std::string_view kDelete = "DELETE FROM settings WHERE key = ?";
static_assert(kDelete.size() == 34);

constexpr std::string_view kSelect = "SELECT * FROM settings WHERE key = ?1 AND category = ?2";
static_assert(kSelect.size() == 55);

constexpr std::size_t kMaxDepth = 127;

using Done = std::expected<void, std::string>;

constexpr std::string_view kColumns[] = {"key", "value", "category"};

// params is taken by value so the vector lives in this coroutine's frame until the write finishes.
// The write's row count is discarded.
runtime::Task<Done> execute(const DatabasePool& pool, std::string_view sql, std::vector<sql::Param> params) {
  auto r = co_await pool.sql().write(sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Done{};
}

}  // namespace

runtime::Task<Done> insert(const DatabasePool& pool, Setting s) {
  std::vector<sql::Param> params{std::move(s.key), std::move(s.value), std::move(s.category)};
  co_return co_await execute(pool, kInsert, std::move(params));
}

runtime::Task<Done> upsert(const DatabasePool& pool, Setting s) {
  std::vector<sql::Param> params{std::move(s.key), std::move(s.value), std::move(s.category)};
  co_return co_await execute(pool, kUpsert, std::move(params));
}

runtime::Task<Done> update_value(const DatabasePool& pool, std::string key, std::string new_value) {
  std::vector<sql::Param> params{std::move(new_value), std::move(key)};
  co_return co_await execute(pool, kUpdate, std::move(params));
}

runtime::Task<Done> remove(const DatabasePool& pool, std::string key) {
  std::vector<sql::Param> params{std::move(key)};
  co_return co_await execute(pool, kDelete, std::move(params));
}

runtime::Task<std::expected<std::optional<std::string>, std::string>> find(const DatabasePool& pool, std::string key,
                                                                           std::string category) {
  std::vector<sql::Param> params{std::move(key), std::move(category)};
  co_return co_await pool.sql().run(
      [&params](sql::Connection& c) -> std::expected<std::optional<std::string>, std::string> {
        std::optional<std::string> value;
        auto r = c.query(kSelect, params, kColumns,
                         [&](const sql::Row& row, std::span<const int> at) -> std::expected<bool, std::string> {
                           // Every column is decoded as text, so a failure on key or category also
                           // fails the lookup, even though only value is kept.
                           for (std::size_t k = 0; k < std::size(kColumns); ++k) {
                             auto t = row.text_at(at[k]);
                             if (!t) return std::unexpected(std::move(t.error()));
                             if (kColumns[k] == "value") value = std::move(*t);
                           }
                           // Returning false ends the query after one row. With no row, value
                           // stays empty and the pair reads as absent.
                           return false;  // the first row only
                         });
        if (!r) return std::unexpected(std::move(r.error()));
        return value;
      });
}

std::string value_as_json_text(std::string_view text) {
  auto parsed = json::parse(text, kMaxDepth);
  // Text that does not parse becomes a JSON string, e.g. hello answers as "hello" in quotes, while
  // [1, 2] is rewritten as [1,2]. A failed write answers "{}".
  json::Value value = parsed ? std::move(*parsed) : json::Value(std::string(text));
  auto written = json::write(value);
  if (!written) return "{}";
  return std::move(*written);
}

}  // namespace panelwright::db::settings
