#include "commons/utils/netutil/netutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/format/format.h"

namespace zv::commons::utils::netutil {

zv::Result<std::string> DetectLocalIpAddressUsingExternalIP(const zv::Context& ctx,
                                                            const std::shared_ptr<log::Logger>& logger) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto fail = [](int err) {
    return std::unexpected(zv::Errorf("Could not detect local IP address: %w", zv::SystemError("dial", "udp", err)));
  };
  if (fd < 0) return fail(errno);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  // Connecting a UDP socket sends nothing: it only picks the route.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  const int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const int err = errno;
  if (::close(fd) != 0 && logger) {
    logger->Warningfc(ctx, "Could not close UDP connection while attempting to detect local IP: %s",
                      zv::SystemError("close", "udp", errno));
  }
  if (rc != 0) return fail(err);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
  return std::string(buf);
}

}  // namespace zv::commons::utils::netutil
