/*
 * Answers Modbus TCP requests from an in-memory store, using one poll loop on a background thread.
 * start opens the listening socket and a wake pipe, then launches serve, which accepts clients,
 * reads their requests, shows each to the hook and answers it. stop writes a byte into the pipe,
 * joins the thread and only then closes the descriptors. serve shares the store with the get and
 * set calls under store_mutex_, while life_mutex_ keeps start and stop from overlapping.
 */
#include "ostra/io/sink/modbus_sim.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ostra/core/logging.h"

namespace ostra::io {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = get_logger("ostra.sink.modbus_sim");
  return logger;
}

DataBlocks sim_blocks() {
  DataBlocks b;
  b.coils = ModbusServerSim::kBlockSize;
  b.discrete_inputs = ModbusServerSim::kBlockSize;
  b.holding_registers = ModbusServerSim::kBlockSize;
  b.input_registers = ModbusServerSim::kBlockSize;
  return b;
}

// Binds and listens on host:port; returns the socket or throws RuntimeError saying why.
int listen_on(const std::string& host, long long port) {
  const std::string where = fmt::format("{}:{}", host, port);
  if (port < 0 || port > 65535)
    throw RuntimeError("fake PLC cannot listen on " + where + ": the port must be in 0-65535");
  addrinfo hints{};
  // Addresses of either family may come back, and the loop below takes the first that binds. With
  // an empty host, AI_PASSIVE yields the wildcard address, so the socket is not tied to one
  // interface.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (gai != 0)
    throw RuntimeError("fake PLC cannot listen on " + where + ": " + gai_strerror(gai));
  std::string why = "no address";
  int fd = -1;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 32) == 0) break;
    // Copied before close, which may overwrite errno. If no address works, the last failure is the
    // one reported.
    why = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) throw RuntimeError("fake PLC cannot listen on " + where + ": " + why);
  return fd;
}

// Asks the kernel for the port in use, since a requested port 0 becomes a free port at bind.
// Returns 0 when the address cannot be read or is neither IPv4 nor IPv6.
int bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace

ModbusServerSim::ModbusServerSim(std::string host, long long port, long long unit_id)
    : host_(std::move(host)),
      requested_port_(port),
      unit_id_(unit_id),
      context_(server_context(device_context(sim_blocks()))) {}

ModbusServerSim::~ModbusServerSim() { stop(); }

void ModbusServerSim::set_request_hook(RequestHook hook) { hook_ = std::move(hook); }

ModbusServerSim& ModbusServerSim::start() {
  std::lock_guard life(life_mutex_);
  // thread_ stays joinable until stop joins it, even if serve has already returned, so another
  // start needs a stop first.
  if (thread_.joinable()) throw RuntimeError("fake PLC on port " + std::to_string(port()) + " is already serving");
  const int fd = listen_on(host_, requested_port_);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw RuntimeError("fake PLC cannot start: " + why);
  }
  listen_fd_ = fd;
  // Stored before the thread exists, so the log lines of serve already name the real port.
  port_.store(bound_port(fd));
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (const std::exception& e) {
    for (int* p : {&listen_fd_, &wake_fds_[0], &wake_fds_[1]}) {
      ::close(*p);
      *p = -1;
    }
    throw RuntimeError(std::string("fake PLC cannot start its thread: ") + e.what());
  }
  return *this;
}

void ModbusServerSim::stop() {
  std::lock_guard life(life_mutex_);
  if (!thread_.joinable()) return;
  const char byte = 'x';
  // The byte's value is never read; its arrival makes the pipe readable, which ends a poll that
  // has no timeout.
  [[maybe_unused]] const ssize_t n = ::write(wake_fds_[1], &byte, 1);
  thread_.join();
  // Closed only after the join: serve polls these numbers until it returns, and a closed number
  // could be reused for another file.
  for (int* p : {&listen_fd_, &wake_fds_[0], &wake_fds_[1]}) {
    if (*p >= 0) ::close(*p);
    *p = -1;
  }
}

