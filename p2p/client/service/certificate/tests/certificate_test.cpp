// The peer's join and certificates against the tracker's join and
// certificate services over the stand-in of the access service, served on
// loopback ports as the tracker's plain port serves them: the work token,
// the root from the plain port, the fallback, a wrong join key, the signed
// certificate and a TLS connection that trusts the pool.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "accessclient/service/tests/standin_client_fixture.h"
#include "commons/crypto/primitives/encoding.h"
#include "p2p/client/service/authentication.h"
#include "p2p/client/service/certificate/certificate.h"
#include "p2p/client/service/key_util.h"
#include "p2p/common/auth/key_util.h"
#include "p2p/common/testing/doubles.h"
#include "p2p/tracker/service/ha_service.h"
#include "p2p/tracker/service/join_service.h"
#include "platform/grpcutil/metadata.h"
#include "peer_join.grpc.pb.h"
#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "platform/testing/temp_dir.h"
#include "root_certificate.grpc.pb.h"

namespace zv::p2p::client::service::certificate {
namespace {

namespace pb = com::zorvik::p2p::v1::tracker;
namespace jws = platform::jws;
constexpr const char* kKey = "00112233445566778899aabbccddeeff";

// The tracker's plain port: approve and certificate tokens checked with the
// padded join key, answers from the tracker's certificate service.
class PlainPort final : public pb::RootCertificateResource::Service, public pb::PeerJoinResource::Service {
 public:
  PlainPort(std::shared_ptr<tracker::service::CertificateService> certs, bool refuse_root,
            std::shared_ptr<tracker::service::JoinService> join = nullptr)
      : certs_(std::move(certs)), join_(std::move(join)), refuse_root_(refuse_root) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(static_cast<pb::RootCertificateResource::Service*>(this));
    b.RegisterService(static_cast<pb::PeerJoinResource::Service*>(this));
    server_ = b.BuildAndStart();
  }
  ~PlainPort() override { server_->Shutdown(); }
  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

  grpc::Status GetRootCertificate(grpc::ServerContext*, const pb::GetRootCertificateRequest* req,
                                  pb::GetRootCertificateResponse* resp) override {
    if (refuse_root_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "plain port refused");
    if (!Verify(req->approve_token())) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad approve token");
    auto root = certs_->GetRootCertificate(zv::Context::Background());
    if (!root) return grpc::Status(grpc::StatusCode::UNKNOWN, root.error().Text());
    resp->set_root_certificate(*root);
    return grpc::Status::OK;
  }
  grpc::Status SignCertificate(grpc::ServerContext*, const pb::SignCertificateRequest* req,
                               pb::SignCertificateResponse* resp) override {
    auto token = Verify(req->peer_certificate_token());
    if (!token) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad certificate token");
    auto claims = common::keyutil::CertificateClaims::FromJson(token->claims);
    if (!claims) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, claims.error().Text());
    last_claims = token->claims;
    auto cert = certs_->GenerateCertificate(zv::Context::Background(), claims->PublicKey, claims->SubjectIpOrDns);
    if (!cert) return grpc::Status(grpc::StatusCode::UNKNOWN, cert.error().Text());
    resp->set_signed_certificate_token(*cert);
    return grpc::Status::OK;
  }

  grpc::Status ExchangeAuth(grpc::ServerContext*, const pb::ExchangeAuthRequest* req,
                            pb::ExchangeAuthResponse* resp) override {
    auto peer = join_->VerifyJoinRequest(zv::Context::Background(), req->join_token());
    if (!peer) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, peer.error().Text());
    auto work = join_->CreatePeerWorkToken(zv::Context::Background(), *peer);
    if (!work) return grpc::Status(grpc::StatusCode::UNKNOWN, work.error().Text());
    resp->set_access_token(*work);
    return grpc::Status::OK;
  }

  grpc::Status FindIp(grpc::ServerContext* c, const pb::FindIpRequest*, pb::FindIpResponse* resp) override {
    std::string peer = c->peer();  // "ipv4:127.0.0.1:port"
    if (peer.rfind("ipv4:", 0) == 0) peer = peer.substr(5);
    resp->set_ip(peer);
    return grpc::Status::OK;
  }

  nlohmann::ordered_json last_claims;

 private:
  std::optional<jws::Token> Verify(const std::string& token) {
    auto raw = commons::crypto::primitives::HexDecode(kKey);
    auto key = jws::Key::Hmac(common::keyutil::Pkcs7(*raw));
    auto t = jws::ParseAndVerify(token, *key, {jws::Algorithm::kHS256});
    if (!t) return std::nullopt;
    return *t;
  }
  std::shared_ptr<tracker::service::CertificateService> certs_;
  std::shared_ptr<tracker::service::JoinService> join_;
  bool refuse_root_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

