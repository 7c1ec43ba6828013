// Result history: is a newest-first query independent of the history's size, and what does
// recording an OK result cost beside the bare file write it needs?
//   tail(limit=100) on a 200 MB history   vs  reading and parsing exactly the last 100 lines
//                                             (the least work an answer needs), and vs reading
//                                             only their bytes
//   tail(limit=100) on a 1 MB history     (same work expected: the size must not matter)
//   append of an OK result (median)       vs  open + write + close of the same line
//   the whole 20 MB history (limit beyond its lines), record by record as the history route
//   streams it                            vs  a plain forward read of the file, line by line,
//                                             each line parsed (and vs its bytes alone)
//   until=1 on the 200 MB history (a window before all of it: answered by bisection)
// Ratios are printed at the end; the memory check compares peak RSS before and after many
// queries on the 200 MB file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "ostra/core/pyfmt.h"
#include "ostra/management/result_log.h"

#include "bench_util.h"

namespace fs = std::filesystem;
using ostra::InspectionResult;
using ostra::Json;
using ostra::Verdict;
using ostra::management::ResultLog;

namespace {

struct Fixture {
  fs::path root;
  std::unique_ptr<ResultLog> log;
  std::uint64_t big_tail_offset = 0;  // where the last 100 lines of the big history begin
  std::size_t big_tail_len = 0;
  std::string ok_line;
  InspectionResult ok_result;
};
Fixture* F = nullptr;

InspectionResult sample_result(double ts, std::int64_t frame) {
  InspectionResult r;
  r.verdict = Verdict::OK;
  r.score = 0.123456789;
  r.threshold = 0.5;
  r.module = "patchcore";
  r.inspected_at = ts;
  r.frame_id = frame;
  r.elapsed_ms = 23.456;
  r.details = Json{{"max_patch", 0.4321}, {"grid", Json::array({16, 16})}, {"note", "양품"}};
  return r;
}

// Writes `bytes` worth of history lines for `product`; returns the offset where its last 100
// lines begin.
std::uint64_t build_history(const std::string& product, std::uint64_t bytes, std::size_t* tail_len) {
  const fs::path dir = F->log->log_dir(product);
  const fs::path file = dir / ostra::management::RESULTS_FILENAME;
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) std::abort();
  std::vector<std::uint64_t> starts;
  std::uint64_t written = 0;
  for (std::int64_t i = 0; written < bytes; ++i) {
    std::string line = ostra::management::detail::history_line([&] {
      Json rec = Json::object();
      rec["ts"] = 1.7e9 + static_cast<double>(i) * 0.25;
      rec["frame_id"] = i;
      rec["verdict"] = "OK";
      rec["score"] = 0.123456789;
      rec["threshold"] = 0.5;
      rec["module"] = "patchcore";
      rec["elapsed_ms"] = 23.46;
      rec["details"] = Json{{"max_patch", 0.4321}, {"grid", Json::array({16, 16})}, {"note", "양품"}};
      return rec;
    }()) + "\n";
    starts.push_back(written);
    if (starts.size() > 100) starts.erase(starts.begin());
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  std::fclose(f);
  *tail_len = static_cast<std::size_t>(written - starts.front());
  return starts.front();
}

long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_TailLimit100_200MB(benchmark::State& state) {
  for (auto _ : state) {
    auto records = F->log->tail("big", 100);
    if (records.size() != 100) state.SkipWithError("tail did not return 100 records");
    benchmark::DoNotOptimize(records);
  }
}

void BM_TailLimit100_1MB(benchmark::State& state) {
  for (auto _ : state) {
    auto records = F->log->tail("small", 100);
    benchmark::DoNotOptimize(records);
  }
}

std::string read_big_tail() {
  const fs::path file = F->root / "products" / "big" / "logs" / "results.jsonl";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf(F->big_tail_len, '\0');
  if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(F->big_tail_offset)) !=
      static_cast<ssize_t>(buf.size()))
    std::abort();
  ::close(fd);
  return buf;
}

void BM_ReadLast100LinesBytes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_big_tail());
}

void BM_ReadAndParseLast100Lines(benchmark::State& state) {
  for (auto _ : state) {
    const std::string buf = read_big_tail();
    std::vector<Json> records;
    std::size_t start = 0;
    while (start < buf.size()) {
      const std::size_t nl = buf.find('\n', start);
      records.push_back(ostra::py::json_loads(std::string_view(buf).substr(start, nl - start)));
      start = nl + 1;
    }
    benchmark::DoNotOptimize(records);
  }
}

fs::path history_file(const char* product) { return F->root / "products" / product / "logs" / "results.jsonl"; }

