#include "replicator/log/adapter.h"

#include "replicator/log/log.h"

namespace zv::replicator::log {
namespace {

namespace ac = zv::accessclient::utils::logger;

class LogAdapter final : public ac::Logger {
 public:
  void Log(ac::Level level, const zv::Context&, std::string_view format, zv::format::Args args) override {
    Op op = Op::kInfo;
    switch (level) {
      case ac::Level::kDebug: op = Op::kDebug; break;
      case ac::Level::kInfo: op = Op::kInfo; break;
      case ac::Level::kWarn: op = Op::kWarn; break;
      case ac::Level::kError: op = Op::kError; break;
      case ac::Level::kPanic: op = Op::kPanic; break;
    }
    auto logger = Get();
    if (logger->Enabled(op)) logger->Write(op, Form::kFormatted, format, args, std::source_location::current());
  }
};

}  // namespace

std::shared_ptr<ac::Logger> NewAccessClientLogAdapter() { return std::make_shared<LogAdapter>(); }

}  // namespace zv::replicator::log
