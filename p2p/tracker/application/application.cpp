#include "p2p/tracker/application/application.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "accessclient/utils/serviceid/serviceid.h"
#include "commons/log/logger.h"
#include "p2p/common/auth/depotrix.h"
#include "p2p/common/bootstrap/bootstrap.h"
#include "p2p/common/serving/file_service.h"
#include "p2p/common/serving/provider.h"
#include "p2p/common/util/misc.h"
#include "p2p/tracker/callhome/callhome.h"
#include "p2p/tracker/callhome/usage.h"
#include "p2p/tracker/handlers/handlers.h"
#include "p2p/tracker/networktests/network_probe.h"
#include "p2p/tracker/provider/provider.h"
#include "p2p/tracker/rest/rest.h"
#include "p2p/tracker/rest/router.h"
#include "p2p/tracker/selfpeer/selfpeer.h"
#include "p2p/tracker/service/join_service.h"
#include "p2p/tracker/service/peer_service.h"
#include "platform/cron/cron.h"
#include "platform/encoding/base64.h"
#include "platform/format/format.h"
#include "platform/jws/keys.h"

namespace zv::p2p::tracker::application {
namespace {

namespace pb = com::zorvik::p2p::v1::tracker;
namespace enc = platform::encoding;
using Logger = commons::log::Logger;

// Stop actions, run last first when the tracker stops or its start fails.
class CloseList {
 public:
  ~CloseList() { Run(); }
  void Add(std::function<void()> fn) { actions_.push_back(std::move(fn)); }
  void Run() {
    while (!actions_.empty()) {
      auto fn = std::move(actions_.back());
      actions_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

struct InitAppBundle {
  std::shared_ptr<pb::PeerTrackingResource::Service> peerHandler;
  std::shared_ptr<pb::PeerJoinResource::Service> joinHandler;
  std::shared_ptr<pb::RootCertificateResource::Service> rootcertHandler;
  std::shared_ptr<service::HaService> haService;
  std::shared_ptr<rest::TrackerHandler> trackerHandler;
  std::shared_ptr<pb::UsageResource::Service> usageHandler;
  std::shared_ptr<selfpeer::SelfPeerService> selfPeerService;
  std::shared_ptr<pb::TrackerPeersResource::Service> trackerPeerHandler;
  std::shared_ptr<networktests::NetworkInspectService> testService;
  callhome::CronJobFactory callHomeCronJobFactory;
};

InitAppBundle InitApplication(const zv::Context& ctx, std::shared_ptr<config::TrackerConfig> cfg,
                              common::config::LoggerBearer& loggers,
                              std::shared_ptr<common::store::TrackerPieceRetrieverConsumer> consumer,
                              std::shared_ptr<common::depotrix::PeerAuthService> auth,
                              std::shared_ptr<common::accesswrapper::AccessWrapper> access,
                              std::shared_ptr<platform::http::Client> callhome_client, const StartOptions& options) {
  InitAppBundle b;
  auto startup = loggers.GetLogger("startupLogger");
  b.haService = service::NewHaService(ctx, loggers, cfg, access, options.ha);
  const auto cap = cfg->GetGenericErrorRetryPeriod();
  auto st = common::retry::Retry(
      ctx, 5, std::chrono::seconds(1), cap,
      [&]() -> zv::Status {
        auto key = b.haService->AttemptToWriteAndGetInitialJoinKey(ctx);
        if (!key) return zv::Fail(key.error());
        return zv::Ok();
      },
      options.sleep);
  if (!st) startup->Panicfc(ctx, "Failed to get join key %+v ", st.error());

  auto join = service::NewJoinService(ctx, loggers, cfg, access, b.haService);
  b.testService =
      networktests::NewNetworkInspectService(ctx, loggers, cfg, networktests::NewTestTokenSource(auth, access));
  auto peers = service::NewPeerService(cfg, loggers, consumer, auth, b.testService);
  auto usage = callhome::NewUsageService(ctx, loggers, auth);
  b.selfPeerService = selfpeer::InitSelfPeerService(ctx, loggers, b.haService, join, cfg,
                                                    selfpeer::TrackerPeersClientFactory());
  auto certs = service::NewCertificateService(ctx, loggers, access);
  b.peerHandler = handlers::InitPeerHandler(ctx, loggers, peers, b.haService, options.sleep);
  b.joinHandler = handlers::NewPeerJoinHandler(ctx, loggers, join, certs, b.haService);
  b.rootcertHandler = handlers::NewRootCertHandler(ctx, loggers, certs, b.haService);
  auto forwarder = rest::NewHaRestHandler(loggers, cfg, b.haService, options.forward_client);
  b.trackerHandler = rest::NewTrackerHandler(cfg, loggers, peers, b.testService, b.haService, forwarder);
  b.usageHandler = handlers::NewUsageHandler(ctx, loggers, usage, b.testService, auth);
  b.trackerPeerHandler = handlers::NewTrackerPeerHandler(ctx, loggers, peers);
  b.callHomeCronJobFactory = [ctx, cfg, startup, peers, callhome_client, access] {
    auto svc = callhome::NewCallHomeService(ctx, cfg, startup, peers, callhome_client, access);
    svc->Start();
    return callhome::NewCallHomeCronJob(cfg, svc);
  };
  return b;
}

// True when `cert_pem` is a certificate for the key `key_pem`.
bool ValidPair(const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                               BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                               BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

// The TLS server's credentials: a key made now, signed by the access
// service for the host of the self address.
std::shared_ptr<grpc::ServerCredentials> GetSecuredServerOptions(const zv::Context& ctx, Logger& logger,
                                                                 const std::string& self_address,
                                                                 common::accesswrapper::AccessWrapper& access) {
  logger.Infofc(ctx, "Setting up secure server");
  const std::string host = common::netutil::RetrieveHostFromAddress(self_address);
  auto key = platform::jws::GenerateRsaKey(2048);
  zv::Result<std::string> public_der = key ? key->PublicKeyDer() : zv::Fail(key.error());
  zv::Result<std::string> private_pem = key ? key->PrivateKeyPem() : zv::Fail(key.error());
  if (!public_der) logger.Panicfc(ctx, "Failed to generate tls key pair %+v", public_der.error());
  if (!private_pem) logger.Panicfc(ctx, "Failed to generate tls key pair %+v", private_pem.error());
  auto signed_cert = access.GetCertificateService()->CreateSignedCertificate(
      ctx, enc::Base64Encode(*public_der, enc::Base64Scheme{}), host);
  if (!signed_cert) logger.Panicfc(ctx, "Failed to create signed certificate %+v", signed_cert.error());
  auto pem = enc::Base64Decode(signed_cert->SignedCertificate, enc::Base64Scheme{});
  if (!pem) logger.Panicfc(ctx, "Failed to decode certificate %+v", pem.error());
  // An authority that answers the bare DER gets it wrapped.
  if (pem->rfind("-----BEGIN", 0) != 0) *pem = platform::jws::PemEncode("CERTIFICATE", *pem);
  if (!ValidPair(*pem, *private_pem)) {
    logger.Panicfc(ctx, "Failed to create x509 certificate %+v",
                   zv::Error("the signed certificate does not match the key"));
  }
  grpc::SslServerCredentialsOptions opts(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  pair.private_key = *private_pem;
  pair.cert_chain = *pem;
  opts.pem_key_cert_pairs.push_back(pair);
  return grpc::SslServerCredentials(opts);
}

// Whether this machine can bind its IPv6 loopback address.
bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The loopback addresses of `port`, IPv4 and (where the machine has it)
// IPv6: "localhost" resolves to one family only on many hosts.
std::vector<std::string> LoopbackAddresses(std::int64_t port) {
  std::vector<std::string> out{zv::format::Sprintf("127.0.0.1:%d", port)};
  if (HasIpv6Loopback()) out.push_back(zv::format::Sprintf("[::1]:%d", port));
  return out;
}

// Builds, binds and starts one server on every address given; an address
// that cannot be bound is fatal (`shown` names them in the message).
std::unique_ptr<grpc::Server> ListenGrpc(const zv::Context& ctx, Logger& logger, const std::string& shown,
                                         const std::vector<std::string>& addresses,
                                         std::shared_ptr<grpc::ServerCredentials> creds,
                                         const std::vector<grpc::Service*>& services) {
  grpc::ServerBuilder builder;
  std::vector<int> ports(addresses.size(), 0);
  for (std::size_t i = 0; i < addresses.size(); ++i) builder.AddListeningPort(addresses[i], creds, &ports[i]);
  for (auto* s : services) {
    if (s != nullptr) builder.RegisterService(s);
  }
  auto server = builder.BuildAndStart();
  if (!server || std::find(ports.begin(), ports.end(), 0) != ports.end()) {
    logger.Panicfc(ctx, "Failed to listen: %+v, Cause: %+v", shown, zv::Error("the address cannot be bound"));
  }
  return server;
}

}  // namespace

void StartTrackerWithPeerClient(const zv::Context& ctx, std::shared_ptr<config::TrackerConfig> cfg,
                                std::shared_ptr<common::config::LoggerBearer> loggers,
                                std::shared_ptr<common::accesswrapper::AccessWrapper> access,
                                std::shared_ptr<accessclient::service::AccessClient> access_client,
                                std::shared_ptr<common::store::PieceRetriever> retriever, HandlerQueue& handlers,
                                CloseQueue& close, std::shared_ptr<platform::http::Client> callhome_client,
                                StartOptions options) {
  auto boot = loggers->GetLogger("bootstrap");
  boot->Infofc(ctx, "Starting tracker with configuration - %+v", LogTrackerConfig(cfg->Raw()));
  if (!access) access = common::accesswrapper::NewAccessWrapper(access_client);

  auto depotrix = common::depotrix::NewClient(ctx, *loggers, *cfg);
  auto auth = common::depotrix::NewPeerAuthService(*cfg, *loggers, access, depotrix);

  std::shared_ptr<common::store::TrackerPieceRetrieverConsumer> consumer;
  std::unique_ptr<com::zorvik::p2p::v1::client::ProviderResource::Service> provider;
  if (retriever) {
    consumer = provider::NewPieceRetrieverConsumer(ctx, cfg, *loggers, retriever);
    auto files = common::file::NewFileService(ctx, cfg, *loggers, consumer);
    provider = common::handler::NewFileProviderResource(ctx, cfg, *loggers, files, auth);
  }

  // Declared before the close list, which refers to them and so must run
  // (also when a start step fails) before they are destroyed.
  std::thread daemon;
  std::unique_ptr<grpc::Server> internal;
  std::unique_ptr<grpc::Server> insecure;
  std::unique_ptr<grpc::Server> tls;
  CloseList closers;
  auto bundle = InitApplication(ctx, cfg, *loggers, consumer, auth, access, callhome_client, options);
  closers.Add([s = bundle.selfPeerService] { s->StopReporting(); });
  closers.Add([t = bundle.testService] { t->Stop(); });

  auto scheduler = std::make_shared<platform::cron::Scheduler>();
  scheduler->Start();
  auto close_job = callhome::AddCronJob(ctx, loggers->GetLogger("cron"), scheduler, bundle.callHomeCronJobFactory,
                                        "CallHome", *bundle.haService);

  auto ha = bundle.haService;
  daemon = std::thread([ha, ctx] { ha->StartHaDaemon(ctx); });
  closers.Add([ha, &daemon] {
    ha->StopHaDaemon();
    if (daemon.joinable()) daemon.join();
  });
  closers.Add([close_job, scheduler] {
    close_job();
    scheduler->Stop();
  });

  auto* peer = bundle.peerHandler.get();
  auto* trackers = bundle.trackerPeerHandler.get();
  auto* join = bundle.joinHandler.get();
  auto* usage = bundle.usageHandler.get();
  auto* root = bundle.rootcertHandler.get();

  auto internal_logger = loggers->GetLogger("localhost-grpc");
  internal = ListenGrpc(ctx, *internal_logger, zv::format::Sprintf("localhost:%d", cfg->GetInternalPort()),
                        LoopbackAddresses(cfg->GetInternalPort()), grpc::InsecureServerCredentials(),
                        {peer, trackers, provider.get(), join, usage});
  closers.Add([&internal] { internal->Shutdown(std::chrono::system_clock::now()); });

  const std::string insecure_address = zv::format::Sprintf(":%d", cfg->GetInsecurePort());
  auto started = common::bootstrap::StartGrpcServer(
      ctx, *loggers, [root](grpc::ServerBuilder& b) { b.RegisterService(root); }, insecure_address);
  if (!started) boot->Panicfc(ctx, "Failed to listen: %+v, Cause: %+v", insecure_address, started.error());
  insecure = std::move(*started);
  closers.Add([&insecure] { insecure->Shutdown(std::chrono::system_clock::now()); });

  auto ssl_logger = loggers->GetLogger("ssl-logger");
  auto creds = cfg->GetForceInsecureServer()
                   ? grpc::InsecureServerCredentials()
                   : GetSecuredServerOptions(ctx, *ssl_logger, cfg->GetSelfAddress(), *access);
  // gRPC takes the IPv4 wildcard as both families' (a dual-stack socket).
  const std::string tls_address = zv::format::Sprintf("0.0.0.0:%d", cfg->GetPort());
  tls = ListenGrpc(ctx, *ssl_logger, tls_address, {tls_address}, creds, {root, peer, trackers, provider.get(), join, usage});
  closers.Add([&tls] { tls->Shutdown(std::chrono::system_clock::now()); });

  boot->Infofc(ctx, "Tracker is up and running");
  auto leader = bundle.haService->CompeteOnLeaderPosition(ctx);
  if (!leader) boot->Panicfc(ctx, "Error when competing on cluster leadership %+v", leader.error());
  boot->Infofc(ctx, "High availability leader elected: %s is the cluster leader. This tracker url is %s", *leader,
               cfg->GetSelfAddress());

  auto service_id = accessclient::utils::serviceid::Parse(cfg->GetTrackerServiceId());
  if (!service_id) {
    boot->Panicfc(ctx, "Failed to parse service id from Tracker configuration %s with error %+v",
                  cfg->GetTrackerServiceId(), service_id.error());
  }
  auto handler = rest::InitTrackerHttpRouter(ctx, boot, *service_id, bundle.trackerHandler, auth);
  if (!handlers.Put(ctx, std::move(handler))) return;  // the replicator is gone

  auto event = close.Take(zv::Context::Background());
  boot->Infofc(ctx, "Shutdown tracker... for event %v\n", event.value_or("closed"));
  closers.Run();
}

void StartTrackerInReplicator(const zv::Context& ctx, std::shared_ptr<config::TrackerConfig> cfg,
                              std::shared_ptr<common::config::LoggerBearer> loggers,
                              std::shared_ptr<accessclient::service::AccessClient> access_client,
                              std::shared_ptr<common::store::PieceRetriever> retriever, HandlerQueue& handlers,
                              CloseQueue& close) {
  common::logs::ConfigureWebModeByLogLevel(cfg->GetLogLevel());
  platform::http::ClientOptions o;
  o.max_connections_per_host = 100;
  auto callhome_client = std::make_shared<platform::http::Client>(o);
  StartOptions options;
  // The pauses between start-up attempts end with the replicator's stop.
  options.sleep = [ctx](std::chrono::nanoseconds d) { (void)ctx.WaitFor(d); };
  StartTrackerWithPeerClient(ctx, std::move(cfg), std::move(loggers), nullptr, std::move(access_client),
                             std::move(retriever), handlers, close, std::move(callhome_client), std::move(options));
}

}  // namespace zv::p2p::tracker::application
