// Admission at the front door against a real `ostra serve` on loopback, with the token set and
// the line triggered at 20 Hz on a new connection per trigger: request heads trickled a byte at
// a time from one address, kept-alive clients whose trigger bodies are refused (they must earn
// no line standing), and connections evicted as their head completes whose clients never close
// (each must still be closed at its deadline, and the server keep accepting).
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "load/front_door_clients.h"
#include "ostra/api/limits.h"

namespace ostra::e2e {
namespace {

using namespace front_door;

// `count` connections from `source`, each sending a request head that never ends, a byte every
// 20 ms; one the server closes is opened again. One thread.
class Tricklers {
 public:
  Tricklers(int port, std::string source, int count) : port_(port), source_(std::move(source)), fds_(count, -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  long reopened() const { return reopened_; }

 private:
  void run() {
    const std::string start = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    while (!stop_) {
      const auto tick = Clock::now();
      for (int& fd : fds_) {
        if (stop_) return;
        if (fd >= 0 && ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          ::close(fd);
          fd = -1;
          ++reopened_;
        }
        if (fd < 0) {
          fd = connect_from(source_, port_);
          if (fd >= 0 && !send_all(fd, start)) {
            ::close(fd);
            fd = -1;
          }
        }
      }
      std::this_thread::sleep_until(tick + milliseconds(20));
    }
  }

  const int port_;
  const std::string source_;
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
};

// Kept-alive connections, `per_address` from each of `sources`, each posting the trigger a body
// it refuses (`[1]`: 400, nothing fires) every 4 s with the token and reading the reply; one the
// server closes is opened again. One thread.
class RefusedTriggers {
 public:
  RefusedTriggers(int port, const std::vector<std::string>& sources, int per_address, std::string auth)
      : port_(port), auth_(std::move(auth)) {
    for (const auto& s : sources)
      for (int i = 0; i < per_address; ++i) conns_.push_back({s});
    thread_ = std::thread([this] { run(); });
  }
  ~RefusedTriggers() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  long refusals() const { return refusals_; }

 private:
  struct Conn {
    std::string source;
    int fd = -1;
    Clock::time_point next{};
  };

  void run() {
    const std::string ask = request("POST", "/runtime/trigger", "[1]", auth_);
    std::size_t at = 0;
    while (!stop_) {
      // One connection a turn, so every reply is read without a poll over all of them.
      Conn& c = conns_[at++ % conns_.size()];
      const auto now = Clock::now();
      if (now < c.next) {
        if (at % conns_.size() == 0) std::this_thread::sleep_for(milliseconds(5));
        continue;
      }
      if (c.fd < 0) c.fd = connect_from(c.source, port_);
      if (c.fd < 0) continue;
      bool got_any = false;
      const Reply r = send_all(c.fd, ask) ? read_reply(c.fd, got_any) : Reply();
      if (r.status == 400) ++refusals_;
      if (r.status < 0 || r.closes) {
        ::close(c.fd);
        c.fd = -1;
      }
      c.next = now + seconds(4);
    }
  }

