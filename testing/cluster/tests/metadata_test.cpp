// Two metadata instances on one PostgreSQL database, on nodes A and B; node C
// has none. They share one service id, so C balances over both and drops a
// stopped one, B's router hands its requests to A's while its own is down,
// and writes through both routers at once lose nothing and make nothing
// twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/cluster/cluster.h"
#include "platform/sql/db.h"
#include "testing/dbserver/dbserver.h"

namespace zv::testing::cluster {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace dbserver = zv::testing::dbserver;

json Package(const std::string& name) {
  return {{"pkgid", "npm://" + name},
          {"name", name},
          {"package_type", "npm"},
          {"versions",
           {{{"name", "1.0.0"},
             {"repos", {{{"name", "npm-local"}, {"type", "npm"}, {"lead_file_path", name + "/-/1.0.0.tgz"}}}}}}}};
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MetadataOnOneDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = dbserver::Server::Get(dbserver::Kind::kPostgres);
    ASSERT_TRUE(server) << server.error().Text();
    auto db = (*server)->CreateDatabase();
    ASSERT_TRUE(db) << db.error().Text();
    const std::vector<std::string> settings = {
        "ZV_METADATA_DATABASE_TYPE=postgresql",
        "ZV_METADATA_DATABASE_URL=jdbc:postgresql://127.0.0.1:" + std::to_string((*server)->port()) + "/" + *db +
            "?sslmode=disable",
        "ZV_METADATA_DATABASE_USERNAME=" + (*server)->user(), "ZV_METADATA_DATABASE_PASSWORD=" + (*server)->password()};
    c_ = std::make_unique<Cluster>(std::vector<std::pair<std::string, NodeOptions>>{
        {"node-a", {}}, {"node-b", {}}, {"node-c", {}}});
    c_->StartRouters();
    // One after the other: the first migrates the database and stores the
    // service id that the second takes over.
    A().StartMetadata(settings);
    B().StartMetadata(settings);
    token_ = c_->AdminToken("zvdp@cluster");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << c_->Logs();
  }
  Node& A() { return (*c_)[0]; }
  Node& B() { return (*c_)[1]; }
  Node& C() { return (*c_)[2]; }

  Answer Api(Node& node, const std::string& method, const std::string& path, const json& body = nullptr) {
    return node.Internal(method, "/metadata/api/v1" + path, body.is_null() ? "" : body.dump(),
                         {{"Authorization", "Bearer " + token_}});
  }
  // Requests for the service id each instance has served.
  std::size_t Served(Node& node) {
    return Count(proc::ReadFile(node.Home() + "/var/log/metadata-request.log"), "/api/v1/system/service_id");
  }

  std::unique_ptr<Cluster> c_;
  std::string token_;
};

TEST_F(MetadataOnOneDatabase, RequestsAreBalancedOverBothAndAStoppedOneIsAvoided) {
  const std::string id = A().Internal("GET", "/metadata/api/v1/system/service_id").body;
  ASSERT_TRUE(id.starts_with("zvmt@")) << id;
  EXPECT_EQ(B().Internal("GET", "/metadata/api/v1/system/service_id").body, id);
  // C has no metadata of its own: both instances answer its requests.
  ASSERT_TRUE(proc::PollUntil(
      [&] { return C().Internal("GET", "/metadata/api/v1/system/service_id").body == id && Served(A()) > 0 &&
                   Served(B()) > 0; },
      30s))
      << "served by A " << Served(A()) << ", by B " << Served(B());

  // B's instance stops: once its router's checks report it, C sends every
  // request to A, and B's router hands its own requests to A's instance.
  ASSERT_TRUE(B().metadata->Signal(SIGTERM));
  (void)B().metadata->Wait();
  ASSERT_TRUE(proc::PollUntil(
      [&] {
        for (int i = 0; i < 10; ++i) {
          if (C().Internal("GET", "/metadata/api/v1/system/service_id").status != 200) return false;
        }
        return true;
      },
      30s));
  const std::size_t a_before = Served(A());
  for (int i = 0; i < 10; ++i) {
    auto a = C().Internal("GET", "/metadata/api/v1/system/service_id");
    EXPECT_EQ(a.status, 200) << a.body;
  }
  EXPECT_GE(Served(A()), a_before + 10);
  ASSERT_TRUE(proc::PollUntil([&] { return B().Internal("GET", "/metadata/api/v1/system/service_id").body == id; },
                              30s));
  auto created = Api(B(), "POST", "/packages", Package("through-b"));
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Api(A(), "GET", "/packages/npm:%2F%2Fthrough-b").status, 200);
}

