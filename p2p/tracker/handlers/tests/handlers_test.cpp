// The gRPC services of the tracker over doubles of its services, called
// through in-process servers so that metadata and statuses travel as they
// do on the wire.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <mutex>

#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/auth/key_util.h"
#include "p2p/common/testing/doubles.h"
#include "p2p/tracker/handlers/handlers.h"
#include "p2p/tracker/testing/doubles.h"
#include "platform/jws/jws.h"
#include "platform/jws/keys.h"

namespace zv::p2p::tracker::handlers {
namespace {

namespace jws = platform::jws;
using json = nlohmann::ordered_json;
using tracker::testing::FakeAuth;
using tracker::testing::FakeHa;
using tracker::testing::FakePeers;

constexpr const char* kKey = "00112233445566778899aabbccddeeff";

struct InProcess {
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

InProcess Serve(const std::vector<grpc::Service*>& services) {
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  for (auto* s : services) b.RegisterService(s);
  InProcess p;
  p.server = b.BuildAndStart();
  p.channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  return p;
}

// A leader whose RegisterPeer answers from a script and records the
// metadata it received.
class Leader final : public pb::PeerTrackingResource::Service {
 public:
  explicit Leader(std::vector<grpc::Status> script) : script_(std::move(script)) {}
  grpc::Status RegisterPeer(grpc::ServerContext* sc, const pb::RegisterPeerRequest*,
                            pb::RegisterPeerResponse*) override {
    std::lock_guard l(mu_);
    metadata_.clear();
    for (const auto& [k, v] : sc->client_metadata()) metadata_[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    ++calls_;
    if (script_.empty()) return grpc::Status::OK;
    auto st = script_.front();
    script_.erase(script_.begin());
    return st;
  }
  int Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::map<std::string, std::string> Metadata() {
    std::lock_guard l(mu_);
    return metadata_;
  }

 private:
  std::mutex mu_;
  std::vector<grpc::Status> script_;
  std::map<std::string, std::string> metadata_;
  int calls_ = 0;
};

class PeerHandlerTest : public ::testing::Test {
 protected:
  void Follow(Leader& leader) {
    leader_ = Serve({&leader});
    handler_ = InitPeerHandler(ctx_, loggers_, peers_, ha_, [this](std::chrono::nanoseconds d) {
      std::lock_guard l(mu_);
      sleeps_.push_back(d);
    });
    ha_->BecomeFollower(ctx_, [this] { return leader_.channel; });
    follower_ = Serve({handler_.get()});
  }
  grpc::Status Register() {
    auto stub = pb::PeerTrackingResource::NewStub(follower_.channel);
    grpc::ClientContext call;
    call.AddMetadata("system-auth", "work-token");
    call.AddMetadata("user-auth", "path-token");
    call.AddMetadata("x-other", "not passed on");
    pb::RegisterPeerRequest req;
    req.set_client_url("10.0.0.5:8088");
    pb::RegisterPeerResponse resp;
    return stub->RegisterPeer(&call, req, &resp);
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard l(mu_);
    return sleeps_;
  }

