// Two PLCs on loopback that never answer, for the tests of a dead link:
//   HungPeer - listens and accepts, then reads nothing and answers nothing (a hung PLC, or a
//     cable pulled behind a switch: the connect works, every request times out);
//   FullBacklogPeer - listens with its backlog already full and never accepts, so a connect
//     times out (a PLC powered off behind a switch).
// Both bind with SO_REUSEADDR, so they can take over the port a fake PLC has just left, and
// closing one drops every connection it holds, so a fake PLC can take the port back.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostra::test {

// A listening socket on 127.0.0.1:`port` (0: any free port) with `backlog`.
inline int listen_loopback(int port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

inline int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Starts a non-blocking connect to 127.0.0.1:`port`; returns the socket and whether the
// connection stood within `wait_ms`.
inline std::pair<int, bool> try_connect(int port, int wait_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return {fd, true};
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, wait_ms) != 1) return {fd, false};
  int err = 0;
  socklen_t n = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
  return {fd, err == 0};
}

class HungPeer {
 public:
  explicit HungPeer(int port = 0) : fd_(listen_loopback(port, 16)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {  // bounded by the stop flag, checked every 50 ms
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held_.push_back(c);
      }
    });
  }
  ~HungPeer() {
    stop_.store(true);
    thread_.join();
    for (const int c : held_) ::close(c);
    ::close(fd_);
  }
  HungPeer(const HungPeer&) = delete;
  HungPeer& operator=(const HungPeer&) = delete;
  int port() const { return bound_port(fd_); }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // the serving thread's until it is joined
  std::thread thread_;
};

class FullBacklogPeer {
 public:
  explicit FullBacklogPeer(int port = 0) : fd_(listen_loopback(port, 0)) {
    // Fill the accept queue: connects complete until it is full, the next one hangs.
    for (int i = 0; i < 8; ++i) {
      auto [c, stood] = try_connect(bound_port(fd_), 200);
      fillers_.push_back(c);
      if (!stood) break;
    }
  }
  ~FullBacklogPeer() {
    for (const int c : fillers_) ::close(c);
    ::close(fd_);
  }
  FullBacklogPeer(const FullBacklogPeer&) = delete;
  FullBacklogPeer& operator=(const FullBacklogPeer&) = delete;
  int port() const { return bound_port(fd_); }
  // Whether a new connect really goes unanswered for `wait_ms`.
  bool connects_time_out(int wait_ms = 300) const {
    auto [c, stood] = try_connect(port(), wait_ms);
    ::close(c);
    return !stood;
  }

 private:
  int fd_;
  std::vector<int> fillers_;
};

}  // namespace ostra::test