void ModbusServerSim::serve() noexcept {
  try {
    ModbusResponder responder;
    std::vector<int> clients;
    std::uint8_t request[ModbusResponder::kMaxRequest];
    long long index = 0;
    auto drop = [&clients](std::size_t i) {
      ::close(clients[i]);
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake_fds_[0], POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      // Client i sits at fds[i + 2], behind the pipe and the listening socket. The list is rebuilt
      // each round because accepts and drops change it.
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        log()->error("fake PLC on port {}: poll failed: {}", port(), std::strerror(errno));
        break;
      }
      if (fds[0].revents != 0) break;  // stop
      if (fds[1].revents & POLLIN) {
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The new client has no entry in this round's fds, so its first request waits for the next
        // poll.
        if (c >= 0) clients.push_back(c);
      }
      // Walk backwards so that dropping a client keeps the indices of those not yet seen.
      for (std::size_t k = fds.size(); k-- > 2;) {
        if (fds[k].revents == 0) continue;
        const std::size_t i = k - 2;
        const int fd = clients[i];
        const int len = responder.receive(fd, request);
        // Byte 7, the function code, must be present for the reads below, so 8 bytes are the
        // minimum. A zero or negative length also ends here.
        if (len < 8) {
          drop(i);
          continue;
        }
        SimRequest req;
        req.unit_id = request[6];
        req.function_code = request[7];
        // The address is big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300. A request too short
        // to hold one reports 0.
        req.address = len >= 10 ? (request[8] << 8 | request[9]) : 0;
        req.index = ++index;
        SimAction action = SimAction::reply;
        if (hook_) {
          try {
            action = hook_(req);
          } catch (const std::exception& e) {
            log()->warn("fake PLC request hook failed: {}", describe(e));
          }
        }
        bool sent;
        if (action == SimAction::drop) {
          sent = false;
        } else if (req.unit_id != unit_id_) {
          sent = responder.reply_exception(fd, request, ModbusResponder::kGatewayTargetFailed);
        } else {
          // Taken after the hook has returned, because the hook may call set_register or set_coil,
          // which lock the same non-recursive mutex.
          std::lock_guard lock(store_mutex_);
          sent = responder.reply(fd, request, len, context_.store);
        }
        if (!sent) drop(i);
      }
    }
    for (int c : clients) ::close(c);
  } catch (const std::exception& e) {
    log()->error("fake PLC on port {} stopped serving: {}", port(), describe(e));
  }
}

std::optional<int> ModbusServerSim::get_register(long long address) const {
  std::lock_guard lock(store_mutex_);
  // Checked as long long before the cast, since 4294967296 would otherwise narrow to 0 and read a
  // real register.
  if (address < 0 || address >= context_.store.register_count()) return std::nullopt;
  return context_.store.holding_register(static_cast<int>(address));
}

std::optional<bool> ModbusServerSim::get_coil(long long address) const {
  std::lock_guard lock(store_mutex_);
  if (address < 0 || address >= context_.store.coil_count()) return std::nullopt;
  return context_.store.coil(static_cast<int>(address));
}

void ModbusServerSim::set_register(long long address, long long value) {
  if (value < 0 || value > 65535) throw ValueError(fmt::format("register value {} outside 0-65535", value));
  std::lock_guard lock(store_mutex_);
  if (address < 0 || address >= context_.store.register_count())
    throw ValueError(fmt::format("register {} is outside the fake PLC's 0-{}", address, kBlockSize - 1));
  context_.store.set_holding_register(static_cast<int>(address), static_cast<std::uint16_t>(value));
}

void ModbusServerSim::set_coil(long long address, bool on) {
  std::lock_guard lock(store_mutex_);
  if (address < 0 || address >= context_.store.coil_count())
    throw ValueError(fmt::format("coil {} is outside the fake PLC's 0-{}", address, kBlockSize - 1));
  context_.store.set_coil(static_cast<int>(address), on);
}

}  // namespace ostra::io
