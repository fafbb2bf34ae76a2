// The local store against plain sqlite3 C loops doing the same work on the same
// file settings (WAL, foreign_keys = ON, 5 s busy timeout):
//   - 10,000 add_plate bodies from 32 concurrent callers, and from 1, against one
//     connection kept open that protects the two passwords and inserts the same
//     rows one autocommit statement at a time (target: 32 callers reach at least
//     0.7 of its throughput);
//   - get_plates on 10,000 rows plus the JSON answer against a lean loop: one
//     connection kept open, the same SELECT read by position, the same opening
//     of the two passwords, the same JSON writer, checked to write the same bytes
//     (target: at most 1.2 times its time);
//   - get_plates at 100, 10,000 and 100,000 rows against the same loop.
// Store and loop run in turns within each round; each figure is the median of
// the rounds (for reads, the median of the rounds' own ratios). It runs on a disk folder ($PW_BENCH_DIR, else
// /var/tmp), where every commit is flushed to the disk, and again in /dev/shm, which shows the store's own cost.
// Nothing passes or fails on time.
#include "platform/runtime/runtime.hpp"
#include "src/db/commands.hpp"
#include "src/db/db.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

using namespace panelwright;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAdds = 10000;
constexpr int kReadRows = 10000;
constexpr int kRounds = 5;          // rounds of adds
constexpr int kReadRounds = 21;     // rounds of reads at kReadRows, which take far less time
constexpr int kScalingRounds = 11;  // rounds at each size of the scaling
constexpr int kScalingRows[] = {100, 10000, 100000};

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

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

// One plain connection with the pool's settings, kept open for the whole run.
class Plain {
 public:
  explicit Plain(const fs::path& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO plates (name, host, size_name, hasp_theme, primary_color, secondary_color, user, "
                       "pass, width, height, ftp_user, ftp_pass, font_sizes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                       "?, ?)",
                       -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_,
                       "SELECT id, name, host, size_name, hasp_theme, primary_color, secondary_color, user, pass, "
                       "width, height, ftp_user, ftp_pass, font_sizes FROM plates",
                       -1, &select_, nullptr);
  }
  ~Plain() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;

  void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  // One autocommit INSERT of `p`, its passwords protected as the store does.
  void add(Plate p, protect::Protector& protector) {
    p.pass = *protector.protect(p.pass);
    p.ftp_pass = *protector.protect(p.ftp_pass);
    int k = 1;
    for (const std::string* s :
         {&p.name, &p.host, &p.size_name, &p.hasp_theme, &p.primary_color, &p.secondary_color, &p.user, &p.pass}) {
      sqlite3_bind_text(insert_, k++, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_int(insert_, k++, p.width);
    sqlite3_bind_int(insert_, k++, p.height);
    for (const std::string* s : {&p.ftp_user, &p.ftp_pass, &p.font_sizes}) {
      sqlite3_bind_text(insert_, k++, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    }
    if (sqlite3_step(insert_) != SQLITE_DONE) std::fprintf(stderr, "plain insert failed: %s\n", sqlite3_errmsg(db_));
    sqlite3_reset(insert_);
  }

  // Reads every row by position, opens the passwords and writes the JSON answer.
  std::string get(protect::Protector& protector) {
    std::vector<Plate> rows;
    while (sqlite3_step(select_) == SQLITE_ROW) {
      Plate& p = rows.emplace_back();
      p.id = sqlite3_column_int64(select_, 0);
      p.name = text(1);
      p.host = text(2);
      p.size_name = text(3);
      p.hasp_theme = text(4);
      p.primary_color = text(5);
      p.secondary_color = text(6);
      p.user = text(7);
      p.pass = protector.unprotect(text(8)).value_or("");
      p.width = sqlite3_column_int(select_, 9);
      p.height = sqlite3_column_int(select_, 10);
      p.ftp_user = text(11);
      p.ftp_pass = protector.unprotect(text(12)).value_or("");
      p.font_sizes = text(13);
    }
    sqlite3_reset(select_);
    return plates_to_json(rows);
  }

 private:
  std::string text(int i) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(select_, i));
    return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(select_, i))) : std::string();
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

runtime::Task<void> add_share(db::DatabasePool pool, int first, int step, std::atomic<int>* failures) {
  for (int i = first; i < kAdds; i += step) {
    auto r = co_await db::add_plate(pool, plate_number(i));
    if (!r) failures->fetch_add(1);
  }
}

double time_store_adds(const db::DatabasePool& pool, Plain& plain, int callers) {
  plain.exec("DELETE FROM plates");
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  {
    QuietStdout quiet;
    std::vector<std::future<void>> tasks;
    for (int t = 0; t < callers; ++t) {
      tasks.push_back(asio::co_spawn(runtime::executor(), add_share(pool, t, callers, &failures), asio::use_future));
    }
    for (auto& f : tasks) f.get();
  }
  const double s = seconds_since(start);
  if (failures.load() != 0) std::fprintf(stderr, "store adds: %d failed\n", failures.load());
  return s;
}

double time_plain_adds(Plain& plain, protect::Protector& protector) {
  plain.exec("DELETE FROM plates");
  const auto start = Clock::now();
  for (int i = 0; i < kAdds; ++i) plain.add(plate_number(i), protector);
  return seconds_since(start);
}

// Fills the table with `n` plates in stored form, in one transaction.
void fill(Plain& plain, protect::Protector& protector, int n) {
  plain.exec("DELETE FROM plates");
  plain.exec("BEGIN");
  for (int i = 0; i < n; ++i) plain.add(plate_number(i), protector);
  plain.exec("COMMIT");
}

