#include "platform/http/testing/forward_proxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

#include "platform/http/testing/raw_conn.h"

namespace zv::platform::http::testing {

namespace {

using namespace std::chrono_literals;

void Tunnel(ResponseWriter& w, int port) {
  auto conn = w.Hijack();
  if (!conn) return;
  RawConn upstream(port);
  (void)(*conn)->Write("HTTP/1.1 200 Connection established\r\n\r\n");
  std::string early = (*conn)->TakeBuffered();
  if (!early.empty()) upstream.Send(early);
  int up_fd = upstream.NativeHandle();
  int down_fd = (*conn)->NativeHandle();
  char buf[16384];
  while (true) {
    pollfd fds[2] = {{down_fd, POLLIN, 0}, {up_fd, POLLIN, 0}};
    if (::poll(fds, 2, 10'000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      int to = i == 0 ? up_fd : down_fd;
      if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

}  // namespace

ForwardProxy::ForwardProxy() {
  server_ = std::make_unique<Server>(ServerOptions{}, [this](ResponseWriter& w, Request& r) { Handle(w, r); });
  if (!server_->Start()) throw std::runtime_error("proxy start failed");
}

ForwardProxy::~ForwardProxy() { (void)server_->Stop(2s); }

std::string ForwardProxy::Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

std::vector<std::string> ForwardProxy::Seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void ForwardProxy::Clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

void ForwardProxy::Record(std::string line) {
  std::lock_guard lock(mu_);
  seen_.push_back(std::move(line));
}

void ForwardProxy::Handle(ResponseWriter& w, Request& r) {
  Record(r.Method() + " " + r.Target() + " " + r.Headers().Get("Proxy-Authorization"));
  std::string port = r.Host().substr(r.Host().rfind(':') + 1);
  if (r.Method() == "CONNECT") return Tunnel(w, std::stoi(port));
  ClientRequest forward;
  forward.method = r.Method();
  forward.url = "http://127.0.0.1:" + port + r.RawPath();
  for (const auto& [name, value] : r.Headers()) {
    if (name != "Proxy-Authorization" && name != "Proxy-Connection" && name != "Host" && name != "Content-Length") {
      forward.headers.Add(name, value);
    }
  }
  auto body = r.Body().ReadAll(1 << 20);
  if (body) forward.body = std::move(*body);
  auto resp = client_.Do(zv::Context::Background(), forward);
  if (!resp) {
    w.WriteHeader(502);
    return;
  }
  w.Headers().Set("X-Via-Test-Proxy", "1");
  w.WriteHeader(resp->status);
  (void)w.Write(resp->body);
}

}  // namespace zv::platform::http::testing
