// Test doubles of the p2p common library: settings with plain fields, and a
// logger bearer whose loggers record every line.
#pragma once

#include <memory>
#include <string>

#include "commons/log/testing/recording_logger.h"
#include "p2p/common/config/config.h"

namespace zv::p2p::common::testing {

// Every field may be set before the settings are handed out.
struct Settings final : config::CommonConfig {
  std::int64_t max_peers = 2, subpiece = 524288, upload = 0, max_connections = 50;
  std::string depotrix_url;
  std::string GetAccessUrl() const override { return ""; }
  zv::commons::log::FileConfig GetApplicationLogConfig() const override { return {}; }
  std::string GetDepotrixUrl() const override { return depotrix_url; }
  std::int64_t GetHttpClientMaxConnections() const override { return max_connections; }
  std::string GetJoinKey() const override { return ""; }
  zv::commons::log::LoggerLevel GetLogLevel() const override { return "trace"; }
  std::int64_t GetMaximumPeersToServe() const override { return max_peers; }
  zv::commons::log::FileConfig GetMetricsLogConfig() const override { return {}; }
  zv::commons::log::FileConfig GetRequestLogConfig() const override { return {}; }
  std::int64_t GetSubpieceSize() const override { return subpiece; }
  zv::commons::log::FileConfig GetTrafficLogConfig() const override { return {}; }
  std::int64_t GetUploadRateLimit() const override { return upload; }
};

class Loggers final : public config::LoggerBearer {
 public:
  std::shared_ptr<zv::commons::log::testing::RecordingLogger> log =
      std::make_shared<zv::commons::log::testing::RecordingLogger>();
  std::shared_ptr<zv::commons::log::Logger> GetLogger(std::string_view) override { return log; }
  std::shared_ptr<zv::commons::log::Logger> GetTrafficLogger() override { return log; }
};

}  // namespace zv::p2p::common::testing
