// The front door beside a line triggered over HTTP, against a real `ostra serve` on loopback:
// clients that pipeline requests and never read the replies, import bodies that trickle, a
// crowd of dashboard pollers, connection churn around one kept-alive trigger connection, and
// the kernel memory that unread replies may pin. Each client group has its own loopback address
// (127.0.0.x) where the point is that one client address cannot take the slots of another.
// Each test is bounded and stops its own clients.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "load/front_door_clients.h"

namespace ostra::e2e {
namespace {

using namespace front_door;

// renewed as the server closes them, beside a line triggered over HTTP at 20 Hz and an
// operator polling the run status twice a second on a new connection each time: every trigger
// is answered and no frame dropped, the operator waits no longer than usual, and the never-read
// connections keep being taken in (and evicted) throughout.
TEST(HttpFrontDoor, NeverReadPipelinesBesideAnHttpTriggeredLine) {
  raise_descriptor_limit();
  LineSite site;
  ASSERT_TRUE(site.start_line());
  std::atomic<bool> done{false};
  std::vector<double> operator_ms;
  int operator_failures = 0;
  const auto poll_status = [&](milliseconds period) {
    const std::string poll = request("GET", "/api/runtime/status", "", "Connection: close\r\n");
    while (!done) {
      const auto a = Clock::now();
      const Reply r = one_shot(site.port(), "127.0.0.3", poll);
      operator_ms.push_back(r.status == 200 ? ms_since(a) : 10000.0);
      if (r.status != 200) ++operator_failures;
      std::this_thread::sleep_until(a + period);
    }
  };
  // The operator's polls without the crowd first: the baseline of their bound.
  std::thread alone_thread([&] { poll_status(milliseconds(100)); });
  std::this_thread::sleep_for(seconds(2));
  done = true;
  alone_thread.join();
  const std::vector<double> operator_alone = std::exchange(operator_ms, {});
  done = false;

  NeverReaders::Options o;
  o.count = 270;
  NeverReaders crowd(site.port(), o);
  std::this_thread::sleep_for(seconds(1));  // the crowd holds its connections
  std::thread operator_thread([&] { poll_status(milliseconds(500)); });
  const long renewed_before = crowd.renewed();
  const int triggers = static_cast<int>(30 * kLineHz);  // 30 s
  const LineResult line = run_line(site.port(), "127.0.0.2", triggers, kLineHz);
  const long renewed = crowd.renewed() - renewed_before;
  done = true;
  operator_thread.join();
  const Json status = site.settled(line.answered);
  crowd.stop();

  std::printf("line: %d triggers, p99 %.1f ms, worst %.1f ms, %d sent again; operator: %zu polls, p99 %.1f ms "
              "(alone %.1f ms); never-readers renewed %ld times\n",
              line.sent, percentile(line.ms, 0.99), percentile(line.ms, 1.0), line.resent, operator_ms.size(),
              percentile(operator_ms, 0.99), percentile(operator_alone, 0.99), renewed);
  EXPECT_EQ(line.answered, triggers) << line.failure;
  EXPECT_EQ(status["frames"], triggers) << status.dump();
  EXPECT_EQ(status["inspected"], triggers) << status.dump();
  EXPECT_EQ(status["dropped"], 0) << status.dump();
  EXPECT_EQ(operator_failures, 0);
  EXPECT_LE(percentile(operator_ms, 0.99), slowdown_bound(operator_alone, 0.99));
  EXPECT_GT(renewed, 100) << "the server stopped taking new connections";
  EXPECT_EQ(site.served->call("GET", "/health").first, 200);
}

// Ten import bodies trickling at 1.4 KB/s (above the body-rate floor) beside the line: the
// triggers are answered about as fast as without them, no frame is dropped, and the other routes
// that need a worker still answer: the imports hold a few workers, not all of them.
TEST(HttpFrontDoor, TrickledImportsHoldNeitherTheTriggerNorTheWorkers) {
  LineSite site;
  ASSERT_TRUE(site.start_line());
  const std::string list = request("GET", "/api/products", "", "Connection: close\r\n");
  // The same probes without the imports first: the baselines of their bounds.
  const LineResult line_alone = run_line(site.port(), "127.0.0.2", 60, 20.0);  // 3 s
  std::vector<double> worker_alone;
  for (int i = 0; i < 10; ++i) {
    const auto a = Clock::now();
    const Reply r = one_shot(site.port(), "127.0.0.3", list);
    worker_alone.push_back(r.status == 200 ? ms_since(a) : 10000.0);
  }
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
      const Reply r = one_shot(site.port(), "127.0.0.3", list);
      worker_ms.push_back(r.status == 200 ? ms_since(a) : 10000.0);
      std::this_thread::sleep_until(a + milliseconds(500));
    }
  });
  const LineResult line = run_line(site.port(), "127.0.0.2", 300, 20.0);  // 15 s
  done = true;
  lister.join();
  for (auto& t : importers) t.join();
  const Json status = site.settled(line_alone.answered + line.answered);

  std::printf("line: %d triggers, p99 %.1f ms (alone %.1f ms), worst %.1f ms; a worker route beside the imports: "
              "worst %.1f ms (alone %.1f ms)\n",
              line.sent, percentile(line.ms, 0.99), percentile(line_alone.ms, 0.99), percentile(line.ms, 1.0),
              percentile(worker_ms, 1.0), percentile(worker_alone, 1.0));
  EXPECT_EQ(line_alone.answered, 60) << line_alone.failure;
  EXPECT_EQ(line.answered, 300) << line.failure;
  EXPECT_LE(percentile(line.ms, 0.99), slowdown_bound(line_alone.ms, 0.99));
  EXPECT_LE(percentile(line.ms, 1.0), slowdown_bound(line_alone.ms, 1.0));
  EXPECT_EQ(status["frames"], 360) << status.dump();
  EXPECT_EQ(status["dropped"], 0) << status.dump();
  ASSERT_FALSE(worker_ms.empty());
  EXPECT_LE(percentile(worker_ms, 1.0), slowdown_bound(worker_alone, 1.0)) << "the imports held every worker";
}

