// Start-up, serving and shutdown of the peer program.
#include "p2p/client/application/application.h"

#include <execinfo.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "commons/home/home.h"
#include "commons/log/default_logger.h"
#include "commons/log/logger.h"
#include "commons/log/reopen.h"
#include "commons/supportbundle/profiling/http/pprof.h"
#include "commons/supportbundle/profiling/thread_stacks.h"
#include "commons/utils/osutil/osutil.h"
#include "p2p/client/global/config/config.h"
#include "p2p/client/handler/handlers.h"
#include "p2p/client/handler/proxy/connect.h"
#include "p2p/client/handler/proxy/docker.h"
#include "p2p/client/handler/proxy/proxy.h"
#include "p2p/client/peer/download/download.h"
#include "p2p/client/peer/download/grpc_peer.h"
#include "p2p/client/peer/download/wiring.h"
#include "p2p/client/peer/download/send/send.h"
#include "p2p/client/peer/tracker/tracker.h"
#include "p2p/client/peer/watch_folder/watch_folder.h"
#include "p2p/client/service/authentication.h"
#include "p2p/client/service/certificate/certificate.h"
#include "p2p/client/service/key_service.h"
#include "p2p/client/network_probe/network_probe.h"
#include "p2p/client/storage/bitfield_storage.h"
#include "p2p/client/storage/local/local.h"
#include "p2p/client/traffic_watcher/traffic_watcher.h"
#include "p2p/common/auth/depotrix.h"
#include "p2p/common/bootstrap/bootstrap.h"
#include "p2p/common/serving/file_service.h"
#include "p2p/common/serving/provider.h"
#include "peer_join.grpc.pb.h"
#include "peer_tracking.grpc.pb.h"
#include <fmt/format.h>
#include "platform/grpcutil/lock_tracking.h"
#include "platform/http/server/router.h"
#include "platform/http/server/server.h"
#include "platform/signals/stop_signals.h"
#include "report_usage.grpc.pb.h"
#include "root_certificate.grpc.pb.h"

namespace zv::p2p::client::application {
namespace {

namespace http = zv::platform::http;
namespace trackerpb = com::zorvik::p2p::v1::tracker;
using Logger = commons::log::Logger;

// Writes all of `text` to `fd` (a terminal or a pipe: short writes retried).
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The stacks of all threads on SIGQUIT, into a buffer made once, cut at its
// size and written to standard error in one piece.
class StackDump {
 public:
  StackDump() : dump_(kDumpBytes, '\0') {}
  void Write() {
    std::size_t used = 0;
    auto put = [&](std::string_view text) {
      const std::size_t n = std::min(text.size(), dump_.size() - used);
      std::copy_n(text.data(), n, dump_.data() + used);
      used += n;
    };
    put(kDumpHead);
    put("\n*** goroutine dump...\n");
    auto stacks = commons::supportbundle::profiling::CaptureAllThreadStacks();
    if (!stacks) {
      put("stacks unavailable: " + stacks.error().Text() + "\n");
    } else {
      for (const auto& t : *stacks) {
        put(fmt::format("\nthread {} [{}]:\n", t.tid, t.name));
        for (const auto pc : t.frames) {
          void* addr = reinterpret_cast<void*>(pc);
          char** sym = backtrace_symbols(&addr, 1);
          put(fmt::format("  {}\n", sym != nullptr ? sym[0] : fmt::format("{:#x}", pc)));
          std::free(sym);
        }
      }
    }
    const std::string tail = std::string("\n") + kDumpTail + "\n";
    if (used + tail.size() > dump_.size()) used = dump_.size() - tail.size();
    put(tail);
    (void)WriteAll(STDERR_FILENO, std::string_view(dump_.data(), used));
  }

