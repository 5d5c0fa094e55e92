// The peer's access client, made directly from the configured repository
// server and access service URLs, and the adapter through which the access
// client library writes to the peer's logger.
#pragma once

#include <memory>

#include "accessclient/utils/logger/logger.h"
#include "commons/log/logger.h"
#include "p2p/common/auth/access_wrapper.h"
#include "p2p/common/config/config.h"

namespace zv::p2p::client::service {

// Hands each line to the commons logger at the same level, format and
// arguments unchanged. Safe to share between threads.
class MinimalLoggerAdapter final : public accessclient::utils::logger::Logger {
 public:
  explicit MinimalLoggerAdapter(std::shared_ptr<commons::log::Logger> logger) : logger_(std::move(logger)) {}
  void Log(accessclient::utils::logger::Level level, const zv::Context& ctx, std::string_view format,
           zv::format::Args args) override;

 private:
  std::shared_ptr<commons::log::Logger> logger_;
};

// Makes the access client library log through `logger` (process-wide) and
// returns the access wrapper around a new access client for the configured
// URLs. The admin token is empty: the peer only verifies tokens.
std::shared_ptr<common::accesswrapper::AccessWrapper> InitAccessClient(const common::config::CommonConfig& cfg,
                                                                      std::shared_ptr<commons::log::Logger> logger);

}  // namespace zv::p2p::client::service
