#include "ostra/core/subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ostra/core/logging.h"
#include "ostra/core/utf8.h"

extern char** environ;

namespace ostra {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 64 * 1024;

std::string errno_text(int code) {
  const char* d = strerrordesc_np(code);
  return d ? std::string(d) : "Unknown error " + std::to_string(code);
}

// "[Errno 2] No such file or directory: '/x'", the form the job error texts carry.
std::string errno_message(int code, const std::string& path) {
  return "[Errno " + std::to_string(code) + "] " + errno_text(code) + ": '" + path + "'";
}

using detail::UniqueFd;

// Holders for the spawn attribute objects, destroyed on every path.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t at;
  SpawnAttr() { posix_spawnattr_init(&at); }
  ~SpawnAttr() { posix_spawnattr_destroy(&at); }
};

// The program to start for `name`: a path as it stands, a bare name through the child's PATH.
std::string resolve_program(const std::string& name, const EnvMap& env) {
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    auto it = env.find("PATH");
    const std::string path = it != env.end() ? it->second : "/bin:/usr/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
      start = end + 1;
    }
  }
  throw SpawnError(ENOENT, errno_message(ENOENT, name));
}

int code_of(const siginfo_t& info) {
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return -info.si_status;
  return info.si_status;
}

// Waits until `fd` is readable or `deadline` passes; true when readable.
bool readable_before(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1 << 30))));
    if (r > 0) return true;
    if (r == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return false;
  }
}

