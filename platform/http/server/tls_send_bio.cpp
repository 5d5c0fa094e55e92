#include "platform/http/server/tls_send_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace zv::platform::http::server_internal {
namespace {

// Records are gathered up to this many bytes before a send: one system
// call (and one wake-up of the reader) per batch instead of per 16 KiB
// record. Twice that is held at most.
constexpr std::size_t kBatch = 256 * 1024;
constexpr std::size_t kHeld = 2 * kBatch;

struct State {
  int fd = -1;
  std::string held;       // sealed records not yet sent, from `from` on
  std::size_t from = 0;
  int error = 0;          // errno of the send that failed
  std::size_t Left() const { return held.size() - from; }
};

State& Of(BIO* b) { return *static_cast<State*>(BIO_get_data(b)); }

// Sends what is held: 1 once nothing is left, 0 when the socket is full
// (retryable), -1 on an error (errno set).
int SendHeld(BIO* b, State& s) {
  while (s.Left() > 0) {
    const ssize_t n = ::send(s.fd, s.held.data() + s.from, s.Left(), MSG_NOSIGNAL);
    if (n >= 0) {
      s.from += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
      return 0;
    }
    s.error = errno;
    return -1;
  }
  s.held.clear();
  s.from = 0;
  return 1;
}

int Write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  State& s = Of(b);
  const auto size = static_cast<std::size_t>(len);
  if (s.Left() + size > kHeld) {
    const int sent = SendHeld(b, s);
    if (sent < 0) return -1;
    if (s.Left() + size > kHeld) return -1;  // retryable: no room until the socket takes some
    BIO_clear_retry_flags(b);
  }
  if (s.from > 0) {
    s.held.erase(0, s.from);
    s.from = 0;
  }
  s.held.append(data, size);
  if (s.Left() >= kBatch && SendHeld(b, s) < 0) {
    errno = s.error;
    return -1;
  }
  BIO_clear_retry_flags(b);  // the record is taken; what is left goes later
  return len;
}

long Ctrl(BIO* b, int cmd, long, void*) {
  State& s = Of(b);
  switch (cmd) {
    case BIO_CTRL_FLUSH: {
      BIO_clear_retry_flags(b);
      const int sent = SendHeld(b, s);
      if (sent < 0) errno = s.error;
      return sent;
    }
    case BIO_CTRL_WPENDING:
      return static_cast<long>(s.Left());
    default:
      return 0;  // kernel TLS, read-side counts: no meaning here
  }
}

int Create(BIO* b) {
  BIO_set_data(b, new State());
  BIO_set_init(b, 1);
  return 1;
}

int Destroy(BIO* b) {
  delete static_cast<State*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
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
    BIO_meth_set_destroy(m, Destroy);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewSendBio(int fd) {
  const BIO_METHOD* m = Method();
  if (m == nullptr) return nullptr;
  BIO* b = BIO_new(m);
  if (b != nullptr) Of(b).fd = fd;
  return b;
}

int SendBioError(BIO* b) { return Of(b).error; }

}  // namespace zv::platform::http::server_internal
