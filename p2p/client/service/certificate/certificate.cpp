#include "p2p/client/service/certificate/certificate.h"

#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "commons/utils/osutil/osutil.h"
#include "p2p/client/service/certificate/pool_credentials.h"
#include "p2p/client/service/key_util.h"
#include "p2p/common/auth/key_util.h"
#include "p2p/common/proto/grpc_error.h"
#include "p2p/common/util/misc.h"
#include "platform/encoding/base64.h"
#include "platform/format/format.h"
#include "platform/fs/fs.h"
#include "platform/grpcutil/metadata.h"
#include "platform/jws/keys.h"

namespace zv::p2p::client::service::certificate {
namespace {

namespace pb = com::zorvik::p2p::v1::tracker;
namespace enc = platform::encoding;
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

bool IsCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return false;
  X509_free(cert);
  return true;
}

std::string WithoutLineBreaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; });
  return text;
}

// The "ext" claim of a token the access service signed for the tracker;
// any instance of the tracker type ("zvrp@*") admits it.
zv::Result<std::string> VerifiedExt(const zv::Context& ctx, common::accesswrapper::AccessWrapper& access,
                                    const std::string& token, const char* call_failed, const char* invalid) {
  auto tokens = access.GetTokenService();
  if (tokens == nullptr) return zv::Fail(zv::Errorf("%s: %s", call_failed, "no token service"));
  auto verified = tokens->VerifyToken(ctx, token, accessclient::models::ServiceId{"zvrp", "*"});
  if (!verified) return zv::Fail(zv::Errorf("%s: %w", call_failed, verified.error()));
  if (verified->IsInvalid()) return zv::Fail(zv::Errorf("%s: %w", invalid, *verified->VerificationError));
  std::string ext = verified->Token ? verified->Token->GetExtension() : "";
  if (ext.empty()) return zv::Fail(zv::Errorf("%s: %s", invalid, "no \"ext\" claim"));
  return ext;
}

class CertificateServiceImpl final : public ClientCertificateService {
 public:
  CertificateServiceImpl(common::config::LoggerBearer& loggers, std::shared_ptr<config::ClientConfig> cfg,
                         std::shared_ptr<common::accesswrapper::AccessWrapper> access, RootClientFactory factory)
      : logger_(loggers.GetLogger("certificate-service")),
        loader_(loggers.GetLogger("certificate-loader")),
        cfg_(std::move(cfg)),
        access_(std::move(access)),
        factory_(std::move(factory)) {}

  zv::Status LoadRootCa(const zv::Context& ctx) {
    const std::string folder = cfg_->GetCertificatesFolderPath();
    if (auto st = platform::fs::MakeDirAll(folder, 0700); !st) {
      return zv::Fail(zv::Errorf("Unable to create certificates folder %v", st.error()));
    }
    std::string text;
    if (const std::string file = cfg_->GetAccessRootCertificate(); !file.empty()) {
      auto read = commons::utils::osutil::ReadFile(file);
      if (read) {
        text = WithoutLineBreaks(*read);
      } else {
        loader_->Warningfc(ctx, "Could not read from access root certificate path %s. err %s", file,
                           read.error().Text());
      }
    }
    if (text.empty()) {
      auto fetched = FetchFromTracker(ctx);
      if (!fetched) return zv::Fail(fetched.error());
      text = std::move(*fetched);
    }
    if (text.size() <= 50) {
      loader_->Debugfc(ctx, "Using access root cert with length %d", text.size());
    } else {
      loader_->Debugfc(ctx, "Using access root cert %s...%s", text.substr(0, 50), text.substr(text.size() - 50));
    }
    auto der = enc::Base64Decode(text, enc::Base64Scheme{});
    if (!der) return zv::Fail(zv::Errorf("Couldn't decode root certificate %+v", der.error()));
    pool_ = InitOsPool(ctx, *loader_);
    const std::string pem = platform::jws::PemEncode("CERTIFICATE", *der);
    if (auto st = commons::utils::osutil::AtomicWriteFileHelper().WriteFile(ctx, folder + "/" + kAccessRootFile, pem,
                                                                           0600);
        !st) {
      return zv::Fail(zv::Errorf("Failed to write zorvik access root certificate %v", st.error()));
    }
    if (!IsCertificate(*der)) return zv::Fail(zv::Error("Failed to append pem certificate to the cert pool"));
    if (!pool_.empty() && pool_.back() != '\n') pool_ += '\n';
    pool_ += pem;
    // Parsed once here rather than by every connection.
    auto creds = NewPoolCredentials(pool_);
    if (!creds) return zv::Fail(zv::Error("Failed to append pem certificate to the cert pool"));
    credentials_ = std::move(*creds);
    return zv::Ok();
  }

