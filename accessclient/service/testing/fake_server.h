// A loopback HTTP server for the access client's tests: it records every
// request and answers with a programmable handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/header.h"
#include "platform/http/server/server.h"

namespace zv::accessclient::testing {

struct SeenRequest {
  std::string method;
  std::string path;   // raw, still escaped
  std::string query;  // raw
  platform::http::Header headers;
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeServer {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  // Answers 200 with "{}" until SetHandler is called.
  FakeServer();
  ~FakeServer();

  void SetHandler(Handler handler);
  // "http://127.0.0.1:<port>"
  std::string Url() const { return url_; }
  int Port() const { return port_; }

  std::vector<SeenRequest> Requests() const;
  // Requests whose path is exactly `path`.
  std::vector<SeenRequest> RequestsTo(const std::string& path) const;
  // Waits until `n` requests reached `path`; false when `timeout` passed.
  bool WaitForRequests(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  std::unique_ptr<platform::http::Server> server_;
  std::string url_;
  int port_ = 0;
};

}  // namespace zv::accessclient::testing
