// A loopback port that refuses every connection for the whole test process:
// a socket holds it bound and never listens, so no other test, in this
// process or another, can take it meanwhile (a port that was merely free a
// moment ago can be).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace zv::platform::testing {

inline int RefusedPort() {
  static const int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::abort();  // a test that cannot even bind loopback cannot run
    }
    return static_cast<int>(ntohs(sa.sin_port));  // fd stays open until the process ends
  }();
  return port;
}

}  // namespace zv::platform::testing
