#include "accessclient/service/testing/fake_server.h"

#include <stdexcept>

namespace zv::accessclient::testing {

FakeServer::FakeServer() {
  handler_ = [](const SeenRequest&) { return Answer{200, "{}"}; };
  platform::http::ServerOptions opts;
  opts.worker_threads = 8;
  server_ = std::make_unique<platform::http::Server>(
      opts, [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
        SeenRequest seen{r.Method(), r.RawPath(), r.RawQuery(), r.Headers(), ""};
        if (auto body = r.Body().ReadAll(); body) seen.body = *body;
        Handler handler;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(seen);
          handler = handler_;
        }
        cv_.notify_all();
        Answer answer = handler(seen);
        if (!answer.content_type.empty()) w.Headers().Set("Content-Type", answer.content_type);
        w.WriteHeader(answer.status);
        if (!answer.body.empty()) (void)w.Write(answer.body);
      });
  if (auto st = server_->Start(); !st) throw std::runtime_error(st.error().Text());
  port_ = server_->Port();
  url_ = "http://127.0.0.1:" + std::to_string(port_);
}

FakeServer::~FakeServer() { (void)server_->Stop(std::chrono::seconds(2)); }

void FakeServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<SeenRequest> FakeServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<SeenRequest> FakeServer::RequestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<SeenRequest> out;
  for (const auto& r : seen_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeServer::WaitForRequests(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : seen_) count += r.path == path ? 1 : 0;
    return count >= n;
  });
}

}  // namespace zv::accessclient::testing
