// The local store against plain sqlite3 C loops on the same file settings:
//   - 10,000 add_plate bodies from 32 concurrent tasks vs one connection inserting
//     the same rows (target: at least 0.7 of its throughput);
//   - get_plates on 10,000 rows plus the JSON answer vs a loop that reads the rows
//     and writes the same JSON (target: at most 1.5x its time).
// Each figure is the median of five rounds; nothing passes or fails on time.
// PW_BENCH_DIR=/some/disk/folder measures with the disk's flushes included.
#include "platform/runtime/runtime.hpp"
#include "src/db/commands.hpp"
#include "src/db/db.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

using namespace panelwright;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 10000;
const int kTasks = std::getenv("PW_BENCH_TASKS") ? std::atoi(std::getenv("PW_BENCH_TASKS")) : 32;
constexpr int kRounds = 5;

// The folder for the database: $PW_BENCH_DIR, else /dev/shm (memory, so the
// figures show the store's own cost rather than the disk's flushes), else /tmp.
fs::path bench_folder() {
  if (const char* d = std::getenv("PW_BENCH_DIR"); d != nullptr && *d != '\0') return d;
  if (fs::is_directory("/dev/shm")) return "/dev/shm";
  return fs::temp_directory_path();
}

Plate plate_number(int i) {
  Plate p;
  p.name = "plate " + std::to_string(i);
  p.host = "192.0.2." + std::to_string(i % 250);
  p.size_name = "480x320";
  p.hasp_theme = "dark";
  p.primary_color = "#ff9900";
  p.secondary_color = "#00ccff";
  p.user = "admin";
  p.pass = "secret-" + std::to_string(i);
  p.width = 480;
  p.height = 320;
  p.ftp_user = "ftp";
  p.ftp_pass = "ftp-" + std::to_string(i);
  p.font_sizes = "[12,16,24,32]";
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Standard output goes to /dev/null while the bodies print their progress lines.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

sqlite3* open_plain(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  return db;
}

void clear_plates(const fs::path& file) {
  sqlite3* db = open_plain(file);
  sqlite3_exec(db, "DELETE FROM plates", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

runtime::Task<void> add_share(db::DatabasePool pool, int first, int step, std::atomic<int>* failures) {
  for (int i = first; i < kRows; i += step) {
    auto r = co_await db::add_plate(pool, plate_number(i));
    if (!r) failures->fetch_add(1);
  }
}

double time_store_adds(const db::DatabasePool& pool, const fs::path& file) {
  clear_plates(file);
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  {
    QuietStdout quiet;
    std::vector<std::future<void>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(asio::co_spawn(runtime::executor(), add_share(pool, t, kTasks, &failures), asio::use_future));
    }
    for (auto& f : tasks) f.get();
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures.load() != 0) std::fprintf(stderr, "store adds: %d failed\n", failures.load());
  return s;
}

// The same rows, already in stored form, inserted one by one on one connection.
double time_plain_adds(const fs::path& file, const std::vector<Plate>& stored) {
  clear_plates(file);
  sqlite3* db = open_plain(file);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO plates (name, host, size_name, hasp_theme, primary_color, secondary_color, user, "
                     "pass, width, height, ftp_user, ftp_pass, font_sizes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &st, nullptr);
  const auto start = Clock::now();
  for (const Plate& p : stored) {
    int k = 1;
    for (const std::string* s : {&p.name, &p.host, &p.size_name, &p.hasp_theme, &p.primary_color,
                                 &p.secondary_color, &p.user, &p.pass}) {
      sqlite3_bind_text(st, k++, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_int(st, k++, p.width);
    sqlite3_bind_int(st, k++, p.height);
    for (const std::string* s : {&p.ftp_user, &p.ftp_pass, &p.font_sizes}) {
      sqlite3_bind_text(st, k++, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    }
    if (sqlite3_step(st) != SQLITE_DONE) std::fprintf(stderr, "plain insert failed: %s\n", sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return s;
}

std::string text_column(sqlite3_stmt* st, int i) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

// Reads every row by position, opens the passwords and writes the JSON answer.
std::string plain_get(const fs::path& file, protect::Protector& protector) {
  sqlite3* db = open_plain(file);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, name, host, size_name, hasp_theme, primary_color, secondary_color, user, pass, "
                     "width, height, ftp_user, ftp_pass, font_sizes FROM plates",
                     -1, &st, nullptr);
  std::vector<Plate> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    Plate p;
    p.id = sqlite3_column_int64(st, 0);
    p.name = text_column(st, 1);
    p.host = text_column(st, 2);
    p.size_name = text_column(st, 3);
    p.hasp_theme = text_column(st, 4);
    p.primary_color = text_column(st, 5);
    p.secondary_color = text_column(st, 6);
    p.user = text_column(st, 7);
    p.pass = protector.unprotect(text_column(st, 8)).value_or("");
    p.width = sqlite3_column_int(st, 9);
    p.height = sqlite3_column_int(st, 10);
    p.ftp_user = text_column(st, 11);
    p.ftp_pass = protector.unprotect(text_column(st, 12)).value_or("");
    p.font_sizes = text_column(st, 13);
    rows.push_back(std::move(p));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return plates_to_json(rows);
}

std::string store_get(const db::DatabasePool& pool) {
  auto rows = runtime::block_on(db::get_plates(pool));
  return rows ? plates_to_json(*rows) : "error: " + rows.error();
}

}  // namespace

int main() {
  std::string pattern = (bench_folder() / "pw-store-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  auto opened = runtime::block_on(db::init_database("com.panelwright.app"));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  const db::DatabasePool pool = *opened;
  const fs::path file = root / "home/.local/share/com.panelwright.app/panelwright-db.sqlite";

  // The plain loop inserts what the store writes: the passwords in stored form.
  std::vector<Plate> stored;
  for (int i = 0; i < kRows; ++i) {
    Plate p = plate_number(i);
    p.pass = *pool.protector().protect(p.pass);
    p.ftp_pass = *pool.protector().protect(p.ftp_pass);
    stored.push_back(std::move(p));
  }

  std::vector<double> store_add, plain_add, store_read, plain_read;
  for (int r = 0; r < kRounds; ++r) {
    store_add.push_back(time_store_adds(pool, file));
    plain_add.push_back(time_plain_adds(file, stored));
  }
  time_store_adds(pool, file);  // the rows that the reads use
  const std::string want = plain_get(file, pool.protector());
  const std::string got = store_get(pool);
  if (got != want) std::fprintf(stderr, "get_plates and the plain loop wrote different JSON\n");
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    auto a = store_get(pool);
    auto t1 = Clock::now();
    auto b = plain_get(file, pool.protector());
    auto t2 = Clock::now();
    store_read.push_back(std::chrono::duration<double>(t1 - t0).count());
    plain_read.push_back(std::chrono::duration<double>(t2 - t1).count());
  }

  const double sa = kRows / median(store_add), pa = kRows / median(plain_add);
  const double sr = median(store_read) * 1e3, pr = median(plain_read) * 1e3;
  std::printf("database in %s\n", root.c_str());
  std::printf("add_plate x%d from %d tasks: %9.0f rows/s   plain sqlite3 loop: %9.0f rows/s   ratio %.2f (target >= 0.70)\n",
              kRows, kTasks, sa, pa, sa / pa);
  std::printf("get_plates on %d rows + JSON: %7.2f ms   plain sqlite3 loop + JSON: %7.2f ms   ratio %.2f (target <= 1.50)\n",
              kRows, sr, pr, sr / pr);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
