// A whole history read over loopback: GET /api/products/<id>/logs?limit=1000000 of `ostra
// serve`'s server over a history whose answer is about 80 MB (288,000 records), beside a bare
// send of the same bytes on the same machine: a plain socket in this program, with the
// kernel's default buffers, writing the reply exactly as our server sent it. Both are read by
// the same client to the last byte. Rounds alternate bare and ours, so a change of machine load
// hits both; the best round of each is compared. Prints MB/s of each and ours / bare (target
// >= 0.5), with the machine's load average.
//   bench_history_read_bench [rounds, default 3] [records, default 288000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ostra/core/logging.h"
#include "ostra/management/result_log.h"

#include "bench_util.h"
#include "served_site.h"

namespace fs = std::filesystem;
using namespace ostra;
using Clock = std::chrono::steady_clock;

namespace {

struct Read {
  double seconds = 0;
  std::size_t size = 0;  // bytes of the answer, head included
  std::string bytes;     // the whole answer when asked for
};

// Sends `request` and reads the answer until the server closes (the request asks it to); keeps
// its bytes when `keep` (the reads that are timed only count them, as a client passing them on
// would).
Read fetch(int port, const std::string& request, bool keep = false) {
  Read out;
  const auto t0 = Clock::now();
  const int fd = bench::connect_loopback(port, 0, 30);
  if (fd < 0) return out;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    out.size += static_cast<std::size_t>(n);
    if (keep) out.bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return out;
}

// The bare send: accepts one connection at a time, reads its request head and writes `reply`
// whole, then closes.
class BareSender {
 public:
  explicit BareSender(const std::string& reply) : reply_(reply) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BareSender() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      for (std::size_t sent = 0; sent < reply_.size();) {
        const ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  const std::string& reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A history of `n` records of the size the line writes (about 280 bytes each in the answer).
void write_history(const fs::path& file, int n) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  const double t0 = 1.7e9;
  for (int i = 0; i < n; ++i) {
    Json record{{"ts", t0 + i * 0.05},
                {"frame_id", i},
                {"verdict", i % 50 == 0 ? "NG" : "OK"},
                {"score", 0.123456789 + (i % 1000) * 1e-4},
                {"threshold", 0.5},
                {"module", "patchcore"},
                {"elapsed_ms", 23.46},
                {"details", Json{{"max_patch", 0.4321},
                                 {"grid", Json::array({16, 16})},
                                 {"regions", Json::array({"cap", "label", "seal"})},
                                 {"camera", "line-1 top"},
                                 {"note", "batch A7, shift 2, operator 14"}}}};
    out << management::detail::history_line(record) << '\n';
  }
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int records = argc > 2 ? std::max(1, std::atoi(argv[2])) : 288000;
  set_log_level(spdlog::level::err);

  bench::ServedSite site("history-bench", [records](const fs::path& dir) {
    const fs::path root = dir / "artifacts";
    fs::create_directories(root / "products/part");
    std::ofstream(root / "products/part/product.json") << R"({"modules": []})";
    write_history(root / "products/part/logs" / management::RESULTS_FILENAME, records);
    return "site:\n  artifacts_dir: " + root.string() + "\n";
  });
  const int port = site.port;

  const std::string request =
      "GET /api/products/part/logs?limit=1000000 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // The reply the bare sender repeats: ours, as it came.
  const Read first = fetch(port, request, true);
  if (first.bytes.compare(0, 12, "HTTP/1.1 200") != 0) {
    std::fprintf(stderr, "the history read failed: %.200s\n", first.bytes.c_str());
    return 1;
  }
  BareSender bare(first.bytes);
  const double mb = static_cast<double>(first.bytes.size()) / 1e6;
  std::printf("history read over loopback: %d records, %.1f MB answer, %d rounds (load average %.2f)\n", records, mb,
              rounds, bench::load_average());

  double best_bare = 1e300, best_ours = 1e300, ours_cpu = 0;
  for (int r = 0; r < rounds; ++r) {
    const Read b = fetch(bare.port(), request);
    if (b.size != first.size) std::printf("  the bare send came short: %zu bytes\n", b.size);
    const double cpu0 = cpu_seconds();
    const Read o = fetch(port, request);
    const double cpu = cpu_seconds() - cpu0;
    if (o.size != first.size) std::printf("  our answer changed size: %zu bytes\n", o.size);
    std::printf("  round %d: bare %.3f s (%.0f MB/s), ours %.3f s (%.0f MB/s, %.2f s CPU in this process)\n", r + 1,
                b.seconds, mb / b.seconds, o.seconds, mb / o.seconds, cpu);
    best_bare = std::min(best_bare, b.seconds);
    if (o.seconds < best_ours) {
      best_ours = o.seconds;
      ours_cpu = cpu;
    }
  }
  std::printf("  best: bare %.0f MB/s, ours %.0f MB/s (%.2f s CPU); ours / bare %.2f x (target >= 0.50); load "
              "average %.2f\n",
              mb / best_bare, mb / best_ours, ours_cpu, best_bare / best_ours, bench::load_average());

  return 0;
}