// get_plates awaited from a task on the runtime, as a page command awaits it,
// and its JSON answer written there.
runtime::Task<std::string> store_get(const db::DatabasePool& pool) {
  auto rows = co_await db::get_plates(pool);
  co_return rows ? plates_to_json(*rows) : "error: " + rows.error();
}

// `calls` store reads in a row, in seconds; each answer is dropped at once.
runtime::Task<double> time_store_reads(const db::DatabasePool& pool, int calls) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) (void)co_await store_get(pool);
  co_return seconds_since(start);
}

double time_plain_reads(Plain& plain, protect::Protector& protector, int calls) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) (void)plain.get(protector);
  return seconds_since(start);
}

struct ReadFigures {
  double store_ms;  // per call
  double plain_ms;
  double ratio;  // median of the rounds' ratios
  int calls;     // calls per turn
  bool same_bytes;
};

// Reads of `rows` rows, both sides on the same runtime task (the loop runs
// inline on its worker), so the timings hold no hand-off into or out of the
// runtime that a page command would not make. A turn is enough calls for about
// 10,000 rows, so that small tables are not timed one call at a time. Each
// round is store, loop, loop, store: a slow spell of the shared machine falls
// on both sides, and neither side always goes first. A round's ratio is its
// store time over its loop time; the figure is the median of those ratios.
runtime::Task<ReadFigures> time_reads(const db::DatabasePool& pool, Plain& plain, int rows, int rounds) {
  // The first call of each side warms the caches and checks the bytes.
  const std::string want = co_await store_get(pool);
  const bool same = want == plain.get(pool.protector());
  const int calls = std::max(1, kReadRows / std::max(rows, 1));
  std::vector<double> store, loop, ratio;
  for (int r = 0; r < rounds; ++r) {
    const double s1 = co_await time_store_reads(pool, calls);
    const double p1 = time_plain_reads(plain, pool.protector(), calls);
    const double p2 = time_plain_reads(plain, pool.protector(), calls);
    const double s2 = co_await time_store_reads(pool, calls);
    store.push_back((s1 + s2) * 1e3 / (2 * calls));
    loop.push_back((p1 + p2) * 1e3 / (2 * calls));
    ratio.push_back((s1 + s2) / (p1 + p2));
  }
  co_return ReadFigures{median(store), median(loop), median(ratio), calls, same};
}

bool on_tmpfs(const fs::path& folder) {
  struct statfs st {};
  return ::statfs(folder.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

// Runs every measurement with the database in a fresh folder under `base`.
bool measure_in(const fs::path& base, const char* what) {
  std::string pattern = (base / "pw-store-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
    return false;
  }
  const fs::path root = pattern;
  ::setenv("HOME", (root / "home").c_str(), 1);
  auto opened = runtime::block_on(db::init_database("com.panelwright.app"));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return false;
  }
  const db::DatabasePool pool = *opened;
  Plain plain(root / "home/.local/share/com.panelwright.app/panelwright-db.sqlite");

  std::printf("\n== %s: %s%s\n", what, root.c_str(), on_tmpfs(root) ? " (tmpfs: memory, not a disk)" : "");
  std::printf("   adds: medians of %d rounds, store and plain loop in turns\n", kRounds);
  std::printf(
      "   reads: medians of %d rounds (%d for the scaling) of store, loop, loop, store; calls of about %d rows\n",
      kReadRounds, kScalingRounds, kReadRows);
  for (int callers : {32, 1}) {
    std::vector<double> store, loop;
    for (int r = 0; r < kRounds; ++r) {
      store.push_back(time_store_adds(pool, plain, callers));
      loop.push_back(time_plain_adds(plain, pool.protector()));
    }
    const double s = kAdds / median(store), p = kAdds / median(loop);
    std::printf("add_plate x%d from %2d caller%s %8.0f rows/s   plain loop %8.0f rows/s   ratio %.2f%s\n", kAdds,
                callers, callers == 1 ? ": " : "s:", s, p, s / p, callers == 32 ? " (target >= 0.70)" : "");
  }

  fill(plain, pool.protector(), kReadRows);
  const ReadFigures main_read = runtime::block_on(time_reads(pool, plain, kReadRows, kReadRounds));
  std::printf("get_plates on %d rows + JSON: %8.2f ms   plain loop + JSON %8.2f ms   ratio %.2f (target <= 1.20)%s\n",
              kReadRows, main_read.store_ms, main_read.plain_ms, main_read.ratio,
              main_read.same_bytes ? "" : "   THE JSON DIFFERS");
  for (int n : kScalingRows) {
    fill(plain, pool.protector(), n);
    const ReadFigures f = runtime::block_on(time_reads(pool, plain, n, kScalingRounds));
    std::printf("  scaling, %6d rows: get_plates %9.3f ms (%5.2f us/row)   plain loop %9.3f ms   ratio %.2f%s\n", n,
                f.store_ms, f.store_ms * 1e3 / n, f.plain_ms, f.ratio, f.same_bytes ? "" : "   THE JSON DIFFERS");
  }
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(root, ec);
  return main_read.same_bytes;
}

}  // namespace

int main() {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::path disk = "/var/tmp";
  if (const char* d = std::getenv("PW_BENCH_DIR"); d != nullptr && *d != '\0') disk = d;
  bool ok = measure_in(disk, "disk folder");
  if (fs::is_directory("/dev/shm")) ok = measure_in("/dev/shm", "/dev/shm") && ok;
  return ok ? 0 : 1;
}
