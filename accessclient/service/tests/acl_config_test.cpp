// The access control list's change stream and the platform configuration
// service against the in-process stand-in of the access service.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "accessclient/clientbase/clientbase.h"
#include "accessclient/service/access_client.h"
#include "accessclient/service/tests/standin_client_fixture.h"
#include "platform/testing/sync.h"
#include "testing/standin/standin.h"

namespace zv::accessclient::service {
namespace {

namespace standin = zv::testing::standin;
namespace perm = zv::api::access::permission;
using namespace std::chrono_literals;
using permissions_cache::ResourceDetails;
using platform_config_cache::ConfigAs;
using platform_config_cache::FactoryOf;
using platform::testing::Eventually;

models::PermissionsResponse ReadLibs(std::vector<std::string> users, std::vector<std::string> groups) {
  models::PermissionsResponse p;
  p.Name = "libs-read";
  p.ResourceType = "REPO";
  p.CustomData = R"({"repoKeys":["libs"],"includePattern":"**"})";
  models::Actions a;
  for (auto& u : users) a.Users[u] = {"r"};
  for (auto& g : groups) a.Groups[g] = {"r"};
  p.Actions = a;
  return p;
}

class StandinServicesTest : public StandinClientFixture {
 protected:
  StandinServicesTest() : StandinClientFixture("zvev@abc") {}

