// Start-up, serving and shutdown of the replicator program.
#include "replicator/application/application.h"

#include <signal.h>

#include <filesystem>
#include <thread>

#include "commons/home/home.h"
#include "commons/log/logger.h"
#include "commons/log/reopen.h"
#include "p2p/common/auth/access_wrapper.h"
#include "platform/grpcutil/lock_tracking.h"
#include "platform/http/server/server.h"
#include "platform/signals/stop_signals.h"
#include "replicator/log/log.h"
#include "replicator/services/auth.h"
#include "replicator/services/profiling.h"
#include "replicator/store/binary_info.h"
#include "replicator/traffic/traffic.h"
#include "replicator/application/tracker.h"

namespace zv::replicator::application {
namespace {

utils::Sleeper ContextSleeper(zv::Context ctx) {
  return [ctx = std::move(ctx)](std::chrono::milliseconds d) { (void)ctx.WaitFor(d); };
}

// Ends a start-up wait that has no way out of its own (the wait for the
// connection file) once the program is told to stop.
struct Stopped {};
utils::Sleeper StartupSleeper(zv::Context ctx) {
  return [ctx = std::move(ctx)](std::chrono::milliseconds d) {
    if (ctx.WaitFor(d)) throw Stopped{};
  };
}

int Run(const zv::Context& stop, const platform::signals::StopSignals& signals) {
  auto home = commons::home::Create("replicator");
  if (!home) log::Fatal("Could not get replicator home ", home.error().Text());
  log::Get()->Info("Replicator is starting");
  auto cfg = config::NewAppConfig((*home)->EtcDir(), (*home)->DataDir(), (*home)->SystemConfigFile(),
                                  StartupSleeper(stop));
  if (!cfg || stop.Done()) return 0;
  auto internal = cfg->GetReplicatorInternalConfig();
  auto dtx = cfg->GetDtxConfig();
  log::Init((*home)->LogDir() + "/replicator-service.log", internal->GetLogLevel());
  auto loggers = traffic::InitLogger("replicator", "zvrp", **home, traffic::LogConfigFrom(*internal));
  auto accounting = traffic::StartTrafficListener(*internal, loggers.traffic);
  auto logger = log::Get();
  logger->Info("Replicator configured successfully");
  logger->Info("Replicator Version:", std::string(kVersion));

  // StartWithConfig.
  auto profiling = services::RegisterProfiling(internal->GetProfilingListenHost(),
                                               internal->GetProfilingListenPort(), internal->IsProfilingEnabled());
  services::InitInternalClient(internal->IsSkipVerifyCertificate(),
                               internal->GetMaxConnectionsPerHostInternalClient());
  auto client = services::InternalClient();
  if (!client) log::Fatal(client.error().Text());
  auto service_id = FetchServiceId(**client, *dtx, ContextSleeper(stop), stop);
  if (!service_id) return 0;
  internal->SetServiceId(*service_id);
  logger->Info("replicator service id:", *service_id);

  ClientWrapper access;
  access.InitAccessClientWithRouter(*cfg, ContextSleeper(stop), stop);
  if (stop.Done()) return 0;

  std::shared_ptr<store::BlobStore> blob_store;
  if (internal->GetBlobStoreType() == "fs") {
    logger->Infof("Using File System Blob Store configured in: %s", internal->GetBlobStoreDiskPath());
    // A fresh node has no store folder yet; the store writes into it.
    std::error_code ec;
    std::filesystem::create_directories(internal->GetBlobStoreDiskPath(), ec);
    if (ec) log::Fatalf("Could not create the blob store folder %s: %v", internal->GetBlobStoreDiskPath(), ec.message());
    blob_store = std::make_shared<store::FileBlobStore>(internal->GetBlobStoreDiskPath());
  } else {
    logger->Infof("Using Depotrix Blob Store in address: %s", dtx->GetBaseUrl());
    blob_store = std::make_shared<store::DepotrixBlobStore>(dtx, *client);
  }
  // The tracker's prefix answers 404 until its handler is set; the HTTP
  // service waits for the tracker's start.
  auto tracker = std::make_shared<TrackerHandlerWrapper>();
  std::unique_ptr<TrackerRun> tracker_run;
  if (internal->IsP2pTrackerEnabled()) {
    tracker_run = InitPeerTracker(stop, *internal, *dtx, access.AccessClient(), blob_store);
    if (tracker_run) {
      auto handler = tracker_run->WaitForHandler(stop);
      if (!handler) {
        if (stop.Done()) return 0;
        logger->Error("The P2P tracker did not start");
        return 2;
      }
      tracker->SetHandler(std::move(*handler));
    }
  }

  std::shared_ptr<p2p::common::accesswrapper::TokenServiceWrapper> token_wrapper;
  if (auto ac = access.AccessClient()) token_wrapper = p2p::common::accesswrapper::NewAccessWrapper(ac)->GetTokenService();
  auto tokens = GetTokenService(*internal, token_wrapper);
  auto server = server::NewServer(blob_store, *internal, cfg, std::make_shared<store::MockBinaryInfoRepository>(),
                                  token_wrapper, zv::Context::Background());
  server->Traffic = [acc = accounting.get()](traffic::TrafficEvent e) { acc->Offer(std::move(e)); };
  auto cleanup = server::StartTxDirCleanUpJob(internal->GetTxDirCleanUpIntervalInSeconds(),
                                              internal->GetTxDirCleanUpAgeInSeconds(), internal->GetTxDir());

  auto [registering, stop_registering] = zv::WithCancel(stop);
  std::thread registration([&cfg, client = *client, ctx = registering] {
    (void)RegisterReplicator(*cfg, *client, kVersion, ContextSleeper(ctx), ctx);
  });

  // Outlives the HTTP server, which holds its filter.
  services::TransferAuthenticator authenticator(*client, dtx->GetBaseUrl(), internal->GetAuthProvider());
  RouteDeps deps;
  deps.server = server;
  deps.config = internal;
  deps.tracker = tracker;
  deps.tokens = tokens;
  deps.transfer_filter = [&authenticator](platform::http::Handler h) { return authenticator.Filter(std::move(h)); };
  deps.ctx = stop;

  platform::http::ServerOptions options;
  options.addresses = {"127.0.0.1:" + std::to_string(internal->GetInternalPort())};
  // A transfer may be slow but must keep moving: a body that sends nothing
  // for the idle time ends (a stalled upload, a vanished peer). Bodies are
  // taken in by the server (a bulk spooled to the system's temporary
  // folder, not beside the parts it becomes) before the handler runs, so no
  // upload holds a handler thread while it arrives.
  options.read_timeout = std::chrono::seconds(internal->GetServerBodyIdleTimeoutSecs());
  options.write_timeout = std::chrono::seconds(internal->GetServerBodyIdleTimeoutSecs());
  options.max_worker_threads = static_cast<std::size_t>(internal->GetServerMaxWorkerThreads());
  options.priority_paths = {"/api/v1/ping"};
  // Each transfer handler bounds its own body; any sender's bulks fit.
  options.max_body_bytes = server::kMaxRequestBodyBytes;
  options.max_spool_bytes = static_cast<std::uint64_t>(internal->GetServerMaxSpoolBytes());
  options.body_gate = NewReplicatorBodyGate(deps);
  options.error_log = [logger](std::string_view line) { logger->Error(std::string(line)); };
  platform::http::Server http(options, NewReplicatorHttpHandler(std::move(deps)));
  auto serving = http.Start();
  if (serving) {
    logger->Printf("Replicator listening on localhost:%d\n", internal->GetInternalPort());
    logger->Printf("Local transaction directory: %s\n", internal->GetTxDir());
    stop.Wait();
    logger->Infof("Replicator is stopping on signal %d", signals.Received());
  }

  // Shutdown: the tracker first, then no new requests, background work
  // joined, the traffic lines written out, the router told.
  if (tracker_run) tracker_run->Shutdown();
  (void)http.Stop(std::chrono::seconds(10));
  stop_registering();
  registration.join();
  cleanup.reset();
  accounting->Stop();
  if (auto st = access.UnregisterFromRouter(*cfg); !st) logger->Error("failed unregistering from router: ", st.error().Text());
  if (profiling) profiling->Stop();
  if (!serving) {
    logger->Error("Replicator serving failed: ", serving.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace

int Main() {
  // The tracker's gRPC side takes and drops gRPC's locks on every piece a
  // peer reports; their order need not be tracked in a running replicator.
  zv::platform::grpcutil::StopLockOrderTracking();
  auto [stop, cancel] = zv::WithCancel(zv::Context::Background());
  int code = 0;
  {
    // SIGINT and SIGTERM end `stop` at any time, a start-up wait included;
    // SIGHUP (logrotate's rename rotation) reopens the log files.
    auto reopener = std::make_shared<commons::log::LogReopener>();
    reopener->ReportTo([](const zv::Status& st) {
      if (st) {
        log::Get()->Infof("Received OS signal: %v; log files reopened", "hangup");
      } else {
        log::Get()->Errorf("Received OS signal: %v; reopening the log files failed: %v", "hangup", st.error());
      }
    });
    auto signals = platform::signals::StopSignals::Start({.on_stop = [end = cancel](int) { end(); },
                                                          .others = {SIGHUP},
                                                          .on_other = [reopener](int) { reopener->Reopen(); }});
    if (!signals) {
      log::Get()->Error("could not subscribe to signals: ", signals.error().Text());
      return 1;
    }
    try {
      code = Run(stop, **signals);
    } catch (const commons::log::Panic&) {
      code = 2;
    } catch (const Stopped&) {
      code = 0;
    }
    cancel();
  }
  log::Shutdown();
  return code;
}

}  // namespace zv::replicator::application
