#include "event/features/system/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <future>

#include "commons/sysconfig/testing/product_home.h"
#include "event/auth/testing/fake_facade.h"
#include "event/config/config.h"
#include "event/utils/tracing/tracing.h"
#include "platform/http/date.h"
#include "platform/http/server/router.h"
#include "platform/http/testing/recorder.h"
#include "platform/testing/sync.h"

namespace zv::event::features::system {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace fs = std::filesystem;
using commons::sysconfig::testing::TempProductHome;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Entry {
  std::string name, data;
};

std::vector<Entry> Unzip(const std::string& bytes) {
  std::vector<Entry> out;
  zip_error_t err;
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    Entry e{zip_get_name(za, i, 0), ""};
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    if (zip_file_t* f = zip_fopen_index(za, i, 0)) {
      e.data.resize(st.size);
      zip_fread(f, e.data.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

class SystemFeatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TempProductHome::Write(home_.ConfigFile(),
                           "shared:\n  node:\n    id: node-1\n  newrelic:\n    licenseKey: nr-clear-licence-value\n");
    auto holder = config::LoadHolder(zv::Context::Background(), home_.ConfigFile(), commons::log::NilLogger());
    ASSERT_TRUE(holder) << holder.error().Text();
    auto home = commons::home::Create("event");
    ASSERT_TRUE(home);
    auto event_home = utils::home::NewAppHome(*home);
    TempProductHome::Write(event_home->LogDir() + "/event-service.log", "an event line\n");
    TempProductHome::Write(event_home->LogDir() + "/router-service.log", "a router line\n");
    sbDir_ = event_home->WorkDir() + "/support_bundle";
    auto factory = config::NewLoggerFactory(**holder, *event_home, commons::log::NilLogger());
    ctx_ = appcontext::Create(zv::Context::Background(), event_home, *holder,
                              utils::nodeinfo::NewHolder({"zvev", "inst-1"}, "node-1"),
                              utils::tracing::NewTracer("zvev", nullptr), factory);
    auto auth = std::make_shared<auth::AuthenticationService>(std::make_shared<auth::testing::FakeFacade>(), 60s,
                                                              commons::log::NilLogger());
    auto validator = utils::jsonschema::NewJsonValidator(commons::log::NilLogger());
    ASSERT_TRUE(validator);
    close_ = SetUpRoutesV1(router_.Group("/api").SubGroup("/v1", {}), ctx_, auth, *validator);
  }
  void TearDown() override {
    if (close_) {
      EXPECT_TRUE(close_());
    }
    if (ctx_) (void)ctx_->Close();
  }

  http::testing::ResponseRecorder Do(std::string method, std::string path, std::string body = "",
                                     std::string content_type = "application/json",
                                     std::string service_id = "zvdp@inst-a", std::string node_id = "node-a",
                                     std::string token = "admin") {
    http::Header h;
    if (!token.empty()) h.Set("Authorization", "Bearer " + token);
    if (!service_id.empty()) h.Set("X-Zorvik-Service-Id", service_id);
    if (!node_id.empty()) h.Set("X-Zorvik-Node-Id", node_id);
    if (!content_type.empty()) h.Set("Content-Type", content_type);
    for (const auto& [k, v] : extra_headers_) h.Set(k, v);
    auto req = http::testing::MakeRequest(std::move(method), std::move(path), std::move(h), std::move(body));
    http::testing::ResponseRecorder w;
    router_.AsHandler()(w, req);
    return w;
  }
  // Files left in the bundle folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(sbDir_, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    return out;
  }

  TempProductHome home_;
  http::Header extra_headers_;  // sent by Do() as well
  appcontext::ContextPtr ctx_;
  http::Router router_;
  Closer close_;
  std::string sbDir_;
};

TEST_F(SystemFeatureTest, PingAndServiceIdNeedNoToken) {
  auto ping = Do("GET", "/api/v1/system/ping", "", "", "", "", "");
  EXPECT_EQ(ping.StatusCode(), 200);
  EXPECT_EQ(ping.Body(), "OK");
  auto id = Do("GET", "/api/v1/system/service_id", "", "", "", "", "");
  EXPECT_EQ(id.StatusCode(), 200);
  EXPECT_EQ(id.Body(), "zvev@inst-1");
}

TEST_F(SystemFeatureTest, BundleOfDefaultsUnderTheAskingServicesFolders) {
  auto r = Do("PUT", "/api/v1/system/support/bundle/b-1", "", "text/plain");
  ASSERT_EQ(r.StatusCode(), 200) << r.Body();
  EXPECT_EQ(r.Headers().Get("Content-Type"), "application/zip");
  EXPECT_EQ(r.Headers().Get("Content-Disposition"), "attachment; filename=bundle.zip");
  const auto entries = Unzip(r.Body());
  ASSERT_FALSE(entries.empty());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_THAT(names, Each(StartsWith("zvdp/inst-a/node-a/event/")));
  EXPECT_THAT(names, Contains(HasSubstr("/logs/event-service.log")));
  EXPECT_THAT(names, Contains(HasSubstr("/system/")));
  EXPECT_THAT(names, Contains(HasSubstr("/thread_dumps/")));
  EXPECT_THAT(names, Contains(HasSubstr("/conf/effective-system.yaml")));
  EXPECT_THAT(names, Not(Contains(HasSubstr("router-service.log"))));
  for (const auto& e : entries) {
    EXPECT_EQ(e.data.find("nr-clear-licence-value"), std::string::npos) << e.name;
    if (e.name == "zvdp/inst-a/node-a/event/node_manifest.json") {
      auto m = nlohmann::json::parse(e.data);
      EXPECT_EQ(m["service_type"], "zvdp");
      EXPECT_EQ(m["microservice_name"], "event");
      EXPECT_EQ(m["service_id"], "zvev@inst-1");
      EXPECT_EQ(m["node_id"], "node-a");
      EXPECT_EQ(m["bundle_info"], nlohmann::json::parse(R"({"id":"b-1"})"));
      EXPECT_THAT(std::string(m["microservice_version"]), HasSubstr("(revision: "));
    }
  }
  EXPECT_THAT(names, Contains("zvdp/inst-a/node-a/event/node_manifest.json"));
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());  // each archive is removed once sent
}