 private:
  std::string dump_;  // allocated once; used by the signal thread only
};

using Closer = std::function<void(const zv::Context&)>;

// One line per request on standard output.
http::Middleware RequestLog() {
  return [](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    const auto start = std::chrono::steady_clock::now();
    next(w, r);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const std::string line = fmt::format("[HTTP] {:3d} | {:>10}us | {} | {} {}\n", w.StatusCode(), took.count(),
                                         r.RemoteAddr(), r.Method(), r.RawPath());
    (void)WriteAll(STDOUT_FILENO, line);
  };
}

constexpr const char* kAnyMethod[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};

int Run(platform::signals::StopSignals& signals, commons::log::LogReopener& reopener) {
  const zv::Context app = zv::Context::Background();
  auto home = commons::home::Create("peer");
  if (!home) throw commons::log::Panic(home.error().Text());
  auto boot_log = commons::log::NewDefaultLogger(commons::log::LineLogger::Stderr());
  auto parsed = config::Parse(app, *home, *boot_log);
  if (!parsed) boot_log->Panicfc(app, "%v", parsed.error());
  std::shared_ptr<config::ClientConfig> cfg = *parsed;
  auto loggers = common::bootstrap::InitLogger(app, "peer", **home, cfg->GetLogLevel(), *cfg);
  auto log = loggers->GetLogger("bootstrap");
  reopener.ReportTo(commons::log::ReopenReport(log));
  // Taken away before the loggers go, on every way out.
  struct ReportUntilReturn {
    commons::log::LogReopener& reopener;
    ~ReportUntilReturn() { reopener.ReportTo({}); }
  } report_until_return{reopener};

  std::vector<Closer> closers;
  auto [start, start_cancel] = zv::WithTimeout(app, cfg->GetMaximumCallTimeout());

  // Trust and the connection to the tracker.
  auto access = service::InitAccessClient(*cfg, log);
  service::certificate::RootClientFactory roots =
      [cfg](bool secured) -> zv::Result<std::shared_ptr<service::certificate::RootStub>> {
    auto creds = secured ? grpc::SslCredentials(grpc::SslCredentialsOptions{}) : grpc::InsecureChannelCredentials();
    auto channel = grpc::CreateChannel(cfg->GetTrackerInitialConnectionUrl(), creds);
    return std::shared_ptr<service::certificate::RootStub>(trackerpb::RootCertificateResource::NewStub(channel));
  };
  auto certs_made = service::certificate::NewCertificateService(start, *loggers, cfg, access, roots);
  if (!certs_made) log->Panicfc(start, "%v", certs_made.error());
  auto certs = *certs_made;
  auto conn_made = service::certificate::InitGrpcTlsClient(start, *certs, cfg->GetTrackerUrl());
  if (!conn_made) log->Panicfc(start, "Couldn't create tls client %+v", conn_made.error());
  std::shared_ptr<grpc::Channel> conn = *conn_made;
  closers.push_back([&conn, log](const zv::Context& ctx) { common::bootstrap::CloseConnection(ctx, *log, conn); });
  std::shared_ptr<peer::tracker::TrackingStub> tracking = trackerpb::PeerTrackingResource::NewStub(conn);
  std::shared_ptr<service::JoinStub> join = trackerpb::PeerJoinResource::NewStub(conn);
  std::shared_ptr<trafficwatcher::UsageStub> usage = trackerpb::UsageResource::NewStub(conn);
  auto inspect_peer = service::networkinspect::NewNetworkInspectPeerService(cfg, *loggers, certs);
  auto random_files = handler::NewRandomFileProvider(app, inspect_peer, loggers->GetLogger("network_inspect"));

  if (auto st = config::UpdateDefaultIps(start, *log, *cfg, service::FindIpWith(join, cfg->GetMaximumCallTimeout()));
      !st) {
    log->Panicfc(start, "%v", st.error());
  }

  // The services.
  auto keys = service::NewKeyService(*loggers, cfg, join);
  closers.push_back([keys](const zv::Context& ctx) { keys->Close(ctx); });
  auto traffic = trafficwatcher::NewTrafficWatcher(*loggers, cfg, keys, usage);
  closers.push_back([traffic](const zv::Context& ctx) { traffic->Close(ctx); });
  auto store_made = storage::BitfieldStorage::New(start, cfg, *loggers);
  if (!store_made) log->Panicfc(start, "%v", store_made.error());
  std::shared_ptr<storage::BitfieldStorageService> store = *store_made;
  auto token_client = common::depotrix::NewClient(start, *loggers, *cfg);
  auto auth = common::depotrix::NewPeerAuthService(*cfg, *loggers, access, token_client);
  auto tracker = peer::tracker::NewTrackerService(start, cfg, *loggers, store, keys, tracking);
  closers.push_back([tracker](const zv::Context& ctx) { tracker->Close(ctx); });
  auto watcher = peer::watchfolder::NewFolderWatcher(start, cfg, *loggers, store, tracker, keys);
  auto deps = peer::download::NewDownloadDeps(cfg, *loggers, store, tracker, traffic, peer::download::TlsChannels(certs));
  closers.push_back([splicer = deps.splicer](const zv::Context&) { splicer->Close(); });
  auto downloads = peer::download::NewDownloadService(std::move(deps));
  // The downloads end before the splicer that writes their pieces.
  closers.push_back([downloads](const zv::Context&) { downloads->Close(); });
  tracker->SetObserver(start, service::networkinspect::NewInspectTrackerService(
                                  *loggers, {.cfg = cfg,
                                             .access = access,
                                             .peer = inspect_peer,
                                             .usage = usage,
                                             .keys = keys,
                                             .downloads = downloads}));
  auto sender = peer::download::send::NewService(downloads, loggers->GetLogger("download_and_send"), 100);
  auto local = std::make_shared<storage::local::LocalFileStore>(store);
  auto files = common::file::NewFileService(start, cfg, *loggers, local);
  auto provider = common::handler::NewFileProviderResource(app, cfg, *loggers, files, auth);
  auto consumer = handler::NewConsumerResource(app, cfg, sender, keys, auth, loggers->GetLogger("file_handler"));

  // The first join: start-up waits for it, outside the time-out.
  if (auto st = keys->JoinDaemon(app); !st) log->Panicfc(app, "%v", st.error());
  traffic->StartTrafficReporterDaemon(app);

  // The TLS gRPC server with a freshly signed certificate.
  log->Infofc(start, "Setting up secure server");
  auto signed_cert = certs->GenerateSignedCertificate(start, *join);
  if (!signed_cert) log->Panicfc(start, "Failed to generate certificate %+v", signed_cert.error());
  auto identity = service::certificate::WritePeerIdentity(start, cfg->GetCertificatesFolderPath(), *signed_cert);
  if (!identity) log->Panicfc(start, "%v", identity.error());
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  tls.pem_key_cert_pairs.push_back({identity->private_key_pem, identity->certificate_pem});
  const std::string listen = GrpcListenAddress(cfg->GetSelfGrpcAddress());
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(listen, grpc::SslServerCredentials(tls), &bound);
  builder.RegisterService(provider.get());
  builder.RegisterService(consumer.get());
  builder.RegisterService(random_files.get());
  std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();
  if (!grpc_server || bound == 0) {
    log->Panicfc(start, "Failed to listen: %+v, Cause: %+v", listen, zv::Error("the address cannot be bound"));
  }
  closers.push_back([&grpc_server](const zv::Context&) {
    grpc_server->Shutdown(std::chrono::system_clock::now());  // open calls are cut
  });

  // The HTTP front end.
  http::Router router;
  router.Use(RequestLog());
  auto tunnels = std::make_shared<std::atomic<http::Server*>>(nullptr);
  auto connect = handler::proxy::NewConnectHandler(start, cfg, log, tunnels);
  if (!connect) log->Panicfc(start, "%v", connect.error());
  router.Use(*connect);
  auto reverse = handler::proxy::NewReverseProxy(loggers->GetLogger("reverse_proxy"));
  const handler::proxy::GenericProxyDeps front{.config = cfg,
                                               .sender = sender,
                                               .auth = auth,
                                               .logger = loggers->GetLogger("bootstrap"),
                                               .reverse = reverse,
                                               .keys = keys};
  auto generic = handler::proxy::NewGenericProxy(front);
  auto docker = handler::proxy::NewDockerProxy(front);
  if (!docker) log->Panicfc(start, "Failed to init docker proxy %+v", docker.error());
  for (const char* m : kAnyMethod) {
    for (const char* route : {"/v2/*any", "/token/*any", "/depotrix/*any"}) router.Handle(m, route, *docker);
  }
  auto peer_group = router.Group("/api/v1/peer");
  for (const char* m : kAnyMethod) peer_group.Handle(m, "/download/*filename", generic);
  peer_group.Handle("GET", "/ping", handler::Ping);
  if (cfg->GetProfilingEnabled()) {
    commons::supportbundle::profiling::SetUpPprofRoutes(router.Group("/debug/pprof", handler::LocalClientsOnly()));
  }
  http::ServerOptions http_opts;
  http_opts.addresses = {":" + std::to_string(cfg->GetHttpPort())};
  http_opts.max_worker_threads = static_cast<std::size_t>(std::max<std::int64_t>(1, cfg->GetHttpMaxWorkerThreads()));
  http_opts.read_timeout = std::chrono::seconds(std::max<std::int64_t>(1, cfg->GetHttpBodyIdleTimeoutSecs()));
  http_opts.max_spool_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(1, cfg->GetHttpMaxSpoolBytes()));
  http_opts.priority_paths = {"/api/v1/peer/ping"};
  if (!cfg->GetHttp()) {
    auto t = std::make_shared<http::TlsServerOptions>();
    t->cert_pem = identity->certificate_pem;
    t->key_pem = identity->private_key_pem;
    http_opts.tls = t;
  }
  // A client that gives up during the handshake (a port probe, a client
  // that does not trust the certificate) is the client's failure, not ours.
  http_opts.error_log = [log](std::string_view line) {
    if (line.starts_with("http: TLS handshake error")) return log->Warningfc(zv::Context::Background(), "%s", line);
    log->Errorfc(zv::Context::Background(), "%s", line);
  };
  http::Server http_server(std::move(http_opts), router.AsHandler());
  tunnels->store(&http_server);
  log->Infofc(start, "Peer HTTP server starting on: %s\n", ":" + std::to_string(cfg->GetHttpPort()));
  if (auto st = http_server.Start(); !st) {
    log->Panicfc(start, "Error trying to listening on %s: %+v", ":" + std::to_string(cfg->GetHttpPort()), st.error());
  }

