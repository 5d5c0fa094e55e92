// The tracker inside the replicator: it builds its services, opens its three
// gRPC servers (internal on localhost, insecure for the root certificate
// only, TLS for peers and other trackers), takes part in the leader
// election, hands the replicator one HTTP handler for its REST API, and
// runs until the replicator puts an event into the close queue. Every
// failure during start is written at panic level, which throws
// commons::log::Panic out of the start; what was started is stopped first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "accessclient/service/access_client.h"
#include "p2p/common/auth/access_wrapper.h"
#include "p2p/common/config/config.h"
#include "p2p/common/store/store.h"
#include "p2p/common/util/retry.h"
#include "p2p/tracker/config/config.h"
#include "p2p/tracker/service/ha_service.h"
#include "platform/chan/chan.h"
#include "platform/context/context.h"
#include "platform/http/client/client.h"
#include "platform/http/server/handler.h"

namespace zv::p2p::tracker::application {

using HandlerQueue = platform::chan::Chan<platform::http::Handler>;
using CloseQueue = platform::chan::Chan<std::string>;

// Seams for tests; the defaults are the real ones.
struct StartOptions {
  service::HaOptions ha;
  // The pauses between join-key attempts and between forwarding attempts.
  common::retry::Sleeper sleep = common::retry::RealSleeper();
  // Settings of the REST forwarding client.
  std::optional<platform::http::ClientOptions> forward_client;
};

// The whole life of the tracker; returns when it has stopped. `access` may
// be null (the access client is then wrapped), `retriever` may be null (no
// pieces are served).
void StartTrackerWithPeerClient(const zv::Context& ctx, std::shared_ptr<config::TrackerConfig> cfg,
                                std::shared_ptr<common::config::LoggerBearer> loggers,
                                std::shared_ptr<common::accesswrapper::AccessWrapper> access,
                                std::shared_ptr<accessclient::service::AccessClient> access_client,
                                std::shared_ptr<common::store::PieceRetriever> retriever, HandlerQueue& handlers,
                                CloseQueue& close, std::shared_ptr<platform::http::Client> callhome_client,
                                StartOptions options = {});

// As the replicator starts it: the call-home client allows 100 connections
// per host.
void StartTrackerInReplicator(const zv::Context& ctx, std::shared_ptr<config::TrackerConfig> cfg,
                              std::shared_ptr<common::config::LoggerBearer> loggers,
                              std::shared_ptr<accessclient::service::AccessClient> access_client,
                              std::shared_ptr<common::store::PieceRetriever> retriever, HandlerQueue& handlers,
                              CloseQueue& close);

// The start-up configuration line's items: "Name:value; " for every set
// value that is not a default-looking one, never the join key.
std::string LogTrackerConfig(const config::TrackerConfigImpl& raw);

}  // namespace zv::p2p::tracker::application
