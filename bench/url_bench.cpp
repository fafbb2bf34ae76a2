// URL parsing throughput, URL-pattern and wildcard match cost, and the URL
// parser's pass count over the web-platform-tests URL data.
#include "platform/url/glob.hpp"
#include "platform/url/url_pattern.hpp"
#include "tests/unit/url/url_wpt.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace pu = panelwright::url;

namespace {

const char* const kUrls[] = {
    "https://designer.example.app/editor/index.html?plate=3&theme=dark#page-2",
    "http://192.168.1.40/api/config/hasp",
    "mqtt://user:secret@broker.local:1883/hasp/plate1",
    "https://[2001:db8::1]:8443/a/../b/./c",
    "file:///home/user/plates/living%20room.jsonl",
    "HTTPS://EXAMPLE.COM:443/%7Efoo/bar?x=%zz",
};

void BM_ParseAbsolute(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const char* u : kUrls) {
      auto r = pu::parse(u);
      benchmark::DoNotOptimize(r);
      bytes += static_cast<std::int64_t>(std::char_traits<char>::length(u));
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(kUrls)));
}
BENCHMARK(BM_ParseAbsolute);

void BM_ParseRelative(benchmark::State& state) {
  auto base = pu::parse("http://192.168.1.40/api/config/");
  for (auto _ : state) {
    auto r = pu::parse("../pages/p1.jsonl?x=1", &*base);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRelative);

pu::UrlPattern origin_pattern() {
  auto init = pu::parse_constructor_string("https://localhost:8080/");
  init->pathname = init->search = init->hash = "*";
  return *pu::UrlPattern::compile(*init);
}

void BM_PatternTestParsedUrl(benchmark::State& state) {
  auto pattern = origin_pattern();
  auto url = pu::parse("https://localhost:8080/editor/index.html?plate=3#p2");
  for (auto _ : state) benchmark::DoNotOptimize(pattern.test(*url));
}
BENCHMARK(BM_PatternTestParsedUrl);

void BM_PatternTestText(benchmark::State& state) {
  auto pattern = origin_pattern();
  for (auto _ : state) benchmark::DoNotOptimize(pattern.test("https://localhost:8080/editor/index.html?plate=3#p2"));
}
BENCHMARK(BM_PatternTestText);

void BM_PatternExecGroups(benchmark::State& state) {
  auto pattern = *pu::UrlPattern::compile("https://*.example.com/app/:page/*?");
  for (auto _ : state) benchmark::DoNotOptimize(pattern.exec("https://a.b.example.com/app/home/rest/of/it"));
}
BENCHMARK(BM_PatternExecGroups);

// A run of repeated wildcards that a final "!" defeats, against a text of
// state.range(0) characters: plain backtracking doubles per character here.
void BM_PatternAdversarialRun(benchmark::State& state) {
  auto pattern = *pu::UrlPattern::compile("https://e.com/:a*:b*!");
  const std::string url = "https://e.com/" + std::string(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    if (pattern.test(url)) state.SkipWithError("unexpected match");
  }
}
BENCHMARK(BM_PatternAdversarialRun)->Arg(28)->Arg(1000)->Arg(4000);

void BM_GlobMatch(benchmark::State& state) {
  auto glob = *pu::GlobPattern::compile("https://*");
  for (auto _ : state) benchmark::DoNotOptimize(glob.matches("https://designer.example.app/editor/index.html"));
}
BENCHMARK(BM_GlobMatch);

}  // namespace

int main(int argc, char** argv) {
  auto data = panelwright::json::parse(pu::wpt::read_file(std::string(PW_TEST_DATA_DIR) + "/wpt/urltestdata.json"));
  if (data) {
    auto r = pu::wpt::run_url_cases(*data);
    std::printf("URL WPT: %d of %d passed (%.1f%%); without non-ASCII input: %d of %d\n", r.passed, r.total,
                100.0 * r.passed / r.total, r.plain_passed, r.plain_total);
  } else {
    std::printf("URL WPT data not readable: %s\n", data.error().c_str());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
