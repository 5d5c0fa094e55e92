#include "platform/http/testing/call.h"

#include "platform/http/client/client.h"

namespace zv::platform::http::testing {

Answer Call(int port, const std::string& method, const std::string& path, const std::string& body,
            const std::string& bearer, std::chrono::milliseconds timeout) {
  ClientOptions opts;
  opts.timeout = timeout;
  opts.keep_alive = false;
  Client client(opts);
  ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  if (!body.empty()) {
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
  }
  if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
  auto res = client.Do(zv::Context::Background(), std::move(req));
  if (!res) return {};
  return {res->status, res->body};
}

}  // namespace zv::platform::http::testing
