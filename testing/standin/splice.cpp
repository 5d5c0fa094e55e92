#include "testing/standin/splice.h"

#include <pthread.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zv::testing::standin {
namespace {

constexpr int kSniffTimeoutMs = 30'000;

bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies bytes both ways until both directions have ended.
void Pump(int a, int b) {
  bool a_open = true, b_open = true;
  char buf[16384];
  while (a_open || b_open) {
    pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0}, {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      bool& open = i == 0 ? a_open : b_open;
      if (!open || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !WriteAll(to, buf, static_cast<std::size_t>(n))) {
        if (n < 0 || (fds[i].revents & POLLERR)) return;  // reset: end both ways
        open = false;
        shutdown(to, SHUT_WR);
      }
    }
  }
}

}  // namespace

std::optional<Protocol> Classify(std::string_view head) {
  const std::size_t n = std::min(head.size(), kHttp2Preface.size());
  if (head.substr(0, n) != kHttp2Preface.substr(0, n)) return Protocol::kHttp1;
  if (n == kHttp2Preface.size()) return Protocol::kHttp2;
  return std::nullopt;
}

Status SplicingListener::Start(const std::string& address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return Fail(Error("invalid listen address: " + address, ErrorKind::kInvalidArgument));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(Error("listen " + address + ": " + gai_strerror(rc), ErrorKind::kInvalidArgument));
  }
  int err = 0;
  for (addrinfo* ai = res; ai != nullptr && listen_fd_ < 0; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
      listen_fd_ = fd;
    } else {
      err = errno;
      close(fd);
    }
  }
  freeaddrinfo(res);
  if (listen_fd_ < 0) return Fail(SystemError("listen tcp", address, err == 0 ? EADDRNOTAVAIL : err));

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
    port_ = ntohs(s6->sin6_port);
    bound_ = "[" + std::string(text) + "]:" + std::to_string(port_);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
    port_ = ntohs(s4->sin_port);
    bound_ = std::string(text) + ":" + std::to_string(port_);
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) return Fail(SystemError("pipe", "", errno));
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return Ok();
}

void SplicingListener::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stopping_) return;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    JoinFinished();
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(client);
      return;
    }
    open_.insert(client);
    threads_.emplace_back([this, client] { Serve(client); });
  }
}

void SplicingListener::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it == threads_.end()) continue;
      done.push_back(std::move(*it));
      threads_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

void SplicingListener::Untrack(int fd) {
  std::lock_guard lock(mu_);
  open_.erase(fd);
}

void SplicingListener::Serve(int client) {
  // Named so that tests counting their own threads can leave these out.
  pthread_setname_np(pthread_self(), "standin-conn");
  std::string head;
  std::optional<Protocol> proto;
  char buf[64];
  while (!proto) {
    pollfd pfd{client, POLLIN, 0};
    if (poll(&pfd, 1, kSniffTimeoutMs) <= 0) break;
    ssize_t n = recv(client, buf, kHttp2Preface.size() - head.size(), 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
    proto = Classify(head);
  }
  int backend = -1;
  {
    std::lock_guard lock(mu_);
    if (proto && !stopping_) {
      backend = ConnectLoopback(*proto == Protocol::kHttp2 ? http2_port_ : http1_port_);
      if (backend >= 0) open_.insert(backend);
    }
  }
  if (backend >= 0 && WriteAll(backend, head.data(), head.size())) Pump(client, backend);
  Untrack(client);
  close(client);
  if (backend >= 0) {
    Untrack(backend);
    close(backend);
  }
  std::lock_guard lock(mu_);
  finished_.push_back(std::this_thread::get_id());
}

void SplicingListener::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_.exchange(true)) {
      // already stopped or stopping
    }
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  if (wake_[1] >= 0) {
    char c = 0;
    [[maybe_unused]] auto n = write(wake_[1], &c, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(threads_);
    finished_.clear();
  }
  for (auto& t : rest) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace zv::testing::standin