class CertificateTest : public accessclient::service::StandinClientFixture {
 protected:
  CertificateTest() : StandinClientFixture("zvrp@node1") {}
  void SetUp() override {
    StandinClientFixture::SetUp();
    tracker_certs_ = tracker::service::NewCertificateService(
        zv::Context::Background(), loggers_, common::accesswrapper::NewAccessWrapper(client_));
    raw_.JoinKey = kKey;
    raw_.SelfGrpcAddress = "127.0.0.1:18090";
    raw_.CertificatesFolderPath = dir_.Path() + "/security/certificates";
    raw_.DepotrixUrl = standin_->RepositoryUrl();
    raw_.AccessUrl = standin_->AccessUrl();
    raw_.TrackerUrl = "127.0.0.1:18852";
  }
  zv::Result<std::shared_ptr<ClientCertificateService>> Start(PlainPort& plain, PlainPort* secured = nullptr) {
    cfg_ = config::NewClientConfig(raw_, nullptr);
    auto access = InitAccessClient(*cfg_, loggers_.log);
    return NewCertificateService(zv::Context::Background(), loggers_, cfg_, access,
                                 [&](bool tls) -> zv::Result<std::shared_ptr<RootStub>> {
                                   if (tls && secured == nullptr) return zv::Fail(zv::Error("no system-trusted port"));
                                   return pb::RootCertificateResource::NewStub((tls ? *secured : plain).Channel());
                                 });
  }
  std::string RootPem() { return jws::PemEncode("CERTIFICATE", standin_->Authority().RootDer()); }

  common::testing::Loggers loggers_;
  platform::testing::TempDir dir_{"peer-certs"};
  config::ActualClientConfig raw_;
  std::shared_ptr<config::ClientConfig> cfg_;
  std::shared_ptr<tracker::service::CertificateService> tracker_certs_;
};

