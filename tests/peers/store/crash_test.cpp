// A process killed with SIGKILL while it writes leaves a sound file that holds
// every write it acknowledged. The test forks before this process starts any
// thread, so the child is an ordinary single-threaded copy.
#include "src/db/commands.hpp"
#include "store_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace store_test;
using panelwright::Plate;
using panelwright::Setting;

namespace {

// Number of concurrent writing callers in the child.
constexpr int kCallers = 8;

// Adds plates and sets settings from concurrent callers, writing "P name" or
// "S name" to `ack` after each acknowledged write. Never returns.
[[noreturn]] void write_until_killed(int ack) {
  // Discards the lines each add prints to stdout in the child.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  auto opened = rt::block_on(db::init_database("com.panelwright.app"));
  // Exit codes 2 and 3 separate an open failure from a failed ack write. Any exit on its own fails
  // the parent's check that the child was killed.
  if (!opened) ::_exit(2);
  const db::DatabasePool pool = *opened;
  auto caller = [](const db::DatabasePool& pool, int t, int ack) -> rt::Task<void> {
    for (int j = 0; j < 1000000; ++j) {
      const std::string name = "w" + std::to_string(t) + "-" + std::to_string(j);
      Plate p;
      p.name = name;
      p.pass = "pw";
      // Calls made apart from co_await: g++ 12 destroys temporaries made inside it twice.
      auto add = db::add_plate(pool, std::move(p));
      // The ack line is written only after the awaited call reports success, so each line names a
      // write the store has already acknowledged.
      if (co_await std::move(add)) {
        const std::string line = "P " + name + "\n";
        if (::write(ack, line.data(), line.size()) < 0) ::_exit(3);
      }
      auto set = db::set_setting(pool, Setting{name, "v", "c"});
      if (co_await std::move(set)) {
        const std::string line = "S " + name + "\n";
        if (::write(ack, line.data(), line.size()) < 0) ::_exit(3);
      }
    }
  };
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kCallers; ++t)
    tasks.push_back(asio::co_spawn(rt::executor(), caller(pool, t, ack), asio::use_future));
  // Each caller loops a million times, so the parent's kill is expected to come first.
  for (auto& f : tasks) f.wait();
  ::_exit(0);
}

// Appends what `fd` holds within `wait` to `into`; false at end of file.
bool read_some(int fd, std::string& into, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // A poll timeout or error counts as still open; only a read of zero bytes or less reports end of
  // file.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

class Crash : public TempHome {};

}  // namespace

TEST_F(Crash, KilledWriterLeavesASoundFileWithEveryAcknowledgedWrite) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    // Each round gets its own home and so its own database file. HOME is set before fork so that
    // init_database in the child uses it.
    const fs::path home = root_ / ("round-" + std::to_string(round));
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    // Each round runs for a random 20–400 ms counted from the first ack, so the kill falls at
    // different points in the writes.
    const auto run_for = std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(random));
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(run_for.count()) + " ms");

    int ack[2];
    ASSERT_EQ(::pipe(ack), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ack[0]);
      write_until_killed(ack[1]);
    }
    ::close(ack[1]);
    std::string acks;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::optional<std::chrono::steady_clock::time_point> first_ack;
    bool open = true;
    // Reads until run_for has passed since the first ack, with a 20-second overall deadline in
    // case no ack arrives.
    while (open && std::chrono::steady_clock::now() < deadline) {
      open = read_some(ack[0], acks, std::chrono::milliseconds(5));
      if (!acks.empty() && !first_ack) first_ack = std::chrono::steady_clock::now();
      if (first_ack && std::chrono::steady_clock::now() >= *first_ack + run_for) break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own, status " << status;
    // Drains the acks the child wrote before it died. The parent closed its write end, so end of
    // file arrives once the pipe is empty.
    while (read_some(ack[0], acks, std::chrono::milliseconds(1000))) {
    }
    ::close(ack[0]);
    ASSERT_FALSE(acks.empty()) << "no write was acknowledged";

    Raw raw(home / ".local/share/com.panelwright.app/panelwright-db.sqlite");
    EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(raw.handle(), "SELECT 'P ' || name FROM plates UNION ALL SELECT 'S ' || key FROM settings",
                           -1, &st, nullptr),
        SQLITE_OK);
    std::set<std::string> stored;
    while (sqlite3_step(st) == SQLITE_ROW) stored.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    std::istringstream lines(acks);
    int acknowledged = 0, missing = 0;
    for (std::string line; std::getline(lines, line);) {
      ++acknowledged;
      if (!stored.contains(line)) {
        ++missing;
        ADD_FAILURE() << "acknowledged but not in the file: " << line;
      }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_GT(acknowledged, 0);
    // Each ack names a distinct row, so the count cannot exceed the stored rows. Rows can
    // outnumber acks when the kill falls between a write and its ack.
    EXPECT_LE(acknowledged, static_cast<int>(stored.size()));
  }
}
