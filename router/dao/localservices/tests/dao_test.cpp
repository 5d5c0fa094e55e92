#include "router/dao/localservices/dao.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"
#include "router/dao/model/testing/sample.h"
#include "router/utils/tracing/testing/capture.h"

namespace zv::router::dao::localservices {
namespace {

namespace fs = std::filesystem;
namespace reg = ::zv::api::router::registry;
namespace model = ::zv::router::dao::model;

model::RegisterServiceRequest Registration(const std::string& id, const std::string& node) {
  model::RegisterServiceRequest r = model::testing::SampleRegistration(id, node);
  auto* grpc = r.add_endpoints();
  grpc->set_port(8062);
  grpc->set_protocol(reg::HTTP2);
  // Texts that YAML would otherwise read as other types or structure.
  grpc->add_paths()->set_match("/com\\.zorvik\\.event\\..*");
  grpc->add_paths()->set_match("null");
  grpc->add_paths()->set_match("- [a]: #b");
  return r;
}

class DaoTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZV_PRODUCT_HOME", dir_.c_str(), 1);
    auto home = utils::home::TryCreate();
    ASSERT_TRUE(home);
    home_ = *home;
    dao_ = NewDao(home_, utils::nodeinfo::NewHolder({"zvgw", "x"}, "node1"));
  }
  void TearDown() override {
    ::unsetenv("ZV_PRODUCT_HOME");
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(fs::path(home_->LocalServicesDir()) / name) << text;
  }
  std::vector<std::string> RestoredIds() {
    auto all = dao_->FindAll(ctx_);
    EXPECT_TRUE(all);
    std::vector<std::string> ids;
    for (const auto& s : *all) ids.push_back(s->GetServiceId());
    return ids;
  }

  zv::platform::testing::TempDir tmp_{"router-dao"};
  const std::string dir_ = tmp_.Path();
  utils::home::AppHomePtr home_;
  DaoPtr dao_;
  zv::Context ctx_ = zv::Context::Background();
};

TEST_F(DaoTest, RoundTripKeepsEveryField) {
  const auto reg = Registration("zvmt@abc", "node1");
  ASSERT_TRUE(dao_->Upsert(ctx_, model::NewLocalService(reg)));
  const auto file = fs::path(home_->LocalServicesDir()) / "zvmt_abc.yaml";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const YAML::Node doc = YAML::LoadFile(file.string());
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.push_back(kv.first.as<std::string>());
  EXPECT_THAT(keys, testing::ElementsAre("endpoints", "healthcheckendpoint", "nodeid", "serviceid"));
  EXPECT_EQ(doc["endpoints"][1]["protocol"].as<int>(), 2);
  EXPECT_EQ(doc["endpoints"][1]["paths"][0]["replace"].as<std::string>(), "");

  auto all = dao_->FindAll(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals((*all)[0]->Registration(), reg))
      << (*all)[0]->Registration().DebugString();
  EXPECT_EQ((*all)[0]->HostName(), "localhost");
}

TEST_F(DaoTest, RestoreSkipsWhatItCannotUse) {
  ASSERT_TRUE(dao_->Upsert(ctx_, model::NewLocalService(Registration("zvmt@abc", "node1"))));
  ASSERT_TRUE(dao_->Upsert(ctx_, model::NewLocalService(Registration("zvev@abc", "node1"))));
  ASSERT_TRUE(dao_->Upsert(ctx_, model::NewLocalService(Registration("zvrp@abc", "other-node"))));
  Write("corrupt.yaml", "endpoints: [ {unclosed");
  Write("wrong-shape.yaml", "endpoints: 7\n");
  Write("a.yml", "serviceid: zvx@a\nnodeid: node1\n");
  Write("b.YAML", "serviceid: zvx@b\nnodeid: node1\n");
  Write("noext", "serviceid: zvx@c\nnodeid: node1\n");
  fs::create_directory(fs::path(home_->LocalServicesDir()) / "dir.yaml");
  Write("bookkeeping.yaml",
        "serviceid: zvbk@a\nnodeid: node1\nxxx_unrecognized: 1\nendpoints:\n  - port: 1\n    protocol: 1\n    "
        "xxx_sizecache: 0\n    paths:\n      - match: /bk/(.*)\n        xxx_sizecache: 0\n");

  // File-name order; the other node's file stays on disk.
  EXPECT_THAT(RestoredIds(), testing::ElementsAre("zvbk@a", "zvev@abc", "zvmt@abc"));
  EXPECT_TRUE(fs::exists(fs::path(home_->LocalServicesDir()) / "zvrp_abc.yaml"));
}

