// The support-bundle handler over a system service that writes a small
// archive: its refusals, the defaults under a partial body, the caller's
// service id on the answer and the archive removed once sent. The
// documentation handler over a few embedded files.
#include "metadata/rest/handlers/system_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "metadata/base/assets.h"
#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/services/auth/request_values.h"
#include "platform/http/server/router.h"
#include "platform/http/testing/recorder.h"

namespace zv::metadata::rest::handlers {
namespace {

namespace http = platform::http;
namespace sm = model::server;
using nlohmann::json;
using namespace std::chrono_literals;

class FakeSystemService final : public services::system::SystemService {
 public:
  explicit FakeSystemService(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<services::system::Bundle> CreateBundle(const zv::Context&, const services::system::BundleLayout& layout,
                                                const sm::BundleParameters& params) override {
    layouts.push_back(layout);
    last = params;
    if (fail) return Fail(Error("cannot create multiple support bundles simultaneously"));
    const auto path = dir_ / (layout.bundleId + ".zip");
    std::ofstream(path) << "PK";
    return services::system::Bundle{layout.bundleId, path.string(), "application/zip"};
  }
  void DeleteArchiveQuietly(const zv::Context&, const services::system::Bundle* bundle) override {
    if (bundle != nullptr) std::filesystem::remove(bundle->ArchivePath);
    ++deletes;
  }
  Status Ping(const zv::Context&) override { return down ? Status(Fail(Error("db down"))) : Status(Ok()); }
  util::serviceid::ServiceId ServiceId() const override { return util::serviceid::ServiceId(1, "01abc"); }

  std::vector<services::system::BundleLayout> layouts;
  sm::BundleParameters last;
  bool fail = false;
  bool down = false;
  int deletes = 0;

 private:
  std::filesystem::path dir_;
};

class SystemHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zv-bundle-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    model::Config c;
    c.SupportBundle.AggregationTimeout = 1h;
    AppContainer::Bearers b;
    b.logger = std::make_shared<base::db::testing::RecordingLoggerBearer>();
    b.config = std::make_shared<base::db::testing::FixedConfigBearer>(c, "");
    container_ = std::make_shared<AppContainer>(zv::Context::Background(), b);
    service_ = std::make_shared<FakeSystemService>(dir_);
    handler_ = NewSystemHandler(*container_, service_);
    router_.Handle("PUT", "/bundle/:id", commons::rest::CastContext([this](HandlerContext& c) { handler_->SupportBundle(c); }));
    router_.Handle("PUT", "/bundle/", commons::rest::CastContext([this](HandlerContext& c) { handler_->SupportBundle(c); }));
    router_.Handle("GET", "/ping", commons::rest::CastContext([this](HandlerContext& c) { handler_->Ping(c); }));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  http::testing::ResponseRecorder Put(const std::string& target, const std::string& body,
                                      const std::map<std::string, std::string>& headers, bool caller = true) {
    http::Header h;
    for (const auto& [k, v] : headers) h.Set(k, v);
    auto r = http::testing::MakeRequest("PUT", target, h, body);
    if (caller) {
      services::auth::CallerValues v;
      v.service_id = util::serviceid::ServiceId(2, "caller");
      v.is_service_admin = true;
      services::auth::PutCallerValues(r, v);
    }
    http::testing::ResponseRecorder w;
    router_.Serve(w, r);
    return w;
  }

