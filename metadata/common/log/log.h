// The metadata service's first voice and the trace ids of its log lines.
#pragma once

#include <memory>
#include <string>

#include "commons/log/default_logger.h"
#include "commons/log/logger.h"
#include "platform/context/context.h"

namespace zv::metadata::common::log {

// The trace id of the work a context belongs to ("traceid"), and the
// propagation text of its span ("uber-trace-id"); both put there when a span
// starts.
inline const zv::ContextKey<std::string> kTraceIdKey{"traceid"};
inline const zv::ContextKey<std::string> kUberTraceIdKey{"uber-trace-id"};

// The text under "traceid", or "" when the context has none. The logger
// factory's trace-id extractor.
std::string ExtractTraceId(const zv::Context& ctx);

// The logger used before the configuration is read: every level, to
// `line_logger` (standard output when null) with no prefix or flags, each
// line "[INFO ] " and the message; the panic level throws
// commons::log::Panic after its line. Safe to share between threads.
std::shared_ptr<commons::log::Logger> NewBootstrapLogger(
    std::shared_ptr<commons::log::LineLogger> line_logger = nullptr);

}  // namespace zv::metadata::common::log