// A history of 1,000 lines, read ten times a second by each of 100 pollers (on four client
// addresses), beside the line: the worker queue overflows for the pollers, never for the
// trigger.
TEST(HttpFrontDoor, HeavyDashboardNeverRefusesATrigger) {
  raise_descriptor_limit();
  LineSite site;
  site.write_history(1000);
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

// 64 polite pollers of a dashboard file on each of four addresses and on the line's: they
// would hold every slot, but kept-alive connections between requests make way.
TEST(HttpFrontDoor, TheLineKeepsItsSlotBesideKeptAliveHolders) {
  defend_the_line(
      [](LineSite& site) {
        return std::make_shared<Holders>(
            site.port(), std::vector<std::string>{"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", kLineAddress},
            64);
      },
      {kLineAddress, "127.0.0.11"});
}

// Connections from the line's address pipelining requests they never read, renewed as soon as
// the server closes them.
TEST(HttpFrontDoor, TheLineKeepsItsSlotBesideNeverReadPipelinesOnItsAddress) {
  defend_the_line(
      [](LineSite& site) {
        NeverReaders::Options o;
        o.sources = {kLineAddress};
        return std::make_shared<NeverReaders>(site.port(), o);
      },
      {kLineAddress});
}

// 96 clients with the token on the line's address, reading the history without pause: more
// than the address may hold of them.
TEST(HttpFrontDoor, TheLineKeepsItsSlotBesideBusyTokenClientsOnItsAddress) {
  defend_the_line([](LineSite& site) { return std::make_shared<BusyClients>(site.port(), kLineAddress, 96, site.auth); },
                  {kLineAddress});
}

// 1,000 connections from the line's address that send half a request head and no more,
// renewed as the server closes them.
TEST(HttpFrontDoor, TheLineKeepsItsSlotBesideHalfSentHeadsOnItsAddress) {
  defend_the_line(
      [](LineSite& site) {
        NeverReaders::Options o;
        o.sources = {kLineAddress};
        o.count = 1000;
        o.text = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        return std::make_shared<NeverReaders>(site.port(), o);
      },
      {kLineAddress});
}

}  // namespace
}  // namespace ostra::e2e
