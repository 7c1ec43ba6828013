// Shared by the io-family tests: the executable's path, a free loopback port, and one run of
// `ostra io ...` with its two output streams apart.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/support.h"

namespace ostra::test {

inline std::string ostra_bin() { return std::string(OSTRA_BINARY_DIR) + "/ostra"; }

// A loopback port nobody listens on right now (bound once by the system, then let go).
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Outcome {
  int code;
  std::string out;  // standard output
  std::string err;  // standard error
};

// `<env> ostra <args>` through the shell, to its end. OSTRA_DEBUG and OSTRA_TOKEN are cleared
// first; `env` may set them again (or be "cd <folder> &&").
inline Outcome run_ostra(const std::string& args, const std::string& env = "") {
  TempDir tmp;
  Outcome r;
  r.code = run_command("unset OSTRA_DEBUG OSTRA_TOKEN; " + env + " " + ostra_bin() + " " + args +
                           " 2>" + (tmp / "err").string(),
                       &r.out);
  r.err = read_file(tmp / "err");
  return r;
}

}  // namespace ostra::test
