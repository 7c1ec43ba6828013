// Clients of the front-door load tests against a real `ostra serve` on loopback: blocking
// connections from a chosen 127.0.0.x address, one-shot and kept-alive requests, crowds that
// never read, polite pollers, busy token clients, and the line driven over HTTP beside an
// operator. Each class stops and joins its own threads; every read and wait is bounded.
#pragma once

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
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/served.h"

namespace ostra::e2e::front_door {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// This process holds a few thousand sockets in some tests.
inline void raise_descriptor_limit() {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_GE(rl.rlim_cur, 4000u) << "the tests need 4,000 descriptors";
}

inline double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// The line's pace. The sanitizer builds run the server several times slower (an inspection
// takes about 20 ms there, and each of the crowd's connections costs as much more): their line
// runs at half the pace for as long, so a dropped frame still means the crowd starved the line.
inline constexpr double kLineHz = test::kSanitized ? 10.0 : 20.0;

// How much slower a probe (a trigger, an operator's poll) may answer beside a crowd than the same
// probe without it, measured before the crowd in the same run: the crowd may take processor time
// from it, not the seconds a server blocked by the crowd would.
inline constexpr double kSlowdown = 100.0;

// The bound on percentile `p` of probes beside a crowd, from the same probes alone (at least 1 ms).
inline double slowdown_bound(const std::vector<double>& alone, double p) {
  return kSlowdown * std::max(percentile(alone, p), 1.0);
}

// A blocking TCP connection to 127.0.0.1:`port` from the loopback address `source`, each read
// and write bounded by 5 s; -1 when it cannot be made. `rcvbuf` > 0 sets the receive buffer.
inline int connect_from(const std::string& source, int port, int rcvbuf = 0) {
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

inline bool send_all(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

inline std::string request(const std::string& method, const std::string& path, const std::string& body = "",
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

// The body of a chunked reply from `text` (what follows the head) once it is all there.
inline std::optional<std::string> dechunked(const std::string& text) {
  std::string body;
  for (std::size_t at = 0;;) {
    const auto eol = text.find("\r\n", at);
    if (eol == std::string::npos) return std::nullopt;
    const std::size_t n = std::stoul(text.substr(at, eol - at), nullptr, 16);
    if (text.size() < eol + 2 + n + 2) return std::nullopt;
    if (n == 0) return body;
    body += text.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
}

// Reads one reply (with a Content-Length, or chunked) from `fd`; `got_any` tells whether any
// byte came.
inline Reply read_reply(int fd, bool& got_any) {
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
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      auto body = dechunked(buf.substr(end + 4));
      if (!body) continue;
      r.body = std::move(*body);
    } else {
      const auto at = head.find("\r\ncontent-length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
      if (buf.size() < end + 4 + length) continue;
      r.body = buf.substr(end + 4, length);
    }
    r.status = std::stoi(buf.substr(9, 3));
    r.closes = head.find("\r\nconnection: close") != std::string::npos;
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
inline Reply one_shot(int port, const std::string& source, const std::string& text) {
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
    std::string text;  // sent instead of the pipelined requests when given (a head never finished)
  };
  NeverReaders(int port, Options o) : port_(port), o_(std::move(o)) {
    std::string one = request("GET", o_.path);
    for (int i = 0; i < o_.pipelined; ++i) burst_ += one;
    if (!o_.text.empty()) burst_ = o_.text;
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

// The bottle site (served.h) with its server running, guarded by `token` when given.
struct LineSite : BottleSite {
  explicit LineSite(const std::string& token = "")
      : auth(token.empty() ? "" : "Authorization: Bearer " + token + "\r\n"),
        headers(token.empty() ? httplib::Headers{} : httplib::Headers{{"Authorization", "Bearer " + token}}),
        served(std::make_unique<Served>(std::vector<std::string>{"--port", "0"}, env_with(token))) {}
  const std::string auth;  // the header line a request carries, "" without a token
  const httplib::Headers headers;
  std::unique_ptr<Served> served;
  int port() const { return served->port(); }

  EnvMap env_with(const std::string& token) const {
    EnvMap e = env();
    if (!token.empty()) e["OSTRA_TOKEN"] = token;
    return e;
  }

  // A history of `lines` results for the product, before the run.
  void write_history(int lines) const {
    const fs::path logs = root / "products/bottle/logs";
    fs::create_directories(logs);
    std::ofstream out(logs / "results.jsonl", std::ios::binary);
    for (int i = 0; i < lines; ++i)
      out << "{\"ts\": " << (1.7e9 + i) << ", \"frame_id\": " << i
          << ", \"verdict\": \"OK\", \"score\": 0.25, \"threshold\": 1.0, \"module\": \"anomaly\", \"elapsed_ms\": 3.2}\n";
  }

  // Teaches the product and starts the run; false (with the reason added) when that fails.
  ::testing::AssertionResult start_line() {
    if (port() <= 0) return ::testing::AssertionFailure() << served->output();
    const auto [tst, taught] = served->call("POST", "/api/products/bottle/teach", "", headers, 120);
    if (tst != 200) return ::testing::AssertionFailure() << "teach: " << taught.dump() << served->output();
    const auto [sst, started] = served->call("POST", "/api/runtime/start", R"({"product_id": "bottle"})", headers);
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
          status = Json::parse(client.send(request("GET", "/api/runtime/status", "", auth)).body, nullptr, false);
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
inline LineResult run_line(int port, const std::string& source, int count, double hz) {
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

// Kept-alive connections, `per_address` from each of `sources`, that each ask for a dashboard
// file once a second and read every reply (polite pollers); one the server closes is opened
// again at once. One thread.
class Holders {
 public:
  Holders(int port, const std::vector<std::string>& sources, int per_address) : port_(port) {
    for (const auto& s : sources)
      for (int i = 0; i < per_address; ++i) conns_.push_back({s});
    thread_ = std::thread([this] { run(); });
  }
  ~Holders() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  long replies() const { return replies_; }

 private:
  struct Conn {
    std::string source;
    int fd = -1;
    bool waiting = false;  // for a reply
    std::string got;
    Clock::time_point next{};
  };

  void run() {
    const std::string ask = request("GET", "/assets/app.js");
    std::vector<pollfd> fds;
    while (!stop_) {
      const auto now = Clock::now();
      for (auto& c : conns_) {
        if (stop_) return;
        if (c.fd < 0) {
          c.fd = connect_from(c.source, port_);
          if (c.fd < 0) continue;
          ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
          c.waiting = false;
          c.next = now;
        }
        if (!c.waiting && now >= c.next) {
          c.got.clear();
          c.waiting = send_all(c.fd, ask);
        }
      }
      fds.clear();
      for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0 || fds[i].revents == 0) continue;
        char buf[16384];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        if (n > 0) c.got.append(buf, static_cast<std::size_t>(n));
        const auto end = c.got.find("\r\n\r\n");
        const auto at = c.got.find("Content-Length: ");
        if (end != std::string::npos && at != std::string::npos && at < end &&
            c.got.size() >= end + 4 + std::stoul(c.got.substr(at + 16))) {
          ++replies_;
          c.waiting = false;
          c.next = Clock::now() + seconds(1);
        }
      }
    }
  }

  const int port_;
  std::vector<Conn> conns_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> replies_{0};
};

// `count` clients with the token on kept-alive connections from `source`, each reading the
// history (1,000 lines) again and again.
class BusyClients {
 public:
  BusyClients(int port, const std::string& source, int count, const std::string& auth) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, port, source, auth] {
        KeptAlive client(port, source);
        while (!stop_) {
          const Reply r = client.send(request("GET", "/api/products/bottle/logs?limit=1000", "", auth));
          if (r.status == 200) ++reads_;
          if (r.status < 0 || r.status == 503) std::this_thread::sleep_for(milliseconds(50));
        }
      });
  }
  ~BusyClients() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long reads() const { return reads_; }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reads_{0};
};

// The line's own triggers and the operator's status polls, each on a new connection: what the
// replies were and how long they took.
struct Probes {
  int sent = 0, ok = 0, unanswered = 0;  // unanswered: reset or closed without a reply
  std::vector<double> ms;                // of the answered ones
  std::string failure;                   // the first reply that was not 200
  void count(const Reply& r, double took) {
    ++sent;
    if (r.status < 0) ++unanswered;
    else ms.push_back(took);
    if (r.status == 200) ++ok;
    else if (failure.empty()) failure = std::to_string(r.status) + " " + r.body;
  }
};

// The software-triggered line at `hz` for `length`, a new connection per trigger, from each of
// `sources` in turn, beside an operator polling the run status four times a second from
// 127.0.0.3; (line, operator).
inline std::pair<Probes, Probes> drive_line(LineSite& site, const std::vector<std::string>& sources, double hz,
                                     seconds length) {
  Probes line, op;
  std::atomic<bool> done{false};
  std::thread operator_thread([&] {
    const std::string poll = request("GET", "/api/runtime/status", "", site.auth + "Connection: close\r\n");
    while (!done) {
      const auto a = Clock::now();
      const Reply r = one_shot(site.port(), "127.0.0.3", poll);
      op.count(r, ms_since(a));
      std::this_thread::sleep_until(a + milliseconds(250));
    }
  });
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
  const int count = static_cast<int>(hz * static_cast<double>(length.count()));
  const auto t0 = Clock::now();
  for (int n = 0; n < count; ++n) {
    std::this_thread::sleep_until(t0 + period * n);
    const auto a = Clock::now();
    const Reply r = one_shot(site.port(), sources[static_cast<std::size_t>(n) % sources.size()],
                             request("POST", "/runtime/trigger", Json{{"n", n}}.dump(), site.auth + "Connection: close\r\n"));
    line.count(r, ms_since(a));
  }
  done = true;
  operator_thread.join();
  return {line, op};
}

// The line with a token, triggered over HTTP on a new connection per trigger from `sources`,
// first alone, then beside the attack `start` makes (the attack runs while what it returns
// lives): every trigger is answered (none reset or closed unanswered), at least 99 % of them 200
// and inspected, and the operator's polls from another address are answered at least 95 %,
// each within a bound relative to the same probes without the attack.
inline void defend_the_line(const std::function<std::shared_ptr<void>(LineSite&)>& start,
                     const std::vector<std::string>& sources) {
  raise_descriptor_limit();
  LineSite site("line-token");
  site.write_history(1000);
  ASSERT_TRUE(site.start_line());
  const auto [line_alone, op_alone] = drive_line(site, sources, kLineHz, seconds(3));
  const Json before = site.settled(line_alone.ok);
  ASSERT_EQ(line_alone.ok, line_alone.sent) << line_alone.failure;

  auto attack = start(site);
  std::this_thread::sleep_for(milliseconds(1500));  // the attack holds what it can
  const auto [line, op] = drive_line(site, sources, kLineHz, seconds(10));
  const auto system = site.served->call("GET", "/api/system", "", site.headers).second;
  attack.reset();
  const Json after = site.settled(line_alone.ok + line.ok);

  const long inspected = after.value("inspected", 0L) - before.value("inspected", 0L);
  std::printf("line: %d triggers, %d answered 200, %d unanswered, %ld inspected, p95 %.1f ms (alone %.1f ms); "
              "operator: %d polls, %d answered, p95 %.1f ms (alone %.1f ms); server: %s\n",
              line.sent, line.ok, line.unanswered, inspected, percentile(line.ms, 0.95), percentile(line_alone.ms, 0.95),
              op.sent, op.ok, percentile(op.ms, 0.95), percentile(op_alone.ms, 0.95), system.value("http", Json()).dump().c_str());
  EXPECT_EQ(line.unanswered, 0) << "a trigger met a reset or a close without a reply";
  EXPECT_GE(line.ok, line.sent * 99 / 100) << line.failure;
  EXPECT_GE(inspected, line.sent * 99 / 100) << after.dump();
  EXPECT_EQ(after["dropped"], 0) << after.dump();
  EXPECT_GE(op.ok, op.sent * 95 / 100) << op.failure;
  EXPECT_LE(percentile(line.ms, 0.95), slowdown_bound(line_alone.ms, 0.95));
  EXPECT_LE(percentile(op.ms, 0.95), slowdown_bound(op_alone.ms, 0.95));
}

inline const std::string kLineAddress = "127.0.0.2";

}  // namespace ostra::e2e::front_door