// Direct system calls: glibc 2.36 declares its pidfd wrappers without C linkage for C++.
int pidfd_open_call(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal_call(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::shared_ptr<spdlog::logger> logger() { return get_logger("ostra.subprocess"); }

}  // namespace

SpawnError::SpawnError(int error_code, const std::string& message)
    : RuntimeError(message), code_(error_code) {}

EnvMap environment_copy() {
  EnvMap out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Line splitting and UTF-8 decoding

namespace detail {

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LineSplitter::LineSplitter(std::size_t max_piece) : max_piece_(max_piece) {
  assert(max_piece_ >= 4);  // a piece must hold any one character
}

bool LineSplitter::take(std::string_view& in, std::string& line) {
  for (;;) {
    if (!ready_.empty()) {
      line = std::move(ready_.front());
      ready_.pop_front();
      return true;
    }
    if (in.empty()) return false;
    if (after_cr_) {
      // The line ended with a CR at the end of the previous read; an LF now belongs to it.
      after_cr_ = false;
      if (in.front() == '\n') in.remove_prefix(1);
      continue;
    }
    const char* p = in.data();
    const std::size_t n = in.size();
    std::size_t j = 0;
    unsigned char high = 0;
    for (; j < n; ++j) {
      const unsigned char c = static_cast<unsigned char>(p[j]);
      if (c <= '\r' && (c == '\n' || c == '\r')) break;
      high |= c;
    }
    const std::string_view segment(p, j);
    if (j == n) {  // no ending yet: keep the text (long lines come out in pieces)
      decode(segment, false);
      in = {};
      continue;
    }
    const bool cr = p[j] == '\r';
    in.remove_prefix(j + 1);
    if (cr) {
      if (in.empty())
        after_cr_ = true;
      else if (in.front() == '\n')
        in.remove_prefix(1);
    }
    // The common case, a whole ASCII line in one read, goes out without any copy in between.
    if (line_.empty() && partial_.empty() && (high & 0x80) == 0 && j <= max_piece_) {
      line.clear();
      line.append(segment.data(), segment.size());  // cheaper than assign's aliasing checks
      return true;
    }
    decode(segment, false);
    end_line();
  }
}

void LineSplitter::finish() {
  decode({}, true);
  if (!line_.empty()) ready_.push_back(std::move(line_));
  line_.clear();
  after_cr_ = false;
}

void LineSplitter::feed(std::string_view bytes) {
  std::string line;
  while (take(bytes, line)) fed_.push_back(std::move(line));
}

std::optional<std::string> LineSplitter::next() {
  std::string out;
  if (!fed_.empty()) {
    out = std::move(fed_.front());
    fed_.pop_front();
    return out;
  }
  std::string_view none;
  if (take(none, out)) return out;
  return std::nullopt;
}

void LineSplitter::decode(std::string_view bytes, bool final) {
  if (partial_.empty()) {
    std::size_t used = decode_utf8_replace(bytes, final, line_);
    partial_.assign(bytes.substr(used));
  } else {
    std::string joined = std::move(partial_);
    joined.append(bytes);
    std::size_t used = decode_utf8_replace(joined, final, line_);
    partial_.assign(joined, used, std::string::npos);
  }
  cut_pieces();
}

void LineSplitter::end_line() {
  decode({}, true);
  ready_.push_back(std::move(line_));
  line_.clear();
}

void LineSplitter::cut_pieces() {
  while (line_.size() > max_piece_) {
    std::size_t k = max_piece_;
    while (k > 0 && (static_cast<unsigned char>(line_[k]) & 0xC0) == 0x80) --k;
    assert(k > 0);  // line_ is valid UTF-8: a character starts within 4 bytes
    ready_.push_back(line_.substr(0, k));
    line_.erase(0, k);
  }
}

bool group_has_live_members(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return true;  // cannot tell: assume someone may remain
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    const char* name = e->d_name;
    if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    const std::string path = std::string("/proc/") + name + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;  // ended meanwhile
    char buf[1024];
    ssize_t len = ::read(fd.get(), buf, sizeof buf - 1);
    if (len <= 0) continue;
    buf[len] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so parse after the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X' && state != 'x') found = true;
  }
  ::closedir(dir);
  return found;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// ChildProcess

ChildProcess::ChildProcess(const ChildOptions& options)
    : grace_(options.grace),
      buf_(new char[READ_CHUNK]),
      splitter_(std::make_unique<detail::LineSplitter>()) {
  if (options.argv.empty()) throw ValueError("child process: the argument vector is empty");
  const EnvMap env = options.env ? *options.env : environment_copy();
  const std::string program = resolve_program(options.argv[0], env);
  if (options.cwd) {
    struct stat st {};
    if (::stat(options.cwd->c_str(), &st) != 0) {
      const int err = errno;
      throw SpawnError(err, errno_message(err, options.cwd->string()));
    }
    if (!S_ISDIR(st.st_mode)) throw SpawnError(ENOTDIR, errno_message(ENOTDIR, options.cwd->string()));
  }

  // Both ends close on exec: a child started by another thread at this moment inherits neither.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    const int err = errno;
    throw SpawnError(err, "[Errno " + std::to_string(err) + "] " + errno_text(err) + " (pipe)");
  }
  UniqueFd read_end(ends[0]), write_end(ends[1]);

  FileActions fa;
  SpawnAttr at;
  int rc = 0;
  auto check = [&](int r) {
    if (r != 0 && rc == 0) rc = r;
  };
  check(posix_spawn_file_actions_adddup2(&fa.fa, write_end.get(), 1));
  check(posix_spawn_file_actions_adddup2(&fa.fa, write_end.get(), 2));
  if (options.cwd) check(posix_spawn_file_actions_addchdir_np(&fa.fa, options.cwd->c_str()));
  check(posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3));
  // Default dispositions and an empty mask: a signal this process ignores or blocks (SIGPIPE,
  // a thread's mask) must not make the child deaf to terminate().
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  check(posix_spawnattr_setflags(&at.at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                             POSIX_SPAWN_SETSIGMASK));
  check(posix_spawnattr_setpgroup(&at.at, 0));
  check(posix_spawnattr_setsigdefault(&at.at, &all));
  check(posix_spawnattr_setsigmask(&at.at, &none));
  if (rc != 0) throw SpawnError(rc, "[Errno " + std::to_string(rc) + "] " + errno_text(rc) + " (spawn settings)");

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  env_entries.reserve(env.size());
  for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &fa.fa, &at.at, argv.data(), envp.data());
  // glibc reports a failed exec here and has already reaped that child.
  if (rc != 0) throw SpawnError(rc, errno_message(rc, options.argv[0]));

  int pidfd = pidfd_open_call(pid);
  if (pidfd < 0) {
    const int err = errno;
    ::kill(-pid, SIGKILL);  // still unreaped, so the group is surely this child's
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw SpawnError(err, "[Errno " + std::to_string(err) + "] " + errno_text(err) + " (pidfd_open)");
  }
  pid_ = pid;
  pidfd_ = UniqueFd(pidfd);
  out_fd_ = std::move(read_end);
  // write_end closes here, so our copy never keeps the pipe open after the child ends.
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reaped_) reap_locked();
    if (!reaped_) {
      try {
        logger()->warn("child process {} still runs and is left running", pid_);
      } catch (...) {
      }
    }
  }
}

