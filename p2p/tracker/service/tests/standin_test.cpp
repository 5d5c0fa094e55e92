// Join, certificates and high availability against the stand-in of the
// access service: real tokens, real platform-configuration revisions.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "accessclient/service/tests/standin_client_fixture.h"
#include "api/access/config/config.h"
#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/auth/key_util.h"
#include "p2p/common/testing/doubles.h"
#include "p2p/tracker/service/ha_service.h"
#include "p2p/tracker/service/join_service.h"
#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "platform/testing/sync.h"
#include "testing/standin/standin.h"

namespace zv::p2p::tracker::service {
namespace {

using json = nlohmann::ordered_json;
namespace jws = platform::jws;

constexpr const char* kKey = "00112233445566778899aabbccddeeff";
constexpr const char* kOtherKey = "ffeeddccbbaa99887766554433221100";
const std::string kSetConfig = "/com.zorvik.access.v1.config.PlatformConfigResource/SetConfig";

std::string SignJoin(const std::string& key_hex, const json& claims, std::string kid = "",
                     jws::Algorithm alg = jws::Algorithm::kHS256) {
  auto raw = commons::crypto::primitives::HexDecode(key_hex);
  auto key = jws::Key::Hmac(common::keyutil::Pkcs7(*raw));
  json header = {{"alg", std::string(jws::AlgorithmName(alg))}, {"typ", "JWT"}};
  if (!kid.empty()) header["kid"] = kid;
  return jws::Sign(header, claims, *key).value_or("");
}

class AgainstStandin : public accessclient::service::StandinClientFixture {
 protected:
  AgainstStandin() : StandinClientFixture("zvrp@node1") {}
  void SetUp() override {
    StandinClientFixture::SetUp();
    access_ = common::accesswrapper::NewAccessWrapper(client_);
  }
  void TearDown() override {
    for (auto& ha : running_) ha->StopHaDaemon();  // also after a failed assertion
    for (auto& t : daemons_) t.join();
    StandinClientFixture::TearDown();
  }
  std::shared_ptr<HaService> Ha(const std::string& self, std::string join_key = "",
                                std::chrono::nanoseconds check_period = std::chrono::nanoseconds::zero()) {
    config::TrackerConfigImpl raw;
    raw.SelfAddress = self;
    raw.NodeId = "node-" + self;
    raw.JoinKey = std::move(join_key);
    HaOptions options;
    options.read_retry_pause = std::chrono::milliseconds(10);
    options.check_period = check_period;
    return NewHaService(ctx_, loggers_, config::NewTrackerConfig(raw), access_, options);
  }
  // Replaces an entry as another tracker would, and tells every stream.
  void Replace(const std::string& key, const std::string& text) {
    standin_->PutConfig(key, text);
    api::access::config::AffectedConfigsResponse notice;
    *notice.mutable_configuration() = *standin_->Config(key);
    notice.set_type(api::access::config::UPDATE);
    (void)standin_->PushConfigNotice(notice);
  }
  int SetConfigCalls() const {
    int n = 0;
    for (const auto& r : standin_->Requests()) n += r.path == kSetConfig;
    return n;
  }
  static json Claims(const std::string& token) {
    auto t = jws::Parse(token);
    EXPECT_TRUE(t);
    return t ? t->claims : json();
  }

  zv::Context ctx_ = zv::Context::Background();
  common::testing::Loggers loggers_;
  std::shared_ptr<common::accesswrapper::AccessWrapper> access_;
  // Runs the daemon of `ha` until the test ends.
  void Daemon(const std::shared_ptr<HaService>& ha) {
    running_.push_back(ha);
    daemons_.emplace_back([this, ha] { ha->StartHaDaemon(ctx_); });
  }