  if (auto st = tracker->RegisterOnTracker(start); !st) {
    log->Infofc(start, "Could not register on tracker %+v", st.error());
  }
  start_cancel();

  auto stop_watch = watcher->WatcherForWatchFolder(app);
  if (!stop_watch) log->Panicfc(app, "%v", stop_watch.error());
  closers.push_back([stop = *stop_watch](const zv::Context&) { stop(); });
  log->Infofc(app, "Peer is up and running");

  // A stop signal that came during start-up was held for this wait.
  const int sig = signals.Wait();
  log->Infofc(app, "Received OS signal: %v", platform::signals::StopSignals::Name(sig));
  log->Infofc(app, "Shutdown peer %d...", cfg->GetGrpcPort());
  const zv::Context closing = keys->AttachTokenToContext(app);
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) (*it)(closing);
  tunnels->store(nullptr);
  if (auto st = http_server.Stop(std::chrono::milliseconds(0)); !st && !st.error().Is(zv::ErrorKind::kDeadlineExceeded)) {
    log->Errorfc(app, "Could not shutdown http server gracefully: %+v", st.error());
  }
  log->Infofc(app, "Peer stopped");
  return 0;
}

}  // namespace

std::string GrpcListenAddress(const std::string& self_address) {
  if (self_address.starts_with('[')) {
    const auto end = self_address.find("]:");
    if (end == std::string::npos) return self_address;
    return "0.0.0.0:" + self_address.substr(end + 2);
  }
  const auto first = self_address.find(':');
  if (first == std::string::npos) return self_address;
  const auto second = self_address.find(':', first + 1);
  return "0.0.0.0:" + self_address.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                 : second - first - 1);
}