  zv::Result<SignedCertificate> GenerateSignedCertificate(const zv::Context& ctx, JoinStub& join) override {
    auto key = platform::jws::GenerateRsaKey(2048);
    if (!key) return zv::Fail(zv::Errorf("Failed to generate key pair %+v", key.error()));
    auto public_der = key->PublicKeyDer();
    auto private_der = key->PrivateKeyDer();
    if (!public_der || !private_der) return zv::Fail(zv::Error("Failed to generate key pair"));
    common::keyutil::CertificateClaims claims;
    claims.IssuedAt = keyutil::NowUtcMillis();
    // Three minutes: a peer whose clock is a little off the tracker's still
    // gets its certificate.
    claims.ExpiresAt = claims.IssuedAt + 180000;
    claims.PublicKey = enc::Base64Encode(*public_der, enc::Base64Scheme{});
    claims.SubjectIpOrDns = common::netutil::RetrieveHostFromAddress(cfg_->GetSelfGrpcAddress());
    auto token = keyutil::CreateTokenWithSignedPayload(claims.ToJson(), cfg_->GetJoinKey());
    if (!token) return zv::Fail(zv::Errorf("Cant generate token for certificate request %+v", token.error()));
    pb::SignCertificateRequest req;
    req.set_peer_certificate_token(*token);
    pb::SignCertificateResponse resp;
    grpc::ClientContext call;
    platform::grpcutil::PrepareClientContext(ctx, call, cfg_->GetMaximumCallTimeout());
    if (auto st = join.SignCertificate(&call, req, &resp); !st.ok()) {
      return zv::Fail(zv::Errorf("Failed to sign certificate %+v", common::grpcerror::FromStatus(st)));
    }
    auto cert = VerifiedExt(ctx, *access_, resp.signed_certificate_token(), "Failed to verify certificate response token",
                            "Certificate response token is not valid");
    if (!cert) return zv::Fail(cert.error());
    return SignedCertificate{std::move(*cert), std::move(*private_der)};
  }

  std::string GetCertificatePool(const zv::Context&) override { return pool_; }
  std::shared_ptr<grpc::ChannelCredentials> GetChannelCredentials(const zv::Context&) override { return credentials_; }

 private:
  zv::Result<std::string> FetchFromTracker(const zv::Context& ctx) {
    auto approve = keyutil::CreateTokenWithSignedPayload(nlohmann::ordered_json::object(), cfg_->GetJoinKey());
    if (!approve) return zv::Fail(zv::Errorf("Error creating token %+v", approve.error()));
    auto plain = CertClient(ctx, true);
    if (!plain) return zv::Fail(plain.error());
    auto root = Ask(ctx, **plain, *approve);
    if (root) return root;
    logger_->Infofc(ctx,
                    "Could not get root certificate from %s with insecure connection. Falling back to secure "
                    "connection. Error: %s",
                    cfg_->GetTrackerInitialConnectionUrl(), root.error().Text());
    auto secured = CertClient(ctx, false);
    if (!secured) return zv::Fail(secured.error());
    root = Ask(ctx, **secured, *approve);
    if (!root) return zv::Fail(zv::Errorf("error getting root certificate from Access %+v", root.error()));
    return root;
  }

  zv::Result<std::shared_ptr<RootStub>> CertClient(const zv::Context& ctx, bool force_insecure) {
    if (!force_insecure) {
      auto secured = factory_(true);
      if (secured) return secured;
      logger_->Infofc(ctx,
                      "Could not connect to initial connection url %s with secured connection. Falling back to "
                      "insecure connection. Error: %s",
                      cfg_->GetTrackerInitialConnectionUrl(), secured.error().Text());
    }
    auto plain = factory_(false);
    if (!plain) {
      return zv::Fail(zv::Errorf("Could not connect to initial connection url %s with insecure connection. Error: %+v",
                                 cfg_->GetTrackerInitialConnectionUrl(), plain.error()));
    }
    return plain;
  }

