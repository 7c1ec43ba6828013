// The HTTP server under load on loopback: 100 concurrent keep-alive clients (on four client
// addresses, 25 each, as 100 clients would be: one address holds no more than the per-address
// cap of connections) asking
//   health   GET /health
//   trigger  POST /runtime/trigger, during a run (a full trigger backlog answers 503: counted)
//   status   GET /api/runtime/status, during a run
// of `ostra serve`'s server, beside the same load against the floor: a minimal Beast server in
// this program (as many I/O threads as ours) answering every request with a fixed body. Rounds
// alternate floor and ours, so a change of machine load hits both: each route is compared with
// the floor rounds run just before its own (the best of as many rounds on each side; the best of
// all floor rounds against the best of one route's would favour the floor by its number of
// tries alone). Prints requests/s, p50 and p99 of each; targets: /health and the trigger >= 0.8
// x the floor's requests/s, p99 <= 2 x the floor's.
//   bench_http_bench [seconds per round, default 3] [rounds, default 2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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

#include <opencv2/imgcodecs.hpp>

#include "ostra/api/limits.h"
#include "ostra/api/server.h"
#include "ostra/app_services.h"
#include "ostra/core/logging.h"
#include "ostra/inspection/registry.h"
#include "ostra/runtime/engine.h"

#include "bench_util.h"
#include "served_site.h"
#include "noop_inspector.h"

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace ostra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CLIENTS = 100;

// ---- the floor: accept, read a request, answer a fixed body, keep the connection

class FloorSession : public std::enable_shared_from_this<FloorSession> {
 public:
  explicit FloorSession(tcp::socket s) : stream_(std::move(s)) {}
  void read() {
    req_ = {};
    http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->res_ = {};
      self->res_.result(http::status::ok);
      self->res_.version(11);
      self->res_.set(http::field::content_type, "application/json; charset=utf-8");
      self->res_.body() = R"({"status":"ok"})";
      self->res_.prepare_payload();
      self->res_.keep_alive(self->req_.keep_alive());
      http::async_write(self->stream_, self->res_, [self](beast::error_code ec2, std::size_t) {
        if (!ec2) self->read();
      });
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

class Floor {
 public:
  Floor() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    for (int i = 0; i < api::limits::IO_THREADS; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Floor() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<FloorSession>(std::move(s))->read();
      }
      accept();
    });
  }
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// ---- the load: each client a thread with one keep-alive connection

