/*
 * Applies versioned SQL migrations over one pooled connection and records each in a table of
 * version, description, success flag, SHA-384 checksum of the SQL and run time. migrate leases a
 * connection and, through run_blocking, pings it if the lease asks for that, then calls run_all.
 * run_all creates the table and stops when a row is marked unsuccessful, when an applied version
 * is missing from the given list, or when an applied migration's SQL has changed; otherwise it
 * applies the remaining migrations in list order, each in its own transaction together with its
 * record row.
 */
#include "platform/sql/sql.hpp"

#include <openssl/evp.h>

#include <sqlite3.h>

#include <algorithm>

namespace panelwright::sql {

Blob sha384(std::string_view bytes) {
  // SHA-384 yields 48 bytes; the buffer is trimmed to the length EVP_Digest reports.
  Blob digest(48);
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha384(), nullptr);
  digest.resize(len);
  return digest;
}

namespace {

using Result = std::expected<void, std::string>;

std::string executing(std::string_view db_error) { return "while executing migrations: " + std::string(db_error); }

// The migration's SQL and its record row share one transaction, so either both are kept or
// neither. The row is written with execution_time -1, then updated after COMMIT with the
// nanoseconds since BEGIN; if that update fails, the migration stays applied, -1 stays recorded
// and an error is returned.
Result apply(Connection& conn, const Migration& m, const Blob& checksum, const std::string& table) {
  if (auto r = conn.execute_script("BEGIN"); !r) return std::unexpected(executing(r.error()));
  const auto started = std::chrono::steady_clock::now();
  // The rollback's own result is dropped, so the error reported is the first failure.
  auto rollback = [&] { (void)conn.execute_script("ROLLBACK"); };
  if (auto r = conn.execute_script(m.sql); !r) {
    std::string text = "while executing migration " + std::to_string(m.version) + ": " + r.error();
    rollback();
    return std::unexpected(std::move(text));
  }
  const std::string insert = "INSERT INTO " + table +
                             " ( version, description, success, checksum, execution_time ) "
                             "VALUES ( ?1, ?2, TRUE, ?3, -1 )";
  // Fills ?1 with the version, ?2 with the description and ?3 with the checksum.
  const Param row[] = {m.version, std::string(m.description), checksum};
  if (auto r = conn.execute(insert, row); !r) {
    rollback();
    return std::unexpected(executing(r.error()));
  }
  if (auto r = conn.execute_script("COMMIT"); !r) {
    rollback();
    return std::unexpected(executing(r.error()));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  const Param timing[] = {static_cast<std::int64_t>(elapsed), m.version};
  if (auto r = conn.execute("UPDATE " + table + " SET execution_time = ?1 WHERE version = ?2", timing); !r) {
    return std::unexpected(executing(r.error()));
  }
  return {};
}

Result run_all(Connection& conn, std::span<const Migration> migrations, const std::string& table) {
  const std::string create = "CREATE TABLE IF NOT EXISTS " + table +
                             " (\n"
                             "    version BIGINT PRIMARY KEY,\n"
                             "    description TEXT NOT NULL,\n"
                             "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                             "    success BOOLEAN NOT NULL,\n"
                             "    checksum BLOB NOT NULL,\n"
                             "    execution_time BIGINT NOT NULL\n"
                             ")";
  if (auto r = conn.execute_script(create); !r) return std::unexpected(executing(r.error()));

  // The lowest version marked unsuccessful blocks every further migration until its row is
  // removed.
  std::optional<std::int64_t> dirty;
  auto r = conn.query("SELECT version FROM " + table + " WHERE success = false ORDER BY version LIMIT 1", {},
                      [&](const Row& row) -> std::expected<bool, std::string> {
                        auto v = row.int64("version");
                        if (!v) return std::unexpected(v.error());
                        dirty = *v;
                        return false;
                      });
  if (!r) return std::unexpected(executing(r.error()));
  if (dirty) {
    return std::unexpected("migration " + std::to_string(*dirty) + " is partially applied; fix and remove row from `" +
                           table + "` table");
  }

  std::vector<std::pair<std::int64_t, Blob>> applied;
  r = conn.query("SELECT version, checksum FROM " + table + " ORDER BY version", {},
                 [&](const Row& row) -> std::expected<bool, std::string> {
                   auto v = row.int64("version");
                   if (!v) return std::unexpected(v.error());
                   auto c = row.blob("checksum");
                   if (!c) return std::unexpected(c.error());
                   applied.emplace_back(*v, std::move(*c));
                   return true;
                 });
  if (!r) return std::unexpected(executing(r.error()));

  // Each version found in the table must still appear in the given list.
  for (const auto& [version, _] : applied) {
    const bool known =
        std::any_of(migrations.begin(), migrations.end(), [v = version](const Migration& m) { return m.version == v; });
    if (!known) {
      return std::unexpected("migration " + std::to_string(version) +
                             " was previously applied but is missing in the resolved migrations");
    }
  }

  // Migrations run in the order given, not sorted by version; with 1 and 2 applied and a list of
  // 1, 2, 3, the checksums of 1 and 2 are compared byte for byte and only 3 is applied.
  for (const Migration& m : migrations) {
    const Blob checksum = sha384(m.sql);
    auto it = std::find_if(applied.begin(), applied.end(), [&](const auto& a) { return a.first == m.version; });
    if (it != applied.end()) {
      if (it->second != checksum) {
        return std::unexpected("migration " + std::to_string(m.version) +
                               " was previously applied but has been modified");
      }
      continue;
    }
    if (auto a = apply(conn, m, checksum, table); !a) return a;
  }
  return {};
}

}  // namespace

// A failure to acquire a connection, a ping without an answer and any exception thrown during the
// work all come back as error strings; a failed ping also marks the lease broken.
runtime::Task<std::expected<void, std::string>> migrate(Pool& pool, std::span<const Migration> migrations,
                                                        std::string table) {
  auto lease = co_await pool.acquire();
  if (!lease) co_return std::unexpected(executing(lease.error()));
  std::expected<void, std::string> result;
  try {
    result = co_await runtime::run_blocking([&]() -> std::expected<void, std::string> {
      if (lease->needs_ping() && !lease->connection().ping()) {
        lease->mark_broken();
        return std::unexpected(executing(communication_error("the pooled connection did not answer")));
      }
      return run_all(lease->connection(), migrations, table);
    });
  } catch (const std::exception& e) {
    result = std::unexpected(executing(communication_error(e.what())));
  }
  co_return result;
}

}  // namespace panelwright::sql
