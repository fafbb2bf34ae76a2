// Reading a Plate from its JSON text, and writing a list of 10,000 plates.
#include "src/records.hpp"

#include <benchmark/benchmark.h>

using namespace panelwright;

// Times reading one plate from fixed JSON text, and writing 10,000 copies of it as one JSON list.
// The reading benchmark parses and reads on every iteration, while the writing one builds its list
// once, outside the timed loop.
static const char* kPlateText =
    R"({"id":12,"name":"Living room","host":"192.0.2.10","size_name":"480x320","hasp_theme":"dark",)"
    R"("primary_color":"#ff9900","secondary_color":"#00ccff","user":"admin","pass":"secret","width":480,)"
    R"("height":320,"ftp_user":"ftp","ftp_pass":"ftp","font_sizes":"[12,16,24,32]"})";

static void BM_ReadPlateFromText(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::parse(kPlateText);
    auto p = read_plate(*v);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ReadPlateFromText);

static void BM_WritePlateList10k(benchmark::State& state) {
  auto one = read_plate(*json::parse(kPlateText));
  std::vector<Plate> plates(10000, *one);
  for (auto _ : state) {
    auto text = plates_to_json(plates);
    benchmark::DoNotOptimize(text);
  }
  // One more write after the timed loop gives the list's text length, so bytes processed is the
  // number of iterations times that length.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plates_to_json(plates).size()));
}
BENCHMARK(BM_WritePlateList10k)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
