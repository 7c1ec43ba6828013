// Small helpers shared by the tests: temporary folders, scoped environment variables,
// bounded waiting and the Debian python interpreter used as a test oracle.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ostra::test {

namespace fs = std::filesystem;

// True in the sanitizer builds (-DOSTRA_SANITIZE), whose code runs several times slower and
// maps shadow memory beside what it touches: paced tests leave more time between events there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Sets (or with nullopt, unsets) an environment variable for the life of the object and
// restores the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls `cond` every few milliseconds until it holds or `limit` passed; returns the last answer.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs `f` on a thread and answers whether it returned within `limit`. When it did not, a
// thread stuck opening the FIFO `fifo` for reading is released (a writer opens and closes
// it, repeatedly, for up to `limit` more) so the test can fail instead of hanging.
bool returns_despite_fifo(const std::function<void()>& f, const fs::path& fifo,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

// A TCP socket connected to 127.0.0.1:`port` whose sends and reads each wait at most
// `timeout_s` seconds, for speaking raw HTTP; -1 when the connection failed. The caller closes it.
int connect_loopback(int port, int timeout_s);

void write_file(const fs::path& p, const std::string& bytes);
std::string read_file(const fs::path& p);

// "/usr/bin/python3" when it exists and imports every module named (e.g. "numpy"),
// else nullopt (the caller skips with a clear message).
std::optional<std::string> debian_python(const std::string& modules = "numpy");

// Runs a command line through /bin/sh, returns its exit code and fills `out` with its stdout.
int run_command(const std::string& cmd, std::string* out = nullptr);

// The what() of the std::exception `f` throws, or "(no error)" when it throws none.
std::string error_text(const std::function<void()>& f);

// How many descriptors this process has open now.
int open_fd_count();

// Runs the current test again in a child process that has a tmpfs of `kib` KiB mounted over
// `dir` (created when missing) in a private mount namespace (unshare -rm), so a full disk can be
// made without touching the machine. Returns the child's exit code and its output (stdout and
// stderr) in `output`; none when this machine does not allow the namespace or the mount (the
// caller skips, saying so).
std::optional<int> rerun_in_small_tmpfs(const fs::path& dir, int kib, std::string* output);

// Inside that child: the folder the small tmpfs is mounted on. Outside: none.
std::optional<fs::path> small_tmpfs();

}  // namespace ostra::test
