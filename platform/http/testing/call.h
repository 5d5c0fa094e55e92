// One HTTP call to a program on 127.0.0.1, for end-to-end tests.
#pragma once

#include <chrono>
#include <string>

namespace zv::platform::http::testing {

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

// Sends `method` `path` to 127.0.0.1:`port` on a fresh connection; a
// non-empty `body` goes as JSON, a non-empty `bearer` as the Authorization.
Answer Call(int port, const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& bearer = "", std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace zv::platform::http::testing
