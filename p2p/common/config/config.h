// The settings that the tracker's and the peer's configurations both supply
// to the p2p common library (each applies its own defaults). Implementations
// are read-only after start and safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <string>

#include "commons/log/factory.h"

namespace zv::p2p::common::config {

class CommonConfig {
 public:
  virtual ~CommonConfig() = default;
  virtual std::string GetAccessUrl() const = 0;
  virtual zv::commons::log::FileConfig GetApplicationLogConfig() const = 0;
  // Without a trailing "/".
  virtual std::string GetDepotrixUrl() const = 0;
  virtual std::int64_t GetHttpClientMaxConnections() const = 0;
  // Hexadecimal; empty when none is configured.
  virtual std::string GetJoinKey() const = 0;
  virtual zv::commons::log::LoggerLevel GetLogLevel() const = 0;
  // Pieces that may be streamed at the same time.
  virtual std::int64_t GetMaximumPeersToServe() const = 0;
  virtual zv::commons::log::FileConfig GetMetricsLogConfig() const = 0;
  virtual zv::commons::log::FileConfig GetRequestLogConfig() const = 0;
  // Bytes per served message; never 0.
  virtual std::int64_t GetSubpieceSize() const = 0;
  virtual zv::commons::log::FileConfig GetTrafficLogConfig() const = 0;
  // KiB per second; 0 or less is unlimited.
  virtual std::int64_t GetUploadRateLimit() const = 0;
};

// Hands out the program's loggers by name. Safe to share between threads.
class LoggerBearer {
 public:
  virtual ~LoggerBearer() = default;
  virtual std::shared_ptr<zv::commons::log::Logger> GetLogger(std::string_view name) = 0;
  virtual std::shared_ptr<zv::commons::log::Logger> GetTrafficLogger() = 0;
};

}  // namespace zv::p2p::common::config
