// The P2P tracker inside the replicator: its home, the four values the
// replicator hands over, its task, the wait for its REST handler and its
// stop at shutdown.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "accessclient/service/access_client.h"
#include "p2p/tracker/application/application.h"
#include "platform/context/context.h"
#include "platform/http/server/handler.h"
#include "replicator/config/config.h"
#include "replicator/store/store.h"

namespace zv::replicator::application {

// The running tracker; its destructor stops it like Shutdown.
class TrackerRun {
 public:
  TrackerRun() = default;
  ~TrackerRun();
  TrackerRun(const TrackerRun&) = delete;
  TrackerRun& operator=(const TrackerRun&) = delete;

  // The REST handler, once the tracker has started; none when its start
  // failed (the failure has been logged at panic level).
  std::optional<platform::http::Handler> WaitForHandler(const zv::Context& ctx);
  // Puts "Replicator is shutting down" into the close queue and waits for
  // the tracker to stop.
  void Shutdown();

 private:
  friend std::unique_ptr<TrackerRun> InitPeerTracker(const zv::Context&, const config::ReplicatorInternalConfig&,
                                                     const config::DtxConfig&,
                                                     std::shared_ptr<accessclient::service::AccessClient>,
                                                     std::shared_ptr<store::BlobStore>);
  p2p::tracker::application::HandlerQueue handlers_{1};
  p2p::tracker::application::CloseQueue close_{1};
  std::thread task_;
};

// Starts the tracker unless the blob store is the local-directory one
// (null then). Configuration and home failures are fatal.
std::unique_ptr<TrackerRun> InitPeerTracker(const zv::Context& ctx, const config::ReplicatorInternalConfig& cfg,
                                            const config::DtxConfig& dtx,
                                            std::shared_ptr<accessclient::service::AccessClient> access_client,
                                            std::shared_ptr<store::BlobStore> blob_store);

}  // namespace zv::replicator::application
