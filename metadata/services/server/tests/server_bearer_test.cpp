// The server bearer on migrated databases: the service id shared by every
// start, the node row across restarts and nodes, node unique ids drawn again
// on a collision, and the heartbeat stamping the row.
#include <gtest/gtest.h>

#include <deque>

#include "commons/log/logger.h"
#include "commons/sysconfig/testing/product_home.h"
#include "metadata/db/daos/servers/servers_dao.h"
#include "metadata/services/server/server_bearer.h"
#include "metadata/services/testing/service_container.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::services::server {
namespace {

using namespace std::chrono_literals;
using db::storage::servers::ServerStorageService;
using services::testing::ServiceContainer;

// Hands out the given numbers, then 0 forever.
std::function<std::int64_t()> Draws(std::deque<std::int64_t> values) {
  auto q = std::make_shared<std::deque<std::int64_t>>(std::move(values));
  return [q] {
    if (q->empty()) return std::int64_t{0};
    auto v = q->front();
    q->pop_front();
    return v;
  };
}

class ServerBearerTest : public ::testing::TestWithParam<base::db::Dialect> {
 protected:
  void SetUp() override {
    env_ = ServiceContainer::Open(GetParam());
    ASSERT_NE(env_, nullptr);
  }

  model::Config NodeConfig(const std::string& node) const {
    model::Config c;
    c.Node.Id = node;
    return c;
  }

  struct Node {
    std::shared_ptr<AppContainer> container;
    std::shared_ptr<ServerStorageService> storage;
    std::shared_ptr<configuration::ConfigService> configs;
  };
  Node NodeOf(const std::string& node) const {
    Node n;
    n.container = env_->With(NodeConfig(node));
    std::shared_ptr<db::daos::servers::ServersDao> dao = db::daos::servers::NewServerDao(*n.container);
    n.storage = db::storage::servers::NewServerStorageService(*n.container, dao);
    n.configs = configuration::NewConfigService(*n.container);
    return n;
  }

  std::shared_ptr<ServerBearer> Start(const Node& n, std::deque<std::int64_t> draws,
                                      std::shared_ptr<util::jobs::Clock> clock = util::jobs::RealClock()) {
    ServerBearerOptions o;
    o.clock = std::move(clock);
    o.draw = Draws(std::move(draws));
    o.version = "7.1.0";
    return NewServerBearer(*n.container, n.storage, n.configs, kNodeIdBits, kHeartbeatInterval, o);
  }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<ServiceContainer> env_;
};

TEST_P(ServerBearerTest, TwoStartsOfTwoNodesShareOneServiceId) {
  auto a = NodeOf("node-a");
  auto first = Start(a, {1024 + 5});  // modulo 1024
  const auto id = first->GetServiceId();
  EXPECT_EQ(id.ServiceTypeString(), "zvmt");
  EXPECT_EQ(id.UniqueServiceId().size(), 26u);
  for (char c : id.UniqueServiceId()) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << id.String();
  EXPECT_TRUE(env_->log().Has("info Created service_id and pushed to store: " + id.String()));
  EXPECT_EQ(first->GetNodeSharedId(), "node-a");
  EXPECT_EQ(first->GetNodeUniqueId(), 5);
  auto row = a.storage->FindById(ctx_, "node-a");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(row->Version, "7.1.0");
  EXPECT_EQ(row->BaseUrl, "http://localhost:8046");
  ASSERT_TRUE(first->Close());

  // A restart updates the row: same creation time, a new number.
  auto again = Start(a, {6});
  EXPECT_EQ(again->GetServiceId().String(), id.String());
  EXPECT_TRUE(env_->log().Has("info Got service_id from datastore: " + id.String()));
  EXPECT_TRUE(env_->log().Has("Failed to create server (normal for noninitial startup), trying to update."));
  auto after = a.storage->FindById(ctx_, "node-a");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Created, row->Created);
  EXPECT_EQ(after->NodeUniqueId, 6);
  EXPECT_EQ(again->GetNodeUniqueId(), 6);

  // Another node on the same database.
  auto b = NodeOf("node-b");
  auto other = Start(b, {7});
  EXPECT_EQ(other->GetServiceId().String(), id.String());
  EXPECT_EQ(other->GetNodeSharedId(), "node-b");
  EXPECT_EQ(other->GetNodeUniqueId(), 7);

