// Test support for the router's clients: the application log captured in
// memory, polling for a condition, and a free local port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/server/server.h"
#include "platform/testing/sync.h"
#include "router/utils/log/log.h"

namespace zv::router::client::testsupport {

// Makes the application log write to memory, at `level` and above, while it
// lives; the previous log comes back at its end. Safe to read from any
// thread.
class LogCapture {
 public:
  explicit LogCapture(utils::log::Level level) {
    previous_ = utils::log::Current();
    utils::log::SetCurrent(std::make_shared<utils::log::RouterLogger>(
        level,
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
          return zv::Ok();
        },
        utils::log::NewTextFormatter(false), utils::log::LoggerOptions{}));
  }
  ~LogCapture() { utils::log::SetCurrent(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far that hold `text`.
  std::vector<std::string> With(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::shared_ptr<commons::log::Logger> previous_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls a condition with a deadline; for the tests that include this file.
using platform::testing::Eventually;

// A local port nothing listens on at the time of the call.
inline int FreePort() {
  platform::http::Server probe(platform::http::ServerOptions{}, [](auto&, auto&) {});
  EXPECT_TRUE(probe.Listen());
  const int port = probe.Port();
  (void)probe.Stop(std::chrono::milliseconds(0));
  return port;
}

}  // namespace zv::router::client::testsupport
