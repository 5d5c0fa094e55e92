// Join tokens as the tracker checks them, and the work token's life: first
// join, refresh, failed refreshes, attachment to calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "accessclient/utils/joinkey/joinkey.h"
#include "commons/crypto/primitives/encoding.h"
#include "p2p/client/service/key_service.h"
#include "p2p/client/service/key_util.h"
#include "p2p/common/auth/key_util.h"
#include "p2p/common/testing/doubles.h"
#include "peer_join_mock.grpc.pb.h"
#include "platform/grpcutil/metadata.h"
#include "platform/jws/jws.h"
#include "platform/testing/sync.h"

namespace zv::p2p::client::service {
namespace {

namespace pb = com::zorvik::p2p::v1::tracker;
namespace jws = platform::jws;
using ::testing::_;
using ::testing::Invoke;

// The tracker's check: HS256 under the PKCS#7-padded key.
zv::Result<jws::Token> VerifyAsTracker(const std::string& token, const std::string& key_hex) {
  auto raw = commons::crypto::primitives::HexDecode(key_hex);
  if (!raw) return zv::Fail(raw.error());
  auto key = jws::Key::Hmac(common::keyutil::Pkcs7(*raw));
  if (!key) return zv::Fail(key.error());
  return jws::ParseAndVerify(token, *key, {jws::Algorithm::kHS256});
}

TEST(KeyUtilTest, KeysOfEveryLengthVerifyAtTheTracker) {
  for (int bytes : {16, 20, 32, 33, 64}) {
    SCOPED_TRACE(bytes);
    const std::string key(static_cast<std::size_t>(bytes * 2), 'a');
    auto token = keyutil::CreateTokenWithSignedPayload(keyutil::JoinClaims(1000, "10.0.0.1:8088"), key);
    ASSERT_TRUE(token) << token.error().Text();
    auto verified = VerifyAsTracker(*token, key);
    EXPECT_TRUE(verified) << verified.error().Text();
  }
  EXPECT_FALSE(keyutil::CreateTokenWithSignedPayload({}, "not hex"));
}

TEST(KeyUtilTest, HeaderAndClaims) {
  const std::string key = "00112233445566778899aabbccddeeff";
  auto token = keyutil::CreateTokenWithSignedPayload(keyutil::JoinClaims(1700000000000, "10.0.0.1:8088"), key);
  ASSERT_TRUE(token);
  auto parsed = jws::Parse(*token);
  ASSERT_TRUE(parsed);
  auto kid = accessclient::utils::joinkey::GetKeyId(key);
  ASSERT_TRUE(kid);
  EXPECT_EQ(parsed->header.dump(), R"({"alg":"HS256","kid":")" + *kid + R"(","typ":"JWT"})");
  EXPECT_EQ(parsed->claims.dump(), R"({"exp":1700003600000,"iat":1700000000000,"iss":"10.0.0.1:8088"})");
  // The approve token has no claims at all.
  auto approve = keyutil::CreateTokenWithSignedPayload(nlohmann::ordered_json::object(), key);
  ASSERT_TRUE(approve);
  EXPECT_EQ(jws::Parse(*approve)->claims.dump(), "{}");
}

class KeyServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<KeyService> Make(std::chrono::nanoseconds interval) {
    config::ActualClientConfig raw;
    raw.JoinKey = "00112233445566778899aabbccddeeff";
    raw.SelfGrpcAddress = "127.0.0.1:8088";
    raw.MaximumNumberOfCallRetries = 3;
    raw.MaximumErrorDelay = std::chrono::milliseconds(32);
    return NewKeyService(loggers_, config::NewClientConfig(raw, nullptr), stub_, {interval, [] { return 5000; }});
  }
  std::vector<std::string> Attached(KeyService& keys) {
    std::vector<std::string> out;
    auto ctx = keys.AttachTokenToContext(
        platform::grpcutil::AppendToOutgoingMetadata(zv::Context::Background(), "system-auth", "earlier"));
    for (const auto& [k, v] : *platform::grpcutil::OutgoingMetadata(ctx)) {
      if (k == "system-auth") out.push_back(v);
    }
    return out;
  }
  std::shared_ptr<pb::MockPeerJoinResourceStub> stub_ = std::make_shared<pb::MockPeerJoinResourceStub>();
  common::testing::Loggers loggers_;
};

TEST_F(KeyServiceTest, FailedFirstJoinStartsNothing) {
  EXPECT_CALL(*stub_, ExchangeAuth(_, _, _)).WillOnce(Invoke([](auto*, auto&, auto*) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad join token");
  }));
  auto keys = Make(std::chrono::hours(1));
  auto st = keys->JoinDaemon(zv::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "init application join request failed bad join token");
  EXPECT_TRUE(loggers_.log->Has("couldn't join to peers network bad join token"));
  EXPECT_EQ(Attached(*keys), (std::vector<std::string>{"earlier", ""}));
}

TEST_F(KeyServiceTest, RefreshReplacesTheTokenAndFailuresKeepTheLastOne) {
  std::atomic<int> calls{0};
  std::atomic<bool> refuse{false};
  EXPECT_CALL(*stub_, ExchangeAuth(_, _, _))
      .WillRepeatedly(Invoke([&](grpc::ClientContext*, const pb::ExchangeAuthRequest& req, pb::ExchangeAuthResponse* resp) {
        auto verified = VerifyAsTracker(req.join_token(), "00112233445566778899aabbccddeeff");
        EXPECT_TRUE(verified);
        if (verified) {
          EXPECT_EQ(verified->claims["exp"], 5000 + 3600000);
        }
        if (refuse) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "tracker down");
        resp->set_access_token("work-" + std::to_string(++calls));
        return grpc::Status::OK;
      }));
  auto keys = Make(std::chrono::milliseconds(20));
  ASSERT_TRUE(keys->JoinDaemon(zv::Context::Background()));
  EXPECT_TRUE(platform::testing::Eventually([&] { return calls >= 3; }));
  refuse = true;
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return loggers_.log->Has("error all attempts to register on tracker failed tracker down"); }));
  const auto attached = Attached(*keys);
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(attached[0], "earlier");
  EXPECT_EQ(attached[1].rfind("work-", 0), 0u);
  // A later refresh that succeeds again brings a new token.
  const int before = calls;
  refuse = false;
  EXPECT_TRUE(platform::testing::Eventually([&] { return calls > before; }));
  keys->Close(zv::Context::Background());
  const int after_close = calls;
  EXPECT_EQ(Attached(*keys)[1], "work-" + std::to_string(after_close));
}

}  // namespace
}  // namespace zv::p2p::client::service
