// A webhook receiver for tests: it answers each POST from a script (the last
// entry repeats), optionally after a pause, and keeps what arrived and when.
//
// Safe to use from any thread; the server's threads are joined when it goes.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server/server.h"

namespace zv::event::features::subscriptions::testing {

class Receiver {
 public:
  struct Reply {
    int status = 200;
    std::chrono::milliseconds delay{0};  // before answering
  };
  struct Seen {
    std::string method;
    std::string target;
    platform::http::Header headers;
    std::string body;
    std::chrono::steady_clock::time_point at;
  };

  explicit Receiver(std::vector<Reply> script = {{200, {}}}) : script_(script.begin(), script.end()) {
    if (script_.empty()) throw std::invalid_argument("receiver: empty script");
    server_ = std::make_unique<platform::http::Server>(
        platform::http::ServerOptions{}, [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
          Seen s{r.Method(), r.RawPath(), r.Headers(), r.Body().ReadAll(1 << 20).value_or(""),
                 std::chrono::steady_clock::now()};
          Reply reply;
          {
            std::lock_guard lock(mu_);
            seen_.push_back(std::move(s));
            reply = script_.front();
            if (script_.size() > 1) script_.pop_front();
          }
          if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
          w.WriteHeader(reply.status);
        });
    if (!server_->Start()) throw std::runtime_error("receiver: start failed");
  }
  ~Receiver() { (void)server_->Stop(std::chrono::seconds(5)); }

  int Port() const { return server_->Port(); }
  std::string Url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<Reply> script_;  // GUARDED_BY(mu_)
  std::vector<Seen> seen_;    // GUARDED_BY(mu_)
  std::unique_ptr<platform::http::Server> server_;
};

}  // namespace zv::event::features::subscriptions::testing
