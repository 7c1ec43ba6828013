// Tolerant JSON reading: how fast does json_loads turn history lines and other stored documents
// into values, beside nlohmann's own parser building the same ordered_json from the same bytes
// (standard JSON only, so the documents hold no NaN) and beside merely copying the bytes?
//   100 history lines (one json_loads per line)  vs  ordered_json::parse per line
//   one string-heavy document (escapes, UTF-8)   vs  ordered_json::parse
//   one number-heavy document (ints and floats)  vs  ordered_json::parse
// Throughput in bytes/s is shown per benchmark; time ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ostra/core/json.h"
#include "ostra/core/pyfmt.h"

#include "bench_util.h"

using ostra::Json;

namespace {

// Filled once by build_inputs before the benchmarks run and only read after that. A second call
// would append another 100 lines, whereas the two documents below would simply be replaced.
std::vector<std::string> g_lines;  // history lines, no line feeds
// Sum of the line sizes, so it is the number of bytes one iteration over g_lines consumes. It has
// to grow together with g_lines, because the throughput figures divide by time measured over all
// the lines.
std::size_t g_lines_bytes = 0;
std::string g_strings;
std::string g_numbers;

void build_inputs() {
  ostra::py::DumpOptions as_stored;
  // Leaves the Korean note as raw UTF-8 in the history lines. The string-heavy document is dumped
  // with the default options instead, so the two inputs cover both ways of writing such text.
  as_stored.ensure_ascii = false;
  for (std::int64_t i = 0; i < 100; ++i) {
    Json rec = Json::object();
    rec["ts"] = 1.7e9 + static_cast<double>(i) * 0.25;
    rec["frame_id"] = i;
    // Zero remainder means NG: i = 0, 7, ..., 98, which is 15 of the 100 lines. The same lines get
    // an image name further down, for example 1700000000007_7_NG.jpg for i = 7, so the records
    // differ in length and in key count.
    rec["verdict"] = i % 7 ? "OK" : "NG";
    rec["score"] = 0.123456789 + static_cast<double>(i) * 1e-3;
    rec["threshold"] = 0.5;
    rec["module"] = "patchcore";
    rec["elapsed_ms"] = 23.46;
    rec["details"] = Json{{"max_patch", 0.4321}, {"grid", Json::array({16, 16})}, {"note", "양품"}};
    if (i % 7 == 0) rec["image"] = std::to_string(1700000000000 + i) + "_" + std::to_string(i) + "_NG.jpg";
    g_lines.push_back(ostra::py::json_dumps(rec, as_stored));
    g_lines_bytes += g_lines.back().size();
  }
  Json strings = Json::array();
  // Each record mixes strings full of backslashes, quotes and non-ASCII text with one that needs
  // no escape, so a reader's slow and fast string paths both count.
  for (int i = 0; i < 2000; ++i)
    strings.push_back(Json{{"name", "camera " + std::to_string(i)},
                           {"path", "C:\\lines\\" + std::to_string(i) + "\\frame.png"},
                           {"label", "검사 결과 \"양품\"\n"},
                           {"plain", "an ordinary sentence of ascii text without escapes"}});
  g_strings = ostra::py::json_dumps(strings);  // ensure_ascii: \uXXXX escapes
  Json numbers = Json::array();
  // Odd i gives an integer, up to 19999 * 7919 = 158372081, which fits an int. Even i gives a
  // double, mostly with a long fraction: i = 0 is -1000.0, i = 2 is about -999.333, and the sign
  // changes after i = 3000.
  for (int i = 0; i < 20000; ++i)
    numbers.push_back(i % 2 ? Json(i * 7919) : Json(static_cast<double>(i) / 3.0 - 1e3));
  g_numbers = ostra::py::json_dumps(numbers);
}

// One iteration reads all 100 lines. Each parsed value is a temporary that dies within the loop,
// so the time covers building and freeing it; DoNotOptimize keeps the compiler from dropping the
// work.
void BM_LoadsHistoryLines(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& line : g_lines) benchmark::DoNotOptimize(ostra::py::json_loads(line));
  // Set after the loop, when iterations() holds the final count.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_lines_bytes));
}

void BM_NlohmannHistoryLines(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& line : g_lines) benchmark::DoNotOptimize(Json::parse(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_lines_bytes));
}

// The copy is not free of allocation: these lines are too long for std::string's inline buffer, so
// each one costs a heap block as well as the byte copy.
void BM_CopyHistoryLines(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& line : g_lines) benchmark::DoNotOptimize(std::string(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_lines_bytes));
}

void BM_LoadsStrings(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ostra::py::json_loads(g_strings));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_strings.size()));
}

void BM_NlohmannStrings(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(g_strings));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_strings.size()));
}

void BM_LoadsNumbers(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ostra::py::json_loads(g_numbers));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_numbers.size()));
}

void BM_NlohmannNumbers(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(g_numbers));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_numbers.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the benchmarks run, since they read the globals without checking that they
  // are filled.
  build_inputs();
  // The names are also the keys of the lookups at the end, so a rename has to be made in both
  // places. The microsecond unit matters too, because mb_s relies on it.
  for (auto* b : {benchmark::RegisterBenchmark("BM_LoadsHistoryLines", BM_LoadsHistoryLines),
                  benchmark::RegisterBenchmark("BM_NlohmannHistoryLines", BM_NlohmannHistoryLines),
                  benchmark::RegisterBenchmark("BM_CopyHistoryLines", BM_CopyHistoryLines),
                  benchmark::RegisterBenchmark("BM_LoadsStrings", BM_LoadsStrings),
                  benchmark::RegisterBenchmark("BM_NlohmannStrings", BM_NlohmannStrings),
                  benchmark::RegisterBenchmark("BM_LoadsNumbers", BM_LoadsNumbers),
                  benchmark::RegisterBenchmark("BM_NlohmannNumbers", BM_NlohmannNumbers)})
    b->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

  benchmark::Initialize(&argc, argv);
  ostra::bench::MedianCollector collector;
  // Fills collector.medians, so the figures below can only be read after this call.
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  auto& m = collector.medians;
  auto ratio = [&](const char* a, const char* b) { return collector.ratio(a, b); };
  // Bytes per microsecond equal 10^6 bytes per second: 25000 bytes in 50 us give 500 MB/s. A
  // benchmark without a median, such as one filtered out on the command line, gives -1.
  auto mb_s = [&](const char* a, std::size_t bytes) {
    return m.count(a) && m[a] > 0 ? static_cast<double>(bytes) / m[a] : -1.0;  // times in us
  };
  std::printf("\njson_loads on 100 history lines (%zu bytes): %.0f MB/s\n", g_lines_bytes,
              mb_s("BM_LoadsHistoryLines", g_lines_bytes));
  std::printf("json_loads / ordered_json::parse, history lines  : %.2f (target <= 0.5)\n",
              ratio("BM_LoadsHistoryLines", "BM_NlohmannHistoryLines"));
  std::printf("json_loads / copy of the bytes, history lines    : %.2f (reference)\n",
              ratio("BM_LoadsHistoryLines", "BM_CopyHistoryLines"));
  std::printf("json_loads / ordered_json::parse, string-heavy   : %.2f (target <= 0.5)\n",
              ratio("BM_LoadsStrings", "BM_NlohmannStrings"));
  std::printf("json_loads / ordered_json::parse, number-heavy   : %.2f (target <= 0.5)\n",
              ratio("BM_LoadsNumbers", "BM_NlohmannNumbers"));
  // The targets are only printed; a missed one does not change the exit code.
  return 0;
}
