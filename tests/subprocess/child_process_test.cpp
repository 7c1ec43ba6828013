// ChildProcess against real children: the stand-in script under /bin/sh, and /bin/sleep.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "ostra/core/utf8.h"
#include "subprocess/child_test_support.h"
#include "support/support.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HangGuard;
using test::read_all;
using test::stand_in;

const std::string FFFD = "\xEF\xBF\xBD";

struct OutputCase {
  const char* scenario;
  EnvMap extra;
  std::vector<std::string> lines;
  int code;
};

TEST(ChildProcess, OutputLinesAndExitCode) {
  const std::vector<OutputCase> cases = {
      {"silent", {}, {}, 0},
      {"lines", {{"STAND_IN_LINES", "3"}, {"STAND_IN_EXIT", "3"}}, {"line 1", "line 2", "line 3"}, 3},
      {"lines", {{"STAND_IN_LINES", "0"}, {"STAND_IN_EXIT", "1"}}, {}, 1},
      // LF, CR LF, lone CR, endings split across writes, last line without an ending
      {"endings", {}, {"lf", "crlf", "cr", "split-crlf", "split-cr", "after", "tail"}, 0},
      {"badutf8", {}, {"ok", "a" + FFFD + "b", FFFD, "caf\xc3\xa9"}, 0},
      // standard error arrives in order among standard output
      {"stderr", {}, {"out 1", "err 2", "out 3", "err 4"}, 0},
  };
  for (const auto& c : cases) {
    ChildProcess child(stand_in(c.scenario, c.extra));
    HangGuard guard(child);
    EXPECT_EQ(read_all(child), c.lines) << c.scenario;
    EXPECT_EQ(child.wait_for(30s), c.code) << c.scenario;
    EXPECT_EQ(child.poll(), c.code) << "the code stays after the reap";
  }
}

TEST(ChildProcess, SignalGivesNegativeCode) {
  ChildProcess child(stand_in("sleep"));
  HangGuard guard(child);
  EXPECT_EQ(child.read_line(), "ready");
  EXPECT_EQ(child.poll(), std::nullopt);
  EXPECT_EQ(child.wait_for(50ms), std::nullopt);
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);  // still unreaped here, so the pid is ours
  EXPECT_EQ(child.wait_for(30s), -SIGKILL);
  EXPECT_EQ(child.read_line(), std::nullopt);
}

TEST(ChildProcess, HundredThousandLinesCompleteAndInOrder) {
  ChildProcess child(stand_in("flood"));
  HangGuard guard(child);
  int expected = 1;
  bool in_order = true;
  while (auto l = child.read_line()) {
    if (*l != std::to_string(expected)) in_order = false;
    ++expected;
  }
  EXPECT_TRUE(in_order);
  EXPECT_EQ(expected - 1, 100000);
  EXPECT_EQ(child.wait_for(30s), 0);
}

TEST(ChildProcess, HugeLineComesInValidPiecesThatJoinBack) {
  const std::string unit = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // 1 + 2 + 3 + 4 bytes
  std::string line;
  for (int i = 0; i < 314573; ++i) line += unit;  // just over 3 MiB
  ChildProcess child(stand_in("longline"));
  HangGuard guard(child);
  std::vector<std::string> out = read_all(child);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.back(), "end");
  out.pop_back();
  EXPECT_EQ(out.size(), 4u);  // 3 MiB + 2 bytes, cut on boundaries
  std::string joined;
  for (const auto& piece : out) {
    EXPECT_LE(piece.size(), ChildProcess::MAX_LINE_BYTES);
    std::string redecoded;
    decode_utf8_replace(piece, true, redecoded);
    EXPECT_TRUE(redecoded == piece) << "a piece is not valid UTF-8 on its own";
    joined += piece;
  }
  EXPECT_TRUE(joined == line);
  EXPECT_EQ(child.wait_for(30s), 0);
}

