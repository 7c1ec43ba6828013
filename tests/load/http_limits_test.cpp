// The server's front door under hostile and careless clients, against a real `ostra serve` on
// loopback: header floods, range tricks, slow and idle connections by the hundred beside a
// running line, and the headers that keep other pages from framing the dashboard. Each test is
// bounded and stops its own clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "e2e/served.h"
#include "ostra/io/sink/modbus_sim.h"

namespace ostra::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// This process holds over a thousand sockets in some tests.
void raise_descriptor_limit() {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_GE(rl.rlim_cur, 2600u) << "the tests need 2,600 descriptors";
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void send_all(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Everything the server sends until it closes (each read waits at most 5 s, 4 MiB at most).
std::string read_to_close(int fd) {
  std::string answer;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (answer.size() < (4u << 20)) {
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

// `request` on a fresh connection; the whole answer (the server closes: the request says so).
std::string exchange(int port, const std::string& request) {
  const int fd = test::connect_loopback(port, 5);
  if (fd < 0) return "";
  send_all(fd, request);
  std::string answer = read_to_close(fd);
  ::close(fd);
  return answer;
}

struct Answer {
  int status = -1;
  std::string head;  // status line and headers
  std::string body;  // everything after the head
  std::size_t content_length = std::string::npos;
};

Answer parse(const std::string& text) {
  Answer a;
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos || text.rfind("HTTP/1.1 ", 0) != 0) return a;
  a.status = std::stoi(text.substr(9, 3));
  a.head = text.substr(0, end);
  a.body = text.substr(end + 4);
  std::string lower = a.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\ncontent-length: ");
  if (at != std::string::npos) a.content_length = std::stoul(lower.substr(at + 18));
  return a;
}

// Connections held open against the server from one thread: `idle` that send nothing, `slow`
// that send a request head a line every 3 s and never finish it. A connection the server
// closes is opened again at once, so the pressure stays for as long as the crowd runs.
class Crowd {
 public:
  Crowd(int port, int idle, int slow) : port_(port) {
    for (int i = 0; i < idle + slow; ++i) conns_.push_back({-1, i >= idle});
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    conns_.clear();
  }
  long reopened() const { return reopened_; }
  long open_now() const { return open_now_; }

 private:
  struct Conn {
    int fd;
    bool slow;
  };

  void connect(Conn& c) {
    c.fd = test::connect_loopback(port_, 2);
    if (c.fd < 0) return;
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    if (c.slow) send_all(c.fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }

  void run() {
    for (auto& c : conns_) {
      if (stop_) return;
      connect(c);
    }
    auto next_line = Clock::now() + std::chrono::seconds(3);
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.clear();
      for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 100);
      long held = 0;
      for (std::size_t i = 0; i < conns_.size() && !stop_; ++i) {
        Conn& c = conns_[i];
        if (c.fd >= 0 && fds[i].revents != 0) {
          char buf[4096];
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(c.fd);
            c.fd = -1;
          }
        }
        if (c.fd < 0) {
          connect(c);
          ++reopened_;
        }
        if (c.fd >= 0) ++held;
      }
      open_now_ = held;
      if (Clock::now() >= next_line) {
        next_line += std::chrono::seconds(3);
        for (auto& c : conns_)
          if (c.slow && c.fd >= 0) send_all(c.fd, "X-Slow: 1\r\n");
      }
    }
  }

  const int port_;
  std::vector<Conn> conns_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0}, open_now_{0};
};

// GET /health on a fresh connection every 100 ms for `length`: the times in ms (a failure
// counts as 10 s).
std::vector<double> probe_health(int port, std::chrono::seconds length) {
  std::vector<double> times;
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    const Answer a = parse(exchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    times.push_back(a.status == 200 ? ms : 10000.0);
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100));
  }
  return times;
}

// How much slower a probe may answer beside a crowd than alone (its p99 against the same probe's
// without the crowd, in the same run, at least 1 ms): the crowd takes the server's I/O threads
// and the processor from it, not the minutes a blocked server would.
constexpr double kCrowdSlowdown = 100.0;

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