  std::vector<std::thread> daemons_;
  std::vector<std::shared_ptr<HaService>> running_;
};

using JoinAgainstStandin = AgainstStandin;

TEST_F(JoinAgainstStandin, JoinTokens) {
  standin_->PutConfig(kJoinKeyConfigKey, json{{"key", kKey}}.dump());
  const std::int64_t now = 1'700'000'000'000;
  auto join = NewJoinService(ctx_, loggers_, config::NewTrackerConfig({}), access_, Ha("t:1"), [&] { return now; });
  struct Case {
    std::string name, token;
    std::optional<std::string> error;  // none: accepted
  };
  const json in_date = {{"iat", now - 1000}, {"exp", now + 1}, {"iss", "10.0.0.5:8088"}};
  const std::vector<Case> cases = {
      {"one millisecond ahead", SignJoin(kKey, in_date), std::nullopt},
      {"wrong kid", SignJoin(kKey, in_date, "not-the-key-id"), std::nullopt},
      {"HS512", SignJoin(kKey, in_date, "", jws::Algorithm::kHS512), std::nullopt},
      {"exp now", SignJoin(kKey, {{"exp", now}, {"iss", "x"}}),
       "token expires at 1700000000000 but verification faild at 1700000000000"},
      {"no exp", SignJoin(kKey, {{"iss", "x"}}), "token expires at 0 but verification faild at 1700000000000"},
      {"another key", SignJoin(kOtherKey, in_date), "signature"},
      {"garbage", "a.b", "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = join->VerifyJoinRequest(ctx_, c.token);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, "10.0.0.5:8088");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(*c.error), std::string::npos) << r.error().Text();
    }
  }
  // An RSA-signed token never verifies with the HMAC key.
  auto rsa = standin_->IssueToken(in_date);
  ASSERT_TRUE(rsa);
  EXPECT_FALSE(join->VerifyJoinRequest(ctx_, *rsa));
}

TEST_F(JoinAgainstStandin, TheKeyIsReadAtEachJoin) {
  standin_->PutConfig(kJoinKeyConfigKey, json{{"key", kKey}}.dump());
  auto ha = Ha("t:1");
  auto join = NewJoinService(ctx_, loggers_, config::NewTrackerConfig({}), access_, ha);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const json claims = {{"exp", now + 3'600'000}, {"iss", "p:1"}};
  ASSERT_TRUE(join->VerifyJoinRequest(ctx_, SignJoin(kKey, claims)));
  Replace(kJoinKeyConfigKey, json{{"key", kOtherKey}}.dump());
  ASSERT_TRUE(platform::testing::Eventually(
      [&] { return join->VerifyJoinRequest(ctx_, SignJoin(kOtherKey, claims)).has_value(); }));
  EXPECT_FALSE(join->VerifyJoinRequest(ctx_, SignJoin(kKey, claims)));

  // No key, or one that is not hexadecimal: every join fails, also one
  // signed with the padding of an empty key.
  for (const std::string stored : {"", "null", "not-hex"}) {
    SCOPED_TRACE(stored);
    Replace(kJoinKeyConfigKey, json{{"key", stored}}.dump());
    ASSERT_TRUE(platform::testing::Eventually(
        [&] { return !join->VerifyJoinRequest(ctx_, SignJoin(kOtherKey, claims)).has_value(); }));
    EXPECT_FALSE(join->VerifyJoinRequest(ctx_, SignJoin("", claims)));
    EXPECT_FALSE(GetPaddedJoinKey(ctx_, *ha));
  }
}

TEST_F(JoinAgainstStandin, TokensIssuedByTheAccessService) {
  auto join = NewJoinService(ctx_, loggers_, config::NewTrackerConfig({}), access_, Ha("t:1"));
  auto certs = NewCertificateService(ctx_, loggers_, access_);
  auto work = join->CreatePeerWorkToken(ctx_, "10.0.0.5:8088");
  ASSERT_TRUE(work) << work.error().Text();
  auto w = Claims(*work);
  EXPECT_EQ(w["sub"], standin_->AccessServiceId() + "/users/peer/10.0.0.5:8088");
  EXPECT_EQ(w["scp"], "api:*");
  EXPECT_EQ(w["aud"], "zvrp@*");
  EXPECT_EQ(w["exp"].get<std::int64_t>() - w["iat"].get<std::int64_t>(), 3600);

  auto pair = accessclient::service::CertificateService::GenerateTlsKeyPair();
  ASSERT_TRUE(pair);
  auto cert = certs->GenerateCertificate(ctx_, jws::Base64StdEncode(pair->first), "10.0.0.5");
  ASSERT_TRUE(cert) << cert.error().Text();
  auto c = Claims(*cert);
  EXPECT_EQ(c["sub"], standin_->AccessServiceId() + "/users/peer/10.0.0.5");
  EXPECT_EQ(c["scp"], "");  // one empty scope
  EXPECT_EQ(c["aud"], "zvrp@*");
  EXPECT_EQ(c["exp"].get<std::int64_t>() - c["iat"].get<std::int64_t>(), 30);
  auto signed_cert = jws::Base64StdDecode(c["ext"].get<std::string>());  // the access service's answer, unchanged
  ASSERT_TRUE(signed_cert);
  EXPECT_FALSE(signed_cert->empty());

  auto root = certs->GetRootCertificate(ctx_);
  ASSERT_TRUE(root) << root.error().Text();
  auto r = Claims(*root);
  EXPECT_EQ(r["ext"], jws::Base64StdEncode(standin_->Authority().RootDer()));
  EXPECT_EQ(r["sub"], standin_->AccessServiceId());
  EXPECT_EQ(r["exp"].get<std::int64_t>() - r["iat"].get<std::int64_t>(), 30);

  // A token service that fails after the signing: the error and no token.
  standin_->ScriptGrpc("/com.zorvik.access.v1.token.TokenResource/CreateOrRefreshToken",
                       {grpc::StatusCode::UNAVAILABLE, "down"});
  auto failed = certs->GenerateCertificate(ctx_, jws::Base64StdEncode(pair->first), "10.0.0.5");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(loggers_.log->Has("error Couldn't sign certificate"));
}

using HaAgainstStandin = AgainstStandin;

struct Roles {
  std::atomic<int> leading{0}, following{0};
  std::atomic<bool> leads{false};  // the role of the last switch
  std::mutex mu;
  std::vector<std::string> targets;
  void Attach(HaService& ha) {
    ha.RegisterLeaderHandler(zv::Context::Background(), [this](const zv::Context&) {
      ++leading;
      leads = true;
    });
    ha.RegisterProxyHandler(zv::Context::Background(),
                            [this](const zv::Context&, std::shared_ptr<grpc::Channel> conn) {
                              ASSERT_TRUE(conn);
                              ++following;
                              leads = false;
                            });
  }
};

TEST_F(HaAgainstStandin, AFreePositionIsTakenByExactlyOne) {
  for (const std::string stored : {"", "null", R"({"address":""})", R"({"address":"null","node_id":"x"})"}) {
    SCOPED_TRACE(stored);
    Replace(kLeaderTrackerKey, stored);
    auto a = Ha("tracker-a:8852"), b = Ha("tracker-b:8852");
    Roles ra, rb;
    ra.Attach(*a);
    rb.Attach(*b);
    auto fa = std::async(std::launch::async, [&] { return a->CompeteOnLeaderPosition(ctx_); });
    auto fb = std::async(std::launch::async, [&] { return b->CompeteOnLeaderPosition(ctx_); });
    auto wa = fa.get(), wb = fb.get();
    ASSERT_TRUE(wa) << wa.error().Text();
    ASSERT_TRUE(wb) << wb.error().Text();
    EXPECT_EQ(*wa, *wb);
    EXPECT_TRUE(*wa == "tracker-a:8852" || *wa == "tracker-b:8852") << *wa;
    EXPECT_EQ(ra.leading + rb.leading, 1);
    EXPECT_EQ(ra.following + rb.following, 1);
    auto stored_now = json::parse(standin_->Config(kLeaderTrackerKey)->config());
    EXPECT_EQ(stored_now["address"], *wa);
    EXPECT_EQ(stored_now["node_id"], "node-" + *wa);
    EXPECT_EQ(a->CachedLeader()->Address, *wa);
  }
}

TEST_F(HaAgainstStandin, ARestartUnderItsOwnAddressLeadsWithoutAWrite) {
  standin_->PutConfig(kLeaderTrackerKey, json{{"address", "tracker-a:8852"}, {"node_id", "n"}}.dump());
  auto a = Ha("tracker-a:8852");
  Roles ra;
  ra.Attach(*a);
  auto leader = a->CompeteOnLeaderPosition(ctx_);
  ASSERT_TRUE(leader);
  EXPECT_EQ(*leader, "tracker-a:8852");
  EXPECT_EQ(ra.leading, 1);
  EXPECT_EQ(SetConfigCalls(), 0);
}

TEST_F(HaAgainstStandin, TheDaemonReplacesOnlyTheLeaderItKnows) {
  standin_->PutConfig(kLeaderTrackerKey, json{{"address", "gone:8852"}}.dump());
  auto a = Ha("tracker-a:8852");
  Roles ra;
  ra.Attach(*a);
  daemons_.emplace_back([&] { a->StartHaDaemon(ctx_); });
  ASSERT_TRUE(platform::testing::Eventually([&] { return a->GetRevision(ctx_) == 1; }));
  // A report about an earlier leader: one more read, nothing written.
  a->ReportErrorToDaemon(ctx_, 0);
  ASSERT_TRUE(platform::testing::Eventually([&] { return a->GetRevision(ctx_) == 2; }));
  EXPECT_EQ(SetConfigCalls(), 0);
  EXPECT_EQ(ra.leading, 0);
  EXPECT_FALSE(loggers_.log->Has("Leader failed to respond"));
  // A report about the leader it knows: this tracker takes over.
  a->ReportErrorToDaemon(ctx_, a->GetRevision(ctx_));
  ASSERT_TRUE(platform::testing::Eventually([&] { return ra.leading == 1; }));
  EXPECT_EQ(json::parse(standin_->Config(kLeaderTrackerKey)->config())["address"], "tracker-a:8852");
  EXPECT_TRUE(loggers_.log->Has("info Leader failed to respond, trying to replace it"));
  ASSERT_TRUE(platform::testing::Eventually([&] { return a->GetRevision(ctx_) >= 4; }));
  a->StopHaDaemon();
  daemons_.back().join();
  daemons_.pop_back();
  // After the daemon, a report returns at once.
  auto late = std::async(std::launch::async, [&] { a->ReportErrorToDaemon(ctx_, a->GetRevision(ctx_)); });
  EXPECT_EQ(late.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST_F(HaAgainstStandin, AStaleLeaderIsSwitchedOnce) {
  standin_->PutConfig(kLeaderTrackerKey, json{{"address", "tracker-a:8852"}}.dump());
  auto a = Ha("tracker-a:8852");
  Roles ra;
  ra.Attach(*a);
  ASSERT_TRUE(a->CompeteOnLeaderPosition(ctx_));
  ASSERT_EQ(ra.leading, 1);
  ASSERT_TRUE(a->HandleStaleLeader(ctx_));  // unchanged: nothing to do
  EXPECT_EQ(ra.leading + ra.following, 1);
  Replace(kLeaderTrackerKey, json{{"address", "tracker-b:8852"}}.dump());
  ASSERT_TRUE(platform::testing::Eventually([&] {
    auto r = a->GetLeaderFromConfig(ctx_);
    return r && r->value.Address == "tracker-b:8852";
  }));
  std::vector<std::future<zv::Status>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return a->HandleStaleLeader(ctx_); }));
  }
  for (auto& c : callers) EXPECT_TRUE(c.get());
  EXPECT_EQ(ra.following, 1);
  EXPECT_EQ(a->CachedLeader()->Address, "tracker-b:8852");
}