  // The getter hands out copies.
  auto copy = other->GetServiceId();
  copy = util::serviceid::ServiceId(2, "changed");
  EXPECT_EQ(other->GetServiceId().String(), id.String());
}

TEST_P(ServerBearerTest, NumberHeldByAnotherNodeIsDrawnAgain) {
  auto a = NodeOf("node-a");
  auto first = Start(a, {42});
  auto b = NodeOf("node-b");
  auto second = Start(b, {42, 42, 43});  // no row yet: insert and update fail twice
  EXPECT_EQ(second->GetNodeUniqueId(), 43);
  ASSERT_TRUE(second->Close());
  // With a row of its own the update fails on the number, then succeeds.
  auto restart = Start(b, {42, 44});
  EXPECT_EQ(restart->GetNodeUniqueId(), 44);
  auto row = b.storage->FindById(ctx_, "node-b");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->NodeUniqueId, 44);
}

TEST_P(ServerBearerTest, EveryDrawTakenEndsStartUp) {
  auto a = NodeOf("node-a");
  auto first = Start(a, {42});
  auto b = NodeOf("node-b");
  std::deque<std::int64_t> taken(kNodeUniqueIdDraws, 42);
  EXPECT_THROW(Start(b, taken), commons::log::Panic);
  EXPECT_TRUE(env_->log().Has("panic Failed to create/update server info, err: "))
      << env_->log().All();
}

TEST_P(ServerBearerTest, StoredServiceIdThatDoesNotParseEndsStartUp) {
  struct Case {
    const char* stored;
  } cases[] = {{"zvmt@"}, {"zvxx@abc"}, {"no-at-sign"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    SetUp();
    auto a = NodeOf("node-a");
    ASSERT_TRUE(a.configs->Create(ctx_, kServiceIdConfigName, c.stored).flag);
    EXPECT_THROW(Start(a, {1}), commons::log::Panic);
    EXPECT_TRUE(env_->log().Has(std::string("panic Failed parsing service id: '") + c.stored + "'"))
        << env_->log().All();
  }
}

TEST_P(ServerBearerTest, HeartbeatStampsTheRowEveryInterval) {
  auto clock = std::make_shared<util::jobs::FakeClock>();
  auto a = NodeOf("node-a");
  auto bearer = Start(a, {3}, clock);
  // Move the stamp back so that a heartbeat shows.
  auto row = a.storage->FindById(ctx_, "node-a");
  ASSERT_TRUE(row.has_value());
  row->LastHeartbeat = util::jobs::TimeFromUnixMillis(1000);
  ASSERT_TRUE(a.storage->Update(ctx_, *row).flag);

  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(4s);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  auto before = a.storage->FindById(ctx_, "node-a");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(util::jobs::UnixMillis(before->LastHeartbeat), 1000);
  clock->Advance(1s);
  EXPECT_TRUE(commons::sysconfig::testing::Eventually(
      [&] {
        auto now = a.storage->FindById(ctx_, "node-a");
        return now && util::jobs::UnixMillis(now->LastHeartbeat) > 1'600'000'000'000;
      },
      60s));
  ASSERT_TRUE(bearer->Close());
}

TEST_P(ServerBearerTest, HeartbeatWithoutRowRetriesThenLogsOneError) {
  auto a = NodeOf("node-a");
  auto bearer = Start(a, {3});
  std::shared_ptr<db::daos::servers::ServersDao> dao = db::daos::servers::NewServerDao(*a.container);
  ASSERT_TRUE(dao->Delete(ctx_, "node-a").flag);
  EXPECT_TRUE(commons::sysconfig::testing::Eventually(
      [&] { return env_->log().Has("error Heartbeat failed, no more retries. err: "); }, 60s));
  ASSERT_TRUE(bearer->Close());
  EXPECT_EQ(env_->log().Matching("RETRY: fail to update heartbeat for server in the database").size() % 4, 0u)
      << env_->log().All();
}

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, ServerBearerTest, ::testing::Values(base::db::Dialect::kPostgres),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, ServerBearerTest, ::testing::Values(base::db::Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

TEST(ServiceIdTest, NewIdsAreLowerCaseUlids) {
  const auto a = generateNewServiceId(), b = generateNewServiceId();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 5u + 26u);
  EXPECT_EQ(a.substr(0, 5), "zvmt@");
  EXPECT_TRUE(util::serviceid::FromString(a).has_value());
}

}  // namespace
}  // namespace zv::metadata::services::server