// Creates and PATCHes through A's and B's routers at the same time, each to
// its own node's instance: every create of a new package is made once, a
// package posted through both at once is made once (the other is told it
// exists), every change of concurrent PATCHes stays, and no request fails.
TEST_F(MetadataOnOneDatabase, ConcurrentWritesThroughBothRoutersLoseNothing) {
  ASSERT_EQ(Api(A(), "POST", "/packages", Package("q")).status, 201);
  const std::vector<json> patches = {
      {{"website", "https://web.example"}},
      {{"vcs_url", "https://vcs.example"}},
      {{"issues_url", "https://issues.example"}},
      {{"description", "described"}},
      {{"tags", {{{"value", "tagged"}}}}},
      {{"qualifiers", {{{"name", "os"}, {"value", "linux"}}}}},
      {{"user_properties", {{{"name", "k"}, {"value", "v"}}}}},
      {{"licenses", {{{"name", "MIT"}}}}},
  };
  constexpr int kOwn = 12;    // new packages per writer
  constexpr int kShared = 6;  // packages posted through both routers at once
  std::atomic<int> server_errors{0}, created_shared{0}, refused_shared{0};
  std::vector<std::vector<std::string>> odd_by(4);  // each writer's own
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      Node& via = w % 2 ? B() : A();
      auto note = [&](const Answer& a, const std::string& what) {
        if (a.status >= 500 || a.status == 0) {
          ++server_errors;
          odd_by[w].push_back(what + ": " + std::to_string(a.status) + " " + a.body + a.error);
        }
      };
      for (int i = 0; i < kOwn; ++i) {
        const std::string name = "own-" + std::to_string(w) + "-" + std::to_string(i);
        auto a = Api(via, "POST", "/packages", Package(name));
        note(a, name);
        if (a.status != 201) odd_by[w].push_back(name + ": " + std::to_string(a.status) + " " + a.body);
        if (i < 2) {  // two of the eight each
          const auto& patch = patches[w * 2 + i];
          auto p = Api(via, "PATCH", "/packages/npm:%2F%2Fq", patch);
          note(p, patch.dump());
          if (p.status != 200) odd_by[w].push_back(patch.dump() + ": " + std::to_string(p.status) + " " + p.body);
        }
        if (w < 2 && i < kShared) {
          auto s = Api(via, "POST", "/packages", Package("shared-" + std::to_string(i)));
          note(s, "shared");
          if (s.status == 201) ++created_shared;
          if (s.status == 409) ++refused_shared;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  std::vector<std::string> odd;
  for (const auto& o : odd_by) odd.insert(odd.end(), o.begin(), o.end());
  EXPECT_EQ(server_errors.load(), 0) << ::testing::PrintToString(odd);
  EXPECT_TRUE(odd.empty()) << ::testing::PrintToString(odd);
  EXPECT_EQ(created_shared.load(), kShared);
  EXPECT_EQ(refused_shared.load(), kShared);

  // Every package once, read through either router.
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < kOwn; ++i) {
      const std::string path = "/packages/npm:%2F%2Fown-" + std::to_string(w) + "-" + std::to_string(i);
      EXPECT_EQ(Api(w % 2 ? A() : B(), "GET", path).status, 200) << path;
    }
  }
  const std::string search = R"(packages.find({"name": {"$match": "own-*"}}).limit(1000))";
  auto found = B().Internal("POST", "/metadata/api/v1/search", search, {{"Authorization", "Bearer " + token_}});
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.Json()["count"], 4 * kOwn) << found.body;
  auto shared = A().Internal("POST", "/metadata/api/v1/search", R"(packages.find({"name": {"$match": "shared-*"}}))",
                             {{"Authorization", "Bearer " + token_}});
  EXPECT_EQ(shared.Json()["count"], kShared) << shared.body;
  // No PATCH lost.
  for (Node* via : {&A(), &B()}) {
    auto got = Api(*via, "GET", "/packages/npm:%2F%2Fq");
    ASSERT_EQ(got.status, 200) << got.body;
    const json p = got.Json();
    EXPECT_EQ(p.value("website", ""), "https://web.example") << p;
    EXPECT_EQ(p.value("vcs_url", ""), "https://vcs.example") << p;
    EXPECT_EQ(p.value("issues_url", ""), "https://issues.example") << p;
    EXPECT_EQ(p.value("description", ""), "described") << p;
    EXPECT_EQ(p["tags"].dump(), R"([{"value":"tagged"}])") << p;
    EXPECT_EQ(p["qualifiers"][0].value("value", ""), "linux") << p;
    EXPECT_EQ(p["user_properties"][0].value("value", ""), "v") << p;
    EXPECT_EQ(p["licenses"][0].value("name", ""), "MIT") << p;
  }
}

}  // namespace
}  // namespace zv::testing::cluster