TEST(ChildProcess, PassesArgumentsEnvironmentAndWorkingFolderAsGiven) {
  test::TempDir dir;
  fs::create_directory(dir / "work");
  ChildOptions o = stand_in("dump", {{"STAND_IN_DUMP", dir.path().string()}, {"ODD VALUE", "a=b c\tc"}},
                            {"two words", "", "$HOME", "'q'", "--flag"});
  o.cwd = dir / "work";
  ChildProcess child(o);
  HangGuard guard(child);
  read_all(child);
  ASSERT_EQ(child.wait_for(30s), 0);

  // No shell touched the arguments: spaces, an empty one, "$HOME" and quotes arrive unchanged.
  std::vector<std::string> args;
  std::string raw = test::read_file(dir / "args");
  for (std::size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
    args.push_back(raw.substr(start, end - start));
  EXPECT_EQ(args, (std::vector<std::string>{test::stand_in_path(), "two words", "", "$HOME", "'q'", "--flag"}));

  // The child's initial environment is exactly the map given.
  EnvMap seen;
  raw = test::read_file(dir / "environ");
  for (std::size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
    std::string entry = raw.substr(start, end - start);
    auto eq = entry.find('=');
    seen.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  EXPECT_EQ(seen, *o.env);
  EXPECT_EQ(test::read_file(dir / "cwd"), fs::canonical(dir / "work").string() + "\n");
}

TEST(ChildProcess, StartFailuresNameWhatIsMissing) {
  struct Bad {
    const char* name;
    ChildOptions options;
    std::string message;
  };
  ChildOptions missing_program;
  missing_program.argv = {"/nonexistent/vazud_train_entry", "x"};
  ChildOptions missing_bare;
  missing_bare.argv = {"no-such-program-anywhere"};
  missing_bare.env = EnvMap{{"PATH", "/usr/bin:/bin"}};
  ChildOptions missing_cwd;
  missing_cwd.argv = {"/bin/true"};
  missing_cwd.cwd = "/nonexistent/logic";
  test::TempDir dir;
  test::write_file(dir / "plain", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
  ChildOptions not_executable;
  not_executable.argv = {(dir / "plain").string()};
  const std::vector<Bad> cases = {
      {"missing program", missing_program, "[Errno 2] No such file or directory: '/nonexistent/vazud_train_entry'"},
      {"bare name not in PATH", missing_bare, "[Errno 2] No such file or directory: 'no-such-program-anywhere'"},
      {"missing working folder", missing_cwd, "[Errno 2] No such file or directory: '/nonexistent/logic'"},
      {"not executable", not_executable, "[Errno 13] Permission denied: '" + (dir / "plain").string() + "'"},
  };
  for (const auto& c : cases) {
    try {
      ChildProcess child(c.options);
      ADD_FAILURE() << c.name << ": started";
      child.terminate();
      child.wait_for(30s);
    } catch (const SpawnError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  EXPECT_THROW(ChildProcess(ChildOptions{}), ValueError);
  // a bare name found through the child's PATH starts
  ChildOptions bare;
  bare.argv = {"true"};
  bare.env = EnvMap{{"PATH", "/nonexistent:/usr/bin:/bin"}};
  ChildProcess child(bare);
  EXPECT_EQ(child.wait_for(30s), 0);
}

// Descriptors this process opened without close-on-exec, as a library might.
struct LeakyDescriptors {
  int pipe_ends[2] = {-1, -1};
  int listener = -1;
  LeakyDescriptors() {
    EXPECT_EQ(::pipe(pipe_ends), 0);
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
  }
  ~LeakyDescriptors() {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::close(listener);
  }
};

std::set<std::string> open_fds(pid_t pid) {
  std::set<std::string> out;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') out.insert(e->d_name);
  ::closedir(d);
  return out;
}

TEST(ChildProcess, ChildInheritsOnlyItsThreeStandardDescriptors) {
  LeakyDescriptors leaky;
  ChildOptions o;
  o.argv = {"/bin/sleep", "30"};
  ChildProcess child(o);
  HangGuard guard(child);
  // Wait (bounded) until sleep is in its sleep system call: before that the loader and sleep's
  // locale set-up open files of their own for a moment, which a loaded machine can catch
  // (the descriptors right after exec can look clean, then show 3). A leaked descriptor never
  // closes, so it still shows once the child sleeps.
  const std::set<std::string> expected{"1", "2"};
  auto inherited = [&] {
    std::set<std::string> fds = open_fds(child.pid());
    fds.erase("0");  // standard input is inherited as it is (the test runner may have none)
    return fds;
  };
  const std::string syscall_file = "/proc/" + std::to_string(child.pid()) + "/syscall";
  const bool sleeping = test::wait_until([&] {
    const std::string call = test::read_file(syscall_file);
    return call.rfind("35 ", 0) == 0 || call.rfind("230 ", 0) == 0;  // nanosleep, clock_nanosleep
  }, std::chrono::seconds(10));
  EXPECT_TRUE(sleeping) << test::read_file(syscall_file);
  EXPECT_EQ(inherited(), expected);
  child.terminate();
  EXPECT_EQ(child.wait_for(30s), -SIGTERM);
}

TEST(ChildProcess, EachReaderSeesItsOwnChildsEndWhileTheOtherRuns) {
  // Started together from two threads: a leaked write end of one pipe in the other child
  // would keep the quick child's reader waiting until the slow child ends.
  LeakyDescriptors leaky;
  std::unique_ptr<ChildProcess> quick, slow;
  std::thread a([&] { quick = std::make_unique<ChildProcess>(stand_in("lines")); });
  std::thread b([&] { slow = std::make_unique<ChildProcess>(stand_in("sleep")); });
  a.join();
  b.join();
  ASSERT_TRUE(quick && slow);
  HangGuard guard_quick(*quick), guard_slow(*slow);
  std::promise<std::vector<std::string>> quick_lines, slow_first;
  auto quick_done = quick_lines.get_future(), slow_ready = slow_first.get_future();
  // jthreads: a failed check leaves early, and the guards end the children so the joins return.
  std::jthread reader_quick([&] { quick_lines.set_value(read_all(*quick)); });
  std::jthread reader_slow([&] {
    std::vector<std::string> first;
    if (auto l = slow->read_line()) first.push_back(*l);
    slow_first.set_value(first);
    read_all(*slow);
  });
  ASSERT_EQ(quick_done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(quick_done.get(), (std::vector<std::string>{"line 1", "line 2", "line 3"}));
  ASSERT_EQ(slow_ready.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(slow_ready.get(), std::vector<std::string>{"ready"});
  EXPECT_EQ(slow->poll(), std::nullopt) << "the slow child still runs";
  EXPECT_EQ(quick->wait_for(30s), 0);
  slow->terminate();
  EXPECT_EQ(slow->wait_for(30s), -SIGTERM);
}

TEST(ChildProcess, ChildWritesIntoItsPipeWhileOurStderrIsRedirected) {
  // Another thread points fd 2 at a capture file (as a filter block around a noisy library
  // call does) while a child starts: the child's stderr is its own pipe, never that file.
  test::TempDir dir;
  const std::string capture = (dir / "capture").string();
  std::promise<void> redirected, spawned;
  auto redirected_f = redirected.get_future();
  auto spawned_f = spawned.get_future().share();
  std::jthread filter([&] {
    int saved = ::dup(2);
    int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    redirected.set_value();
    spawned_f.wait_for(30s);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
  });
  ASSERT_EQ(redirected_f.wait_for(20s), std::future_status::ready);
  std::vector<std::string> lines;
  std::optional<int> code;
  {
    ChildProcess child(stand_in("stderr"));
    HangGuard guard(child);
    lines = read_all(child);
    code = child.wait_for(30s);
  }
  spawned.set_value();
  filter.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"out 1", "err 2", "out 3", "err 4"}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(test::read_file(capture), "");
}

}  // namespace
}  // namespace ostra
