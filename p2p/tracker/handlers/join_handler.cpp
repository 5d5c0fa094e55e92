// Join, certificate and root-certificate services, and the tracker-peers
// service.
#include <chrono>

#include "commons/log/logger.h"
#include "p2p/common/proto/grpc_error.h"
#include "p2p/tracker/handlers/handlers.h"
#include "platform/grpcutil/metadata.h"
#include "platform/jws/jws.h"

namespace zv::p2p::tracker::handlers {
namespace {

namespace jws = platform::jws;
using common::grpcerror::ToStatus;

const jws::Algorithms kHmacOnly = {jws::Algorithm::kHS256, jws::Algorithm::kHS384, jws::Algorithm::kHS512};

// Verifies `token` with the padded join key; only HMAC algorithms can.
zv::Result<jws::Token> VerifyWithJoinKey(const zv::Context& ctx, service::HaService& ha, const std::string& token) {
  auto key = service::GetPaddedJoinKey(ctx, ha);
  if (!key) return zv::Fail(key.error());
  auto hmac = jws::Key::Hmac(*key);
  if (!hmac) return zv::Fail(hmac.error());
  return jws::ParseAndVerify(token, *hmac, kHmacOnly);
}

// "exp" in the future, "iat" and "nbf" not, each when present (seconds).
bool TimeClaimsValid(const nlohmann::ordered_json& claims, std::int64_t now) {
  for (const char* name : {"exp", "iat", "nbf"}) {
    auto it = claims.find(name);
    if (it == claims.end()) continue;
    if (!it->is_number()) return false;
    const double v = it->get<double>();
    if (std::string_view(name) == "exp" ? !(static_cast<double>(now) < v) : static_cast<double>(now) < v) {
      return false;
    }
  }
  return true;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class JoinHandler final : public pb::PeerJoinResource::Service {
 public:
  JoinHandler(const zv::Context& ctx, common::config::LoggerBearer& loggers, std::shared_ptr<service::JoinService> join,
              std::shared_ptr<service::CertificateService> certs, std::shared_ptr<service::HaService> ha)
      : ctx_(ctx),
        logger_(loggers.GetLogger("join-handler")),
        join_(std::move(join)),
        certs_(std::move(certs)),
        ha_(std::move(ha)) {}

  grpc::Status SignCertificate(grpc::ServerContext* sc, const pb::SignCertificateRequest* r,
                               pb::SignCertificateResponse* out) override {
    auto ctx = platform::grpcutil::CallContext(ctx_, *sc);
    auto token = VerifyWithJoinKey(ctx, *ha_, r->peer_certificate_token());
    if (!token) return ToStatus(token.error());
    // The certificate claims: their times are deliberately not checked.
    auto pk = token->claims.find("public_key");
    auto subject = token->claims.find("subject_ip_or_dns");
    const bool ok = pk != token->claims.end() && pk->is_string() && subject != token->claims.end() &&
                    subject->is_string();
    if (!ok) return ToStatus(zv::Error("parsing token failed"));
    auto cert = certs_->GenerateCertificate(ctx, pk->get<std::string>(), subject->get<std::string>());
    if (!cert) {
      logger_->Warningfc(ctx, "Failed to generate certificate %+v", cert.error());
      return ToStatus(cert.error());
    }
    out->set_signed_certificate_token(*cert);
    return grpc::Status::OK;
  }

  grpc::Status FindIp(grpc::ServerContext* sc, const pb::FindIpRequest*, pb::FindIpResponse* out) override {
    std::string peer = sc->peer();
    for (std::string_view prefix : {"ipv4:", "ipv6:"}) {
      if (peer.starts_with(prefix)) peer = peer.substr(prefix.size());
    }
    if (peer.empty()) {
      logger_->Errorfc(ctx_, "Find ip request failed");
      return ToStatus(zv::Error("find ip request failed"));
    }
    out->set_ip(peer);
    return grpc::Status::OK;
  }

  grpc::Status ExchangeAuth(grpc::ServerContext* sc, const pb::ExchangeAuthRequest* r,
                            pb::ExchangeAuthResponse* out) override {
    auto ctx = platform::grpcutil::CallContext(ctx_, *sc);
    auto peer = join_->VerifyJoinRequest(ctx, r->join_token());
    if (!peer) {
      logger_->Errorfc(ctx, "Verify token failed with error %+v", peer.error());
      return ToStatus(peer.error());
    }
    auto token = join_->CreatePeerWorkToken(ctx, *peer);
    if (!token) {
      logger_->Errorfc(ctx, "Creating token failed with error %+v", token.error());
      return ToStatus(token.error());
    }
    out->set_access_token(*token);
    return grpc::Status::OK;
  }

 private:
  zv::Context ctx_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<service::JoinService> join_;
  std::shared_ptr<service::CertificateService> certs_;
  std::shared_ptr<service::HaService> ha_;
};

class RootCertHandler final : public pb::RootCertificateResource::Service {
 public:
  RootCertHandler(const zv::Context& ctx, common::config::LoggerBearer& loggers,
                  std::shared_ptr<service::CertificateService> certs, std::shared_ptr<service::HaService> ha)
      : ctx_(ctx), logger_(loggers.GetLogger("join-handler")), certs_(std::move(certs)), ha_(std::move(ha)) {}

  grpc::Status GetRootCertificate(grpc::ServerContext* sc, const pb::GetRootCertificateRequest* r,
                                  pb::GetRootCertificateResponse* out) override {
    auto ctx = platform::grpcutil::CallContext(ctx_, *sc);
    auto token = VerifyWithJoinKey(ctx, *ha_, r->approve_token());
    zv::Status verified = zv::Ok();
    if (!token) {
      verified = zv::Fail(token.error());
    } else if (!TimeClaimsValid(token->claims, NowSeconds())) {
      verified = zv::Fail(zv::Error("token validation failed"));
    }
    if (!verified) {
      logger_->Warningfc(ctx, "Error error verifying token %+v", verified.error());
      return ToStatus(verified.error());
    }
    auto root = certs_->GetRootCertificate(ctx);
    if (!root) {
      logger_->Warningfc(ctx, "Error getting root certificate %+v", root.error());
      return ToStatus(root.error());
    }
    out->set_root_certificate(*root);
    return grpc::Status::OK;
  }

 private:
  zv::Context ctx_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<service::CertificateService> certs_;
  std::shared_ptr<service::HaService> ha_;
};

class TrackerPeerHandler final : public pb::TrackerPeersResource::Service {
 public:
  TrackerPeerHandler(const zv::Context& ctx, common::config::LoggerBearer& loggers,
                     std::shared_ptr<service::PeerService> peers)
      : ctx_(ctx), logger_(loggers.GetLogger("tracker-peer-handler")), peers_(std::move(peers)) {}

  grpc::Status ReportTrackerPeerAvailable(grpc::ServerContext* sc, const pb::ReportTrackerPeerAvailableRequest* r,
                                          pb::ReportTrackerPeerAvailableResponse* out) override {
    auto ctx = platform::grpcutil::CallContext(ctx_, *sc);
    auto resp = peers_->TrackerPeerAvailable(ctx, r->tracker_url());
    if (!resp) return ToStatus(resp.error());
    *out = *resp;
    return grpc::Status::OK;
  }

 private:
  zv::Context ctx_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<service::PeerService> peers_;
};

}  // namespace

std::shared_ptr<pb::PeerJoinResource::Service> NewPeerJoinHandler(const zv::Context& ctx,
                                                                  common::config::LoggerBearer& loggers,
                                                                  std::shared_ptr<service::JoinService> join,
                                                                  std::shared_ptr<service::CertificateService> certs,
                                                                  std::shared_ptr<service::HaService> ha) {
  return std::make_shared<JoinHandler>(ctx, loggers, std::move(join), std::move(certs), std::move(ha));
}

std::shared_ptr<pb::RootCertificateResource::Service> NewRootCertHandler(
    const zv::Context& ctx, common::config::LoggerBearer& loggers, std::shared_ptr<service::CertificateService> certs,
    std::shared_ptr<service::HaService> ha) {
  return std::make_shared<RootCertHandler>(ctx, loggers, std::move(certs), std::move(ha));
}

std::shared_ptr<pb::TrackerPeersResource::Service> NewTrackerPeerHandler(const zv::Context& ctx,
                                                                         common::config::LoggerBearer& loggers,
                                                                         std::shared_ptr<service::PeerService> peers) {
  return std::make_shared<TrackerPeerHandler>(ctx, loggers, std::move(peers));
}

}  // namespace zv::p2p::tracker::handlers