struct PlainServer {
  test::TempDir dir;
  fs::path site_file = dir / "config/site.yaml";
  std::unique_ptr<Served> served;
  explicit PlainServer(const std::string& token = "") {
    test::write_file(site_file, "site:\n  artifacts_dir: " + (dir / "artifacts").string() + "\n");
    test::write_file(dir / "artifacts/products/widget/product.json", R"({"modules": ["anomaly"]})");
    EnvMap env = server_env(site_file, dir.path());
    if (!token.empty()) env["OSTRA_TOKEN"] = token;
    served = std::make_unique<Served>(std::vector<std::string>{"--port", "0"}, env);
  }
  int port() const { return served->port(); }
};

// Header lines without end, on 8 connections at once: each is answered 431 or closed, and the
// server's memory stays put.
TEST(HttpLimits, HeaderFloodsAreCutOffAndMemoryStays) {
  PlainServer s;
  ASSERT_GT(s.port(), 0) << s.served->output();
  const long before = rss_kib(s.served->pid());
  std::atomic<long> peak{before}, answered_431{0}, flooded{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> flooders;
  const std::string line = "X-Flood: " + std::string(1000, 'a') + "\r\n";
  for (int t = 0; t < 8; ++t) {
    flooders.emplace_back([&] {
      const auto end = Clock::now() + std::chrono::seconds(8);
      while (Clock::now() < end) {
        const int fd = test::connect_loopback(s.port(), 5);
        if (fd < 0) continue;
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        send_all(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        // Up to 4 MiB of header lines, until the server stops taking them.
        for (int i = 0; i < 4096; ++i) {
          if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) break;
          flooded += static_cast<long>(line.size());
        }
        const Answer a = parse(read_to_close(fd));
        if (a.status == 431) ++answered_431;
        EXPECT_TRUE(a.status == 431 || a.status == -1) << a.head;
        ::close(fd);
      }
    });
  }
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_kib(s.served->pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (auto& t : flooders) t.join();
  done = true;
  sampler.join();
  EXPECT_GT(answered_431.load(), 0);
  EXPECT_LT(peak - before, 32 * 1024) << "RSS grew from " << before << " KiB to " << peak << " KiB after "
                                      << flooded / 1024 << " KiB of headers";
  EXPECT_EQ(s.served->call("GET", "/health").first, 200);
  EXPECT_EQ(s.served->stop(), 0);
}

// Requests the server refuses, each with a Range on it: the answer is the refusal's own short
// JSON body, whole, and nothing after it - never bytes of the server's memory.
TEST(HttpLimits, RefusalsWithARangeAnswerOnlyTheirOwnBody) {
  PlainServer s;
  ASSERT_GT(s.port(), 0) << s.served->output();
  const char* heads[] = {"PRI /", "PRI /health", "PUT /no/such/route", "PATCH /health", "DELETE /nothing",
                         "POST /assets/app.js", "GET /no/such/route", "OPTIONS /health", "PRI *"};
  const char* ranges[] = {"bytes=0-65535", "bytes=-65535", "bytes=0-0,0-65535,5-10", "bytes=100-", "bytes=0-2300000"};
  for (const char* head : heads) {
    for (const char* range : ranges) {
      SCOPED_TRACE(std::string(head) + " Range: " + range);
      const Answer a = parse(exchange(s.port(), std::string(head) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + range +
                                                    "\r\nConnection: close\r\n\r\n"));
      ASSERT_GE(a.status, 400) << a.head;
      ASSERT_NE(a.content_length, std::string::npos) << a.head;
      EXPECT_EQ(a.body.size(), a.content_length);
      EXPECT_LT(a.body.size(), 200u);
      const Json body = Json::parse(a.body, nullptr, false);
      EXPECT_TRUE(body.is_object() && body.contains("detail")) << a.body.substr(0, 200);
    }
  }
  EXPECT_EQ(s.served->call("GET", "/health").first, 200);
}

// 1,500 ranges on a static file and on a data route: one body at most, never a multipart one.
TEST(HttpLimits, ManyRangesGetOneBodyAtMost) {
  PlainServer s;
  ASSERT_GT(s.port(), 0) << s.served->output();
  std::string many = "bytes=0-0";
  for (int i = 1; i < 1500; ++i) many += "," + std::to_string(i) + "-" + std::to_string(i);
  const std::string file = test::read_file(fs::path(OSTRA_SOURCE_DIR) / "web/assets/app.js");
  for (const char* path : {"/assets/app.js", "/api/products/widget/logs?limit=1000"}) {
    SCOPED_TRACE(path);
    const Answer a = parse(exchange(s.port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " +
                                                  many + "\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(a.status == 200 || a.status == 416) << a.head;
    EXPECT_EQ(a.head.find("multipart"), std::string::npos) << a.head;
    if (std::string(path) == "/assets/app.js") {
      EXPECT_EQ(a.body.size(), a.content_length);
      if (a.status == 200) {
        EXPECT_EQ(a.body, file);
      }
      continue;
    }
    // The history: one JSON array, sent whole (this short one) or streamed in chunks.
    ASSERT_EQ(a.status, 200);
    std::string body, rest = a.body;
    if (a.content_length != std::string::npos) {  // sent whole
      body = a.body.substr(0, a.content_length);
      rest.clear();
    }
    for (int chunks = 0; chunks < 1000 && !rest.empty(); ++chunks) {
      const auto eol = rest.find("\r\n");
      ASSERT_NE(eol, std::string::npos) << a.body.substr(0, 200);
      const std::size_t n = std::stoul(rest.substr(0, eol), nullptr, 16);
      if (n == 0) break;
      body += rest.substr(eol + 2, n);
      rest = rest.substr(eol + 2 + n + 2);
    }
    EXPECT_EQ(Json::parse(body, nullptr, false), Json::array()) << body.substr(0, 200);
  }
}

// 200 clients that never finish their request and 1,000 that say nothing, held for 60 s:
// /health answers throughout, within a bound relative to the same probe without the crowd
// (measured first, in the same run), and the evictions are counted in /system.
TEST(HttpLimits, SlowAndIdleCrowdsDoNotStopTheServer) {
  raise_descriptor_limit();
  PlainServer s;
  ASSERT_GT(s.port(), 0) << s.served->output();
  const std::vector<double> alone = probe_health(s.port(), std::chrono::seconds(5));
  Crowd crowd(s.port(), 1000, 200);
  const std::vector<double> times = probe_health(s.port(), std::chrono::seconds(60));
  crowd.stop();
  for (const auto* v : {&alone, &times}) {
    std::vector<double> sorted = *v;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty())
      std::printf("/health %s: %zu probes, p50 %.1f ms, p99 %.1f ms, worst %.1f ms\n",
                  v == &alone ? "alone" : "beside the crowd", sorted.size(), sorted[sorted.size() / 2], p99(*v),
                  sorted.back());
  }
  // Nearly every probe answered (a failure counts as 10 s), and the crowd costs each at most as
  // much as some scheduler slices of a loaded machine beyond the probe alone.
  ASSERT_GE(times.size(), test::kSanitized ? 100u : 300u);
  EXPECT_LE(p99(times), kCrowdSlowdown * std::max(p99(alone), 1.0))
      << "worst " << *std::max_element(times.begin(), times.end()) << " ms";
  const auto [st, system] = s.served->call("GET", "/system");
  ASSERT_EQ(st, 200) << system.dump();
  const Json http = system["http"];
  EXPECT_LE(http["max_connections"].get<long>(), 256);
  EXPECT_GT(http["evicted"].get<long>(), 0) << http.dump();
  EXPECT_GT(http["descriptor_limit"].get<long>(), 0);
  EXPECT_EQ(s.served->stop(), 0);
}

// 1,100 idle connections beside a line triggered by a PLC coil at 10 Hz for 30 s, the server
// limited to 1,024 descriptors: every part the trigger sees is judged (alternately good and
// defective), every result reaches the PLC, and no descriptor runs out.
TEST(HttpLimits, IdleConnectionsNeverStarveTheLine) {
  raise_descriptor_limit();
  io::ModbusServerSim plc("127.0.0.1", 0, 1);
  plc.start();
  test::TempDir dir;
  const fs::path root = dir / "artifacts", frames = dir / "frames", site_file = dir / "config/site.yaml";
  write_bottle(root);
  fs::create_directories(frames);
  cv::imwrite((frames / "frame1.png").string(), part_image(0, false));
  cv::imwrite((frames / "frame2.png").string(), part_image(0, true));
  const Json io{{"camera", {{"driver", "file"}, {"params", {{"path", frames.string()}}}}},
                {"trigger", {{"source", "coil_trigger"},
                             {"params", {{"host", "127.0.0.1"}, {"port", plc.port()}, {"coil", 5}, {"poll_ms", 5}}}}},
                {"sinks", Json::array({Json{{"type", "plc_tcp"},
                                            {"params", {{"host", "127.0.0.1"}, {"port", plc.port()}, {"timeout_s", 0.5}}}},
                                       Json{{"type", "record"}}})}};
  write_site(site_file, root, io);
  // The server's descriptor table as small as a default desktop's.
  const fs::path wrapper = dir / "ostra-1024";
  test::write_file(wrapper, "#!/bin/sh\nulimit -n 1024 || exit 9\nexec '" + ostra_bin() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  Served s({"--port", "0"}, server_env(site_file, dir.path()), wrapper.string());
  ASSERT_GT(s.port(), 0) << s.output();
  ASSERT_EQ(s.call("POST", "/api/products/bottle/teach", "", {}, 120).first, 200) << s.output();
  ASSERT_EQ(s.call("POST", "/api/runtime/start", R"({"product_id": "bottle"})").first, 200) << s.output();

  Crowd crowd(s.port(), 1100, 0);
  int edges = 0;
  const auto end = Clock::now() + std::chrono::seconds(30);
  for (auto tick = Clock::now(); tick < end; tick += std::chrono::milliseconds(100)) {
    plc.set_coil(5, true);
    std::this_thread::sleep_until(tick + std::chrono::milliseconds(50));
    plc.set_coil(5, false);
    ++edges;
    std::this_thread::sleep_until(tick + std::chrono::milliseconds(100));
  }
  // The last parts are judged, with the crowd still there. (A loaded machine may sleep through
  // a 50 ms pulse of the coil: the parts the trigger saw are what must all be judged.)
  Json status;
  test::wait_until(
      [&] {
        status = s.call("GET", "/api/runtime/status").second;
        return status.is_object() && status.value("inspected", 0) >= status.value("frames", 0) &&
               status.value("frames", 0) >= edges / 2;
      },
      std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The probe shares its address with the crowd, so it may be told to come again (503).
  test::wait_until(
      [&] {
        status = s.call("GET", "/api/runtime/status").second;
        return status.is_object();
      },
      std::chrono::seconds(10));
  const long crowd_open = crowd.open_now();
  crowd.stop();
  EXPECT_GT(crowd_open, 1000) << "the crowd did not hold its connections";
  const int seen = status["frames"].get<int>();
  EXPECT_GE(seen, edges / 2) << status.dump();
  EXPECT_LE(seen, edges) << status.dump();
  EXPECT_EQ(status["inspected"], seen) << status.dump();
  EXPECT_EQ(status["dropped"], 0) << status.dump();
  EXPECT_EQ(status["sink_errors"], 0) << status.dump();
  EXPECT_EQ(status["verdicts"]["ERROR"], 0) << status.dump();
  // Good and defective frames alternate: half each.
  EXPECT_LE(std::abs(status["verdicts"]["OK"].get<int>() - status["verdicts"]["NG"].get<int>()), 1) << status.dump();
  EXPECT_EQ(plc.get_register(102), seen);  // the sequence of the last result the PLC got
  EXPECT_EQ(s.output().find("Too many open files"), std::string::npos) << s.output();
  EXPECT_NE(s.output().find("descriptor limit 1024,"), std::string::npos) << s.output();
  EXPECT_EQ(s.call("POST", "/api/runtime/stop").second["status"], "stopped");
  EXPECT_EQ(s.stop(), 0) << s.output();
}

// No page may frame the dashboard or have a reply sniffed: the headers are on every answer,
// the files, the data and the refusals alike.
TEST(HttpLimits, SecurityHeadersOnEveryAnswer) {
  PlainServer s("hdr-token");
  ASSERT_GT(s.port(), 0) << s.served->output();
  struct Case {
    const char* path;
    bool token;
    int status;
  };
  const Case cases[] = {{"/", false, 200}, {"/assets/app.js", false, 200}, {"/api/health", true, 200},
                        {"/api/health", false, 401}, {"/no/such", true, 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    httplib::Client cl("127.0.0.1", s.port());
    cl.set_read_timeout(20);
    httplib::Headers h;
    if (c.token) h.emplace("Authorization", "Bearer hdr-token");
    const auto r = cl.Get(c.path, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' blob:; frame-ancestors 'none'");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
  }
}

}  // namespace
}  // namespace ostra::e2e