  const std::map<std::string, std::string> kHeaders = {{"X-Zorvik-Service-Id", "zvdp@other"},
                                                       {"X-Zorvik-Node-Id", "node-2"}};
  std::filesystem::path dir_;
  std::shared_ptr<AppContainer> container_;
  std::shared_ptr<FakeSystemService> service_;
  std::shared_ptr<SystemHandler> handler_;
  http::Router router_;
};

TEST_F(SystemHandlerTest, Refusals) {
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::map<std::string, std::string> headers;
    bool caller;
    int status;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"no id", "/bundle/", "{}", kHeaders, true, 400, "missing bundle id"},
      {"no service id", "/bundle/b1", "{}", {{"X-Zorvik-Node-Id", "n"}}, true, 400, "failed parsing service id: ''"},
      {"service id without @", "/bundle/b1", "{}", {{"X-Zorvik-Service-Id", "zvdp"}, {"X-Zorvik-Node-Id", "n"}},
       true, 400, "failed parsing service id: 'zvdp'"},
      {"no node id", "/bundle/b1", "{}", {{"X-Zorvik-Service-Id", "zvdp@x"}}, true, 400, "missing node id"},
      {"no body", "/bundle/b1", "", kHeaders, true, 400, "failed parsing request body"},
      {"a list body", "/bundle/b1", "[]", kHeaders, true, 400, "failed parsing request body"},
      {"wrong type", "/bundle/b1", R"({"parameters": {"system": "yes"}})", kHeaders, true, 400,
       "failed parsing request body"},
      {"no caller", "/bundle/b1", "{}", kHeaders, false, 401, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto w = Put(k.target, k.body, k.headers, k.caller);
    EXPECT_EQ(w.StatusCode(), k.status) << w.Body();
    const auto body = json::parse(w.Body(), nullptr, false);
    ASSERT_TRUE(body.is_object()) << w.Body();
    EXPECT_EQ(body["message"].get<std::string>().rfind(k.message_prefix, 0), 0u) << w.Body();
    if (k.status == 401) {
      EXPECT_EQ(w.Headers().Get("WWW-Authenticate"), "Bearer realm=\"MetadataServer\"");
    }
  }
  EXPECT_TRUE(service_->layouts.empty());
}

TEST_F(SystemHandlerTest, PartialBodiesKeepTheDefaultsAndTheArchiveIsRemovedOnceSent) {
  auto w = Put("/bundle/b1", R"({"parameters": {"logs": {"include": false}}})", kHeaders);
  ASSERT_EQ(w.StatusCode(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "PK");
  EXPECT_EQ(w.Headers().Get("Content-Disposition"), "attachment; filename=b1.zip");
  EXPECT_EQ(w.Headers().Get("X-Zorvik-Service-Id"), "zvdp@caller");  // the caller, not the header
  ASSERT_EQ(service_->layouts.size(), 1u);
  EXPECT_EQ(service_->layouts[0].serviceId->ServiceType, "zvdp");
  EXPECT_EQ(service_->layouts[0].serviceId->InstanceId, "other");
  EXPECT_EQ(service_->layouts[0].nodeId, "node-2");
  const auto& p = service_->last;
  EXPECT_TRUE(p.Configuration);
  EXPECT_TRUE(p.System);
  ASSERT_TRUE(p.Logs && p.ThreadDump);
  EXPECT_FALSE(p.Logs->Include);
  EXPECT_EQ(p.Logs->StartDate.size(), 10u);  // yesterday, YYYY-MM-DD
  EXPECT_NE(p.Logs->StartDate, p.Logs->EndDate);
  EXPECT_EQ(p.ThreadDump->Count, 1);
  EXPECT_EQ(service_->deletes, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b1.zip"));
}

TEST_F(SystemHandlerTest, AFailedBundleIs500WithTheCallersId) {
  service_->fail = true;
  auto w = Put("/bundle/b2", "{}", kHeaders);
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_EQ(w.Headers().Get("X-Zorvik-Service-Id"), "zvdp@caller");
  EXPECT_EQ(json::parse(w.Body())["message"],
            "failed to create support bundle with id b2: cannot create multiple support bundles simultaneously");
}

TEST_F(SystemHandlerTest, PingFollowsTheDatabase) {
  for (bool down : {false, true}) {
    service_->down = down;
    auto r = http::testing::MakeRequest("GET", "/ping");
    http::testing::ResponseRecorder w;
    router_.Serve(w, r);
    EXPECT_EQ(w.StatusCode(), down ? 503 : 200);
    EXPECT_EQ(w.Body(), down ? "Service is unavailable" : "OK");
  }
}

// The documentation files go through the file responder: types by name, the
// index page of a folder, 404, ranges and conditions.
TEST(SwaggerHandlerTest, ServesTheEmbeddedFiles) {
  static const zv::embed::File kFiles[] = {
      {"api/v1/index.yaml", "title: Metadata API\nversion: {{build_info.Version}}\n"},
      {"swagger/index.html", "<html>viewer</html>"},
      {"swagger/ui/app.js", "run()"},
      {"swagger/ui/index.html", "<html>ui</html>"},
  };
  AppContainer::Bearers b;
  b.logger = std::make_shared<base::db::testing::RecordingLoggerBearer>();
  b.assets = base::NewAssetsBearerFrom(kFiles, "9.9.9");
  AppContainer container(zv::Context::Background(), b);
  auto handler = NewSwaggerHandler(container);
  http::Router router;
  router.Handle("GET", "/api-docs/*any",
                commons::rest::CastFullContext([&](HandlerContext& c, http::Request& r, http::ResponseWriter& w) {
                  handler->GetDocumentation(c, r, w);
                }));

  const struct {
    const char* path;
    http::Header headers;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"/api-docs/v1/index.yaml", {}, 200, "application/yaml", "title: Metadata API\nversion: 9.9.9\n"},
      {"/api-docs/", {}, 200, "text/html; charset=utf-8", "<html>viewer</html>"},
      {"/api-docs/ui", {}, 200, "text/html; charset=utf-8", "<html>ui</html>"},
      {"/api-docs/ui/app.js", {}, 200, "text/javascript; charset=utf-8", "run()"},
      {"/api-docs/nothing.js", {}, 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/api-docs/v1/nothing.yaml", {}, 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/api-docs/v1/index.yaml", {{"Range", "bytes=7-14"}}, 206, "application/yaml", "Metadata"},
      {"/api-docs/ui/app.js", {{"Range", "bytes=9-"}}, 416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n"},
      // Embedded files have no modification time, so only "*" matches.
      {"/api-docs/", {{"If-None-Match", "*"}}, 304, "", ""},
      {"/api-docs/", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200, "text/html; charset=utf-8",
       "<html>viewer</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = http::testing::MakeRequest("GET", c.path, c.headers);
    http::testing::ResponseRecorder w;
    router.Serve(w, r);
    EXPECT_EQ(w.StatusCode(), c.status);
    EXPECT_EQ(w.Headers().Get("Content-Type"), c.type);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_FALSE(w.Headers().Has("Last-Modified"));
    if (c.status == 200) {
      EXPECT_EQ(w.Headers().Get("Accept-Ranges"), "bytes");
    }
  }
}

}  // namespace
}  // namespace zv::metadata::rest::handlers
