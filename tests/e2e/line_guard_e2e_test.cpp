// The line never waits for the web side, against a real `ostra serve`: history readers beside a
// run at 20 Hz, software triggers far beyond the backlog, a teaching upload of huge pictures,
// and imports killed half-way. The server's memory is read from /proc.
#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "e2e/served.h"
#include "ostra/core/pyfmt.h"

namespace ostra::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A /proc/<pid>/status field in KiB ("VmRSS", "VmHWM"); 0 when absent.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return 0;
}

// Samples the server's resident memory every 10 ms while it lives; keeps the highest.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), status_kib(pid_, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~RssSampler() { finish(); }
  long finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

using Site = BottleSite;

// One GET whose body is counted and dropped as it arrives; the status, or -1.
int drain(int port, const std::string& path, std::size_t* bytes) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(120);
  std::size_t n = 0;
  auto r = c.Get(path, [&](const char*, std::size_t len) {
    n += len;
    return true;
  });
  if (bytes) *bytes = n;
  return r ? r->status : -1;
}

// Four clients read the whole 100,000-line history and one asks for a window before it, again
// and again, while the line runs at 20 Hz: no frame is dropped, every result reaches the
// history, and each reader costs the server a bounded amount of memory.
TEST(LineGuardE2E, HistoryReadersNeverHoldTheLineBack) {
  Site site;
  {
    std::ofstream out(site.root / "products/bottle/logs/results.jsonl", std::ios::binary);
    fs::create_directories(site.root / "products/bottle/logs");
    out.close();
    out.open(site.root / "products/bottle/logs/results.jsonl", std::ios::binary);
    for (int i = 0; i < 100000; ++i)
      out << "{\"ts\": " << py::float_repr(1.7e9 + i * 0.05) << ", \"frame_id\": " << i
          << ", \"verdict\": \"OK\", \"score\": 0.25, \"threshold\": 1.0, \"module\": \"anomaly\", "
             "\"elapsed_ms\": 3.21, \"details\": {\"max\": 0.25, \"note\": \"양품\", \"lot\": \""
          << std::string(100, 'L') << "\"}}\n";
  }
  Served s({"--port", "0"}, site.env());
  ASSERT_GT(s.port(), 0) << s.output();
  ASSERT_EQ(s.call("POST", "/api/products/bottle/teach", "", {}, 120).first, 200) << s.output();
  ASSERT_EQ(s.call("POST", "/api/runtime/start", R"({"product_id": "bottle"})").first, 200);
  // Warm up the route and the allocator, then take the baseline.
  std::size_t bytes = 0;
  ASSERT_EQ(drain(s.port(), "/api/products/bottle/logs?limit=10", &bytes), 200);
  const long baseline = status_kib(s.pid(), "VmRSS");

  // One reader alone first: its own cost.
  {
    RssSampler sampler(s.pid());
    ASSERT_EQ(drain(s.port(), "/api/products/bottle/logs?limit=1000000", &bytes), 200);
    const long peak = sampler.finish();
    std::printf("one full-history reader: %zu bytes, server RSS %ld KiB over the baseline\n", bytes, peak - baseline);
    EXPECT_GT(bytes, 20u << 20);
    EXPECT_LE(peak - baseline, 16 * 1024) << "one full-history reader took " << (peak - baseline) << " KiB";
  }

  std::atomic<bool> stop{false};
  std::atomic<int> full_reads{0}, until_reads{0}, failures{0};
  RssSampler sampler(s.pid());
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::size_t n = 0;
        if (drain(s.port(), "/api/products/bottle/logs?limit=1000000", &n) == 200 && n > (20u << 20))
          ++full_reads;
        else
          ++failures;
      }
    });
  readers.emplace_back([&] {
    while (!stop.load()) {
      std::size_t n = 0;
      if (drain(s.port(), "/api/products/bottle/logs?limit=100&until=1", &n) == 200 && n == 2)
        ++until_reads;
      else
        ++failures;
    }
  });

  constexpr int kFrames = 200;  // 10 s at 20 Hz
  const auto t0 = Clock::now();
  for (int n = 1; n <= kFrames; ++n) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(50 * n));
    const auto [st, body] = s.call("POST", "/runtime/trigger", Json{{"n", n}}.dump());
    ASSERT_EQ(st, 200) << body.dump();
  }
  const bool all_inspected = test::wait_until(
      [&] {
        const Json st = s.call("GET", "/api/runtime/status").second;
        return st["inspected"] == kFrames && st["recorded"] == kFrames;
      },
      std::chrono::seconds(60));
  stop = true;
  for (auto& t : readers) t.join();
  const long peak = sampler.finish();
  std::printf("4 full readers (%d reads) and 1 until=1 reader (%d reads) beside 20 Hz: RSS %ld KiB over the "
              "baseline\n", full_reads.load(), until_reads.load(), peak - baseline);
  ASSERT_TRUE(all_inspected) << s.call("GET", "/api/runtime/status").second.dump();

  const Json status = s.call("GET", "/api/runtime/status").second;
  EXPECT_EQ(status["dropped"], 0) << status.dump();
  EXPECT_EQ(status["frames"], kFrames);
  EXPECT_EQ(status["sink_errors"], 0);
  EXPECT_GE(full_reads.load(), 4);
  EXPECT_GE(until_reads.load(), 10);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak - baseline, 4 * 16 * 1024 + 8 * 1024)
      << "four full-history readers and one window reader took " << (peak - baseline) << " KiB";
  // Every result is in the history, newest first, after the 100,000 old lines.
  const auto [lst, newest] = s.call("GET", "/api/products/bottle/logs?limit=" + std::to_string(kFrames) +
                                               "&since=1750000000");
  ASSERT_EQ(lst, 200);
  ASSERT_EQ(newest.size(), static_cast<std::size_t>(kFrames)) << newest.dump().substr(0, 300);
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(newest[i]["frame_id"], kFrames - i);
  std::ifstream in(site.root / "products/bottle/logs/results.jsonl");
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, 100000u + kFrames);
  EXPECT_EQ(s.call("POST", "/api/runtime/stop").second["status"], "stopped");
}

