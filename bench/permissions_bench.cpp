// Nanoseconds per gate decision: an admitted plugin command from the designer
// page, a plugin command refused for its origin (key present, no grant matches)
// and one refused because the table has no such key; an own command beside them;
// the longest caller address still read and one far over the limit; and the two
// parts of an admitted decision side by side.
#include "src/config/designer_url.hpp"
#include "src/config/permission_gate.hpp"

#include <benchmark/benchmark.h>

using namespace panelwright;
using namespace panelwright::config;

namespace {

std::shared_ptr<PermissionAuthority> authority() {
  static auto a = PermissionAuthority::build(designer_url());
  return *a;
}

ipc::CallContext remote(std::string url) {
  ipc::CallContext c;
  c.window_label = "main";
  c.webview_label = "main";
  c.origin_url = std::move(url);
  return c;
}

void run_gate(benchmark::State& state, const ipc::CallContext& context, std::string_view command, bool admitted) {
  PermissionGate gate(authority());
  for (auto _ : state) {
    auto refusal = gate.refuse(context, command);
    if (refusal.has_value() == admitted) state.SkipWithError("unexpected decision");
    benchmark::DoNotOptimize(refusal);
  }
}

void BM_GateAdmitted(benchmark::State& state) {
  run_gate(state, remote(std::string(designer_url()) + "editor?plate=1"), "plugin:mqtt|publish", true);
}
void BM_GateRefusedByOrigin(benchmark::State& state) {
  run_gate(state, remote("http://localhost:8080/"), "plugin:mqtt|publish", false);
}
void BM_GateRefusedNoKey(benchmark::State& state) {
  run_gate(state, remote(std::string(designer_url())), "plugin:opener|open_path", false);
}
void BM_GateOwnCommandAdmitted(benchmark::State& state) {
  run_gate(state, remote(std::string(designer_url())), "get_plates_command", true);
}

// A caller whose address is ten million "/": refused without being read.
void BM_GateRefusedOverlongUrl(benchmark::State& state) {
  run_gate(state, remote(std::string(designer_url()) + std::string(10 << 20, '/')), "plugin:mqtt|publish", false);
}
// The longest address still read, made of "/" (one path segment per byte).
void BM_GateAdmittedLongestUrl(benchmark::State& state) {
  std::string url(designer_url());
  url.resize(kMaxCallerUrlLength, '/');
  run_gate(state, remote(url), "plugin:mqtt|publish", true);
}

// The parts of an admitted decision: reading the caller's URL, and the table
// search with its grant tests on an already parsed caller.
void BM_CallerUrlParse(benchmark::State& state) {
  std::string url = std::string(designer_url()) + "editor?plate=1";
  for (auto _ : state) {
    auto caller = CallerOrigin::remote(url);
    benchmark::DoNotOptimize(caller);
  }
}
void BM_FindGrantsParsedCaller(benchmark::State& state) {
  auto caller = CallerOrigin::remote(std::string(designer_url()) + "editor?plate=1");
  for (auto _ : state) {
    auto grants = authority()->find_grants("plugin:mqtt|publish", "main", "main", caller);
    benchmark::DoNotOptimize(grants);
  }
}

}  // namespace

BENCHMARK(BM_GateAdmitted);
BENCHMARK(BM_GateRefusedByOrigin);
BENCHMARK(BM_GateRefusedNoKey);
BENCHMARK(BM_GateOwnCommandAdmitted);
BENCHMARK(BM_GateRefusedOverlongUrl);
BENCHMARK(BM_GateAdmittedLongestUrl);
BENCHMARK(BM_CallerUrlParse);
BENCHMARK(BM_FindGrantsParsedCaller);

BENCHMARK_MAIN();
