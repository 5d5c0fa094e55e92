// The tracker's REST operations: the registered peers, the join key, a new
// join key and a network test. Reading the join key is answered by the
// tracker that receives it; the other three run on the leader, and a
// follower forwards the whole request through the local router
// ("<routerUrl>/replicator" + the request URI) with "X-Zorvik-Route-To" set
// to the leader's node id and relays the leader's answer.
//
// Handlers run on the HTTP server's workers; safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "p2p/common/config/config.h"
#include "p2p/tracker/config/config.h"
#include "p2p/tracker/networktests/network_probe.h"
#include "p2p/tracker/service/environment.h"
#include "p2p/tracker/service/ha_service.h"
#include "p2p/tracker/service/peer_service.h"
#include "platform/http/client/client.h"
#include "platform/http/server/handler.h"

namespace zv::p2p::tracker::rest {

inline constexpr const char* kRouteToHeader = "X-Zorvik-Route-To";
// A forwarded request waits at most this long for the leader's answer.
inline constexpr std::chrono::minutes kForwardTimeout{5};

using LeaderFunc = std::function<void(platform::http::ResponseWriter& w, platform::http::Request& r)>;

class HaRestHandler {
 public:
  virtual ~HaRestHandler() = default;
  // Runs `leader` when this tracker leads, else forwards the request.
  virtual void Handle(platform::http::ResponseWriter& w, platform::http::Request& r, const LeaderFunc& leader) = 0;
};

// `options` overrides the forwarding client's settings in tests.
std::shared_ptr<HaRestHandler> NewHaRestHandler(common::config::LoggerBearer& loggers,
                                                std::shared_ptr<config::TrackerConfig> cfg,
                                                std::shared_ptr<service::HaService> ha,
                                                std::optional<platform::http::ClientOptions> options = std::nullopt);

class TrackerHandler {
 public:
  virtual ~TrackerHandler() = default;
  virtual void GenerateJoinKey(platform::http::ResponseWriter& w, platform::http::Request& r) = 0;
  virtual void GetJoinKey(platform::http::ResponseWriter& w, platform::http::Request& r) = 0;
  virtual void GetPeers(platform::http::ResponseWriter& w, platform::http::Request& r) = 0;
  virtual void Test(platform::http::ResponseWriter& w, platform::http::Request& r) = 0;
};

std::shared_ptr<TrackerHandler> NewTrackerHandler(std::shared_ptr<config::TrackerConfig> cfg,
                                                  common::config::LoggerBearer& loggers,
                                                  std::shared_ptr<service::PeerService> peers,
                                                  std::shared_ptr<networktests::NetworkInspectService> tests,
                                                  std::shared_ptr<service::HaService> ha,
                                                  std::shared_ptr<HaRestHandler> forwarder,
                                                  std::shared_ptr<service::Environment> env = nullptr);

// The body of GET "/tracker/peers": {"peers":[{"id","status","last_seen","cache"}...]}.
std::string PeersBody(const std::vector<service::PeerSnapshot>& peers, service::Environment::TimePoint now,
                      std::chrono::nanoseconds leeway);

}  // namespace zv::p2p::tracker::rest