int Main() {
  // Pieces of 2 MiB are made and dropped all the time (received, hashed,
  // written, read back for other peers): kept in the heap, their pages are
  // reused instead of mapped, faulted and zeroed anew for every piece.
  (void)commons::utils::osutil::KeepLargeBuffersInHeap(16u << 20, 64u << 20);  // only a speed-up
  // Every piece takes and drops gRPC's locks many times over; their order
  // need not be tracked in a running peer.
  zv::platform::grpcutil::StopLockOrderTracking();
  // SIGINT and SIGTERM start the shutdown; SIGQUIT prints the stacks and
  // SIGHUP (logrotate's rename rotation) reopens the log files; the peer
  // goes on.
  auto dump = std::make_shared<StackDump>();
  auto reopener = std::make_shared<commons::log::LogReopener>();
  auto signals = platform::signals::StopSignals::Start({.others = {SIGQUIT, SIGHUP}, .on_other = [dump, reopener](int sig) {
                                                          if (sig == SIGHUP) return reopener->Reopen();
                                                          dump->Write();
                                                        }});
  if (!signals) {
    (void)WriteAll(STDERR_FILENO, "could not subscribe to signals: " + signals.error().Text() + "\n");
    return 1;
  }
  try {
    return Run(**signals, *reopener);
  } catch (const commons::log::Panic& p) {
    (void)WriteAll(STDERR_FILENO, std::string("panic: ") + p.what() + "\n");
    std::fflush(nullptr);
    std::_Exit(2);
  }
}

}  // namespace zv::p2p::client::application
