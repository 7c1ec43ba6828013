// A child process started from an argument vector (never through a shell), whose standard
// output and standard error arrive together on one pipe that this object reads as UTF-8 lines.
// The child leads its own process group, so terminate() reaches everything it started.
// Threads: read_line() from one reader thread at a time; poll(), exited(), wait(), wait_for() and
// terminate() from any threads at once (a blocked wait never holds the lock they take).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostra/core/errors.h"

namespace ostra {

namespace detail {

class LineSplitter;

// One file descriptor, closed when the owner goes (or on reset()). Move-only.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

 private:
  int fd_;
};

}  // namespace detail

// A process environment as a map of name to value.
using EnvMap = std::map<std::string, std::string>;

// A fresh copy of this process's environment at the moment of the call (the first entry wins
// when a name appears twice, as getenv answers). Never changes the environment; never throws
// except std::bad_alloc.
EnvMap environment_copy();

// The child could not be started: its program is missing or not executable, its working
// folder is missing, or the system refused a pipe or a process. The text is the operating
// system's message, naming the path when there is one:
// "[Errno 2] No such file or directory: '<path>'".
class SpawnError : public RuntimeError {
 public:
  SpawnError(int error_code, const std::string& message);
  int error_code() const noexcept { return code_; }

 private:
  int code_;
};

struct ChildOptions {
  // Item 0 is the program: a path containing "/" is used as it stands; a bare name is looked
  // up in the PATH of the child's environment ("/bin:/usr/bin" when it has none). Not empty.
  std::vector<std::string> argv;
  // The child's whole environment; none: a copy of this process's environment.
  std::optional<EnvMap> env;
  // The child's working folder; none: this process's current folder.
  std::optional<std::filesystem::path> cwd;
  // How long terminate() lets the group end on SIGTERM before it sends SIGKILL.
  std::chrono::milliseconds grace{2000};
};

class ChildProcess {
 public:
  // Lines longer than this many bytes (of UTF-8 text) are handed out in pieces of at most this
  // size, each cut on a character boundary, so one endless line never stalls the reader.
  static constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;

  // Starts the child: standard input inherited; standard output and standard error joined
  // into one pipe; every other inherited descriptor closed; signal dispositions at their
  // defaults and no signal blocked; a new process group led by the child.
  // Throws ValueError for an empty argv and SpawnError when the child cannot be started
  // (no child is left behind then).
  explicit ChildProcess(const ChildOptions& options);

  // Reaps the child when it has exited. A child that still runs is left running and is
  // logged: call terminate() and wait() before dropping the object. Closes its descriptors.
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id (also its process group id). Valid for the object's lifetime; do
  // not signal it yourself: after the child is reaped the number may belong to another process.
  pid_t pid() const noexcept { return pid_; }

  // The next line of the child's output, without its ending, or none once the output has
  // ended (every writer, grandchildren included, closed it). Lines end at LF, CR LF or a lone
  // CR; a last line without an ending is a line; bytes that are not UTF-8 become U+FFFD.
  // Blocks until a whole line (or a MAX_LINE_BYTES piece) is there. One thread at a time.
  // Throws RuntimeError when reading the pipe fails.
  std::optional<std::string> read_line();

  // The exit code when the child has exited (reaping it unless a terminate() is in progress),
  // else none. Never blocks. Codes: the exit status, or minus the signal number that ended it.
  std::optional<int> poll();

  // Whether the child (the group's leader) has exited, reaped or not. Never reaps and never
  // blocks, so a terminate() after it still reaches what the leader left in its group.
  bool exited();

  // Blocks until the child has exited and been reaped; returns its code (as poll()).
  int wait();

  // As wait(), for at most `timeout`; none when the child still runs by then.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

  // Ends the child's process group: SIGTERM to the child and its group, then, once the group
  // has gone or the grace period has passed, SIGKILL to the group (and to the child when it
  // still runs), so a grandchild that ignores SIGTERM cannot survive. Blocks up to the grace
  // period; returns early when the group ends sooner. Does nothing once the child has been
  // reaped, so a recycled process id is never signalled. Never throws.
  void terminate();

 private:
  // Both wrap one system call each; must be called with mutex_ held.
  void reap_locked();
  std::optional<int> peek_locked();
  std::optional<int> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Constant after construction.
  pid_t pid_ = -1;
  detail::UniqueFd pidfd_;
  std::chrono::milliseconds grace_;

  // Reader state: touched only by the thread inside read_line().
  detail::UniqueFd out_fd_;
  bool eof_ = false;
  std::unique_ptr<char[]> buf_;
  std::size_t buf_pos_ = 0, buf_len_ = 0;  // buf_[buf_pos_, buf_len_) is not yet split
  std::unique_ptr<detail::LineSplitter> splitter_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable cv_;   // signalled when signalling_ drops to 0 or the child is reaped
  bool reaped_ = false;
  std::optional<int> code_;      // set when reaped (or seen exited by peek_locked)
  int signalling_ = 0;           // terminate() calls in progress: reaping waits for them
};

namespace detail {

// Turns a byte stream into lines as read_line() hands them out (exposed for tests that feed
// bytes in chosen pieces). Not thread-safe.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_piece = ChildProcess::MAX_LINE_BYTES);
  // Consumes bytes from the front of `in` until one line (or piece) is complete, stores it in
  // `line` (replacing what it held) and returns true; false when `in` ran out first (its bytes
  // are kept until the line completes).
  bool take(std::string_view& in, std::string& line);
  // Ends the input: a pending incomplete character becomes U+FFFD, a pending last line a line
  // that the next take() returns.
  void finish();

  // For tests: take() over all of `bytes`, keeping the lines for next().
  void feed(std::string_view bytes);
  // The oldest line kept by feed() or completed by finish(), or none.
  std::optional<std::string> next();

 private:
  void decode(std::string_view bytes, bool final);
  void end_line();
  void cut_pieces();

  std::size_t max_piece_;
  std::string line_;       // decoded text of the line being read (valid UTF-8)
  std::string partial_;    // trailing bytes of an unfinished UTF-8 sequence (at most 3)
  bool after_cr_ = false;  // the last byte ended a line with CR: a following LF belongs to it
  std::deque<std::string> ready_;  // lines and pieces completed but not yet taken
  std::deque<std::string> fed_;    // lines that feed() took
};

// Whether any process other than a zombie belongs to the process group `pgid` (read from /proc).
bool group_has_live_members(pid_t pgid);

}  // namespace detail
}  // namespace ostra