TEST_F(DaoTest, ErrorsOfTheStore) {
  EXPECT_EQ(dao_->Upsert(ctx_, nullptr).error().Text(), "cannot persist nil local service registration data");
  EXPECT_EQ(dao_->Upsert(ctx_, model::NewLocalService(Registration("", "node1"))).error().Text(),
            "cannot persist local service registration data with missing service id");
  // Deleting what is gone fails and changes nothing.
  EXPECT_FALSE(dao_->Delete(ctx_, "zvmt@abc"));
  ASSERT_TRUE(dao_->Upsert(ctx_, model::NewLocalService(Registration("zvmt@abc", "node1"))));
  EXPECT_TRUE(dao_->Delete(ctx_, "zvmt@abc"));
  EXPECT_TRUE(fs::is_empty(home_->LocalServicesDir()));

  fs::remove_all(home_->LocalServicesDir());
  EXPECT_FALSE(dao_->FindAll(ctx_));
}

TEST_F(DaoTest, RegistrationWithoutHealthCheckRoundTrips) {
  auto reg = Registration("zvmt@abc", "node1");
  reg.clear_health_check_endpoint();
  auto back = RegistrationFromYaml(RegistrationToYaml(reg));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->has_health_check_endpoint());
}

// What a stored file must not do to the router's start: grow without bound
// through aliases or size, or pass a torn write off as another node's file.
TEST(RegistrationFromYamlTest, RefusesWhatTheStoreNeverWrites) {
  // Ten levels of ten aliases each: 10^10 paths once expanded.
  std::string bomb = "a0: &a0 {match: /x/(.*)}\n";
  for (int i = 1; i <= 10; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  bomb += "serviceid: zvmt@a\nnodeid: node1\nendpoints:\n  - port: 1\n    protocol: 1\n    paths: *a10\n";
  const auto whole = RegistrationToYaml(Registration("zvmt@abc", "node1"));
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"alias bomb", bomb, "aliases"},
      {"one alias", "serviceid: &s zvmt@a\nnodeid: *s\n", "aliases"},
      {"over the size bound", "serviceid: zvmt@a\nnodeid: node1\n#" + std::string(kMaxRegistrationBytes, 'x'),
       "larger than"},
      {"empty file", "", "torn"},
      {"cut before the node id", whole.substr(0, whole.find("nodeid")), "torn: key 'nodeid' is missing"},
      {"cut before the service id", whole.substr(0, whole.find("serviceid")), "torn: key 'serviceid' is missing"},
  };
  for (const auto& c : cases) {
    auto r = RegistrationFromYaml(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Text(), testing::HasSubstr(c.want)) << c.name;
  }
  EXPECT_TRUE(RegistrationFromYaml(whole));
}

TEST_F(DaoTest, TornFileIsSkippedAsTornNotAsAnotherNode) {
  const auto whole = RegistrationToYaml(Registration("zvmt@abc", "node1"));
  Write("zvmt_abc.yaml", whole.substr(0, whole.find("nodeid")));
  ASSERT_TRUE(dao_->Upsert(ctx_, model::NewLocalService(Registration("zvev@abc", "node1"))));
  utils::tracing::LogCapture logs;
  EXPECT_THAT(RestoredIds(), testing::ElementsAre("zvev@abc"));
  EXPECT_EQ(logs.With("unexpected node id").size(), 0u);
  EXPECT_EQ(logs.With("zvmt_abc.yaml, skipping; registration data is torn").size(), 1u);
}

}  // namespace
}  // namespace zv::router::dao::localservices