TEST_F(CertificateTest, RootFromThePlainPortSignedCertificateAndTls) {
  PlainPort plain(tracker_certs_, false);
  auto certs = Start(plain);
  ASSERT_TRUE(certs) << certs.error().Text();
  const std::string folder = raw_.CertificatesFolderPath;
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream root_file(folder + "/" + kAccessRootFile);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(root_file), {}), RootPem());
  EXPECT_NE((*certs)->GetCertificatePool(zv::Context::Background()).find(RootPem()), std::string::npos);

  auto join = pb::PeerJoinResource::NewStub(plain.Channel());
  auto signed_cert = (*certs)->GenerateSignedCertificate(zv::Context::Background(), *join);
  ASSERT_TRUE(signed_cert) << signed_cert.error().Text();
  EXPECT_EQ(plain.last_claims["subject_ip_or_dns"], "127.0.0.1");
  EXPECT_EQ(plain.last_claims["exp"].get<std::int64_t>() - plain.last_claims["iat"].get<std::int64_t>(), 180000);
  std::vector<std::string> keys;
  for (auto it = plain.last_claims.begin(); it != plain.last_claims.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"exp", "iat", "public_key", "subject_ip_or_dns"}));

  auto identity = WritePeerIdentity(zv::Context::Background(), folder, *signed_cert);
  ASSERT_TRUE(identity) << identity.error().Text();
  for (const char* f : {kPeerCertFile, kPeerKeyFile, kAccessRootFile}) {
    ASSERT_EQ(::stat((folder + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  std::ifstream key_file(folder + "/" + kPeerKeyFile);
  auto block = jws::PemDecode(std::string(std::istreambuf_iterator<char>(key_file), {}));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "PRIVATE KEY");
  EXPECT_EQ(block->bytes, signed_cert->private_key);
  auto cert_block = jws::PemDecode(identity->certificate_pem);
  ASSERT_TRUE(cert_block);
  EXPECT_EQ(cert_block->type, "CERTIFICATE");

  // A TLS server with the signed certificate, reached through the pool.
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({identity->private_key_pem, identity->certificate_pem});
  PlainPort behind(tracker_certs_, false);
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  b.RegisterService(static_cast<pb::RootCertificateResource::Service*>(&behind));
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  auto channel = InitGrpcTlsClient(zv::Context::Background(), **certs, "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(channel);
  auto approve = keyutil::CreateTokenWithSignedPayload(nlohmann::ordered_json::object(), kKey);
  ASSERT_TRUE(approve);
  pb::GetRootCertificateRequest req;
  req.set_approve_token(*approve);
  pb::GetRootCertificateResponse resp;
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto status = pb::RootCertificateResource::NewStub(*channel)->GetRootCertificate(&call, req, &resp);
  EXPECT_TRUE(status.ok()) << status.error_message();
  server->Shutdown();
}

TEST_F(CertificateTest, FallsBackFromThePlainConnection) {
  PlainPort refusing(tracker_certs_, true);
  PlainPort secured(tracker_certs_, false);
  auto certs = Start(refusing, &secured);
  ASSERT_TRUE(certs) << certs.error().Text();
  EXPECT_TRUE(loggers_.log->Has(
      "Could not get root certificate from 127.0.0.1:8850 with insecure connection. Falling back to secure "
      "connection. Error: Error getting root certificate from tracker server. Do you have the correct join key?: "
      "plain port refused"))
      << loggers_.log->All();
}

TEST_F(CertificateTest, StartEndsWithoutTheRootCertificate) {
  PlainPort plain(tracker_certs_, false);
  struct Case {
    std::string name;
    std::function<void()> set;
    std::string error_prefix;
  } cases[] = {
      {"wrong join key", [&] { raw_.JoinKey = "ffeeddccbbaa99887766554433221100"; },
       "error getting root certificate from Access "},
      {"PEM in the root file",
       [&] {
         raw_.JoinKey = kKey;
         raw_.AccessRootCertificate = dir_.Path() + "/root.pem";
         std::ofstream(raw_.AccessRootCertificate) << RootPem();
       },
       "Couldn't decode root certificate "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    auto certs = Start(plain);
    ASSERT_FALSE(certs);
    EXPECT_EQ(certs.error().Text().rfind(c.error_prefix, 0), 0u) << certs.error().Text();
  }
}

TEST_F(CertificateTest, RootFileIsUsedWithoutAskingTheTracker) {
  PlainPort refusing(tracker_certs_, true);
  raw_.AccessRootCertificate = dir_.Path() + "/root.b64";
  const std::string b64 = jws::Base64StdEncode(standin_->Authority().RootDer());
  std::ofstream(raw_.AccessRootCertificate) << b64.substr(0, 40) << "\n" << b64.substr(40) << "\n";
  auto certs = Start(refusing);
  ASSERT_TRUE(certs) << certs.error().Text();
  std::ifstream root_file(raw_.CertificatesFolderPath + "/" + kAccessRootFile);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(root_file), {}), RootPem());
}

TEST_F(CertificateTest, JoinGetsAWorkTokenForTheOwnAddress) {
  standin_->PutConfig(tracker::service::kJoinKeyConfigKey, nlohmann::json{{"key", kKey}}.dump());
  auto access = common::accesswrapper::NewAccessWrapper(client_);
  tracker::service::HaOptions options;
  options.read_retry_pause = std::chrono::milliseconds(10);
  auto ha = tracker::service::NewHaService(zv::Context::Background(), loggers_,
                                           tracker::config::NewTrackerConfig({}), access, options);
  auto join = tracker::service::NewJoinService(zv::Context::Background(), loggers_,
                                               tracker::config::NewTrackerConfig({}), access, ha);
  PlainPort port(tracker_certs_, false, join);
  struct Case {
    std::string key;
    bool joins;
  } cases[] = {{kKey, true}, {"ffeeddccbbaa99887766554433221100", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    raw_.JoinKey = c.key;
    auto keys = NewKeyService(loggers_, config::NewClientConfig(raw_, nullptr),
                              pb::PeerJoinResource::NewStub(port.Channel()));
    auto st = keys->JoinDaemon(zv::Context::Background());
    ASSERT_EQ(static_cast<bool>(st), c.joins) << (st ? "" : st.error().Text());
    if (c.joins) {
      auto ctx = keys->AttachTokenToContext(zv::Context::Background());
      const auto* md = platform::grpcutil::OutgoingMetadata(ctx);
      ASSERT_TRUE(md);
      auto token = jws::Parse(md->find("system-auth")->second);
      ASSERT_TRUE(token);
      EXPECT_EQ(token->claims["sub"], standin_->AccessServiceId() + "/users/peer/127.0.0.1:18090");
    } else {
      EXPECT_EQ(st.error().Text().rfind("init application join request failed ", 0), 0u) << st.error().Text();
    }
    keys->Close(zv::Context::Background());
  }
}

TEST_F(CertificateTest, OwnAddressesFromTheTrackersViewOrTheInterfaces) {
  PlainPort port(tracker_certs_, false);
  raw_.SelfGrpcAddress.clear();
  auto cfg = config::NewClientConfig(raw_, nullptr);
  auto find_ip = FindIpWith(pb::PeerJoinResource::NewStub(port.Channel()), std::chrono::seconds(30));
  auto seen = find_ip(zv::Context::Background());
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(config::ExtractIp(*seen), "127.0.0.1");
  // The tracker sees a loopback address: the first other interface address.
  auto st = config::UpdateDefaultIps(zv::Context::Background(), *loggers_.log, *cfg, find_ip, [] {
    return zv::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1", "<nil>", "10.20.30.40"});
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(cfg->GetSelfGrpcAddress(), "10.20.30.40:8088");
  EXPECT_EQ(cfg->GetSelfHttpAddress(), "10.20.30.40:8089");
  EXPECT_TRUE(loggers_.log->Has("Got localhost address from tracker, attempting to find ip locally"));
}

}  // namespace
}  // namespace zv::p2p::client::service::certificate
