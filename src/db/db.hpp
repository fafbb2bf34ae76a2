#pragma once
// The database set-up: the data folder, the database file, the pool, the
// migrations, and `DatabasePool`, the shared handle the nine commands use.

#include "platform/dirs/dirs.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/protect/protect.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/sql/sql.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace panelwright::db {

inline constexpr std::string_view kDatabaseFileName = "panelwright-db.sqlite";
// The migration runner's bookkeeping table.
inline constexpr std::string_view kMigrationsTable = "_panelwright_migrations";

// The compiled-in migrations, in ascending version order.
std::span<const sql::Migration> migrations();

// A shared, copyable handle to the process's one connection pool and the
// protector of the plates' passwords. Copies share both; the pool lives as long
// as any copy. May be used from any thread.
class DatabasePool {
 public:
  // An empty handle, only a placeholder: use one made by init_database.
  DatabasePool() = default;
  DatabasePool(std::shared_ptr<sql::Pool> pool, std::shared_ptr<protect::Protector> protector)
      : pool_(std::move(pool)), protector_(std::move(protector)) {}
  sql::Pool& sql() const { return *pool_; }
  protect::Protector& protector() const { return *protector_; }

 private:
  std::shared_ptr<sql::Pool> pool_;
  std::shared_ptr<protect::Protector> protector_;
};

// A failure of the database set-up. `message` is the whole line for standard
// error, e.g. "error creating directory /x/y: Not a directory (os error 20)" or
// "Failed to setup database: Failed to run migrations: migration 3 was ...".
struct InitError {
  enum class Step { DataDir, CreateDir, NotUnicode, CreateDatabase, OpenPool, Migrations };
  Step step;
  std::string message;
};

// The exit status of the process after a failed set-up.
inline constexpr int kSetupExitStatus = 101;

struct InitOptions {
  sql::PoolOptions pool;  // the product uses the defaults
  // Where the data and configuration folders are looked up.
  dirs::Sources sources = dirs::process_sources();
};

// The application data folder (see platform/dirs) joined with `identifier`.
// Fails with "Failed to get data_dir: ..." when no folder can be found.
std::expected<std::filesystem::path, std::string> data_dir(std::string_view identifier, const dirs::Sources& sources);

// Brings the schema up to date on `pool`. Fails with "Failed to run migrations: "
// followed by the runner's error text.
runtime::Task<std::expected<void, std::string>> run_migrations(sql::Pool& pool);

// Creates the data folder of `identifier` (mode 0700) and the database file in
// it (WAL mode; the file and its -wal and -shm companions private to the user,
// mode 0600), opens the pool and runs the migrations. Writes nothing to standard
// output. Every failure comes back as a value; the caller reports it and ends
// the process (see `report_and_exit`). The plates' passwords are protected with
// the key file of `identifier` in the user's configuration folder.
runtime::Task<std::expected<DatabasePool, InitError>> init_database(std::string identifier, InitOptions options = {});

// Stores the pool in the application's shared state under its own type.
void manage_database(ipc::AppState& state, DatabasePool pool);

// Writes `error.message` and a line feed to standard error and ends the process
// with kSetupExitStatus.
[[noreturn]] void report_and_exit(const InitError& error);

// The database step of the set-up hook, on the calling (main) thread: runs
// `init_database` to completion and stores the pool in `state`, or reports the
// failure and ends the process. Must not be called from a runtime worker.
void database_step(ipc::AppState& state, std::string identifier);

}  // namespace panelwright::db
