// The producer stderr filter, each case in a forked child whose fd 2 is a real file: what the
// child writes to fd 2 inside the guard, and what reaches the file afterwards.
#include "ostra/io/camera/gentl/stderr_filter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "ostra/core/errors.h"
#include "ostra/core/logging.h"
#include "ostra/core/utf8.h"
#include "support/support.h"

namespace ostra::io::gentl {
namespace {

using test::TempDir;

struct ChildResult {
  int code = -1;  // exit code; -1 signal, -2 time-out
  std::string err;
};

// Runs `body(path_of_fd2_file)` in a forked child whose fd 2 is a fresh file and whose TMPDIR
// is an empty folder; the child exits with body's return value (99 when it throws). Waits at
// most 20 s.
ChildResult in_child(const std::function<int(const std::string&)>& body) {
  TempDir tmp;
  const std::string out = (tmp.path() / "stderr.txt").string();
  const std::string tmpdir = (tmp.path() / "t").string();
  std::filesystem::create_directory(tmpdir);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(98);
    ::close(fd);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    int rc = 99;
    try {
      rc = body(out);
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
  ChildResult r;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.code = -2;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.err = test::read_file(out);
  return r;
}

void put(const std::string& s) {
  const ssize_t n = ::write(2, s.data(), s.size());
  (void)n;
}

bool tmpdir_empty() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && std::filesystem::is_empty(t);
}

const std::string NOISE = "GenTL producer does not implement DSGetNumFlows";

TEST(StderrFilter, WrittenBackLines) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"noise and another line", NOISE + "\nreal trouble\n", "real trouble\n"},
      {"every known noise line", "GenTL producer does not implement DSAnnounceCompositeBuffer\n" + NOISE +
                                     "\nGenTL producer does not implement DSGetFlowInfo\n"
                                     "GenTL producer does not implement DSGetNumBufferSegments\n"
                                     "GenTL producer does not implement DSGetBufferSegmentInfo\n",
       ""},
      {"noise with trailing spaces", NOISE + "   \t\n", ""},
      {"noise ended by CRLF", NOISE + "\r\nkept\r\n", "kept\n"},
      {"noise with a leading space", " " + NOISE + "\n", " " + NOISE + "\n"},
      {"two words after implement", NOISE + " now\n", NOISE + " now\n"},
      {"no word after implement", "GenTL producer does not implement\nGenTL producer does not implement \n",
       "GenTL producer does not implement\nGenTL producer does not implement \n"},
      {"lower-case start", "genTL producer does not implement X\n", "genTL producer does not implement X\n"},
      {"last line without a line end", "a\nb", "a\nb\n"},
      {"CRLF and lone CR", "a\r\nb\rc\r\n", "a\nb\nc\n"},
      {"other boundaries", "a\vb\fc\x1c" "d\x1d" "e\x1e" "f\xc2\x85g\xe2\x80\xa8h\xe2\x80\xa9i",
       "a\nb\nc\nd\ne\nf\ng\nh\ni\n"},
      {"blank lines only", "\n  \n\t\n\xc2\xa0\n\xe3\x80\x80\n", ""},
      {"kept whitespace around text", "  x \t\n", "  x \t\n"},
      {"invalid UTF-8", "bad \xff byte \xe2\x82\n", "bad \xef\xbf\xbd byte \xef\xbf\xbd\n"},
      {"a Unicode word and Unicode trailing space", "GenTL producer does not implement Déf\xc2\xa0\n", ""},
      {"noise then a line after a paragraph separator", NOISE + "\xe2\x80\xa9kept", "kept\n"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = in_child([&](const std::string&) {
      quiet_gentl_chatter([&] { put(c.in); });
      return 0;
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, c.out);
  }
}

TEST(StderrFilter, StreamsLoggersAndThreadsComeOutAfterTheBlock) {
  const auto r = in_child([](const std::string& path) {
    put("before\n");
    const int fds = test::open_fd_count();
    bool late = false, empty_tmp = false;
    quiet_gentl_chatter([&] {
      std::cerr << "via cerr" << std::endl;
      std::fputs("via stdio\n", stderr);
      get_logger("ostra.test.filter")->error("via spdlog");
      std::thread t([] {
        put("from a thread\n");
        put(NOISE + "\n");
      });
      t.join();
      // Nothing has reached the real destination yet, and the capture file has no name.
      late = test::read_file(path) == "before\n";
      empty_tmp = tmpdir_empty();
    });
    put("after\n");
    if (!late) return 2;
    if (!empty_tmp) return 3;
    if (test::open_fd_count() != fds) return 4;
    return 0;
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.err.starts_with("before\nvia cerr\nvia stdio\n")) << r.err;
  EXPECT_NE(r.err.find("via spdlog\nfrom a thread\nafter\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("does not implement"), std::string::npos) << r.err;
}

TEST(StderrFilter, ErrorInTheBlockPropagatesAfterRestoring) {
  struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  const auto r = in_child([](const std::string&) {
    const int fds = test::open_fd_count();
    const void* thrown = nullptr;
    const void* caught = nullptr;
    try {
      quiet_gentl_chatter([&] {
        put("kept despite the error\n" + NOISE + "\n");
        try {
          throw Boom("boom");
        } catch (Boom& e) {
          thrown = &e;
          throw;
        }
      });
    } catch (Boom& e) {
      caught = &e;
      if (std::string(e.what()) != "boom") return 2;
    }
    if (caught == nullptr || caught != thrown) return 3;
    if (test::open_fd_count() != fds || !tmpdir_empty()) return 4;
    put("after\n");  // fd 2 points at its old destination again
    return 0;
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "kept despite the error\nafter\n");
}

TEST(StderrFilter, NestedGuardsOnOneThread) {
  const auto r = in_child([](const std::string&) {
    quiet_gentl_chatter([] {
      put("outer 1\n");
      const int inner_result = quiet_gentl_chatter([] {
        put(NOISE + "\ninner\n\n");
        return 7;
      });
      put(inner_result == 7 ? "outer 2\n" : "wrong result\n");
    });
    put("after\n");
    return 0;
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "outer 1\ninner\nouter 2\nafter\n");
}

TEST(StderrFilter, TwoThreadsAreSerialised) {
  const auto r = in_child([](const std::string&) {
    std::atomic<int> ready{0};
    auto worker = [&](const std::string& name) {
      ready.fetch_add(1);
      // Bounded spin: both threads enter the guard at about the same time.
      for (int i = 0; i < 100000 && ready.load() < 2; ++i) std::this_thread::yield();
      quiet_gentl_chatter([&] {
        put(name + " start\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        put(name + " end\n" + NOISE + "\n");
      });
    };
    std::thread a(worker, "A"), b(worker, "B");
    a.join();
    b.join();
    put("after\n");
    return 0;
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.err == "A start\nA end\nB start\nB end\nafter\n" ||
              r.err == "B start\nB end\nA start\nA end\nafter\n")
      << r.err;
}

// Catches a lock-order cycle between logging, creating loggers and the filter's flush of every
// logger: one thread logs into a capture (sink lock first), one creates loggers and sets the
// level (our registry, then spdlog's), one runs guards (spdlog's registry, then each sink).
// A cycle shows as the child running into its time limit.
TEST(StderrFilter, LoggingCreatingLoggersAndFilteringTogetherNeverHang) {
  const auto r = in_child([](const std::string&) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto running = [&] { return std::chrono::steady_clock::now() < until; };
    LogCapture capture;
    std::thread logging([&] {
      auto log = get_logger("ostra.test.cycle");
      for (int i = 0; running(); ++i) {
        log->debug("line {}", i);  // debug: only the capture writes it, not the terminal
        if (i % 1000 == 0) capture.clear();
      }
    });
    std::thread creating([&] {
      for (int i = 0; running(); ++i) {
        get_logger("ostra.test.cycle." + std::to_string(i % 200));
        if (i % 50 == 0) set_log_level(spdlog::level::debug);
      }
    });
    std::thread filtering([&] {
      while (running()) quiet_gentl_chatter([] {});
    });
    logging.join();
    creating.join();
    filtering.join();
    return 0;
  });
  EXPECT_EQ(r.code, 0) << "-2 means the three threads deadlocked";
}

TEST(StderrFilter, ClosedStandardErrorIsLeftAlone) {
  const auto r = in_child([](const std::string&) {
    ::close(2);
    const int fds = test::open_fd_count();
    bool ran = false;
    quiet_gentl_chatter([&] {
      ran = true;
      put(NOISE + "\nlost\n");
    });
    if (!ran) return 2;
    if (::fcntl(2, F_GETFD) != -1) return 3;  // nothing was put on fd 2
    if (test::open_fd_count() != fds) return 4;
    return 0;
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

TEST(StderrFilter, NoTemporaryFileMeansAnErrorBeforeTheBlock) {
  const auto r = in_child([](const std::string&) {
    const int fds = test::open_fd_count();
    // A folder where no file can be made, even by root.
    ::setenv("TMPDIR", "/proc", 1);
    bool ran = false;
    try {
      quiet_gentl_chatter([&] { ran = true; });
      return 2;
    } catch (const RuntimeError& e) {
      if (std::string(e.what()).find("in /proc: ") == std::string::npos) return 3;
    }
    if (ran) return 4;
    if (test::open_fd_count() != fds) return 5;  // the duplicate of fd 2 was closed
    put("still here\n");                  // fd 2 untouched
    // The filter's lock was given back: a later guard works.
    ::setenv("TMPDIR", "/tmp", 1);
    std::thread t([] { quiet_gentl_chatter([] { put(NOISE + "\nlater\n"); }); });
    t.join();
    return 0;
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "still here\nlater\n");
}

TEST(StderrFilterText, DecodingAndMatching) {
  // Maximal invalid subparts each become one U+FFFD, as Python's "replace" gives.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82x", "\xef\xbf\xbdx"},
      {"ok \xf0\x9f\x98\x80", "ok \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_replace(c.in), c.out);
  EXPECT_TRUE(detail::is_benign(NOISE));
  EXPECT_TRUE(detail::is_benign(NOISE + "\x1f"));  // Python's \s takes U+001F as well
  EXPECT_TRUE(detail::is_benign("GenTL producer does not implement 名前_2"));
  EXPECT_FALSE(detail::is_benign("GenTL producer does not implement DS-Get"));
  EXPECT_FALSE(detail::is_benign("GenTL  producer does not implement X"));
}

}  // namespace
}  // namespace ostra::io::gentl
