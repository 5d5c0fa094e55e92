#include "accessclient/utils/logger/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zv::accessclient::utils::logger {

namespace {

class FuncBootstrapLogger final : public BootstrapLogger {
 public:
  FuncBootstrapLogger(std::function<void(const std::string&)> info, std::function<void(const std::string&)> debug)
      : info_(std::move(info)), debug_(std::move(debug)) {}
  void Debug(const std::string& line) override {
    if (debug_) debug_(line);
  }
  void Info(const std::string& line) override {
    if (info_) info_(line);
  }

 private:
  std::function<void(const std::string&)> info_;
  std::function<void(const std::string&)> debug_;
};

class StderrLogger final : public Logger {
 public:
  void Log(Level level, const zv::Context&, std::string_view format, zv::format::Args args) override {
    std::string line;
    switch (level) {
      case Level::kDebug: line = "DEBUG  "; break;
      case Level::kInfo: line = "INFO  "; break;
      case Level::kWarn: line = "WARN  "; break;
      case Level::kError: line = "ERROR "; break;
      case Level::kPanic: break;
    }
    zv::format::Vappendf(line, format, args);
    line += '\n';
    {
      static std::mutex mu;
      std::lock_guard lock(mu);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    if (level == Level::kPanic) std::abort();
  }
};

}  // namespace

std::shared_ptr<BootstrapLogger> NewBootstrapLogger(std::function<void(const std::string&)> log_info,
                                                    std::function<void(const std::string&)> log_debug) {
  return std::make_shared<FuncBootstrapLogger>(std::move(log_info), std::move(log_debug));
}

std::shared_ptr<Logger> DefaultLogger() {
  static const auto instance = std::make_shared<StderrLogger>();
  return instance;
}

}  // namespace zv::accessclient::utils::logger