  zv::Context ctx_ = zv::Context::Background();
  common::testing::Loggers loggers_;
  std::shared_ptr<FakeHa> ha_ = std::make_shared<FakeHa>();
  std::shared_ptr<FakePeers> peers_ = std::make_shared<FakePeers>();
  std::shared_ptr<pb::PeerTrackingResource::Service> handler_;
  InProcess leader_, follower_;
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

TEST_F(PeerHandlerTest, FollowerForwardsAndReturnsTheLeadersStatus) {
  Leader leader({grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "token is invalid"),
                 grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "token is invalid")});
  Follow(leader);
  auto st = Register();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "token is invalid");
  EXPECT_TRUE(peers_->Calls().empty()) << "the follower's registry is not touched";
  auto md = leader.Metadata();
  EXPECT_EQ(md["system-auth"], "work-token");
  EXPECT_EQ(md["user-auth"], "path-token");
  EXPECT_FALSE(md.contains("x-other"));
  EXPECT_TRUE(ha_->Reports().empty()) << "only UNAVAILABLE is reported";
}

TEST_F(PeerHandlerTest, ForwardingRetriesOnceAfterTwoSeconds) {
  Leader leader({grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")});
  Follow(leader);
  auto st = Register();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(leader.Calls(), 2);
  EXPECT_EQ(Sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)});
  EXPECT_TRUE(ha_->Reports().empty());
}

TEST_F(PeerHandlerTest, AnUnavailableLeaderIsReportedWithTheRevisionReadFirst) {
  Leader leader({grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")});
  ha_->revision = 41;
  Follow(leader);
  auto st = Register();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(ha_->Reports(), std::vector<std::int64_t>{41});
}

TEST_F(PeerHandlerTest, LeaderServesFromItsOwnRegistryAfterEmptyingIt) {
  Leader leader({});
  Follow(leader);
  ha_->BecomeLeader(ctx_);
  auto st = Register();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(leader.Calls(), 0);
  EXPECT_EQ(peers_->Calls(), (std::vector<std::string>{"Refresh", "RegisterPeer 10.0.0.5:8088"}));
}

TEST_F(PeerHandlerTest, RegistryErrorsReachThePeerAsUnknown) {
  peers_->refuse = zv::Error("token is invalid");
  handler_ = InitPeerHandler(ctx_, loggers_, peers_, ha_);
  follower_ = Serve({handler_.get()});
  auto st = Register();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "token is invalid");
}

TEST(TrackerPeerHandlerTest, StaysLocalOnAFollower) {
  common::testing::Loggers loggers;
  auto peers = std::make_shared<FakePeers>();
  auto handler = NewTrackerPeerHandler(zv::Context::Background(), loggers, peers);
  auto srv = Serve({handler.get()});
  auto stub = pb::TrackerPeersResource::NewStub(srv.channel);
  grpc::ClientContext call;
  pb::ReportTrackerPeerAvailableRequest req;
  req.set_tracker_url("127.0.0.2:8852");
  pb::ReportTrackerPeerAvailableResponse resp;
  ASSERT_TRUE(stub->ReportTrackerPeerAvailable(&call, req, &resp).ok());
  EXPECT_EQ(peers->Calls(), std::vector<std::string>{"TrackerPeerAvailable 127.0.0.2:8852"});
}

class FakeCerts final : public service::CertificateService {
 public:
  zv::Result<std::string> GenerateCertificate(const zv::Context&, const std::string& public_key,
                                              const std::string& subject) override {
    ++made;
    return "signed:" + public_key + "@" + subject;
  }
  zv::Result<std::string> GetRootCertificate(const zv::Context&) override { return "root"; }
  std::atomic<int> made{0};
};

std::string Hs256(const json& claims, const std::string& key_hex = kKey) {
  auto raw = commons::crypto::primitives::HexDecode(key_hex);
  auto key = jws::Key::Hmac(common::keyutil::Pkcs7(*raw));
  return jws::Sign(jws::Algorithm::kHS256, claims, *key).value_or("");
}

class JoinHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ha_->join_key = kKey;
    join_ = NewPeerJoinHandler(ctx_, loggers_, nullptr, certs_, ha_);
    root_ = NewRootCertHandler(ctx_, loggers_, certs_, ha_);
    srv_ = Serve({join_.get(), root_.get()});
  }
  grpc::Status Sign(const std::string& token, std::string* out = nullptr) {
    grpc::ClientContext call;
    pb::SignCertificateRequest req;
    req.set_peer_certificate_token(token);
    pb::SignCertificateResponse resp;
    auto st = pb::PeerJoinResource::NewStub(srv_.channel)->SignCertificate(&call, req, &resp);
    if (out) *out = resp.signed_certificate_token();
    return st;
  }
  grpc::Status Root(const std::string& token) {
    grpc::ClientContext call;
    pb::GetRootCertificateRequest req;
    req.set_approve_token(token);
    pb::GetRootCertificateResponse resp;
    return pb::RootCertificateResource::NewStub(srv_.channel)->GetRootCertificate(&call, req, &resp);
  }