  zv::Result<std::string> Ask(const zv::Context& ctx, RootStub& stub, const std::string& approve) {
    pb::GetRootCertificateRequest req;
    req.set_approve_token(approve);
    pb::GetRootCertificateResponse resp;
    grpc::ClientContext call;
    platform::grpcutil::PrepareClientContext(ctx, call, cfg_->GetMaximumCallTimeout());
    if (auto st = stub.GetRootCertificate(&call, req, &resp); !st.ok()) {
      return zv::Fail(zv::Errorf("Error getting root certificate from tracker server. Do you have the correct join "
                                 "key?: %w",
                                 common::grpcerror::FromStatus(st)));
    }
    return VerifiedExt(ctx, *access_, resp.root_certificate(), "Couldn't load root ca", "Root ca is not valid");
  }

  const std::shared_ptr<commons::log::Logger> logger_;
  const std::shared_ptr<commons::log::Logger> loader_;
  const std::shared_ptr<config::ClientConfig> cfg_;
  const std::shared_ptr<common::accesswrapper::AccessWrapper> access_;
  const RootClientFactory factory_;
  std::string pool_;  // written once at creation
  std::shared_ptr<grpc::ChannelCredentials> credentials_;  // over pool_, made with it
};

constexpr int kPeerMaxFrameSize = 1 << 20;
constexpr int kMaxReconnectBackoffMs = 5000;

}  // namespace

std::string InitOsPool(const zv::Context& ctx, commons::log::Logger& logger) {
  auto bundle = commons::utils::osutil::ReadFile(kSystemBundle);
  if (!bundle) {
    logger.Warningfc(ctx, "Failed resolving system certificate pool, using provided certificates only; error: %v",
                     bundle.error());
    return "";
  }
  logger.Infofc(ctx, "System cert pool contents were loaded as trusted CAs for TLS communication");
  return *bundle;
}

zv::Result<std::shared_ptr<ClientCertificateService>> NewCertificateService(
    const zv::Context& ctx, common::config::LoggerBearer& loggers, std::shared_ptr<config::ClientConfig> cfg,
    std::shared_ptr<common::accesswrapper::AccessWrapper> access, RootClientFactory factory) {
  auto service = std::make_shared<CertificateServiceImpl>(loggers, std::move(cfg), std::move(access), std::move(factory));
  if (auto st = service->LoadRootCa(ctx); !st) return zv::Fail(st.error());
  return service;
}

zv::Result<std::shared_ptr<grpc::Channel>> InitGrpcTlsClient(const zv::Context& ctx, ClientCertificateService& certs,
                                                             const std::string& target) {
  auto creds = certs.GetChannelCredentials(ctx);
  if (creds == nullptr) return zv::Fail(zv::Errorf("failed to establish grpc connection %+v", target));
  // Sub-pieces come in messages of half a MiB: in frames of 1 MiB they are
  // one frame each, not 32 of 16 KiB for the sending peer to cut and this
  // one to parse and join. Any HTTP/2 peer sends frames up to the size its
  // receiver announces.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, kPeerMaxFrameSize);
  // A tracker or peer that comes back after an outage is reached within
  // seconds; gRPC's own back-off between reconnections grows to 2 minutes.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  auto channel = grpc::CreateCustomChannel(target, creds, args);
  if (channel == nullptr) return zv::Fail(zv::Errorf("failed to establish grpc connection %+v", target));
  return channel;
}

zv::Result<ServerIdentity> WritePeerIdentity(const zv::Context& ctx, const std::string& folder,
                                             const SignedCertificate& signed_cert) {
  auto pem = enc::Base64Decode(signed_cert.certificate, enc::Base64Scheme{});
  if (!pem) return zv::Fail(pem.error());
  // An authority that answers the bare DER gets it wrapped, so that the
  // file and the TLS server always see PEM.
  if (pem->rfind("-----BEGIN", 0) != 0) {
    if (!IsCertificate(*pem)) return zv::Fail(zv::Error("signed certificate is neither PEM nor DER"));
    *pem = platform::jws::PemEncode("CERTIFICATE", *pem);
  }
  commons::utils::osutil::AtomicWriteFileHelper writer;
  if (auto st = writer.WriteFile(ctx, folder + "/" + kPeerCertFile, *pem, 0600); !st) return zv::Fail(st.error());
  // The file keeps the block type other readers of the folder expect.
  const std::string file_key = platform::jws::PemEncode("PRIVATE KEY", signed_cert.private_key);
  if (auto st = writer.WriteFile(ctx, folder + "/" + kPeerKeyFile, file_key, 0600); !st) return zv::Fail(st.error());
  return ServerIdentity{*pem, platform::jws::PemEncode("RSA PRIVATE KEY", signed_cert.private_key)};
}

}  // namespace zv::p2p::client::service::certificate