  // Puts alice and a permission that lets her read "libs"; the check of it.
  std::function<bool()> AliceCanReadLibs() {
    models::UserResponse alice;
    alice.UserName = "alice";
    standin_->PutUser(alice, "x");
    standin_->PutPermission(ReadLibs({"alice"}, {}));
    auto acl = client_->GetPermissionService()->GetAcl();
    return [acl] {
      const ResourceDetails libs{"libs", permissions_cache::ResourceType::REPO, {}, {"a/b.jar"}};
      auto r = acl->CanRead(zv::Context::Background(), "alice", libs, true, {});
      EXPECT_TRUE(r);
      return r && *r;
    };
  }
};

TEST_F(StandinServicesTest, PushedNoticesChangeTheNextAnswer) {
  auto can_read = AliceCanReadLibs();
  ASSERT_TRUE(Eventually([&] { return standin_->OpenPermissionStreams() >= 1; }));
  EXPECT_TRUE(can_read());

  standin_->PutPermission(ReadLibs({}, {}));
  EXPECT_TRUE(can_read());  // still cached
  perm::AffectedEntitiesResponse notice;
  notice.add_user_names("alice");
  ASSERT_EQ(standin_->PushPermissionNotice(notice), 1u);
  EXPECT_TRUE(Eventually([&] { return !can_read(); }));

  // A full invalidation drops everything, whatever names it carries.
  standin_->PutPermission(ReadLibs({"alice"}, {}));
  EXPECT_FALSE(can_read());
  perm::AffectedEntitiesResponse full;
  full.set_type(perm::AffectedEntitiesType::FULL_INVALIDATION);
  ASSERT_EQ(standin_->PushPermissionNotice(full), 1u);
  EXPECT_TRUE(Eventually([&] { return can_read(); }));
}

// A stream the server (or a proxy on the way) ends, even with CANCELLED, is
// reopened, and what it kept fresh is emptied: a permission revoked after
// that is refused at the next check.
TEST_F(StandinServicesTest, PermissionStreamCancelledByTheServerIsReopened) {
  auto can_read = AliceCanReadLibs();
  ASSERT_TRUE(Eventually([&] { return standin_->OpenPermissionStreams() == 1; }));
  EXPECT_TRUE(can_read());

  const grpc::Status ends[] = {grpc::Status(grpc::StatusCode::CANCELLED, "proxy closed the stream"),
                               grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection reset")};
  std::size_t subscriptions = standin_->PermissionSubscriptions();
  for (const auto& end : ends) {
    SCOPED_TRACE(end.error_message());
    standin_->PutPermission(ReadLibs({"alice"}, {}));
    perm::AffectedEntitiesResponse granted;
    granted.add_user_names("alice");
    standin_->PushPermissionNotice(granted);
    ASSERT_TRUE(Eventually([&] { return can_read(); }));
    ASSERT_EQ(standin_->EndPermissionStreams(end), 1u);
    ASSERT_TRUE(Eventually([&] { return standin_->PermissionSubscriptions() > subscriptions; }));
    subscriptions = standin_->PermissionSubscriptions();
    standin_->PutPermission(ReadLibs({}, {}));  // revoked, and no notice about it
    EXPECT_FALSE(can_read());
  }
}

TEST_F(StandinServicesTest, ConfigStreamEndedByTheServerIsReopened) {
  auto svc = client_->NewPlatformConfigService();
  svc->AddFactory("flag", FactoryOf<int>());
  standin_->PutConfig("flag", "1");
  ASSERT_TRUE(Eventually([&] { return standin_->OpenConfigStreams() == 1; }));
  auto read = [&] {
    auto e = svc->GetConfig(zv::Context::Background(), "flag");
    EXPECT_TRUE(e);
    return e && e->Data ? *ConfigAs<int>(e->Data) : -1;
  };
  EXPECT_EQ(read(), 1);
  ASSERT_EQ(standin_->EndConfigStreams(grpc::Status(grpc::StatusCode::CANCELLED, "proxy closed the stream")), 1u);
  standin_->PutConfig("flag", "2");  // changed while no stream is open: no event
  ASSERT_TRUE(Eventually([&] { return read() == 2; }));
  EXPECT_TRUE(Eventually([&] { return standin_->OpenConfigStreams() == 1; }));
}

struct Counter {
  int value = 0;
  std::vector<std::string> seen;
};
void to_json(nlohmann::json& j, const Counter& c) { j = nlohmann::json{{"value", c.value}, {"seen", c.seen}}; }
void from_json(const nlohmann::json& j, Counter& c) {
  c.value = j.at("value").get<int>();
  c.seen = j.at("seen").get<std::vector<std::string>>();
}

TEST_F(StandinServicesTest, RacingAtomicUpdatesLoseNothing) {
  auto a = client_->NewPlatformConfigService(5ms, 0ns);
  auto b = client_->NewPlatformConfigService(5ms, 0ns);
  for (auto& svc : {a, b}) svc->AddFactory("counter", FactoryOf<Counter>());
  constexpr int kEach = 10;
  auto run = [](std::shared_ptr<PlatformConfigService> svc, std::string who) {
    for (int i = 0; i < kEach; ++i) {
      auto st = svc->AtomicUpdate(zv::Context::Background(), "counter",
                                  [&](std::shared_ptr<ConfigValue> cur) -> Result<std::shared_ptr<ConfigValue>> {
                                    Counter next;
                                    if (auto* c = ConfigAs<Counter>(cur)) next = *c;
                                    ++next.value;
                                    next.seen.push_back(who);
                                    return std::make_shared<platform_config_cache::TypedConfig<Counter>>(next);
                                  });
      ASSERT_TRUE(st) << st.error().Text();
    }
  };
  std::thread ta(run, a, "a"), tb(run, b, "b");
  ta.join();
  tb.join();
  auto stored = standin_->Config("counter");
  ASSERT_TRUE(stored);
  Counter final_value = nlohmann::json::parse(stored->config()).get<Counter>();
  EXPECT_EQ(final_value.value, 2 * kEach);
  EXPECT_EQ(final_value.seen.size(), 2u * kEach);
  EXPECT_EQ(stored->revision(), 2 * kEach);
}

TEST_F(StandinServicesTest, ConfigReadsAreCopiesAndOldRevisionsAreRefused) {
  standin_->PutConfig("cfg", R"({"value":1,"seen":[]})");
  auto svc = client_->NewPlatformConfigService();
  auto missing = svc->GetConfig(zv::Context::Background(), "cfg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no factory for key : cfg");
  svc->AddFactory("cfg", FactoryOf<Counter>());

  auto first = svc->GetConfig(zv::Context::Background(), "cfg");
  ASSERT_TRUE(first) << first.error().Text();
  ConfigAs<Counter>(first->Data)->value = 99;  // the caller's copy only
  auto again = svc->GetConfig(zv::Context::Background(), "cfg");
  ASSERT_TRUE(again);
  EXPECT_EQ(ConfigAs<Counter>(again->Data)->value, 1);

  ASSERT_TRUE(svc->SetConfig(zv::Context::Background(), *first));
  auto stale = svc->SetConfig(zv::Context::Background(), *first);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "input data is based on old revision");

  ConfigEntity fresh;
  fresh.ConfigKey = "cfg";
  fresh.Data = std::make_shared<platform_config_cache::TypedConfig<Counter>>();
  EXPECT_FALSE(svc->SetConfig(zv::Context::Background(), fresh));

  // A write the access service refuses drops the cached entry: the next
  // read sees what another writer stored.
  auto current = svc->GetConfig(zv::Context::Background(), "cfg");
  ASSERT_TRUE(current);
  standin_->ScriptGrpc("/com.zorvik.access.v1.config.PlatformConfigResource/SetConfig",
                       {grpc::StatusCode::FAILED_PRECONDITION, "revision conflict", 0ms, 1});
  standin_->ScriptGrpc("/com.zorvik.access.v1.config.PlatformConfigResource/OnConfigAffected",
                       {grpc::StatusCode::UNAVAILABLE, "no stream", 0ms, 0});
  EXPECT_FALSE(svc->SetConfig(zv::Context::Background(), *current));
  standin_->PutConfig("cfg", R"({"value":7,"seen":[]})");
  auto reread = svc->GetConfig(zv::Context::Background(), "cfg");
  ASSERT_TRUE(reread);
  EXPECT_EQ(ConfigAs<Counter>(reread->Data)->value, 7);
}

TEST_F(StandinServicesTest, ApplyFailureEndsTheUpdateAtOnce) {
  auto svc = client_->NewPlatformConfigService();
  svc->AddFactory("k", FactoryOf<Counter>());
  int calls = 0;
  auto st = svc->AtomicUpdate(zv::Context::Background(), "k",
                              [&](std::shared_ptr<ConfigValue>) -> Result<std::shared_ptr<ConfigValue>> {
                                ++calls;
                                return Fail(zv::Error("cannot assemble"));
                              });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cannot assemble");
  EXPECT_EQ(calls, 1);
}

class RecordingLogger final : public utils::logger::Logger {
 public:
  void Log(utils::logger::Level, const zv::Context&, std::string_view format, zv::format::Args args) override {
    std::lock_guard lock(mu);
    lines.push_back(zv::format::Vsprintf(format, args));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(StandinServicesTest, UpdateEventsRefreshTheCacheWithoutLoggingValues) {
  auto logger = std::make_shared<RecordingLogger>();
  clientbase::SetLogger(logger);
  auto svc = client_->NewPlatformConfigService();
  clientbase::SetLogger(nullptr);
  svc->AddFactory("p2p_join_key", FactoryOf<Counter>());
  standin_->PutConfig("p2p_join_key", R"({"value":1,"seen":["s3cr3t-old"]})");
  ASSERT_TRUE(svc->GetConfig(zv::Context::Background(), "p2p_join_key"));
  ASSERT_TRUE(Eventually([&] { return standin_->OpenConfigStreams() >= 1; }));

  zv::api::access::config::AffectedConfigsResponse notice;
  notice.set_type(zv::api::access::config::UPDATE);
  notice.mutable_configuration()->set_configkey("p2p_join_key");
  notice.mutable_configuration()->set_config(R"({"value":2,"seen":["s3cr3t-new"]})");
  notice.mutable_configuration()->set_revision(9);
  ASSERT_GE(standin_->PushConfigNotice(notice), 1u);
  EXPECT_TRUE(Eventually([&] {
    auto e = svc->GetConfig(zv::Context::Background(), "p2p_join_key");
    return e && e->Revision() == 9 && ConfigAs<Counter>(e->Data)->value == 2;
  }));
  std::lock_guard lock(logger->mu);
  for (const auto& line : logger->lines) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

}  // namespace
}  // namespace zv::accessclient::service
