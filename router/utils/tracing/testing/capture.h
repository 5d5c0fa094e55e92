// Collects the application log lines written during a test.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "router/utils/log/log.h"

namespace zv::router::utils::tracing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = utils::log::Current();
    utils::log::SetCurrent(std::make_shared<utils::log::RouterLogger>(
        utils::log::Level::kTrace,
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
          return zv::Ok();
        },
        utils::log::NewAppFormatter(nullptr, false), utils::log::LoggerOptions{}));
  }
  ~LogCapture() { utils::log::SetCurrent(previous_); }

  // The lines holding `text`.
  std::vector<std::string> With(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
                 [&](const std::string& l) { return l.find(text) != std::string::npos; });
    return out;
  }

 private:
  std::shared_ptr<commons::log::Logger> previous_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zv::router::utils::tracing
