// gRPC calls against an in-process stand-in, on the same port as REST.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

#include "api/access/serviceregistry/topology.h"
#include "testing/standin/api_names.h"
#include "testing/standin/tests/fixture.h"

namespace zv::testing::standin {
namespace {

class StandinGrpcTest : public StandinFixture {
 protected:
  void SetUp() override {
    StandinFixture::SetUp();
    admin_ = AdminToken();
    ASSERT_FALSE(admin_.empty());
  }

  // A token made through CreateOrRefreshToken.
  token::CreatedTokenResponse Create(const token::TokenCreateRefreshRequest& req) {
    token::CreatedTokenResponse resp;
    auto st = token::TokenResource::NewStub(channel_)->CreateOrRefreshToken(Call(admin_).get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  auth::TokenVerifyResponse Verify(const std::string& t, const std::string& audience) {
    auth::TokenVerifyRequest req;
    req.set_token(t);
    req.set_verify_audience(audience);
    auth::TokenVerifyResponse resp;
    auto st = auth::AuthenticationResource::NewStub(channel_)->VerifyToken(Call(admin_).get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  std::string admin_;
};

TEST_F(StandinGrpcTest, AccessServicesRefuseCallsWithoutAdminToken) {
  for (const std::string& bearer : {std::string(), std::string("x.y.z")}) {
    token::TokenExistsResponse exists;
    EXPECT_EQ(token::TokenResource::NewStub(channel_)->Exists(Call(bearer).get(), {}, &exists).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
    auth::TokenVerifyResponse verify;
    EXPECT_EQ(auth::AuthenticationResource::NewStub(channel_)->VerifyToken(Call(bearer).get(), {}, &verify)
                  .error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
    config::ConfigModel model;
    config::GetConfigRequest get;
    get.set_configkey("k");
    EXPECT_EQ(config::PlatformConfigResource::NewStub(channel_)->GetConfig(Call(bearer).get(), get, &model)
                  .error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
  }
  standin_->RevokeAdminTokens();
  token::TokenExistsResponse exists;
  EXPECT_EQ(token::TokenResource::NewStub(channel_)->Exists(Call(admin_).get(), {}, &exists).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(StandinGrpcTest, CreatedTokensCarryTheRequestedClaims) {
  token::TokenCreateRefreshRequest req;
  req.set_grant_type("client_credentials");
  req.set_scope("applied-permissions/user");
  req.mutable_username()->set_value("alice");
  req.mutable_audience()->set_value("zvmt@*");
  req.mutable_expires_in()->set_value(600);
  req.mutable_token_extension()->set_value(R"({"revocable":true})");
  req.set_refreshable(true);
  auto resp = Create(req);
  auto t = jws::ParseAndVerify(resp.access_token(), standin_->Authority().Key(), {jws::Algorithm::kRS256});
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->claims["scp"], "applied-permissions/user");
  EXPECT_EQ(t->claims["aud"], "zvmt@*");
  EXPECT_EQ(t->claims["sub"], standin_->AccessServiceId() + "/users/alice");
  EXPECT_EQ(t->claims["ext"], R"({"revocable":true})");
  EXPECT_EQ(t->claims["exp"].get<std::int64_t>() - t->claims["iat"].get<std::int64_t>(), 600);
  EXPECT_EQ(resp.expires_in(), 600);
  EXPECT_TRUE(resp.has_refresh_token());

  auto exists = [&](const std::string& id) {
    token::TokenExistsRequest e;
    e.set_token_id(id);
    token::TokenExistsResponse out;
    EXPECT_TRUE(token::TokenResource::NewStub(channel_)->Exists(Call(admin_).get(), e, &out).ok());
    return out.exists();
  };
  const std::string jti = t->claims["jti"];
  EXPECT_TRUE(exists(jti));
  EXPECT_FALSE(exists("unknown-id"));

  // A refresh token works once.
  token::TokenCreateRefreshRequest refresh;
  refresh.set_grant_type("refresh_token");
  refresh.mutable_refresh_token()->set_value(resp.refresh_token().value());
  EXPECT_FALSE(Create(refresh).access_token().empty());
  token::CreatedTokenResponse again;
  EXPECT_EQ(token::TokenResource::NewStub(channel_)->CreateOrRefreshToken(Call(admin_).get(), refresh, &again)
                .error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);

  token::RevokeTokenRequest revoke;
  revoke.set_token(resp.access_token());
  token::RevokeTokenResponse revoked;
  ASSERT_TRUE(token::TokenResource::NewStub(channel_)->RevokeToken(Call(admin_).get(), revoke, &revoked).ok());
  EXPECT_FALSE(exists(jti));
}

TEST_F(StandinGrpcTest, VerifyTokenChecksSignatureExpiryAndAudience) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto mint = [&](nlohmann::ordered_json claims) { return standin_->IssueToken(claims).value_or(""); };
  auto other = jws::GenerateRsaKey(2048);
  ASSERT_TRUE(other);
  struct Case {
    std::string name, token, audience;
    bool ok;
  };
  const Case cases[] = {
      {"type wildcard", mint({{"aud", "zvmt@*"}, {"exp", now + 60}}), "zvmt@abc", true},
      {"instance wildcard", mint({{"aud", "*@abc"}}), "zvmt@abc", true},
      {"one of a list", mint({{"aud", {"zvev@x", " zvmt@abc "}}}), "zvmt@abc", true},
      {"blank separated text is one entry", mint({{"aud", "zvev@x zvmt@abc"}}), "zvmt@abc", false},
      {"exp of 2^63 lies in the future", mint({{"aud", "*"}, {"exp", 9223372036854775808ull}}), "zvmt@abc", true},
      {"exp of 1e300 lies in the future", mint({{"aud", "*"}, {"exp", 1e300}}), "zvmt@abc", true},
      {"empty verify_audience is refused", mint({{"aud", "*"}}), "", false},
      {"other service", mint({{"aud", "zvev@*"}}), "zvmt@abc", false},
      {"two at signs", mint({{"aud", "zvmt@abc@x"}}), "zvmt@abc", false},
      {"no audience", mint({{"sub", "x"}}), "zvmt@abc", false},
      {"expired", mint({{"aud", "*"}, {"exp", now - 1}}), "zvmt@abc", false},
      {"foreign key", jws::Sign(jws::Algorithm::kRS256, {{"aud", "*"}}, *other).value_or(""), "zvmt@abc", false},
      {"not a token", "abc", "zvmt@abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Verify(c.token, c.audience);
    EXPECT_EQ(resp.successful(), c.ok) << resp.reason();
    EXPECT_EQ(resp.reason().empty(), c.ok);
  }
}

TEST_F(StandinGrpcTest, ExactlyOneOfRacingConfigWritersWins) {
  auto stub = config::PlatformConfigResource::NewStub(channel_);
  config::ConfigModel current;
  config::GetConfigRequest get;
  get.set_configkey("leader_tracker");
  ASSERT_TRUE(stub->GetConfig(Call(admin_).get(), get, &current).ok());
  EXPECT_EQ(current.revision(), 0);
  EXPECT_EQ(current.config(), "");

  // A change stream sees the winning write.
  auto stream_ctx = Call(admin_);
  auto reader = stub->OnConfigAffected(stream_ctx.get(), {});
  ASSERT_TRUE(Eventually([&] { return standin_->OpenConfigStreams() == 1; }));

  constexpr int kWriters = 8;
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      config::ConfigModel m;
      m.set_configkey("leader_tracker");
      m.set_config("{\"id\":" + std::to_string(i) + "}");
      m.set_revision(current.revision() + 1);
      config::SetConfigResponse r;
      auto st = config::PlatformConfigResource::NewStub(channel_)->SetConfig(Call(admin_).get(), m, &r);
      if (st.ok()) {
        ++won;
      } else {
        ++lost;
        EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(lost, kWriters - 1);

  config::ConfigModel after;
  ASSERT_TRUE(stub->GetConfig(Call(admin_).get(), get, &after).ok());
  EXPECT_EQ(after.revision(), 1);
  config::AffectedConfigsResponse notice;
  ASSERT_TRUE(reader->Read(&notice));
  EXPECT_EQ(notice.type(), config::KEEP_ALIVE);  // the greeting of every stream
  ASSERT_TRUE(reader->Read(&notice));
  EXPECT_EQ(notice.type(), config::UPDATE);
  EXPECT_EQ(notice.configuration().config(), after.config());
  EXPECT_EQ(notice.configuration().revision(), 1);
  stream_ctx->TryCancel();
}

TEST_F(StandinGrpcTest, PushedPermissionNoticesReachOpenStreams) {
  auto ctx = Call(admin_);
  auto reader = permission::PermissionResource::NewStub(channel_)->OnPermissionsAffected(ctx.get(), {});
  ASSERT_TRUE(Eventually([&] { return standin_->OpenPermissionStreams() == 1; }));
  permission::AffectedEntitiesResponse notice;
  notice.add_user_names("alice");
  notice.set_type(permission::FULL_INVALIDATION);
  EXPECT_EQ(standin_->PushPermissionNotice(notice), 1u);
  permission::AffectedEntitiesResponse got;
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.type(), permission::KEEP_ALIVE);  // the greeting of every stream
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.user_names(0), "alice");
  EXPECT_EQ(got.type(), permission::FULL_INVALIDATION);
  ctx->TryCancel();
  EXPECT_TRUE(Eventually([&] { return standin_->OpenPermissionStreams() == 0; }));
}

TEST_F(StandinGrpcTest, TestsEndChangeStreamsWithAStatus) {
  auto perm_ctx = Call(admin_);
  auto perms = permission::PermissionResource::NewStub(channel_)->OnPermissionsAffected(perm_ctx.get(), {});
  auto config_ctx = Call(admin_);
  auto configs = config::PlatformConfigResource::NewStub(channel_)->OnConfigAffected(config_ctx.get(), {});
  ASSERT_TRUE(Eventually([&] { return standin_->OpenPermissionStreams() == 1 && standin_->OpenConfigStreams() == 1; }));
  EXPECT_EQ(standin_->PermissionSubscriptions(), 1u);
  EXPECT_EQ(standin_->EndPermissionStreams(grpc::Status(grpc::StatusCode::CANCELLED, "proxy went away")), 1u);
  EXPECT_EQ(standin_->EndConfigStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "resetting")), 1u);
  permission::AffectedEntitiesResponse p;
  while (perms->Read(&p)) {
  }
  EXPECT_EQ(perms->Finish().error_code(), grpc::StatusCode::CANCELLED);
  config::AffectedConfigsResponse c;
  while (configs->Read(&c)) {
  }
  EXPECT_EQ(configs->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(Eventually([&] { return standin_->OpenPermissionStreams() == 0; }));
}

TEST_F(StandinGrpcTest, HeartbeatAppearsInRestTopology) {
  sr::SendHeartbeatResponse resp;
  auto ctx = Call(admin_);
  auto writer = sr::ServiceRegistryResource::NewStub(channel_)->SendHeartbeat(ctx.get(), &resp);
  sr::HeartbeatInfo info;
  auto* s = info.add_services();
  s->set_service_id("zvmt@abc");
  s->set_node_id("node-a");
  s->set_state(sr::HEALTHY);
  s->set_last_heartbeat(1600000000000);
  auto* e = s->add_endpoints();
  e->set_port(8082);
  e->add_paths("/metadata");
  ASSERT_TRUE(writer->Write(info));
  ASSERT_TRUE(writer->WritesDone());
  ASSERT_TRUE(writer->Finish().ok());

  auto topology = Get("/access/api/v1/topology", admin_);
  ASSERT_EQ(topology.status, 200);
  auto parsed = sr::ParseTopology(topology.body);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  ASSERT_EQ(parsed->services_size(), 1);
  EXPECT_EQ(parsed->services(0).SerializeAsString(), s->SerializeAsString());
  ASSERT_EQ(standin_->Heartbeats().size(), 1u);
}

// One record per instance: two nodes' instances of one service id are
// both listed, and a heartbeat replaces only the records of its own node.
TEST_F(StandinGrpcTest, TopologyKeepsOneRecordPerServiceAndNode) {
  auto send = [&](const std::vector<std::tuple<std::string, std::string, sr::ServiceState>>& services) {
    sr::SendHeartbeatResponse resp;
    auto ctx = Call(admin_);
    auto writer = sr::ServiceRegistryResource::NewStub(channel_)->SendHeartbeat(ctx.get(), &resp);
    sr::HeartbeatInfo info;
    for (const auto& [id, node, state] : services) {
      auto* s = info.add_services();
      s->set_service_id(id);
      s->set_node_id(node);
      s->set_state(state);
    }
    ASSERT_TRUE(writer->Write(info));
    ASSERT_TRUE(writer->WritesDone());
    ASSERT_TRUE(writer->Finish().ok());
  };
  auto listed = [&] {
    std::vector<std::string> out;
    const auto topology = standin_->Topology();
    for (const auto& s : topology.services()) {
      out.push_back(s.service_id() + " " + s.node_id() + " " + std::to_string(s.state()));
    }
    return out;
  };
  send({{"zvrp@one", "node-a", sr::HEALTHY}, {"zvmt@db", "node-a", sr::HEALTHY}});
  send({{"zvrp@one", "node-b", sr::HEALTHY}, {"zvmt@db", "node-b", sr::HEALTHY}});
  EXPECT_EQ(listed(), (std::vector<std::string>{"zvrp@one node-a 1", "zvmt@db node-a 1", "zvrp@one node-b 1",
                                                "zvmt@db node-b 1"}));
  send({{"zvmt@db", "node-a", sr::UNHEALTHY}});
  EXPECT_EQ(listed(), (std::vector<std::string>{"zvrp@one node-a 1", "zvmt@db node-a 3", "zvrp@one node-b 1",
                                                "zvmt@db node-b 1"}));
  // The REST topology answers the same records.
  auto topology = Get("/access/api/v1/topology", admin_);
  ASSERT_EQ(topology.status, 200);
  auto parsed = sr::ParseTopology(topology.body);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->services_size(), 4);
  // Every heartbeat is kept as received, without the stamp the topology adds.
  ASSERT_EQ(standin_->Heartbeats().size(), 3u);
  EXPECT_EQ(standin_->Heartbeats()[0].services(0).last_heartbeat(), 0);
  EXPECT_GT(standin_->Topology().services(0).last_heartbeat(), 0);
}

TEST_F(StandinGrpcTest, HeartbeatWithoutAdminTokenIsRefused) {
  sr::SendHeartbeatResponse resp;
  auto ctx = Call("");
  auto writer = sr::ServiceRegistryResource::NewStub(channel_)->SendHeartbeat(ctx.get(), &resp);
  writer->Write(sr::HeartbeatInfo{});
  writer->WritesDone();
  EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(standin_->Heartbeats().empty());
}

TEST_F(StandinGrpcTest, RecordsRouterRegistrations) {
  auto stub = registry::ServiceResource::NewStub(channel_);
  registry::RegisterServiceRequest reg;
  reg.set_service_id("zvmt@abc");
  reg.set_node_id("node-a");
  auto* ep = reg.add_endpoints();
  ep->set_port(8086);
  ep->set_protocol(registry::HTTP1);
  ep->add_paths()->set_match("/metadata/(.*)");
  registry::RegisterServiceResponse r1;
  ASSERT_TRUE(stub->RegisterService(Call("").get(), reg, &r1).ok());
  registry::UnregisterServiceRequest unreg;
  unreg.set_service_id("zvmt@abc");
  registry::UnregisterServiceResponse r2;
  ASSERT_TRUE(stub->UnregisterService(Call("").get(), unreg, &r2).ok());
  ASSERT_EQ(standin_->Registrations().size(), 1u);
  EXPECT_EQ(standin_->Registrations()[0].SerializeAsString(), reg.SerializeAsString());
  ASSERT_EQ(standin_->Unregistrations().size(), 1u);
}

TEST_F(StandinGrpcTest, ScriptedStatusComesOnce) {
  ScriptedGrpcAnswer refuse;
  refuse.code = grpc::StatusCode::UNAUTHENTICATED;
  refuse.message = "scripted";
  standin_->ScriptGrpc("/com.zorvik.access.v1.token.TokenResource/Exists", refuse);
  auto stub = token::TokenResource::NewStub(channel_);
  token::TokenExistsResponse out;
  auto first = stub->Exists(Call(admin_).get(), {}, &out);
  EXPECT_EQ(first.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(first.error_message(), "scripted");
  EXPECT_TRUE(stub->Exists(Call(admin_).get(), {}, &out).ok());
}

}  // namespace
}  // namespace zv::testing::standin
