// The invoke entry, from the call to its answer: `greet` (answered on the
// calling thread) and `get_plates_command` on 100 stored plates (a runtime task
// and the database), beside the bare database body awaited directly, so the
// cost of the command layer itself shows as a ratio.
#include "src/db/commands.hpp"
#include "src/db/db.hpp"
#include "src/router.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

using namespace panelwright;

namespace {

// One call's answer, waited for by the benchmark thread.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  ipc::Answer answer;
};

ipc::Answer call(const std::string& command, const json::Value& args, const std::shared_ptr<ipc::AppState>& state) {
  auto waiter = std::make_shared<Waiter>();
  ipc::Responder responder([waiter](ipc::Answer a) {
    std::lock_guard lock(waiter->mutex);
    waiter->answer = std::move(a);
    waiter->done = true;
    waiter->cv.notify_one();
  });
  ipc::CallContext context;
  context.window_label = "main";
  context.state = state;
  invoke(ipc::InvokeRequest{command, args, std::move(responder), std::move(context)});
  // The lock is taken only after invoke returns: `greet` is answered on the calling thread, inside
  // invoke, so holding the mutex across that call would deadlock the responder.
  std::unique_lock lock(waiter->mutex);
  // The predicate wait covers both an answer already stored before the wait began and spurious
  // wakeups, since `done` is set under the same mutex.
  waiter->cv.wait(lock, [&] { return waiter->done; });
  return waiter->answer;
}

std::shared_ptr<ipc::AppState> g_state;
std::filesystem::path g_folder;

void setup_store() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
  // string literal.
  char folder[] = "/tmp/pw-bench-commands-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  g_folder = folder;
  // These variables are set before init_database runs, so paths taken from them during setup fall
  // under g_folder, which main removes at exit.
  setenv("HOME", folder, 1);
  setenv("XDG_DATA_HOME", (std::string(folder) + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (std::string(folder) + "/config").c_str(), 1);
  // block_on runs the init coroutine to completion here and yields either the pool or an error
  // whose message is printed before aborting.
  auto pool = runtime::block_on(db::init_database("com.panelwright.bench"));
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().message.c_str());
    std::abort();
  }
  g_state = std::make_shared<ipc::AppState>();
  // The pool is registered in the shared state, where both the commands and BM_BodyGetPlates100
  // fetch it with get<db::DatabasePool>.
  db::manage_database(*g_state, *pool);
  // The 100 plates go in through the same invoke path, and any failure aborts, so the get
  // benchmarks never read a shorter table.
  for (int i = 0; i < 100; ++i) {
    json::Value plate = {{"name", "plate " + std::to_string(i)},
                         {"host", "192.0.2." + std::to_string(i)},
                         {"size_name", "480x320"},
                         {"hasp_theme", "dark"},
                         {"primary_color", "#ff9900"},
                         {"secondary_color", "#00ccff"},
                         {"user", "admin"},
                         {"pass", "secret"},
                         {"width", 480},
                         {"height", 320},
                         {"ftp_user", "ftp"},
                         {"ftp_pass", "ftp"},
                         {"font_sizes", "[12,16,24,32]"}};
    auto added = call("add_plate_command", json::Value{{"plate", plate}}, g_state);
    if (!added.ok) std::abort();
  }
}

void BM_InvokeGreet(benchmark::State& state) {
  const json::Value args = {{"name", "bench"}};
  // Only the invoke entry and the responder hand-off are timed here; no database work is done.
  for (auto _ : state) benchmark::DoNotOptimize(call("greet", args, g_state));
}
BENCHMARK(BM_InvokeGreet);

void BM_InvokeGetPlates100(benchmark::State& state) {
  const json::Value args = json::Value::object();
  for (auto _ : state) {
    auto answer = call("get_plates_command", args, g_state);
    if (!answer.ok) state.SkipWithError(answer.json.c_str());
    benchmark::DoNotOptimize(answer);
  }
}
// Real time is used because the command's work runs on runtime threads that this thread's CPU time
// would miss; it also adds the "/real_time" suffix that main looks up.
BENCHMARK(BM_InvokeGetPlates100)->UseRealTime();

void BM_BodyGetPlates100(benchmark::State& state) {
  auto pool = g_state->get<db::DatabasePool>();
  for (auto _ : state) {
    // The database body is awaited directly with no invoke or responder, and plates_to_json is
    // kept in the loop so both sides include serialization.
    auto plates = runtime::block_on(db::get_plates(*pool));
    benchmark::DoNotOptimize(plates_to_json(*plates));
  }
}
BENCHMARK(BM_BodyGetPlates100)->UseRealTime();

// Keeps each benchmark's time per call so the ratios can be printed after.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keys are the full benchmark names, suffix included; a name that runs twice keeps its last
  // time.
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setup_store();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A benchmark left out by a filter reads as 0, which the check below uses to skip the ratios.
  auto t = [&](const char* name) { return reporter.times.count(name) ? reporter.times[name] : 0.0; };
  const double greet = t("BM_InvokeGreet");
  const double invoke = t("BM_InvokeGetPlates100/real_time");
  const double body = t("BM_BodyGetPlates100/real_time");
  if (greet > 0 && invoke > 0 && body > 0) {
    std::printf("\nget_plates_command (100 plates) through the invoke entry vs the body awaited directly: %.2fx\n",
                invoke / body);
    std::printf("get_plates_command (100 plates) vs greet, both through the invoke entry: %.1fx\n", invoke / greet);
  }
  benchmark::Shutdown();
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing at exit.
  std::filesystem::remove_all(g_folder, ignored);
  return 0;
}
