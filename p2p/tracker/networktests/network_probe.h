// Network tests between peers, the tracker's side. An administrator starts
// one (Conduct); the chosen peers receive its descriptor with their next
// availability report (AssignTest); the downloading peers send their
// measurements back (HandleReport), and when all have, one statistics line
// goes to the service log. At most one test runs at a time; a test with a
// time-out is abandoned with a warning when it runs out.
//
// Safe for concurrent use. AssignTest runs under the registry's peer lock;
// nothing here takes a peer lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/common/auth/access_wrapper.h"
#include "p2p/common/auth/depotrix.h"
#include "p2p/common/config/config.h"
#include "p2p/common/stats/stats.h"
#include "p2p/tracker/config/config.h"
#include "p2p/tracker/service/environment.h"
#include "p2p/tracker/service/network_probe.h"
#include "p2p/tracker/service/peer_service.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::tracker::networktests {

// The body of a test request; absent keys are zero.
struct NetworkInspectDescriptor {
  std::string Name;
  std::string Filepath;
  std::string Authorization;
  std::int32_t TimeoutInSeconds = 0;
  std::int32_t FileSizeInMb = 0;
  std::int64_t ServingPeersCount = 0;
  std::int64_t DownloadingPeersCount = 0;
  bool PeersShouldPersistFile = false;
  std::int64_t StartInSeconds = 0;
  bool DeleteFile = false;
};

// Reads a test request body strictly: a JSON object whose known keys have
// the right types (unknown keys are ignored).
zv::Result<NetworkInspectDescriptor> ParseDescriptor(std::string_view body);

// Makes the test token: a path token for a full-flow test, an access token
// for a random-data test.
class TestTokenSource {
 public:
  virtual ~TestTokenSource() = default;
  virtual zv::Result<std::string> FileToken(const zv::Context& ctx, const std::string& path,
                                            const std::string& authorization) = 0;
  virtual zv::Result<std::string> TestToken(const zv::Context& ctx, const std::string& name) = 0;
};

// Over the repository server's path tokens and the access service's tokens.
std::shared_ptr<TestTokenSource> NewTestTokenSource(std::shared_ptr<common::depotrix::PeerAuthService> auth,
                                                    std::shared_ptr<common::accesswrapper::AccessWrapper> access);

class NetworkInspectService : public service::NetworkInspectService {
 public:
  // Starts a test over `peers` (the live ones, in the registry's order).
  // Fails when a test runs, when there are too few peers, or when no token
  // can be made; the test then does not start.
  virtual zv::Status Conduct(const zv::Context& ctx, const NetworkInspectDescriptor& request,
                             const std::vector<service::PeerSnapshot>& peers) = 0;
  // Records a downloading peer's measurements.
  virtual void HandleReport(const zv::Context& ctx, const std::string& test_name, const std::string& peer_url,
                            std::vector<common::stats::Recorder> results) = 0;
  // Ends the time-out task of the running test, if any, and joins it.
  virtual void Stop() = 0;
};

// The logger is "test-service"; `env` null means the real clock.
std::shared_ptr<NetworkInspectService> NewNetworkInspectService(const zv::Context& ctx,
                                                                common::config::LoggerBearer& loggers,
                                                                std::shared_ptr<config::TrackerConfig> cfg,
                                                                std::shared_ptr<TestTokenSource> tokens,
                                                                std::shared_ptr<service::Environment> env = nullptr);

// The statistics of a finished test, for its log line.
struct FileRes {
  std::chrono::nanoseconds dtime{0};
  std::string peerUrl;
};
// The entries at floor(p * n) of an ascending list for p = 0.01, 0.5, 0.9,
// 0.95 and 0.99; none for an empty list.
std::vector<std::optional<std::chrono::nanoseconds>> GetPercentiles(const std::vector<std::chrono::nanoseconds>& sorted);

// A time as "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone.
std::string FormatStartTime(std::chrono::system_clock::time_point t);

}  // namespace zv::p2p::tracker::networktests