  zv::Context ctx_ = zv::Context::Background();
  common::testing::Loggers loggers_;
  std::shared_ptr<FakeHa> ha_ = std::make_shared<FakeHa>();
  std::shared_ptr<FakeCerts> certs_ = std::make_shared<FakeCerts>();
  std::shared_ptr<pb::PeerJoinResource::Service> join_;
  std::shared_ptr<pb::RootCertificateResource::Service> root_;
  InProcess srv_;
};

TEST_F(JoinHandlerTest, SignCertificateChecksTheSignatureButNotTheTimes) {
  auto rsa = jws::GenerateRsaKey(2048);
  ASSERT_TRUE(rsa);
  const json claims = {{"exp", 1000}, {"iat", 900}, {"public_key", "PK"}, {"subject_ip_or_dns", "10.0.0.5"}};
  struct Case {
    std::string name, token;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"HS256, expired long ago", Hs256(claims), true},
      {"RS256", jws::Sign(jws::Algorithm::kRS256, claims, *rsa).value_or(""), false},
      {"another key", Hs256(claims, "ffeeddccbbaa99887766554433221100"), false},
      {"no public key", Hs256({{"subject_ip_or_dns", "x"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = certs_->made;
    std::string signed_token;
    auto st = Sign(c.token, &signed_token);
    EXPECT_EQ(st.ok(), c.accepted) << st.error_message();
    if (c.accepted) {
      EXPECT_EQ(signed_token, "signed:PK@10.0.0.5");
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(certs_->made, before) << "no certificate is made";
    }
  }
}

TEST_F(JoinHandlerTest, ApproveTokenTimesAreChecked) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  struct Case {
    std::string name;
    json claims;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"no claims", json::object(), true},
      {"exp ahead", {{"exp", now + 600}}, true},
      {"exp past", {{"exp", now - 1}}, false},
      {"nbf ahead", {{"nbf", now + 600}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Root(Hs256(c.claims));
    EXPECT_EQ(st.ok(), c.accepted) << st.error_message();
    if (!c.accepted) {
      EXPECT_EQ(st.error_message(), "token validation failed");
    }
  }
}

TEST_F(JoinHandlerTest, NoJoinKeyRefusesBoth) {
  ha_->join_key = "";
  EXPECT_FALSE(Sign(Hs256({{"public_key", "PK"}, {"subject_ip_or_dns", "x"}})).ok());
  EXPECT_FALSE(Root(Hs256(json::object())).ok());
}

class RecordingUsage final : public callhome::UsageService {
 public:
  zv::Status LogTraffic(const zv::Context&, const callhome::Usage& u) override {
    std::lock_guard l(mu);
    seen.push_back(u);
    return zv::Ok();
  }
  std::mutex mu;
  std::vector<callhome::Usage> seen;
};

class RecordingTests final : public networktests::NetworkInspectService {
 public:
  zv::Status Conduct(const zv::Context&, const networktests::NetworkInspectDescriptor&,
                     const std::vector<service::PeerSnapshot>&) override {
    return zv::Ok();
  }
  std::optional<pb::PeerNetworkInspectDescriptor> AssignTest(const zv::Context&, const std::string&) override {
    return std::nullopt;
  }
  void HandleReport(const zv::Context&, const std::string&, const std::string& peer,
                    std::vector<common::stats::Recorder> results) override {
    std::lock_guard l(mu);
    reports.emplace_back(peer, std::move(results));
  }
  void Stop() override {}
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<common::stats::Recorder>>> reports;
};

class UsageHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = NewUsageHandler(zv::Context::Background(), loggers_, usage_, tests_, auth_);
    srv_ = Serve({handler_.get()});
  }
  grpc::Status Summaries(const pb::TestSummariesRequest& req) {
    grpc::ClientContext call;
    pb::TestSummariesResponse resp;
    return pb::UsageResource::NewStub(srv_.channel)->ReportTestSummaries(&call, req, &resp);
  }
  static pb::TestSummary Summary(bool with_file) {
    pb::TestSummary s;
    s.set_target_peer_url("10.0.0.6:8088");
    s.add_pieces_duration()->set_seconds(1);
    if (with_file) s.mutable_file_duration()->set_seconds(3);
    return s;
  }

  common::testing::Loggers loggers_;
  std::shared_ptr<RecordingUsage> usage_ = std::make_shared<RecordingUsage>();
  std::shared_ptr<RecordingTests> tests_ = std::make_shared<RecordingTests>();
  std::shared_ptr<FakeAuth> auth_ = std::make_shared<FakeAuth>();
  std::shared_ptr<pb::UsageResource::Service> handler_;
  InProcess srv_;
};

TEST_F(UsageHandlerTest, UsageRecordNamesItsValues) {
  grpc::ClientContext call;
  pb::ReportUsageRequest req;
  req.set_path("generic-local/a/b.bin");
  req.set_peer_address("10.0.0.5:8088");
  req.set_status(static_cast<pb::ReportUsageRequest::Status>(7));
  req.set_action(pb::ReportUsageRequest::DISTRIBUTE);
  pb::ReportUsageResponse resp;
  ASSERT_TRUE(pb::UsageResource::NewStub(srv_.channel)->ReportUsage(&call, req, &resp).ok());
  ASSERT_EQ(usage_->seen.size(), 1u);
  EXPECT_EQ(usage_->seen[0].Status, "7");
  EXPECT_EQ(usage_->seen[0].Action, "DISTRIBUTE");
  EXPECT_EQ(UsageStatusName(3), "FINISHED");
}

TEST_F(UsageHandlerTest, TestSummaries) {
  struct Case {
    std::string name;
    std::string source;
    std::vector<bool> with_file;
    bool accepted;
  };
  auth_->refused_peers = {"10.0.0.9:8088"};
  const std::vector<Case> cases = {
      {"complete", "10.0.0.5:8088", {true, true}, true},
      {"one summary without file duration", "10.0.0.5:8088", {true, false}, false},
      {"another peer's token", "10.0.0.9:8088", {true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests_->reports.clear();
    pb::TestSummariesRequest req;
    req.set_test_name("t1");
    req.set_source_peer_url(c.source);
    for (bool f : c.with_file) *req.add_summaries() = Summary(f);
    auto st = Summaries(req);
    EXPECT_EQ(st.ok(), c.accepted) << st.error_message();
    ASSERT_EQ(tests_->reports.size(), c.accepted ? 1u : 0u) << "a refused report reaches nothing";
    if (c.accepted) {
      EXPECT_EQ(tests_->reports[0].first, c.source);
      EXPECT_EQ(tests_->reports[0].second.size(), c.with_file.size());
      EXPECT_FALSE(tests_->reports[0].second[0].Err);
    }
  }
}

}  // namespace
}  // namespace zv::p2p::tracker::handlers
