#include "testing/standin/tests/fixture.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <cstdio>
#include <thread>

#include "accessclient/utils/jointoken/jointoken.h"
#include "nlohmann/json.hpp"

namespace zv::testing::standin {

void StandinFixture::StartStandin(const std::function<void(Options&)>& change) {
  standin_.reset();
  Options o;
  o.join_key_hex = kJoinKeyHex;
  o.admin_password = kAdminPassword;
  o.log = [](std::string_view line) { std::fprintf(stderr, "standin: %.*s\n", static_cast<int>(line.size()), line.data()); };
  if (change) change(o);
  auto s = Standin::Start(o);
  ASSERT_TRUE(s) << s.error().Text();
  standin_ = std::move(*s);
  platform::http::ClientOptions copts;
  copts.base_url = "http://" + standin_->GrpcTarget();
  http_ = std::make_unique<platform::http::Client>(copts);
  channel_ = grpc::CreateChannel(standin_->GrpcTarget(), grpc::InsecureChannelCredentials());
}

std::string StandinFixture::JoinToken(const std::string& service_id, std::chrono::milliseconds age) const {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()) -
                   age;
  auto claims = accessclient::utils::jointoken::NewJoinClaims("node-a", service_id, now.count());
  auto token = accessclient::utils::jointoken::SignJoinToken(claims.ToJson(), kJoinKeyHex);
  EXPECT_TRUE(token);
  return token ? *token : "";
}

std::string StandinFixture::AdminToken() {
  auto resp = Post("/access/api/v1/registry/join", JoinToken("zvmt@abc"), "", "text/plain");
  EXPECT_EQ(resp.status, 200) << resp.body;
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  return j.is_object() ? j.value("token", "") : "";
}

platform::http::ClientResponse StandinFixture::Get(const std::string& path, const std::string& bearer) {
  platform::http::Header h;
  if (!bearer.empty()) h.Set("Authorization", "Bearer " + bearer);
  auto resp = http_->Get(zv::Context::Background(), path, h);
  EXPECT_TRUE(resp) << resp.error().Text();
  return resp ? *resp : platform::http::ClientResponse{};
}

platform::http::ClientResponse StandinFixture::Post(const std::string& path, const std::string& body,
                                                    const std::string& bearer, const std::string& content_type) {
  platform::http::Header h;
  if (!bearer.empty()) h.Set("Authorization", "Bearer " + bearer);
  auto resp = http_->Post(zv::Context::Background(), path, content_type, body, h);
  EXPECT_TRUE(resp) << resp.error().Text();
  return resp ? *resp : platform::http::ClientResponse{};
}

std::unique_ptr<grpc::ClientContext> StandinFixture::Call(const std::string& bearer) const {
  auto ctx = std::make_unique<grpc::ClientContext>();
  if (!bearer.empty()) ctx->AddMetadata("authorization", "Bearer " + bearer);
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return ctx;
}

}  // namespace zv::testing::standin
