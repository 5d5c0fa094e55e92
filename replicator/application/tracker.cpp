#include "replicator/application/tracker.h"

#include <map>

#include "commons/home/home.h"
#include "commons/log/logger.h"
#include "commons/sysconfig/value.h"
#include "p2p/common/bootstrap/bootstrap.h"
#include "p2p/tracker/config/config.h"
#include "replicator/log/log.h"

namespace zv::replicator::application {

TrackerRun::~TrackerRun() { Shutdown(); }

std::optional<platform::http::Handler> TrackerRun::WaitForHandler(const zv::Context& ctx) {
  return handlers_.Take(ctx);
}

void TrackerRun::Shutdown() {
  if (!task_.joinable()) return;
  (void)close_.TryPut("Replicator is shutting down");  // room for one event
  task_.join();
}

std::unique_ptr<TrackerRun> InitPeerTracker(const zv::Context& ctx, const config::ReplicatorInternalConfig& cfg,
                                            const config::DtxConfig& dtx,
                                            std::shared_ptr<accessclient::service::AccessClient> access_client,
                                            std::shared_ptr<store::BlobStore> blob_store) {
  if (cfg.GetBlobStoreType() == "fs") return nullptr;
  auto logger = log::Get();
  logger->Info("Starting P2P tracker");
  if (!access_client) {
    logger->Error("The P2P tracker needs the access client of the router join; it is not started");
    return nullptr;
  }
  auto home = commons::home::Create("tracker");
  if (!home) log::Fatalf("Couldn't setup tracker home %+v", home.error());
  std::map<std::string, commons::sysconfig::Value> defaults;
  defaults[p2p::tracker::config::kTrackerServiceIdKey] = cfg.GetServiceId();
  defaults[p2p::tracker::config::kNodeIdKey] = dtx.GetNodeId();
  defaults[p2p::tracker::config::kRouterUrlKey] = cfg.GetRouterUrl();
  defaults[p2p::tracker::config::kInternalPortKey] = cfg.GetP2pTrackerInternalPort();
  auto tracker_cfg = p2p::tracker::config::Parse(ctx, defaults, (*home)->SystemConfigFile());
  if (!tracker_cfg) log::Fatalf("Couldn't read tracker configuration %+v", tracker_cfg.error());
  auto loggers =
      p2p::common::bootstrap::InitLogger(ctx, "tracker", **home, (*tracker_cfg)->GetLogLevel(), **tracker_cfg);

  auto run = std::make_unique<TrackerRun>();
  auto* handlers = &run->handlers_;
  auto* close = &run->close_;
  run->task_ = std::thread([ctx, cfg = *tracker_cfg, loggers, access_client, blob_store, handlers, close] {
    try {
      p2p::tracker::application::StartTrackerInReplicator(ctx, cfg, loggers, access_client, blob_store, *handlers,
                                                          *close);
    } catch (const commons::log::Panic&) {
      // Already written at panic level; the replicator's start sees no
      // handler and ends the process.
    } catch (const std::exception& e) {
      log::Get()->Error("P2P tracker failed: ", e.what());
    }
    handlers->Close();
  });
  return run;
}

}  // namespace zv::replicator::application