void BM_FullQuery_20MB(benchmark::State& state) {
  const auto bytes = fs::file_size(history_file("mid"));
  for (auto _ : state) {
    auto q = F->log->query("mid", 1000000000);
    std::size_t n = 0;
    while (auto r = q.next()) {
      benchmark::DoNotOptimize(*r);
      ++n;
    }
    if (n == 0) state.SkipWithError("no records");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ForwardReadAndParse_20MB(benchmark::State& state) {
  const auto bytes = fs::file_size(history_file("mid"));
  for (auto _ : state) {
    std::FILE* f = std::fopen(history_file("mid").c_str(), "rb");
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t len;
    while ((len = ::getline(&line, &cap, f)) > 0) {
      Json r = ostra::py::json_loads(std::string_view(line, static_cast<std::size_t>(len)));
      benchmark::DoNotOptimize(r);
    }
    std::free(line);
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ForwardReadBytes_20MB(benchmark::State& state) {
  const auto bytes = fs::file_size(history_file("mid"));
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    const int fd = ::open(history_file("mid").c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buf.data(), buf.size()) > 0) benchmark::DoNotOptimize(buf.data());
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Until1_200MB(benchmark::State& state) {
  for (auto _ : state) {
    auto records = F->log->tail("big", 100, std::nullopt, 1.0);
    if (!records.empty()) state.SkipWithError("until=1 found records");
    benchmark::DoNotOptimize(records);
  }
}

void BM_AppendOk(benchmark::State& state) {
  for (auto _ : state) F->log->append("append", F->ok_result);
}

void BM_PlainWriteOfTheLine(benchmark::State& state) {
  const fs::path file = F->root / "plain.jsonl";
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (::write(fd, F->ok_line.data(), F->ok_line.size()) < 0) std::abort();
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Fixture fixture;
  F = &fixture;
  std::random_device rd;
  fixture.root = fs::temp_directory_path() / ("ostra-bench-history-" + std::to_string(rd()));
  fixture.log = std::make_unique<ResultLog>(fixture.root);
  std::size_t small_len = 0;
  std::printf("building a 200 MB and a 1 MB history in %s ...\n", fixture.root.c_str());
  fixture.big_tail_offset = build_history("big", 200ull << 20, &fixture.big_tail_len);
  build_history("small", 1ull << 20, &small_len);
  std::size_t mid_len = 0;
  build_history("mid", 20ull << 20, &mid_len);
  fixture.ok_result = sample_result(1.7e9, 1);
  fixture.log->append("probe", fixture.ok_result);
  fixture.ok_line = ostra::management::detail::history_line(fixture.log->tail("probe", 1).at(0)) + "\n";

  // Memory: many queries on the 200 MB history must not grow the process by anything near it.
  const long rss_before = max_rss_kib();
  for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(fixture.log->tail("big", 100));
  const long rss_after = max_rss_kib();

  for (auto* b : {benchmark::RegisterBenchmark("BM_TailLimit100_200MB", BM_TailLimit100_200MB),
                  benchmark::RegisterBenchmark("BM_TailLimit100_1MB", BM_TailLimit100_1MB),
                  benchmark::RegisterBenchmark("BM_ReadLast100LinesBytes", BM_ReadLast100LinesBytes),
                  benchmark::RegisterBenchmark("BM_ReadAndParseLast100Lines", BM_ReadAndParseLast100Lines),
                  benchmark::RegisterBenchmark("BM_FullQuery_20MB", BM_FullQuery_20MB),
                  benchmark::RegisterBenchmark("BM_ForwardReadAndParse_20MB", BM_ForwardReadAndParse_20MB),
                  benchmark::RegisterBenchmark("BM_ForwardReadBytes_20MB", BM_ForwardReadBytes_20MB),
                  benchmark::RegisterBenchmark("BM_Until1_200MB", BM_Until1_200MB),
                  benchmark::RegisterBenchmark("BM_AppendOk", BM_AppendOk),
                  benchmark::RegisterBenchmark("BM_PlainWriteOfTheLine", BM_PlainWriteOfTheLine)})
    b->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

  benchmark::Initialize(&argc, argv);
  ostra::bench::MedianCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  auto ratio = [&](const char* a, const char* b) { return collector.ratio(a, b); };
  std::printf("\nlast 100 lines of the 200 MB history: %zu bytes\n", fixture.big_tail_len);
  // Reading and parsing exactly those lines is the least work an answer needs; beside the bare
  // read of their bytes the ratio shows what parsing still costs.
  std::printf("tail(limit=100), 200 MB / read + parse of the last 100 lines : %.2f (target <= 3)\n",
              ratio("BM_TailLimit100_200MB", "BM_ReadAndParseLast100Lines"));
  std::printf("tail(limit=100), 200 MB / read of the last 100 lines' bytes  : %.2f (bytes only, no parse: "
              "what parsing adds; no target)\n",
              ratio("BM_TailLimit100_200MB", "BM_ReadLast100LinesBytes"));
  std::printf("tail(limit=100), 200 MB / tail(limit=100), 1 MB            : %.2f (size independence)\n",
              ratio("BM_TailLimit100_200MB", "BM_TailLimit100_1MB"));
  std::printf("peak RSS growth over 200 queries of the 200 MB history: %ld KiB\n",
              rss_after - rss_before);
  std::printf("OK append (median) / open+write+close of the same line      : %.2f\n",
              ratio("BM_AppendOk", "BM_PlainWriteOfTheLine"));
  const double mb = static_cast<double>(fs::file_size(history_file("mid"))) / 1e6;
  const double full_ms = collector.medians["BM_FullQuery_20MB"] / 1000.0;
  const double parse_ms = collector.medians["BM_ForwardReadAndParse_20MB"] / 1000.0;
  const double bytes_ms = collector.medians["BM_ForwardReadBytes_20MB"] / 1000.0;
  std::printf("whole-history query, 20 MB: %.0f MB/s; plain forward read + parse: %.0f MB/s; bytes only: %.0f MB/s\n",
              mb / (full_ms / 1000.0), mb / (parse_ms / 1000.0), mb / (bytes_ms / 1000.0));
  std::printf("whole-history query rate / plain forward read + parse rate    : %.2f (goal >= 0.3)\n",
              parse_ms / full_ms);
  std::printf("whole-history query rate / plain read of the bytes rate       : %.3f (parsing's share; no goal)\n",
              bytes_ms / full_ms);
  std::printf("until=1 on the 200 MB history: %.3f ms (tail(limit=100): %.3f ms; ratio %.2f)\n",
              collector.medians["BM_Until1_200MB"] / 1000.0, collector.medians["BM_TailLimit100_200MB"] / 1000.0,
              ratio("BM_Until1_200MB", "BM_TailLimit100_200MB"));

  std::error_code ec;
  fs::remove_all(fixture.root, ec);
  return 0;
}