  const int port_;
  const std::string auth_;
  std::vector<Conn> conns_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> refusals_{0};
};

const std::string kLine = "127.0.0.2";

// 300 connections from one address trickling request heads that never end: a head is protected
// for a bounded time from its first byte and the address holds only its share of the slots.
TEST(HttpAdmission, TheLineKeepsItsSlotBesideTrickledHeadsFromOneAddress) {
  defend_the_line([](LineSite& site) { return std::make_shared<Tricklers>(site.port(), "127.0.0.21", 300); }, {kLine});
}

// 64 kept-alive clients on each of four addresses posting trigger bodies that are refused: a
// trigger that did not fire gives no line standing, so they make way like any other.
TEST(HttpAdmission, TheLineKeepsItsSlotBesideRefusedTriggerHolders) {
  defend_the_line(
      [](LineSite& site) {
        return std::make_shared<RefusedTriggers>(
            site.port(), std::vector<std::string>{"127.0.0.31", "127.0.0.32", "127.0.0.33", "127.0.0.34"}, 64, site.auth);
      },
      {kLine});
}

// Connections whose clients never close, watched on a thread of their own for the server's
// close: a byte is sent every 20 ms (a connection lingering reads and drops it; a closed one
// answers with a reset).
class CloseWatch {
 public:
  CloseWatch() : thread_([this] { run(); }) {}
  ~CloseWatch() {
    stop_ = true;
    thread_.join();
    for (const auto& w : watched_) ::close(w.fd);
  }
  void add(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.push_back({fd, Clock::now()});
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return watched_.size();
  }
  // Waits, bounded by `wait`, until every watched connection is closed; how long each took
  // from its add, in ms (-1: still open).
  std::vector<double> closed_after(std::chrono::seconds wait) {
    const auto end = Clock::now() + wait;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool all = std::all_of(watched_.begin(), watched_.end(), [](const Watched& w) { return w.closed; });
        if (all || Clock::now() >= end) {
          std::vector<double> out;
          for (const auto& w : watched_)
            out.push_back(w.closed ? std::chrono::duration<double, std::milli>(*w.closed - w.since).count() : -1.0);
          return out;
        }
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

 private:
  struct Watched {
    int fd;
    Clock::time_point since;
    std::optional<Clock::time_point> closed;
  };
  void run() {
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& w : watched_) {
          if (w.closed) continue;
          char buf[512];
          ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
          bool reset = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
          if (!reset) reset = ::send(w.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
          if (reset) w.closed = Clock::now();
        }
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  std::mutex mutex_;
  std::vector<Watched> watched_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// With about 50 slots, the oldest half-sent head gets its last bytes just as a new connection
// evicts it, again and again, until 30 or more of them were answered 503 that way; their clients
// never close. Every such connection is still closed by the server within its linger deadline,
// and the server answers a fresh request while they are held.
TEST(HttpAdmission, EvictedAndAnsweredConnectionsAreClosedAtTheirDeadline) {
  raise_descriptor_limit();
  BottleSite site;
  const fs::path wrapper = site.dir / "ostra-small";
  test::write_file(wrapper, "#!/bin/sh\nulimit -n 330 || exit 9\nexec '" + ostra_bin() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  Served served({"--port", "0"}, site.env(), wrapper.string());
  ASSERT_GT(served.port(), 0) << served.output();
  const int port = served.port();
  const auto [st, system] = served.call("GET", "/system");
  ASSERT_EQ(st, 200);
  const long slots = system["http"]["max_connections"].get<long>();
  ASSERT_GE(slots, 30);
  ASSERT_LE(slots, 80);

  const std::string half = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Spread over enough addresses that none is slowed for its evictions: a head waiting in the
  // slow lane would be taken, and evict another, at a moment of the server's choosing.
  std::vector<std::string> sources;
  for (int i = 0; i < 32; ++i) sources.push_back("127.0.1." + std::to_string(100 + i));
  struct Head {
    int fd;
    Clock::time_point opened;
  };
  std::deque<Head> heads;
  int opened = 0;
  const auto open_head = [&] {
    const int fd = connect_from(sources[static_cast<std::size_t>(opened++) % sources.size()], port);
    if (fd < 0) return;
    if (!send_all(fd, half)) {
      ::close(fd);
      return;
    }
    heads.push_back({fd, Clock::now()});
  };
  for (long i = 0; i < slots; ++i) open_head();

  CloseWatch held;
  int answered_200 = 0, unanswered = 0, fresh_failures = 0;
  constexpr std::size_t kRacers = 8;  // several at once: the I/O threads read the heads one by one
  const auto end = Clock::now() + seconds(90);
  for (int round = 0; round < 300 && held.size() < 30 && Clock::now() < end; ++round) {
    while (static_cast<long>(heads.size()) < slots - 2) open_head();
    std::this_thread::sleep_for(milliseconds(50));  // the evictions the new heads made settle
    // The oldest heads, past their protection, are the ones newcomers evict.
    std::this_thread::sleep_until(heads[kRacers - 1].opened + milliseconds(1100));
    std::vector<int> victims;
    while (victims.size() < kRacers && !heads.empty()) {
      const Head h = heads.front();
      heads.pop_front();
      pollfd gone{h.fd, POLLRDHUP, 0};
      if (Clock::now() - h.opened > seconds(8) || ::poll(&gone, 1, 0) != 0) {
        ::close(h.fd);  // near its head deadline, or closed already (turned away, evicted)
        continue;
      }
      victims.push_back(h.fd);
    }
    // The heads' last bytes first, then the newcomers: each head is whole before any eviction.
    for (const int fd : victims) send_all(fd, "\r\n");
    for (std::size_t i = 0; i < victims.size(); ++i) open_head();
    for (const int fd : victims) {
      bool got_any = false;
      const Reply r = read_reply(fd, got_any);
      if (r.status == 503) {
        held.add(fd);  // its client never closes
        continue;
      }
      if (r.status == 200) ++answered_200;
      else ++unanswered;
      ::close(fd);
    }
  }
  // A fresh request while they are held.
  const Reply fresh = one_shot(port, "127.0.0.50", request("GET", "/health", "", "Connection: close\r\n"));
  if (fresh.status != 200) ++fresh_failures;
  for (const auto& h : heads) ::close(h.fd);

  // Each held connection is closed by the server within its linger deadline (with the sweep's
  // quarter second and the watch's own pace), though its client never closes.
  const std::vector<double> took = held.closed_after(seconds(10));
  const double bound = std::chrono::duration<double, std::milli>(api::limits::CLOSE_LINGER).count() + 1000.0;
  const long late = std::count_if(took.begin(), took.end(), [&](double ms) { return ms < 0 || ms > bound; });
  const Reply after = one_shot(port, "127.0.0.50", request("GET", "/health", "", "Connection: close\r\n"));

  std::printf("%d slots: %zu heads answered 503 as they were evicted, %d answered 200, %d unanswered; slowest "
              "close %.0f ms after its 503\n",
              static_cast<int>(slots), took.size(), answered_200, unanswered,
              took.empty() ? 0.0 : *std::max_element(took.begin(), took.end()));
  EXPECT_GE(took.size(), 30u) << "the race never went the eviction's way often enough";
  EXPECT_EQ(unanswered, 0) << "a whole head met a reset or a close without a reply";
  EXPECT_EQ(fresh_failures, 0) << "no fresh request answered while evicted connections were held";
  EXPECT_EQ(late, 0) << "an evicted connection outlived its deadline";
  EXPECT_EQ(after.status, 200);
}

}  // namespace
}  // namespace ostra::e2e