TEST_F(SystemFeatureTest, BodyChoosesTheParts) {
  auto r = Do("PUT", "/api/v1/system/support/bundle/b-2",
              R"({"name":"n","parameters":{"logs":{"include":false}}})", "application/json; charset=utf-8");
  ASSERT_EQ(r.StatusCode(), 200) << r.Body();
  std::vector<std::string> names;
  for (const auto& e : Unzip(r.Body())) {
    names.push_back(e.name);
    if (e.name.ends_with("node_manifest.json")) {
      EXPECT_EQ(nlohmann::json::parse(e.data)["bundle_info"], nlohmann::json::parse(R"({"id":"b-2","name":"n"})"));
    }
  }
  EXPECT_THAT(names, Not(Contains(HasSubstr("/logs/"))));
  EXPECT_THAT(names, Contains(HasSubstr("/conf/")));
}

TEST_F(SystemFeatureTest, RefusalsComeBeforeAnythingIsMade) {
  struct Case {
    const char* name;
    std::string path, body, content_type, service_id, node_id, token;
    int status;
    std::string body_part;
  } const cases[] = {
      {"no node id", "/api/v1/system/support/bundle/b", "", "", "zvdp@inst-a", "", "admin", 400,
       R"({"errors":[{"message":"missing node id","status":400}]})"},
      {"no service id", "/api/v1/system/support/bundle/b", "", "", "", "node-a", "admin", 400, "missing service id"},
      {"bad service id", "/api/v1/system/support/bundle/b", "", "", "zvdp", "node-a", "admin", 400,
       "failed to parse the service id: zvdp"},
      {"traversing node id", "/api/v1/system/support/bundle/b", "", "", "zvdp@inst-a", "../../etc", "admin", 400,
       "invalid node id"},
      {"traversing bundle id", "/api/v1/system/support/bundle/a%2F..%2Fb", "", "", "zvdp@inst-a", "node-a", "admin", 400,
       "invalid bundle id"},
      {"text body", "/api/v1/system/support/bundle/b", "{}", "text/plain", "zvdp@inst-a", "node-a", "admin", 415,
       "Accepting JSON input only"},
      {"unknown member", "/api/v1/system/support/bundle/b", R"({"x":1})", "application/json", "zvdp@inst-a",
       "node-a", "admin", 400, R"("message":"Validation Error","status":400,"details":["(root): )"},
      {"negative count", "/api/v1/system/support/bundle/b", R"({"parameters":{"thread_dump":{"count":-1}}})",
       "application/json", "zvdp@inst-a", "node-a", "admin", 400, "parameters.thread_dump.count: "},
      {"no JSON", "/api/v1/system/support/bundle/b", "{", "application/json", "zvdp@inst-a", "node-a", "admin", 400,
       R"("details":["Failed to validate json: JSON syntax error"])"},
      {"fractional count", "/api/v1/system/support/bundle/b", R"({"parameters":{"thread_dump":{"count":1.5}}})",
       "application/json", "zvdp@inst-a", "node-a", "admin", 400, "failed to unmarshal json"},
      {"no such day", "/api/v1/system/support/bundle/b", R"({"parameters":{"logs":{"end_date":"2024-02-30"}}})",
       "application/json", "zvdp@inst-a", "node-a", "admin", 400, "Validation Error"},
      {"not an administrator", "/api/v1/system/support/bundle/b", "", "", "zvdp@inst-a", "node-a", "user", 403, ""},
      {"no token", "/api/v1/system/support/bundle/b", "", "", "zvdp@inst-a", "node-a", "", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("PUT", c.path, c.body, c.content_type, c.service_id, c.node_id, c.token);
    EXPECT_EQ(r.StatusCode(), c.status) << r.Body();
    EXPECT_THAT(r.Body(), HasSubstr(c.body_part));
  }
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SystemFeatureTest, OneBundleAtATimeThenTheNextCompletes) {
  // The first bundle takes two rounds of dumps a while apart.
  auto first = std::async(std::launch::async, [&] {
    return Do("PUT", "/api/v1/system/support/bundle/slow",
              R"({"parameters":{"thread_dump":{"count":2,"interval":1500}}})");
  });
  ASSERT_TRUE(platform::testing::Eventually([&] { return !Leftovers().empty(); }, 30s));
  auto second = Do("PUT", "/api/v1/system/support/bundle/fast");
  EXPECT_EQ(second.StatusCode(), 500);
  EXPECT_THAT(second.Body(), HasSubstr("error creating support bundle"));
  EXPECT_EQ(first.get().StatusCode(), 200);
  auto third = Do("PUT", "/api/v1/system/support/bundle/next");
  EXPECT_EQ(third.StatusCode(), 200) << third.Body();
  EXPECT_FALSE(Unzip(third.Body()).empty());
}

// The archive goes out through the file responder: with its modification
// time and the conditions of the request. Ranges belong to GET alone, so
// the PUT gets the whole archive.
TEST_F(SystemFeatureTest, TheArchiveAnswersConditionsAndSendsItsTime) {
  extra_headers_ = {{"Range", "bytes=0-3"}};
  auto ranged = Do("PUT", "/api/v1/system/support/bundle/r-1", "", "");
  ASSERT_EQ(ranged.StatusCode(), 200) << ranged.Body();
  EXPECT_EQ(ranged.Headers().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(ranged.Headers().Get("Content-Length"), std::to_string(ranged.Body().size()));
  EXPECT_EQ(ranged.Body().substr(0, 2), "PK");
  EXPECT_FALSE(Unzip(ranged.Body()).empty());
  const std::string modified = ranged.Headers().Get("Last-Modified");
  auto when = http::ParseHttpDate(modified);
  ASSERT_TRUE(when) << modified;
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *when), 5min);

  extra_headers_ = {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}};
  auto refused = Do("PUT", "/api/v1/system/support/bundle/r-2", "", "");
  EXPECT_EQ(refused.StatusCode(), 412);
  EXPECT_EQ(refused.Body(), "");
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());  // removed all the same
}

}  // namespace
}  // namespace zv::event::features::system
