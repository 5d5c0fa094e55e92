// A forward proxy for tests: plain requests in absolute form are passed on
// (method, headers and body) to 127.0.0.1 at the port they name, whatever
// host they name; CONNECT is tunnelled the same way. It records one line per
// request: method, target and the "Proxy-Authorization" value.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/client/client.h"
#include "platform/http/server/server.h"

namespace zv::platform::http::testing {

class ForwardProxy {
 public:
  // Starts listening on a free loopback port; throws when it cannot.
  ForwardProxy();
  ~ForwardProxy();
  std::string Url() const;
  std::vector<std::string> Seen();
  void Clear();

 private:
  void Record(std::string line);
  void Handle(ResponseWriter& w, Request& r);

  Client client_{ClientOptions{}};
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // GUARDED_BY(mu_)
};

}  // namespace zv::platform::http::testing