// 2,000 triggers of 1 MiB of metadata each are refused on their size, then small ones beyond
// the backlog on its count; the stop is prompt and the memory is given back.
TEST(LineGuardE2E, TriggerFloodsAreRefusedAndCostNothingAfterTheStop) {
  test::TempDir drop;
  Site site(Json{{"driver", "drop_folder"}, {"params", {{"path", drop.path().string()}, {"timeout_s", 0.3}}}});
  Served s({"--port", "0"}, site.env());
  ASSERT_GT(s.port(), 0) << s.output();
  ASSERT_EQ(s.call("POST", "/api/products/bottle/teach", "", {}, 120).first, 200) << s.output();
  ASSERT_EQ(s.call("POST", "/api/runtime/start", R"({"product_id": "bottle"})").first, 200);
  const long start_rss = status_kib(s.pid(), "VmRSS");

  const std::string megabyte = Json{{"pad", std::string(1 << 20, 'm')}}.dump();
  std::atomic<int> too_large{0}, other{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      httplib::Client c("127.0.0.1", s.port());
      c.set_read_timeout(30);
      for (int i = 0; i < 500; ++i) {
        auto r = c.Post("/runtime/trigger", megabyte, "application/json");
        (r && r->status == 413 ? too_large : other)++;
      }
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(too_large.load(), 2000);
  EXPECT_EQ(other.load(), 0);

  int taken = 0, busy = 0;
  for (int i = 0; i < 500; ++i) {
    const auto [st, body] = s.call("POST", "/runtime/trigger", R"({"small": true})");
    if (st == 200) ++taken;
    else if (st == 503) ++busy;
  }
  EXPECT_EQ(taken + busy, 500);
  EXPECT_GE(busy, 400);
  EXPECT_EQ(s.call("GET", "/runtime/status").second["triggers_refused"], busy);

  const auto t0 = Clock::now();
  EXPECT_EQ(s.call("POST", "/api/runtime/stop").second["status"], "stopped");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  const long after = status_kib(s.pid(), "VmRSS");
  EXPECT_LE(after - start_rss, 64 * 1024) << "RSS " << start_rss << " KiB at the start, " << after << " KiB after";
  EXPECT_TRUE(test::wait_until([&] { return s.output().find("software trigger(s) still waiting: dropped") !=
                                            std::string::npos; },
                               std::chrono::seconds(5)))
      << s.output();
}

// A grey PNG of `side` x `side` pixels, all black: a few hundred kilobytes that decode to
// side^2 pixels. Written row by row, so making it costs no more than one row.
std::string black_png(int side) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string c = type + data;
    const auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(c.data()),
                                                        static_cast<uInt>(c.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + c + be32(crc);
  };
  std::string ihdr = be32(side) + be32(side) + std::string("\x08\x00\x00\x00\x00", 5);
  z_stream z{};
  deflateInit(&z, 9);
  const std::vector<unsigned char> row(static_cast<std::size_t>(side) + 1, 0);
  std::string idat;
  std::vector<unsigned char> out(1 << 16);
  for (int y = 0; y < side; ++y) {
    z.next_in = const_cast<unsigned char*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      idat.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// Pictures of 16384 x 16384 (the most pixels an image may have) in one request: decoded one at
// a time within the pixel budget, never all at once; the server stays within 2.5 GiB and alive.
// Each takes some seconds to decode and store as PNG, so the test sends six; forty behave the
// same, only slower.
TEST(LineGuardE2E, AHugeTeachingUploadStaysWithinItsBudget) {
  Site site;
  Served s({"--port", "0"}, site.env());
  ASSERT_GT(s.port(), 0) << s.output();
  const std::string picture = black_png(16384);
  ASSERT_LT(picture.size(), 1u << 20);
  const std::string boundary = "----huge";
  std::string body;
  constexpr int kPictures = 6;
  for (int i = 0; i < kPictures; ++i)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"huge" +
            std::to_string(i) + ".png\"\r\n\r\n" + picture + "\r\n";
  body += "--" + boundary + "--\r\n";
  const long before = status_kib(s.pid(), "VmRSS");
  RssSampler sampler(s.pid());
  httplib::Client c("127.0.0.1", s.port());
  c.set_read_timeout(600);
  auto r = c.Post("/api/products/bottle/images/good", body, "multipart/form-data; boundary=" + boundary);
  const long peak = sampler.finish();
  ASSERT_TRUE(r) << s.output();
  EXPECT_TRUE(r->status == 200 || r->status == 503) << r->status << " " << r->body.substr(0, 300);
  if (r->status == 200) EXPECT_EQ(Json::parse(r->body)["stored"].size(), static_cast<std::size_t>(kPictures));
  std::printf("%d pictures of 16384 x 16384: server RSS peak %ld KiB (%ld KiB before)\n", kPictures, peak, before);
  // A sanitizer maps its shadow beside every page the server touches: its bound grows with it
  // and still lies below six pictures held at once (4.5 GiB, before any shadow).
  const long bound_kib = test::kSanitized ? 8l << 20 : 2560l * 1024;
  EXPECT_LT(peak, bound_kib) << "peak RSS " << peak << " KiB (" << before << " KiB before)";
  EXPECT_LT(status_kib(s.pid(), "VmHWM"), bound_kib);
  EXPECT_EQ(s.call("GET", "/health").first, 200) << "the server did not survive the upload";
}

// Imports killed with the server leave their temporary files; the next start removes them,
// saying so once for each.
TEST(LineGuardE2E, WhatKilledImportsLeftIsRemovedAtTheNextStart) {
  Site site;
  // A bundle large enough to be caught half-way: incompressible models.
  test::TempDir work;
  {
    Served s({"--port", "0"}, site.env());
    ASSERT_GT(s.port(), 0) << s.output();
    for (int i = 0; i < 6; ++i) {
      std::string noise(8 << 20, '\0');
      std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(i);
      for (auto& ch : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = static_cast<char>(x);
      }
      test::write_file(site.root / "products/bottle/models" / ("m" + std::to_string(i) + ".bin"), noise);
    }
    httplib::Client c("127.0.0.1", s.port());
    c.set_read_timeout(120);
    auto exported = c.Post("/api/products/bottle/export", "", "application/json");
    ASSERT_TRUE(exported && exported->status == 200);
    test::write_file(work / "bottle.zip", exported->body);
    EXPECT_EQ(s.stop(), 0);
  }
  const std::string bundle = test::read_file(work / "bottle.zip");
  auto leftovers = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(site.root / ".transfer", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    for (fs::directory_iterator it(site.root / "products", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().front() == '.') out.push_back(it->path().filename().string());
    return out;
  };
  std::size_t left_in_all = 0, ever_left = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Served s({"--port", "0"}, site.env());
    ASSERT_GT(s.port(), 0) << s.output();
    EXPECT_TRUE(leftovers().empty()) << "the start left " << leftovers().size() << " leftovers";
    const std::size_t removed_lines = [&] {
      std::size_t n = 0;
      const std::string out = s.output();
      for (std::size_t at = 0; (at = out.find("removed the leftover", at)) != std::string::npos; ++at) ++n;
      return n;
    }();
    EXPECT_EQ(removed_lines, left_in_all) << s.output();
    std::thread importer([&] {
      httplib::Client c("127.0.0.1", s.port());
      c.set_read_timeout(60);
      c.Post("/api/products/import?id=copy" + std::to_string(round), bundle, "application/zip");
    });
    // Killed once the import has written something of its own.
    test::wait_until([&] { return leftovers().size() >= static_cast<std::size_t>(1 + round % 2); },
                     std::chrono::seconds(20));
    s.stop(SIGKILL);
    importer.join();
    left_in_all = leftovers().size();
    ever_left += left_in_all;
  }
  EXPECT_GT(ever_left, 0u) << "no kill caught an import half-way";
  Served last({"--port", "0"}, site.env());
  ASSERT_GT(last.port(), 0) << last.output();
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace ostra::e2e
