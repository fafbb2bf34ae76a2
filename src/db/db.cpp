/*
 * Brings up the local database in a fixed order: it finds and creates the private data folder,
 * checks that the path is UTF-8, creates the file with owner-only modes, has SQLite create it,
 * opens the pool and runs the migrations. Only then is the pool paired with a password protector.
 * Any failure stops the sequence and comes back as an InitError tagged with the failed step.
 * database_step drives all of this to completion on the calling thread and then either stores the
 * handle in the application state or prints the message and exits.
 */
#include "src/db/db.hpp"

#include "src/db/migrations_embedded.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace panelwright::db {
namespace {

constexpr sql::Migration kMigrations[] = {
    {1, "initial setup", embedded::kScript1},
    {2, "add plates table", embedded::kScript2},
};

// For example, a missing file on Linux reads "No such file or directory (os error 2)".
std::string system_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

InitError fail(InitError::Step step, std::string message) { return InitError{step, std::move(message)}; }

// Makes the database file exist with mode 0600 before SQLite opens it (SQLite
// gives its -wal and -shm files the database file's mode), and takes group and
// other access away from files that an earlier version left readable.
std::error_code make_private_files(const std::string& path) {
  // The 0600 mode applies only when the file is created. An existing file keeps its mode, which is
  // why the fstat and fchmod follow; a failure to change the mode is ignored.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0600);
  ::close(fd);
  // A companion that does not exist is skipped. O_NOFOLLOW stops a symlink with the companion name
  // from being opened, and S_ISREG limits the change to regular files. Masking with 0600 turns
  // e.g. 0644 into 0600.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = path + suffix;
    const int c = ::open(companion.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (c < 0) continue;
    if (::fstat(c, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) (void)::fchmod(c, st.st_mode & 0600);
    ::close(c);
  }
  return {};
}

}  // namespace

std::span<const sql::Migration> migrations() { return kMigrations; }

std::expected<std::filesystem::path, std::string> data_dir(std::string_view identifier, const dirs::Sources& sources) {
  auto dir = dirs::app_dir(dirs::Base::Data, identifier, sources);
  if (!dir) return std::unexpected("Failed to get data_dir: " + dir.error());
  return dir;
}

runtime::Task<std::expected<void, std::string>> run_migrations(sql::Pool& pool) {
  // The table name is passed on as an owned std::string, so the view is copied first.
  std::string table(kMigrationsTable);
  auto r = co_await sql::migrate(pool, migrations(), std::move(table));
  if (!r) co_return std::unexpected("Failed to run migrations: " + r.error());
  co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<DatabasePool, InitError>> init_database(std::string identifier, InitOptions options) {
  using Step = InitError::Step;
  auto dir = data_dir(identifier, options.sources);
  if (!dir) co_return std::unexpected(fail(Step::DataDir, dir.error()));

  if (auto ec = dirs::create_private_folder(*dir)) {
    co_return std::unexpected(fail(Step::CreateDir, "error creating directory " + system_error_text(ec)));
  }

  const std::string path = (*dir / std::string(kDatabaseFileName)).string();
  // This runs before the database file is written, so a path that is not valid UTF-8 fails under
  // its own step and leaves no database file behind.
  if (auto bad = sql::utf8_error(path)) {
    co_return std::unexpected(fail(Step::NotUnicode, "the database path is not valid UTF-8: " + *bad));
  }

  if (auto ec = make_private_files(path)) {
    co_return std::unexpected(fail(Step::CreateDatabase, "failed to create database: " + system_error_text(ec)));
  }

  const std::string url = "sqlite://" + path;
  // Creation blocks, so it runs through run_blocking. url is captured by reference, and the await
  // completes before url leaves scope.
  auto created = co_await runtime::run_blocking(
      [&url, timeout = options.pool.busy_timeout] { return sql::create_database(url, timeout); });
  if (!created) co_return std::unexpected(fail(Step::CreateDatabase, "failed to create database: " + created.error()));

  auto pool = co_await sql::Pool::open(path, options.pool);
  if (!pool) co_return std::unexpected(fail(Step::OpenPool, pool.error()));

  if (auto m = co_await run_migrations(**pool); !m) {
    co_return std::unexpected(fail(Step::Migrations, "Failed to setup database: " + m.error()));
  }

  std::filesystem::path key_file;
  // When no key file location is found, key_file stays empty and the protector is still built with
  // the empty path.
  if (auto k = protect::user_key_file(identifier, options.sources)) {
    key_file = *k;
    // A key folder that an earlier version left open to others is tightened
    // at every start, as the data folder is; a missing one is made with the
    // key file, when the first password is stored.
    (void)dirs::make_folder_private(key_file.parent_path());
  }
  co_return DatabasePool(std::move(*pool), std::make_shared<protect::Protector>(std::move(key_file)));
}

void manage_database(ipc::AppState& state, DatabasePool pool) { state.manage(std::move(pool)); }

void report_and_exit(const InitError& error) {
  std::fprintf(stderr, "%s\n", error.message.c_str());
  std::fflush(stderr);
  std::exit(kSetupExitStatus);
}

void database_step(ipc::AppState& state, std::string identifier) {
  // report_and_exit does not return, so manage_database is reached only with a pool.
  auto result = runtime::block_on(init_database(std::move(identifier)));
  if (!result) report_and_exit(result.error());
  manage_database(state, std::move(*result));
}

}  // namespace panelwright::db
