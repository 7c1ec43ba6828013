// The fake PLC's request framing: the input is one client's whole TCP stream to the fake PLC on
// loopback (requests back to back, possibly cut or garbled), then the client half-closes and
// reads every answer until the server drops the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "fuzz/fuzz_util.h"
#include "ostra/io/sink/modbus_sim.h"

using namespace ostra;

namespace {

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS))
    std::abort();  // the harness's own failure
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static io::ModbusServerSim& plc = [] () -> io::ModbusServerSim& {
    static io::ModbusServerSim sim("127.0.0.1", 0, 1);
    sim.start();
    return sim;
  }();
  const int fd = connect_to(plc.port());
  std::size_t sent = 0;
  bool writing = true;
  // Answers are read while the stream is written, so neither side waits on a full buffer.
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    // Ten seconds without progress is a hang: the server must answer or drop the client.
    // libFuzzer's timeout alarm interrupts the wait now and then; that only restarts it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int ready;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready >= 0 || errno != EINTR) break;
    }
    if (ready <= 0) {
      std::fprintf(stderr, "the fake PLC neither answered nor closed within 10 s\n");
      std::abort();
    }
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = sent < size ? ::send(fd, data + sent, size - sent, MSG_NOSIGNAL) : 0;
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (sent == size || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::shutdown(fd, SHUT_WR);  // the server dropped us early, or all is sent
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // dropped: done
    }
  }
  ::close(fd);
  return 0;
}
