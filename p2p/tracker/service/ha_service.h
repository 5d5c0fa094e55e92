// High availability of the trackers of one installation: exactly one leads
// (keeps the peer registry), the others follow (forward to it). The arbiter
// is the access service's platform configuration: the entry
// "leader_tracker" names the leader and "p2p_join_key" holds the join key
// of the peers. A write carries the revision it was read at, so of two
// trackers racing for an entry one wins and the other reads it back.
//
// Role changes ("switches") run the registered handlers in registration
// order under the switch lock: leader handlers when this tracker leads,
// follower handlers, each with a new TLS connection to the leader, when it
// follows. A tracker switches at the start-up election, when its daemon
// replaces a failed leader, when a forwarder finds a stale leader, and when
// the daemon's periodic look at the entry finds it names another tracker
// than the last switch did: a leader that was replaced steps down, and a
// follower of a replaced leader follows the new one. The look reads the
// access client's configuration cache, which the access service's change
// stream keeps current, so it costs no call while the stream is up.
//
// Register handlers before StartHaDaemon; everything else is safe for
// concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>

#include "accessclient/service/platform_config_service.h"
#include "p2p/common/auth/access_wrapper.h"
#include "p2p/common/config/config.h"
#include "p2p/tracker/config/config.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::tracker::service {

inline constexpr const char* kLeaderTrackerKey = "leader_tracker";
inline constexpr const char* kJoinKeyConfigKey = "p2p_join_key";

// The entry "leader_tracker": {"address", "node_id"}.
struct LeaderDetails {
  std::string Address;
  std::string NodeId;
  bool IsLeader(const std::string& address) const { return Address == address; }
};

// The entry "p2p_join_key": {"key"}, hexadecimal.
struct KeyDetails {
  std::string JoinKey;
};

// Empty or "null": the position is free, or no key is set.
bool IsUnset(const std::string& value);

using accessclient::service::ConfigEntity;

template <class T>
struct EntryRead {
  T value;              // empty when the entry holds nothing
  ConfigEntity entity;  // as read, with its revision
};

using LeaderHandler = std::function<void(const zv::Context&)>;
using FollowerHandler = std::function<void(const zv::Context&, std::shared_ptr<grpc::Channel> leader)>;
// Opens a TLS connection to a leader ("host:port").
using ConnectionOpener =
    std::function<zv::Result<std::shared_ptr<grpc::Channel>>(const zv::Context&, const std::string& target)>;

class HaService {
 public:
  virtual ~HaService() = default;

  // The join key at start: the configured one (written over a different
  // stored one), else the stored one, else a newly generated one.
  virtual zv::Result<std::string> AttemptToWriteAndGetInitialJoinKey(const zv::Context& ctx) = 0;
  // The start-up election; returns the leader's address.
  virtual zv::Result<std::string> CompeteOnLeaderPosition(const zv::Context& ctx) = 0;
  // Writes a new random join key into `entity` (or a new entity) and returns
  // the key stored afterwards, which is the winner's when trackers race.
  // Refused when the configuration names a join key.
  virtual zv::Result<std::string> GenerateAndAttemptToSetJoinKey(const zv::Context& ctx,
                                                                 std::optional<ConfigEntity> entity) = 0;
  virtual zv::Result<EntryRead<KeyDetails>> GetJoinKeyFromConfig(const zv::Context& ctx) = 0;
  virtual zv::Result<EntryRead<LeaderDetails>> GetLeaderFromConfig(const zv::Context& ctx) = 0;
  // The daemon's leader revision: quote it in ReportErrorToDaemon.
  virtual std::int64_t GetRevision(const zv::Context& ctx) = 0;
  // Switches when the entry names another leader than the last switch did.
  // Callers that find the change while another's switch runs wait for it.
  virtual zv::Status HandleStaleLeader(const zv::Context& ctx) = 0;
  virtual void RegisterLeaderHandler(const zv::Context& ctx, LeaderHandler handler) = 0;
  virtual void RegisterProxyHandler(const zv::Context& ctx, FollowerHandler handler) = 0;
  // Hands a failure of the leader known at `revision` to the daemon and
  // waits until the daemon takes it; returns at once when the daemon has
  // ended, and when `ctx` ends.
  virtual void ReportErrorToDaemon(const zv::Context& ctx, std::int64_t revision) = 0;
  // Runs the daemon in the calling thread until StopHaDaemon or `ctx` ends.
  virtual void StartHaDaemon(const zv::Context& ctx) = 0;
  virtual void StopHaDaemon() = 0;
  // The leader of the last switch, if any.
  virtual std::optional<LeaderDetails> CachedLeader() = 0;
};

struct HaOptions {
  // Default: a TLS connection trusting the access service's root CA.
  ConnectionOpener open_connection;
  // Pause after a failed read in the daemon; 0 means 1 s.
  std::chrono::nanoseconds read_retry_pause{0};
  // How often the daemon checks that the entry still names the leader of
  // the last switch; 0 means the tracker's report period
  // (reportTrackerAvailablePeriod, 5 s).
  std::chrono::nanoseconds check_period{0};
};

// Creates its own platform-configuration service through `access` and
// registers the two entries' record types on it.
std::shared_ptr<HaService> NewHaService(const zv::Context& ctx, common::config::LoggerBearer& loggers,
                                        std::shared_ptr<config::TrackerConfig> cfg,
                                        std::shared_ptr<common::accesswrapper::AccessWrapper> access,
                                        HaOptions options = {});

}  // namespace zv::p2p::tracker::service