// A follower that took the lead while the leader was alive (a report that
// was not about an unreachable leader): the old leader finds at its next
// check that the entry names the other tracker and steps down, so the two
// lead together for one check period at most.
TEST_F(HaAgainstStandin, AReplacedLeaderStepsDownAtItsNextCheck) {
  Replace(kLeaderTrackerKey, "");
  const auto period = std::chrono::milliseconds(20);
  auto a = Ha("tracker-a:8852", "", period), b = Ha("tracker-b:8852", "", period);
  Roles ra, rb;
  ra.Attach(*a);
  rb.Attach(*b);
  Daemon(a);
  Daemon(b);
  ASSERT_EQ(a->CompeteOnLeaderPosition(ctx_).value_or(""), "tracker-a:8852");
  ASSERT_EQ(b->CompeteOnLeaderPosition(ctx_).value_or(""), "tracker-a:8852");
  ASSERT_TRUE(ra.leads);
  ASSERT_FALSE(rb.leads);
  ASSERT_TRUE(platform::testing::Eventually([&] { return b->GetRevision(ctx_) >= 1; }));

  b->ReportErrorToDaemon(ctx_, b->GetRevision(ctx_));
  ASSERT_TRUE(platform::testing::Eventually(
      [&] { return rb.leads && !ra.leads && a->CachedLeader()->Address == "tracker-b:8852"; }))
      << [&] {
    std::string all;
    for (const auto& l : loggers_.log->LeveledLines()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(json::parse(standin_->Config(kLeaderTrackerKey)->config())["address"], "tracker-b:8852");
  // One switch each way: the checks that found the entry unchanged switched
  // nothing.
  EXPECT_EQ(ra.leading, 1);
  EXPECT_EQ(ra.following, 1);
  EXPECT_EQ(rb.following, 1);
  EXPECT_EQ(rb.leading, 1);
  EXPECT_EQ(a->CachedLeader()->Address, "tracker-b:8852");
  EXPECT_TRUE(loggers_.log->Has("Leader entry names tracker-b:8852, not this tracker: stepping down"));
  a->StopHaDaemon();  // before the roles they switch go
  b->StopHaDaemon();
}

// A follower whose leader was replaced by a third tracker follows the entry
// at its next check, without waiting for one of its own calls to fail; it
// writes nothing.
TEST_F(HaAgainstStandin, AFollowerFollowsTheEntryToANewLeader) {
  standin_->PutConfig(kLeaderTrackerKey, json{{"address", "tracker-b:8852"}}.dump());
  auto a = Ha("tracker-a:8852", "", std::chrono::milliseconds(20));
  Roles ra;
  ra.Attach(*a);
  Daemon(a);
  ASSERT_EQ(a->CompeteOnLeaderPosition(ctx_).value_or(""), "tracker-b:8852");
  ASSERT_EQ(ra.following, 1);
  const int writes = SetConfigCalls();
  Replace(kLeaderTrackerKey, json{{"address", "tracker-c:8852"}}.dump());
  // The switch records the new leader once its handlers have run.
  ASSERT_TRUE(platform::testing::Eventually(
      [&] { return ra.following == 2 && a->CachedLeader()->Address == "tracker-c:8852"; }));
  EXPECT_FALSE(ra.leads);
  EXPECT_EQ(SetConfigCalls(), writes);
  EXPECT_TRUE(loggers_.log->Has("Leader entry names tracker-c:8852 instead of tracker-b:8852: following it"));
  a->StopHaDaemon();  // before the roles it switches go
}

TEST_F(HaAgainstStandin, AConnectionThatCannotBeOpenedStopsTheSwitch) {
  standin_->PutConfig(kLeaderTrackerKey, json{{"address", "tracker-b:8852"}}.dump());
  config::TrackerConfigImpl raw;
  raw.SelfAddress = "tracker-a:8852";
  HaOptions options;
  std::vector<std::string> targets;
  options.open_connection = [&](const zv::Context&, const std::string& target)
      -> zv::Result<std::shared_ptr<grpc::Channel>> {
    targets.push_back(target);
    if (targets.size() > 1) return zv::Fail(zv::Error("couldn't find access root certificate"));
    return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  };
  auto a = NewHaService(ctx_, loggers_, config::NewTrackerConfig(raw), access_, options);
  Roles first, second, third;
  first.Attach(*a);
  second.Attach(*a);
  third.Attach(*a);
  auto r = a->CompeteOnLeaderPosition(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to init grpc connection for proxy tracker couldn't find access root certificate");
  EXPECT_EQ(first.following, 1);
  EXPECT_EQ(second.following + third.following, 0);
  EXPECT_EQ(targets, (std::vector<std::string>{"tracker-b:8852", "tracker-b:8852"}));
  EXPECT_EQ(a->CachedLeader()->Address, "tracker-b:8852");
}

TEST_F(HaAgainstStandin, JoinKeys) {
  // A configured key overrides the stored one and refuses generation.
  standin_->PutConfig(kJoinKeyConfigKey, json{{"key", kKey}}.dump());
  auto configured = Ha("tracker-a:8852", kOtherKey);
  auto key = configured->AttemptToWriteAndGetInitialJoinKey(ctx_);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, kOtherKey);
  EXPECT_EQ(json::parse(standin_->Config(kJoinKeyConfigKey)->config())["key"], kOtherKey);
  auto refused = configured->GenerateAndAttemptToSetJoinKey(ctx_, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "could not generate join key. join key is provided by the tracker configuration");
  // A stored key is taken as it is.
  auto plain = Ha("tracker-b:8852");
  EXPECT_EQ(plain->AttemptToWriteAndGetInitialJoinKey(ctx_).value_or(""), kOtherKey);
}

TEST_F(HaAgainstStandin, RacingGeneratorsAgreeOnOneKey) {
  for (const std::string stored : {"", R"({"key":"null"})"}) {
    SCOPED_TRACE(stored);
    Replace(kJoinKeyConfigKey, stored);
    auto a = Ha("tracker-a:8852"), b = Ha("tracker-b:8852");
    auto fa = std::async(std::launch::async, [&] { return a->AttemptToWriteAndGetInitialJoinKey(ctx_); });
    auto fb = std::async(std::launch::async, [&] { return b->AttemptToWriteAndGetInitialJoinKey(ctx_); });
    auto ka = fa.get(), kb = fb.get();
    ASSERT_TRUE(ka) << ka.error().Text();
    ASSERT_TRUE(kb) << kb.error().Text();
    EXPECT_EQ(*ka, *kb);
    EXPECT_EQ(ka->size(), 32u);
    EXPECT_EQ(json::parse(standin_->Config(kJoinKeyConfigKey)->config())["key"], *ka);
  }
}

}  // namespace
}  // namespace zv::p2p::tracker::service
