// The tracker's traffic log: one line per usage report of a peer, after the
// peer's work token has been checked. Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "p2p/common/auth/authentication.h"
#include "p2p/common/config/config.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::tracker::callhome {

struct Usage {
  std::string Path;
  std::int64_t DownloadedSize = 0;
  std::int64_t AdditionalSize = 0;
  std::string ClientAddress;
  std::string PeerAddress;
  std::string DownloadId;
  std::string Status;
  std::string Action;
};

// "repo/a/b" -> "repo:a/b"; a path without "/" stays as it is.
std::string ToDepotrixPath(const std::string& path);

// "<seconds>|<id>|<action>|<peer>|<client>|<repository path>|<downloaded>|<additional>".
std::string TrafficLine(std::int64_t unix_seconds, const Usage& u);

class UsageService {
 public:
  virtual ~UsageService() = default;
  // Writes the report's traffic line when the call's "system-auth" work
  // token names `u.PeerAddress`; otherwise writes nothing and fails.
  virtual zv::Status LogTraffic(const zv::Context& ctx, const Usage& u) = 0;
};

// Seconds since the epoch; tests stand in for the clock.
using UnixClock = std::function<std::int64_t()>;

std::shared_ptr<UsageService> NewUsageService(const zv::Context& ctx, common::config::LoggerBearer& loggers,
                                              std::shared_ptr<common::authentication::CommonAuthService> auth,
                                              UnixClock now = nullptr);

}  // namespace zv::p2p::tracker::callhome