// One request and its whole reply on `fd` (connected first when -1). False on a failure or a
// status other than 200 (or 503, with `busy_ok`); the connection is then closed.
bool round_trip(int& fd, int port, int client, const std::string& request, std::string& buf, bool busy_ok,
                long& busy) {
  if (fd < 0) fd = bench::connect_loopback(port, static_cast<std::uint32_t>(client % 4), 5);  // 4 addresses
  if (fd < 0) return false;
  const auto fail = [&] {
    ::close(fd);
    fd = -1;
    return false;
  };
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return fail();
  buf.clear();
  for (;;) {
    char tmp[16384];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return fail();
    buf.append(tmp, static_cast<std::size_t>(n));
    const auto head_end = buf.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    std::string head = buf.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find("content-length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    if (buf.size() < head_end + 4 + length) continue;
    const bool is_busy = buf.compare(0, 12, "HTTP/1.1 503") == 0;
    if (is_busy) ++busy;
    const bool ok = buf.compare(0, 12, "HTTP/1.1 200") == 0 || (busy_ok && is_busy);
    if (!ok || head.find("connection: close") != std::string::npos) fail();
    return ok;
  }
}

struct Load {
  double per_second = 0, p50 = 0, p99 = 0;
  long failures = 0, busy = 0;
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

Load load(int port, const std::string& request, double seconds, bool busy_ok = false) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> times(CLIENTS);
  std::vector<long> failures(CLIENTS, 0), busy(CLIENTS, 0);
  std::vector<std::thread> clients;
  const auto t0 = Clock::now();
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([&, i] {
      int fd = -1;
      std::string buf;
      while (!stop) {
        const auto a = Clock::now();
        const bool ok = round_trip(fd, port, i, request, buf, busy_ok, busy[i]);
        if (ok) {
          times[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        } else {
          ++failures[i];
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  Load out;
  for (int i = 0; i < CLIENTS; ++i) {
    all.insert(all.end(), times[i].begin(), times[i].end());
    out.failures += failures[i];
    out.busy += busy[i];
  }
  out.per_second = static_cast<double>(all.size()) / elapsed;
  out.p50 = bench::percentile(all, 0.5);
  out.p99 = bench::percentile(all, 0.99);
  return out;
}

void print(const char* name, const Load& l) {
  std::printf("  %-28s %9.0f req/s   p50 %7.2f ms   p99 %7.2f ms   failures %ld   503 %ld\n", name, l.per_second, l.p50,
              l.p99, l.failures, l.busy);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  set_log_level(spdlog::level::err);
  register_inspector("bench_noop", [] { return std::make_unique<bench::NoopInspector>(); });

  bench::ServedSite site("http-bench", [](const fs::path& dir) {
    const fs::path root = dir / "artifacts", frames = dir / "frames";
    fs::create_directories(frames);
    fs::create_directories(root / "products/part");
    std::ofstream(root / "products/part/product.json") << R"({"modules": ["bench_noop"]})";
    cv::imwrite((frames / "f.bmp").string(), cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(100)));
    return "site:\n  artifacts_dir: " + root.string() + "\nio:\n  camera: {driver: file, params: {path: " +
           frames.string() + "}}\n  trigger: {source: software}\n  sinks: [{type: record}]\n";
  });
  AppContext& ctx = site.ctx;
  const int port = site.port;
  ctx.start_run("part");
  Floor floor;

  std::printf("HTTP server, %d keep-alive clients on loopback, %d rounds of %.1f s each\n", CLIENTS, rounds, seconds);
  const std::string trigger = "POST /runtime/trigger HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 2\r\n\r\n{}";
  // The floor rounds run just before each route's.
  std::vector<Load> floor_health, floor_triggers, floor_status, health, triggers, status;
  for (int r = 0; r < rounds; ++r) {
    floor_health.push_back(load(floor.port(), get("/"), seconds));
    health.push_back(load(port, get("/health"), seconds));
    floor_triggers.push_back(load(floor.port(), get("/"), seconds));
    triggers.push_back(load(port, trigger, seconds, true));
    floor_status.push_back(load(floor.port(), get("/"), seconds));
    status.push_back(load(port, get("/api/runtime/status"), seconds));
  }
  // The best round of each: the one least disturbed by the machine's other work.
  const auto best = [](const std::vector<Load>& v) {
    return *std::max_element(v.begin(), v.end(), [](const Load& a, const Load& b) { return a.per_second < b.per_second; });
  };
  const Load fh = best(floor_health), h = best(health), ft = best(floor_triggers), t = best(triggers),
             fs = best(floor_status), s = best(status);
  print("floor before /health", fh);
  print("GET /health", h);
  print("floor before the trigger", ft);
  print("POST /runtime/trigger", t);
  print("floor before the status", fs);
  print("GET /api/runtime/status", s);
  std::printf("  ratios: /health %.2f x req/s, %.2f x p99; /runtime/trigger %.2f x req/s, %.2f x p99; "
              "/api/runtime/status %.2f x req/s, %.2f x p99 (targets for /health and the trigger >= 0.80 x req/s, "
              "<= 2.00 x p99)\n",
              h.per_second / fh.per_second, h.p99 / fh.p99, t.per_second / ft.per_second, t.p99 / ft.p99,
              s.per_second / fs.per_second, s.p99 / fs.p99);

  return 0;
}