std::optional<std::string> ChildProcess::read_line() {
  // One named result for every return, so the line is built in place (no moves per line).
  std::optional<std::string> line(std::in_place);
  for (;;) {
    std::string_view in(buf_.get() + buf_pos_, buf_len_ - buf_pos_);
    const bool got = splitter_->take(in, *line);
    buf_pos_ = buf_len_ - in.size();
    if (got) return line;
    if (eof_) {
      line.reset();
      return line;
    }
    ssize_t n = ::read(out_fd_.get(), buf_.get(), READ_CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RuntimeError("reading the output of child process " + std::to_string(pid_) +
                         " failed: " + errno_text(errno));
    }
    if (n == 0) {
      splitter_->finish();
      eof_ = true;
      out_fd_.reset();
      continue;
    }
    buf_pos_ = 0;
    buf_len_ = static_cast<std::size_t>(n);
  }
}

void ChildProcess::reap_locked() {
  if (reaped_) return;
  assert(signalling_ == 0);  // the group must stay ours until the last group signal
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // ECHILD: someone else reaped it (SIGCHLD set to SIG_IGN, or a stray waitpid(-1)).
    const int err = errno;
    reaped_ = true;
    code_ = 255;
    try {
      logger()->error("child process {} could not be reaped: {}", pid_, errno_text(err));
    } catch (...) {
    }
    cv_.notify_all();
    return;
  }
  if (info.si_pid == 0) return;  // still running
  reaped_ = true;
  code_ = code_of(info);
  cv_.notify_all();
}

std::optional<int> ChildProcess::peek_locked() {
  if (reaped_) return code_;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0 || info.si_pid == 0) return std::nullopt;
  return code_of(info);
}

std::optional<int> ChildProcess::poll() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reaped_) return code_;
  if (signalling_ > 0) return peek_locked();
  reap_locked();
  return reaped_ ? code_ : std::nullopt;
}

bool ChildProcess::exited() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peek_locked().has_value();
}

int ChildProcess::wait() { return *wait_until(std::nullopt); }

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  return wait_until(Clock::now() + timeout);
}

std::optional<int> ChildProcess::wait_until(std::optional<Clock::time_point> deadline) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (reaped_) return code_;
    }
    // Block on the pidfd with no lock held, so poll() and terminate() stay free meanwhile.
    const bool exited = deadline ? readable_before(pidfd_.get(), *deadline)
                                 : readable_before(pidfd_.get(), Clock::time_point::max());
    std::unique_lock<std::mutex> lock(mutex_);
    if (!exited) {
      if (reaped_) return code_;
      if (deadline && Clock::now() >= *deadline) return std::nullopt;
      continue;
    }
    // Exited: reap once no terminate() still signals the group.
    auto free = [&] { return reaped_ || signalling_ == 0; };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, free)) return std::nullopt;
    } else {
      cv_.wait(lock, free);
    }
    reap_locked();
    if (reaped_) return code_;
  }
}

void ChildProcess::terminate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_) return;  // the number may be recycled: signal nothing
    ++signalling_;
  }
  // From here until signalling_ drops, nobody reaps the child, so its pid and group id are ours.
  auto to_leader = [&](int sig) {
    if (pidfd_signal_call(pidfd_.get(), sig) != 0 && errno != ESRCH) {
      const int err = errno;
      try {
        logger()->warn("signal {} to child process {} failed: {}", sig, pid_, errno_text(err));
      } catch (...) {
      }
    }
  };
  auto to_group = [&](int sig) {
    if (::kill(-pid_, sig) != 0 && errno != ESRCH) {
      const int err = errno;
      try {
        logger()->warn("signal {} to process group {} failed: {}", sig, pid_, errno_text(err));
      } catch (...) {
      }
    }
  };
  const auto deadline = Clock::now() + grace_;
  to_leader(SIGTERM);
  to_group(SIGTERM);
  const bool leader_gone = readable_before(pidfd_.get(), deadline);
  if (leader_gone) {
    // Give grandchildren the rest of the grace period, but stop waiting once none is left.
    while (Clock::now() < deadline && detail::group_has_live_members(pid_))
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5),
                                                            deadline - Clock::now()));
  } else {
    to_leader(SIGKILL);
  }
  // Always: a member may have forked past the scan, or ignore SIGTERM.
  to_group(SIGKILL);

  std::lock_guard<std::mutex> lock(mutex_);
  --signalling_;
  if (signalling_ == 0) reap_locked();
  cv_.notify_all();
}

}  // namespace ostra
