#include "platform/http/server/tls_send_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace zv::platform::http::server_internal {
namespace {

int Fd(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int Write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::send(Fd(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

long Ctrl(BIO*, int cmd, long, void*) {
  // Nothing is held back, so a flush has nothing to do; other controls
  // (kernel TLS, pending counts) have no meaning here.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int Create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* Method() {
  static BIO_METHOD* const method = [] {
    const int index = BIO_get_new_index();
    if (index < 0) return static_cast<BIO_METHOD*>(nullptr);
    BIO_METHOD* m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "socket send");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, Write);
    BIO_meth_set_ctrl(m, Ctrl);
    BIO_meth_set_create(m, Create);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewSendBio(int fd) {
  const BIO_METHOD* m = Method();
  if (m == nullptr) return nullptr;
  BIO* b = BIO_new(m);
  if (b != nullptr) BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return b;
}

}  // namespace zv::platform::http::server_internal
