#include "metadata/common/log/log.h"

namespace zv::metadata::common::log {

std::string ExtractTraceId(const zv::Context& ctx) {
  const std::string* id = ctx.Value(kTraceIdKey);
  return id == nullptr ? std::string() : *id;
}

std::shared_ptr<commons::log::Logger> NewBootstrapLogger(std::shared_ptr<commons::log::LineLogger> line_logger) {
  if (!line_logger) line_logger = commons::log::LineLogger::Stdout("", 0);
  return commons::log::NewDefaultLogger(std::move(line_logger));
}

}  // namespace zv::metadata::common::log
