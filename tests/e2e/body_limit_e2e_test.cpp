// What a body beyond the limit costs a real `ostra serve`: a chunked body declares no length,
// so the server must count it as it reads and stop at the limit, whatever the client sends.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "e2e/served.h"

namespace ostra::e2e {
namespace {

// The peak resident memory of process `pid` in bytes (VmHWM), or -1 when it cannot be read.
long long peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;  // "VmHWM:  1234 kB"
  return -1;
}

// Sends one POST with a chunked body of `size` bytes in a single chunk, for as long as the
// server takes it, and returns whatever answer came (each send and read waits at most 10 s).
std::string post_chunked(int port, const std::string& path, std::size_t size) {
  const int fd = test::connect_loopback(port, 10);
  if (fd < 0) return "";
  std::string answer;
  char head[256];
  std::snprintf(head, sizeof head, "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n%zx\r\n",
                path.c_str(), size);
  const std::string piece(64 * 1024, ' ');
  bool open = ::send(fd, head, std::strlen(head), MSG_NOSIGNAL) > 0;
  for (std::size_t sent = 0; open && sent < size; sent += piece.size())
    open = ::send(fd, piece.data(), std::min(piece.size(), size - sent), MSG_NOSIGNAL) > 0;
  if (open) ::send(fd, "\r\n0\r\n\r\n", 7, MSG_NOSIGNAL);
  char buf[4096];
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(ServeBodyLimit, AHugeChunkedBodyIsRefusedWithoutBeingKept) {
  test::TempDir dir;
  const fs::path site_file = dir / "config/site.yaml";
  test::write_file(site_file, "site:\n  artifacts_dir: " + (dir / "artifacts").string() + "\n");
  Served s({"--port", "0"}, server_env(site_file, dir.path()));
  ASSERT_GT(s.port(), 0) << s.output();
  // Warmed up first: the first request's own allocations are not the body's.
  EXPECT_EQ(s.call("POST", "/runtime/trigger", std::string(1000, ' ')).first, 409);  // no run is active
  const long long before = peak_memory(s.pid());
  ASSERT_GT(before, 0);

  constexpr std::size_t kBody = 64u << 20;
  for (const char* path : {"/runtime/trigger", "/api/products/none/teach", "/no/such/route"}) {
    SCOPED_TRACE(path);
    const std::string answer = post_chunked(s.port(), path, kBody);
    // The answer comes before the client has sent everything; a client still sending may see
    // the connection reset instead. What counts is that the server kept none of it.
    if (!answer.empty()) EXPECT_TRUE(answer.rfind("HTTP/1.1 413", 0) == 0 || answer.rfind("HTTP/1.1 404", 0) == 0)
        << answer.substr(0, 200);
    EXPECT_EQ(s.call("GET", "/health").second["status"], "ok");
  }
  const long long grown = peak_memory(s.pid()) - before;
  // A sanitizer maps its shadow beside every page the server touches (several times its size):
  // the bound grows with it and still lies far below the body's 64 MiB.
  const long long bound = (test::kSanitized ? 32ll : 8ll) << 20;
  EXPECT_LT(grown, bound) << "peak memory grew by " << grown << " bytes";
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace ostra::e2e
