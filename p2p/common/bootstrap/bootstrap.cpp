#include "p2p/common/bootstrap/bootstrap.h"

#include <openssl/x509.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include "platform/encoding/base64.h"
#include "platform/format/format.h"
#include "platform/grpcutil/observer.h"

namespace zv::p2p::common::bootstrap {
namespace {

namespace log = zv::commons::log;

class Bearer final : public config::LoggerBearer {
 public:
  explicit Bearer(std::shared_ptr<log::LoggerFactory> f) : f_(std::move(f)) {}
  std::shared_ptr<log::Logger> GetLogger(std::string_view name) override { return f_->GetLogger(name); }
  std::shared_ptr<log::Logger> GetTrafficLogger() override { return f_->GetTrafficLogger(); }

 private:
  std::shared_ptr<log::LoggerFactory> f_;
};

std::string Pem(std::string_view der) {
  std::string b64 = zv::platform::encoding::Base64Encode(der, {});
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END CERTIFICATE-----\n";
  return out;
}

bool IsCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  const bool ok = cert != nullptr && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  X509_free(cert);
  return ok;
}

}  // namespace

log::FileConfig GenericLogConfigAdapter::AsFileConfig() const {
  log::FileConfig c;
  c.FileName = LogFileName;
  c.MaxSizeMb = MaxSizeInMb;
  c.MaxFiles = MaxAmountOfFiles;
  c.MaxAgeDays = MaxAgeInDays;
  c.Compress = ShouldCompress;
  c.Console = ConsoleOut;
  c.RotationIntervalSecs = RotationIntervalSeconds;
  return c;
}

log::FileConfig LogContextContainer(const log::FileConfig& configured, const std::string& context_name, bool console) {
  log::FileConfig c = configured;
  if (c.FileName.empty()) c.FileName = context_name;
  if (c.MaxSizeMb == 0) c.MaxSizeMb = 50;
  if (c.MaxFiles == 0) c.MaxFiles = 7;
  if (c.MaxAgeDays == 0) c.MaxAgeDays = 7;
  c.Console = console || configured.Console;
  return c;
}

log::LoggerConfig NewLoggerConfigAdapter(const zv::Context&, const std::string& service_name,
                                         const zv::commons::home::ZorvikServiceHome& home,
                                         const log::LoggerLevel& log_level, const config::CommonConfig& cfg) {
  log::LoggerConfig c;
  c.ServiceName = service_name;
  c.ServiceNameColor = "34;1m";
  c.ApplicationLevel = log_level;  // named loggers follow it: no package levels
  c.LogFolder = home.LogDir();
  c.ArchivedLogFolder = home.ArchivedLogDir();
  c.ApplicationLog = LogContextContainer(cfg.GetApplicationLogConfig(), service_name + "-service.log", true);
  c.RequestLog = LogContextContainer(cfg.GetRequestLogConfig(), service_name + "-request.log", false);
  c.MetricsLog = LogContextContainer(cfg.GetMetricsLogConfig(), service_name + "-metrics.log", false);
  c.TrafficLog = LogContextContainer(cfg.GetTrafficLogConfig(), service_name + "-traffic.log", false);
  return c;
}

std::shared_ptr<config::LoggerBearer> NewLoggerBearer(std::shared_ptr<log::LoggerFactory> factory) {
  return std::make_shared<Bearer>(std::move(factory));
}

std::shared_ptr<config::LoggerBearer> InitLogger(const zv::Context& ctx, const std::string& service_name,
                                                 const zv::commons::home::ZorvikServiceHome& home,
                                                 const log::LoggerLevel& log_level, const config::CommonConfig& cfg,
                                                 log::LoggerFactoryOptions options) {
  auto settings = NewLoggerConfigAdapter(ctx, service_name, home, log_level, cfg);
  return NewLoggerBearer(log::InitLoggerFactory(std::move(settings), ExtractTraceId, std::move(options)));
}

std::string ExtractTraceId(const zv::Context& ctx) {
  const auto* v = ctx.Value(kTraceIdKey);
  return v == nullptr ? std::string() : *v;
}

std::string GrpcLogLine(bool unary, std::chrono::nanoseconds elapsed, const std::string& method, int code) {
  return zv::format::Sprintf("[grpc][%s][%s][%s][%d]", unary ? "unary" : "stream", zv::format::Duration(elapsed),
                             method, code);
}

zv::Result<std::unique_ptr<grpc::Server>> StartGrpcServer(const zv::Context& ctx, config::LoggerBearer& loggers,
                                                          const RegisterFunc& register_func,
                                                          const std::string& self_url) {
  auto logger = loggers.GetLogger("grpc");
  grpc::ServerBuilder builder;
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(zv::platform::grpcutil::NewCallObserverFactory([logger](const auto& r) {
    // A stream's line carries no trace id; a unary call's carries the one it was sent with.
    zv::Context line_ctx = zv::Context::Background();
    if (r.unary) {
      if (auto it = r.metadata.find("traceid"); it != r.metadata.end()) {
        line_ctx = line_ctx.WithValue(kTraceIdKey, it->second);
      }
    }
    logger->Infofc(line_ctx, "%s", GrpcLogLine(r.unary, r.elapsed, r.method, static_cast<int>(r.code)));
  }));
  builder.experimental().SetInterceptorCreators(std::move(creators));
  register_func(builder);
  // gRPC listens on "0.0.0.0:port" for ":port".
  const std::string address = self_url.starts_with(":") ? "0.0.0.0" + self_url : self_url;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  auto server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    const zv::Error cause("could not bind " + address);
    logger->Panicfc(ctx, "Failed to listen: %+v, Cause: %+v", self_url, cause);
    return zv::Fail(zv::Errorf("Failed to listen: %+v, Cause: %+v", self_url, cause));
  }
  logger->Infofc(ctx, "Starting on %s", self_url);
  return server;
}

zv::Result<std::shared_ptr<grpc::Channel>> TlsConnectionFromRootCa(std::string_view root_ca_base64,
                                                                   const std::string& target_url) {
  auto der = zv::platform::encoding::Base64Decode(root_ca_base64, {});
  if (!der) return zv::Fail(zv::Errorf("failed to decode certificate %+v", der.error()));
  if (!IsCertificate(*der)) return zv::Fail(zv::Error("couldn't append certificate to pool"));
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = Pem(*der);
  auto channel = grpc::CreateChannel(target_url, grpc::SslCredentials(tls));
  if (channel == nullptr) return zv::Fail(zv::Errorf("failed to create connection %+v", target_url));
  return channel;
}

zv::Result<std::shared_ptr<grpc::Channel>> InitGrpcTlsConnection(const zv::Context& ctx,
                                                                 accesswrapper::AccessWrapper& access,
                                                                 const std::string& target_url) {
  auto certs = access.GetCertificateService();
  if (certs == nullptr) return zv::Fail(zv::Error("couldn't find access root certificate no certificate service"));
  auto root = certs->FindRootCA(ctx);
  if (!root) return zv::Fail(zv::Errorf("couldn't find access root certificate %+v", root.error()));
  return TlsConnectionFromRootCa(*root, target_url);
}

void CloseConnection(const zv::Context&, zv::commons::log::Logger&, std::shared_ptr<grpc::Channel>& conn) {
  conn.reset();
}

}  // namespace zv::p2p::common::bootstrap
