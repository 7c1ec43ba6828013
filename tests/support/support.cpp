/*
 * Gives the tests temporary folders, scoped environment variables, bounded waits, file and shell
 * access, and a way to rerun one test on a tiny disk. The shell work goes through run_command, on
 * which debian_python and rerun_in_small_tmpfs build. The rerun passes the mount folder to its
 * child in an environment variable, and small_tmpfs reads it there, so one test body can tell
 * which of the two processes it is in. TempDir and ScopedEnv undo their effect in their
 * destructors.
 */
#include "support/support.h"

#include <array>
#include <atomic>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostra::test {

TempDir::TempDir() {
  std::random_device rd;
  // A name already taken makes create_directory return false without an error, so the loop draws
  // another one; a real failure also uses up its tries and ends in the throw.
  for (int i = 0; i < 100; ++i) {
    auto p = fs::temp_directory_path() /
             ("ostra-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = fs::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the change, as setenv may invalidate the pointer from getenv. A
  // variable set to "" is kept as an empty string and stays distinct from an unset one.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline: it catches a condition met during the final sleep, and a
  // zero limit still tests it once.
  return cond();
}

bool returns_despite_fifo(const std::function<void()>& f, const fs::path& fifo,
                          std::chrono::milliseconds limit) {
  // Shared with the thread, which may outlive this call when it never returns.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Both captures are copies, since a detached thread goes on using them after this call has
  // returned.
  std::thread t([f, done] {
    f();
    *done = true;
  });
  const bool in_time = wait_until([&] { return done->load(); }, limit);
  // The release phase gets a fresh limit, so a call can take about twice `limit`; in_time is
  // already settled and stays false even if `f` now returns.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!*done && std::chrono::steady_clock::now() < deadline) {
    // With O_NONBLOCK this open fails at once while no reader has the FIFO open. When a reader is
    // waiting it succeeds, which wakes the reader, and the close then gives it end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (*done) {
    t.join();
  } else {
    t.detach();  // still stuck: it ends with the process
  }
  return in_time;
}

int connect_loopback(int port, int timeout_s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Zero seconds would mean no timeout at all to the socket options.
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void write_file(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::optional<std::string> debian_python(const std::string& modules) {
  const std::string py = "/usr/bin/python3";
  if (access(py.c_str(), X_OK) != 0) return std::nullopt;
  // "numpy,cv2" becomes "import numpy;import cv2;", so a single missing module makes the
  // interpreter exit non-zero.
  std::string imports;
  std::stringstream ss(modules);
  std::string m;
  while (std::getline(ss, m, ',')) imports += "import " + m + ";";
  if (run_command(py + " -c '" + imports + "' >/dev/null 2>&1") != 0) return std::nullopt;
  return py;
}

int run_command(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  std::string text;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  int rc = pclose(p);
  if (out) *out = text;
  // A command ended by a signal has no exit code and gives -1, as does a failed popen.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

namespace {

constexpr const char* SMALL_TMPFS_ENV = "OSTRA_TEST_SMALL_TMPFS";

// Inside single quotes only the quote itself is special: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::optional<int> rerun_in_small_tmpfs(const fs::path& dir, int kib, std::string* output) {
  // Null outside a running test, so this must be called from a test body.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::create_directories(dir);
  const std::string mount =
      "mount -t tmpfs -o size=" + std::to_string(kib) + "k tmpfs \"$0\"";
  // After sh -c and its script these arrive as $0 (the folder), $1 (this executable) and $2 (the
  // filter), so no path is pasted into the script text.
  const std::string args = " " + shell_quote(dir.string()) + " " + shell_quote(exe.string()) +
                           " " + shell_quote(filter);
  // The mount is tried alone first, so a machine that forbids it gives nullopt and is not mistaken
  // for a failing child test.
  if (run_command("unshare -rm sh -c " + shell_quote(mount) + args + " >/dev/null 2>&1") != 0)
    return std::nullopt;
  return run_command("unshare -rm sh -c " +
                         shell_quote(mount + " && " + SMALL_TMPFS_ENV +
                                     "=\"$0\" exec \"$1\" --gtest_filter=\"$2\"") +
                         args + " 2>&1",
                     output);
}

std::optional<fs::path> small_tmpfs() {
  const char* dir = std::getenv(SMALL_TMPFS_ENV);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return fs::path(dir);
}

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The count takes in ".", ".." and the descriptor opendir itself holds; these cancel out when two
// counts are compared.
int open_fd_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace ostra::test
