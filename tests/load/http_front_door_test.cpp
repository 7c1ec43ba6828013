// The front door beside a line triggered over HTTP, against a real `ostra serve` on loopback:
// clients that pipeline requests and never read the replies, import bodies that trickle, a
// crowd of dashboard pollers, connection churn around one kept-alive trigger connection, and
// the kernel memory that unread replies may pin. Each client group has its own loopback address
// (127.0.0.x) where the point is that one client address cannot take the slots of another.
// Each test is bounded and stops its own clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "e2e/served.h"

namespace ostra::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// This process holds a few thousand sockets in some tests.
void raise_descriptor_limit() {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_GE(rl.rlim_cur, 4000u) << "the tests need 4,000 descriptors";
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// The line's pace and the operator's latency bound. The sanitizer builds run the server
// several times slower (an inspection takes about 20 ms there, and each of the crowd's
// connections costs as much more): their line runs at half the pace for as long, so a dropped
// frame still means the crowd starved the line, and their latency bound is five times wider.
constexpr double kLineHz = test::kSanitized ? 10.0 : 20.0;
constexpr double kOperatorP99Ms = test::kSanitized ? 1000.0 : 200.0;

// A blocking TCP connection to 127.0.0.1:`port` from the loopback address `source`, each read
// and write bounded by 5 s; -1 when it cannot be made. `rcvbuf` > 0 sets the receive buffer.
int connect_from(const std::string& source, int port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string request(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& extra = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
         (method == "GET" ? "" : "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
         "\r\n" + body;
}

struct Reply {
  int status = -1;
  bool closes = false;  // "Connection: close"
  std::string body;
};

// Reads one reply with a Content-Length from `fd`; `got_any` tells whether any byte came.
Reply read_reply(int fd, bool& got_any) {
  Reply r;
  std::string buf;
  got_any = false;
  for (int reads = 0; reads < 100000; ++reads) {
    char tmp[16384];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return r;
    got_any = true;
    buf.append(tmp, static_cast<std::size_t>(n));
    const auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::string head = buf.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find("\r\ncontent-length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
    if (buf.size() < end + 4 + length) continue;
    r.status = std::stoi(buf.substr(9, 3));
    r.closes = head.find("\r\nconnection: close") != std::string::npos;
    r.body = buf.substr(end + 4, length);
    return r;
  }
  return r;
}

// One client on one kept-alive connection from `source`, a request at a time. A request that
// meets a connection closed before any byte of its reply came is sent again on a new one: the
// server either answers a request it took or closes the connection before taking it, so this
// never runs a request twice.
class KeptAlive {
 public:
  KeptAlive(int port, std::string source) : port_(port), source_(std::move(source)) {}
  ~KeptAlive() {
    if (fd_ >= 0) ::close(fd_);
  }

  Reply send(const std::string& text) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (fd_ < 0) {
        fd_ = connect_from(source_, port_);
        if (fd_ < 0) {
          std::this_thread::sleep_for(milliseconds(20));
          continue;
        }
      }
      bool got_any = false;
      Reply r;
      if (send_all(fd_, text)) r = read_reply(fd_, got_any);
      if (r.status < 0 || r.closes) {
        ::close(fd_);
        fd_ = -1;
      }
      if (r.status >= 0) return r;
      if (got_any) return r;  // cut off half-way: not safe to send again
      ++resent_;
    }
    return Reply();
  }
  int resent() const { return resent_; }

 private:
  const int port_;
  const std::string source_;
  int fd_ = -1;
  int resent_ = 0;
};

// One request on a fresh connection from `source` that asks to be closed after, as the
// dashboard's browser does; the reply (status -1 when none came).
Reply one_shot(int port, const std::string& source, const std::string& text) {
  const int fd = connect_from(source, port);
  if (fd < 0) return Reply();
  bool got_any = false;
  Reply r;
  if (send_all(fd, text)) r = read_reply(fd, got_any);
  ::close(fd);
  return r;
}

// `count` connections from `sources`, on `threads` threads, each sending `pipelined` requests
// for `path` at once and never reading a byte of the replies. A connection the server closes is
// replaced by a new one (each thread a new one a millisecond at most: some thousands a second
// in all, an attacker that leaves the line's share of the processor alone); with `hold_closed`
// the closed one is kept open on this side (its end held, as a client that never looks would),
// up to `max_held` of them.
class NeverReaders {
 public:
  struct Options {
    std::vector<std::string> sources{"127.0.0.1"};
    int count = 270;
    int threads = 3;
    int pipelined = 512;
    std::string path = "/assets/products.js";
    int rcvbuf = 0;
    bool hold_closed = false;
    std::size_t max_held = 0;
  };
  NeverReaders(int port, Options o) : port_(port), o_(std::move(o)) {
    std::string one = request("GET", o_.path);
    for (int i = 0; i < o_.pipelined; ++i) burst_ += one;
    for (int t = 0; t < o_.threads; ++t) threads_.emplace_back([this, t] { run(t); });
  }
  ~NeverReaders() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }
  long renewed() const { return renewed_; }

 private:
  int open(int index) {
    const int fd = connect_from(o_.sources[static_cast<std::size_t>(index) % o_.sources.size()], port_, o_.rcvbuf);
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::send(fd, burst_.data(), burst_.size(), MSG_NOSIGNAL);  // what fits; the rest never goes
    return fd;
  }

  void run(int t) {
    std::vector<int> fds, held;
    std::vector<int> index;
    for (int i = t; i < o_.count && !stop_; i += o_.threads) {
      fds.push_back(open(i));
      index.push_back(i);
    }
    std::vector<pollfd> polled;
    while (!stop_) {
      polled.clear();
      for (int fd : fds) polled.push_back({fd, POLLRDHUP, 0});
      ::poll(polled.data(), polled.size(), 50);
      for (std::size_t i = 0; i < fds.size() && !stop_; ++i) {
        if (fds[i] >= 0 && polled[i].revents == 0) continue;
        if (fds[i] >= 0) {
          if (o_.hold_closed && held.size() < o_.max_held / static_cast<std::size_t>(o_.threads)) {
            held.push_back(fds[i]);
          } else {
            ::close(fds[i]);
          }
        }
        fds[i] = open(index[i]);
        ++renewed_;
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
      }
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    for (int fd : held) ::close(fd);
  }

  const int port_;
  const Options o_;
  std::string burst_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long> renewed_{0};
};

// The bottle site (served.h) with its server running.
struct LineSite : BottleSite {
  std::unique_ptr<Served> served = std::make_unique<Served>(std::vector<std::string>{"--port", "0"}, env());
  int port() const { return served->port(); }

  // Teaches the product and starts the run; false (with the reason added) when that fails.
  ::testing::AssertionResult start_line() {
    if (port() <= 0) return ::testing::AssertionFailure() << served->output();
    const auto [tst, taught] = served->call("POST", "/api/products/bottle/teach", "", {}, 120);
    if (tst != 200) return ::testing::AssertionFailure() << "teach: " << taught.dump() << served->output();
    const auto [sst, started] = served->call("POST", "/api/runtime/start", R"({"product_id": "bottle"})");
    if (sst != 200) return ::testing::AssertionFailure() << "start: " << started.dump();
    return ::testing::AssertionSuccess();
  }

  // Waits, bounded, until every frame is judged (or dropped); the run status then. Asked from an address of
  // its own, whatever the test's clients do to theirs.
  Json settled(long frames) {
    KeptAlive client(port(), "127.0.0.250");
    Json status;
    test::wait_until(
        [&] {
          status = Json::parse(client.send(request("GET", "/api/runtime/status")).body, nullptr, false);
          return status.is_object() && status.value("inspected", 0L) + status.value("dropped", 0L) >= frames;
        },
        seconds(60));
    return status;
  }
};

// The line's side of a test: `count` triggers at `hz` from `source` on one kept-alive
// connection, each reply timed.
struct LineResult {
  int sent = 0, answered = 0, refused = 0, resent = 0;
  std::vector<double> ms;
  std::string failure;  // the first reply that was not 200
};
LineResult run_line(int port, const std::string& source, int count, double hz) {
  LineResult out;
  KeptAlive client(port, source);
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
  const auto t0 = Clock::now();
  for (int n = 1; n <= count; ++n) {
    std::this_thread::sleep_until(t0 + period * n);
    const auto a = Clock::now();
    const Reply r = client.send(request("POST", "/runtime/trigger", Json{{"n", n}}.dump()));
    out.ms.push_back(ms_since(a));
    ++out.sent;
    if (r.status == 200) {
      ++out.answered;
    } else {
      if (r.status == 503) ++out.refused;
      if (out.failure.empty()) out.failure = std::to_string(r.status) + " " + r.body;
    }
  }
  out.resent = client.resent();
  return out;
}

// Clients that pipeline requests for a dashboard file and never read the replies, 270 of them
// renewed as the server closes them, beside a line triggered over HTTP at 20 Hz and an
// operator polling the run status twice a second on a new connection each time: every trigger
// is answered and no frame dropped, the operator waits no longer than usual, and the never-read
// connections keep being taken in (and evicted) throughout.
TEST(HttpFrontDoor, NeverReadPipelinesBesideAnHttpTriggeredLine) {
  raise_descriptor_limit();
  LineSite site;
  ASSERT_TRUE(site.start_line());
  NeverReaders::Options o;
  o.count = 270;
  NeverReaders crowd(site.port(), o);
  std::this_thread::sleep_for(seconds(1));  // the crowd holds its connections

  std::atomic<bool> done{false};
  std::vector<double> operator_ms;
  int operator_failures = 0;
  std::thread operator_thread([&] {
    const std::string poll = request("GET", "/api/runtime/status", "", "Connection: close\r\n");
    while (!done) {
      const auto a = Clock::now();
      const Reply r = one_shot(site.port(), "127.0.0.3", poll);
      operator_ms.push_back(r.status == 200 ? ms_since(a) : 10000.0);
      if (r.status != 200) ++operator_failures;
      std::this_thread::sleep_until(a + milliseconds(500));
    }
  });
  const long renewed_before = crowd.renewed();
  const int triggers = static_cast<int>(30 * kLineHz);  // 30 s
  const LineResult line = run_line(site.port(), "127.0.0.2", triggers, kLineHz);
  const long renewed = crowd.renewed() - renewed_before;
  done = true;
  operator_thread.join();
  const Json status = site.settled(line.answered);
  crowd.stop();

  std::printf("line: %d triggers, p99 %.1f ms, worst %.1f ms, %d sent again; operator: %zu polls, p99 %.1f ms; "
              "never-readers renewed %ld times\n",
              line.sent, percentile(line.ms, 0.99), percentile(line.ms, 1.0), line.resent, operator_ms.size(),
              percentile(operator_ms, 0.99), renewed);
  EXPECT_EQ(line.answered, triggers) << line.failure;
  EXPECT_EQ(status["frames"], triggers) << status.dump();
  EXPECT_EQ(status["inspected"], triggers) << status.dump();
  EXPECT_EQ(status["dropped"], 0) << status.dump();
  EXPECT_EQ(operator_failures, 0);
  EXPECT_LE(percentile(operator_ms, 0.99), kOperatorP99Ms);
  EXPECT_GT(renewed, 100) << "the server stopped taking new connections";
  EXPECT_EQ(site.served->call("GET", "/health").first, 200);
}

// Ten import bodies trickling at 1.4 KB/s (above the body-rate floor) beside the line: the
// triggers are answered within 100 ms, no frame is dropped, and the other routes that need a
// worker still answer: the imports hold a few workers, not all of them.
TEST(HttpFrontDoor, TrickledImportsHoldNeitherTheTriggerNorTheWorkers) {
  LineSite site;
  ASSERT_TRUE(site.start_line());
  std::atomic<bool> done{false};
  std::vector<std::thread> importers;
  for (int i = 0; i < 10; ++i)
    importers.emplace_back([&] {
      const int fd = connect_from("127.0.0.1", site.port());
      if (fd < 0) return;
      const std::string head = "POST /api/products/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                               "application/zip\r\nContent-Length: 1000000\r\n\r\n";
      send_all(fd, head);
      const std::string piece(140, 'z');
      // 140 bytes every 100 ms: 1.4 KB/s for as long as the test runs.
      for (auto next = Clock::now(); !done && send_all(fd, piece);) {
        next += milliseconds(100);
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
  std::this_thread::sleep_for(seconds(2));  // every import has started

  std::vector<double> worker_ms;
  std::thread lister([&] {
    while (!done) {
      const auto a = Clock::now();
      const Reply r = one_shot(site.port(), "127.0.0.3", request("GET", "/api/products", "", "Connection: close\r\n"));
      worker_ms.push_back(r.status == 200 ? ms_since(a) : 10000.0);
      std::this_thread::sleep_until(a + milliseconds(500));
    }
  });
  const LineResult line = run_line(site.port(), "127.0.0.2", 300, 20.0);  // 15 s
  done = true;
  lister.join();
  for (auto& t : importers) t.join();
  const Json status = site.settled(line.answered);

  std::printf("line: %d triggers, p99 %.1f ms, worst %.1f ms; a worker route beside the imports: worst %.1f ms\n",
              line.sent, percentile(line.ms, 0.99), percentile(line.ms, 1.0), percentile(worker_ms, 1.0));
  EXPECT_EQ(line.answered, 300) << line.failure;
  // Within 100 ms, and on a machine loaded by other work never beyond a few scheduler slices.
  EXPECT_LE(percentile(line.ms, 0.99), 100.0);
  EXPECT_LE(percentile(line.ms, 1.0), 1000.0);
  EXPECT_EQ(status["frames"], 300) << status.dump();
  EXPECT_EQ(status["dropped"], 0) << status.dump();
  ASSERT_FALSE(worker_ms.empty());
  EXPECT_LE(percentile(worker_ms, 1.0), 2000.0) << "the imports held every worker";
}

// A history of 1,000 lines, read ten times a second by each of 100 pollers (on four client
// addresses), beside the line: the worker queue overflows for the pollers, never for the
// trigger.
TEST(HttpFrontDoor, HeavyDashboardNeverRefusesATrigger) {
  raise_descriptor_limit();
  LineSite site;
  {
    const fs::path logs = site.root / "products/bottle/logs";
    fs::create_directories(logs);
    std::ofstream out(logs / "results.jsonl", std::ios::binary);
    for (int i = 0; i < 1000; ++i)
      out << "{\"ts\": " << (1.7e9 + i) << ", \"frame_id\": " << i
          << ", \"verdict\": \"OK\", \"score\": 0.25, \"threshold\": 1.0, \"module\": \"anomaly\", \"elapsed_ms\": 3.2}\n";
  }
  ASSERT_TRUE(site.start_line());
  std::atomic<bool> done{false};
  std::atomic<long> reads{0}, busy{0};
  std::vector<std::thread> pollers;
  for (int p = 0; p < 100; ++p)
    pollers.emplace_back([&, p] {
      const std::string source = "127.0.0." + std::to_string(10 + p % 4);
      const std::string poll = request("GET", "/api/products/bottle/logs?limit=1000", "", "Connection: close\r\n");
      while (!done) {
        const auto a = Clock::now();
        const int fd = connect_from(source, site.port());
        if (fd >= 0) {
          send_all(fd, poll);
          std::string all;
          char buf[65536];
          for (ssize_t n; all.size() < (8u << 20) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            all.append(buf, static_cast<std::size_t>(n));
          ::close(fd);
          if (all.rfind("HTTP/1.1 200", 0) == 0) ++reads;
          if (all.rfind("HTTP/1.1 503", 0) == 0) ++busy;
        }
        std::this_thread::sleep_until(a + milliseconds(100));
      }
    });
  const int triggers = static_cast<int>(15 * kLineHz);  // 15 s
  const LineResult line = run_line(site.port(), "127.0.0.2", triggers, kLineHz);
  done = true;
  for (auto& t : pollers) t.join();
  const Json status = site.settled(line.answered);

  std::printf("line: %d triggers, %d refused, p99 %.1f ms; pollers: %ld history reads, %ld answered busy\n", line.sent,
              line.refused, percentile(line.ms, 0.99), reads.load(), busy.load());
  EXPECT_EQ(line.refused, 0);
  EXPECT_EQ(line.answered, triggers) << line.failure;
  EXPECT_EQ(status["frames"], triggers) << status.dump();
  EXPECT_EQ(status["dropped"], 0) << status.dump();
  // The pollers did load the server (a sanitizer build reads each history several times slower).
  EXPECT_GT(reads.load(), test::kSanitized ? 100 : 300);
}

// The kernel's TCP memory in use (/proc/net/sockstat "mem", in pages); -1 when unreadable.
long tcp_pages() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    const auto at = line.find(" mem ");
    if (at != std::string::npos) return std::stol(line.substr(at + 5));
  }
  return -1;
}

// 600 connections (from 20 client addresses, so the cap of the whole server is what binds)
// pipelining requests for a dashboard file and never reading: the server's connections and the
// ones it closed under them pin a bounded amount of kernel memory. The clients' own receive
// buffers are kept small, so the figure is the server's share.
TEST(HttpFrontDoor, NeverReadConnectionsPinBoundedKernelMemory) {
  raise_descriptor_limit();
  LineSite site;
  ASSERT_GT(site.port(), 0) << site.served->output();
  const long before = tcp_pages();
  ASSERT_GE(before, 0);
  NeverReaders::Options o;
  for (int a = 0; a < 20; ++a) o.sources.push_back("127.0.1." + std::to_string(a + 1));
  o.count = 600;
  o.threads = 3;
  o.rcvbuf = 4096;
  o.hold_closed = true;
  o.max_held = 900;
  long peak = before;
  {
    NeverReaders crowd(site.port(), o);
    const auto end = Clock::now() + seconds(15);
    while (Clock::now() < end) {
      peak = std::max(peak, tcp_pages());
      std::this_thread::sleep_for(milliseconds(100));
    }
    std::printf("600 never-read connections: kernel TCP memory %ld -> peak %ld pages (+%ld KiB); renewed %ld\n", before,
                peak, (peak - before) * 4, crowd.renewed());
    EXPECT_GT(crowd.renewed(), 300) << "the server closed none of them";
  }
  EXPECT_LT((peak - before) * 4096, 64L << 20);
  EXPECT_EQ(site.served->call("GET", "/health").first, 200);
}

// 1,200 triggers at 80 Hz on one kept-alive connection while 300 idle connections
// from the same address churn through the slots: the trigger's connection is never closed
// under a request, and a request is never run without its reply, so the client sends each
// trigger once and the line sees exactly 1,200 frames.
TEST(HttpFrontDoor, KeptAliveTriggersUnderChurnAreEachRunOnce) {
  raise_descriptor_limit();
  LineSite site;
  ASSERT_TRUE(site.start_line());
  NeverReaders::Options o;
  o.count = 300;
  o.pipelined = 0;  // idle: they send nothing
  o.threads = 2;
  NeverReaders churn(site.port(), o);
  std::this_thread::sleep_for(milliseconds(500));
  KeptAlive client(site.port(), "127.0.0.1");
  int answered = 0, busy_retries = 0;
  std::string failure;
  const auto t0 = Clock::now();
  for (int n = 1; n <= 1200; ++n) {
    std::this_thread::sleep_until(t0 + milliseconds(12) * n);  // 80 Hz: as fast as the line surely takes
    Reply r;
    // A full backlog refuses a trigger without queueing it: sending it again is safe.
    for (int tries = 0; tries < 100; ++tries) {
      r = client.send(request("POST", "/runtime/trigger", Json{{"n", n}}.dump()));
      if (r.status != 503) break;
      ++busy_retries;
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (r.status == 200) {
      ++answered;
    } else if (failure.empty()) {
      failure = std::to_string(r.status) + " " + r.body;
    }
  }
  const long churned = churn.renewed();
  const Json status = site.settled(answered);
  churn.stop();
  std::printf("1,200 triggers: %d sent again on a new connection, %d after a full backlog; churn %ld connections\n",
              client.resent(), busy_retries, churned);
  EXPECT_EQ(answered, 1200) << failure;
  EXPECT_EQ(status["frames"], 1200) << status.dump();
  // Every frame taken is judged or counted as dropped (the churn takes processor time from
  // the line on a loaded machine; what counts here is that no trigger ran twice).
  EXPECT_EQ(status["inspected"].get<long>() + status["dropped"].get<long>(), 1200) << status.dump();
  EXPECT_GT(churned, 1000) << "no churn";
}

// A client that waits for "100 Continue" before sending its body learns at once that the body
// is too long, and is told to go on when it is not.
TEST(HttpFrontDoor, ExpectContinueIsAnsweredByTheBodyLimit) {
  LineSite site;
  ASSERT_GT(site.port(), 0) << site.served->output();
  struct Case {
    std::size_t declared;
    const char* first;  // the first status line
  };
  const Case cases[] = {{100000, "HTTP/1.1 413"}, {2, "HTTP/1.1 100 Continue"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    const int fd = connect_from("127.0.0.1", site.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /runtime/trigger HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Expect: 100-continue\r\nContent-Length: " +
                                 std::to_string(c.declared) + "\r\n\r\n"));
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    const std::string answer(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(answer.rfind(c.first, 0), 0u) << answer;
    if (c.declared == 2) {
      ASSERT_TRUE(send_all(fd, "{}"));
      bool got_any = false;
      const Reply r = read_reply(fd, got_any);
      EXPECT_EQ(r.status, 409) << r.body;  // no run: the body was taken and judged
    } else {
      EXPECT_NE(answer.find("\"detail\""), std::string::npos) << answer;
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace ostra::e2e
