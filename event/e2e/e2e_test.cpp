// The event road on real processes: the stand-in program (access service and
// repository server, with its control paths), zv-router and zv-event on a
// fresh home. Subscriptions are made through the router's external entry
// point, events posted over gRPC through its internal entry point, and the
// webhooks arrive at receivers in this process, one behind a recording
// forward proxy.
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/access/token/token.h"
#include "api/event/event/event.grpc.pb.h"
#include "event/features/subscriptions/testing/receiver.h"
#include "platform/http/client/client.h"
#include "platform/http/testing/call.h"
#include "platform/http/testing/forward_proxy.h"
#include "platform/http/testing/hostile.h"
#include "platform/jws/base64.h"
#include "testing/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace proc = zv::testing::process;
namespace http = zv::platform::http;
namespace pb = com::zorvik::event::v1::event;
namespace token = com::zorvik::access::v1::token;
using json = nlohmann::ordered_json;
using zv::event::features::subscriptions::testing::Receiver;
using namespace std::chrono_literals;

const std::string kJoinKey = "000102030405060708090a0b0c0d0e0f";
const std::string kMasterKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kNodeId = "e2e-node";
const std::string kBaseUrl = "https://zorvik.e2e.test";
constexpr auto kRetryWait = 400ms;
constexpr auto kTimeout = 3000ms;

using zv::platform::http::testing::Answer;

class EventEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-event-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    home_ = dir_ + "/home";
    fs::create_directories(home_);
    std::ofstream(dir_ + "/join.key") << kJoinKey << "\n";
    group_ = std::make_unique<proc::Group>(dir_);
    for (int* p : {&access_port_, &repository_port_, &external_port_, &internal_port_, &api_port_, &grpc_port_}) {
      *p = proc::FreePort();
    }
  }
  void TearDown() override {
    if (group_) {
      group_->StopAll();
      if (HasFailure()) std::cerr << group_->Logs();
      group_.reset();
    }
    fs::remove_all(dir_);
  }

  proc::Process& Spawn(const std::string& name, std::vector<std::string> argv, std::vector<std::string> env) {
    return group_->Spawn(name, std::move(argv), std::move(env));
  }

  // The stand-in, the router and zv-event, each up before the next starts.
  void StartNode(const json& event_data) {
    Spawn("standin",
          {ZV_STANDIN_BINARY, "--join-key-file", dir_ + "/join.key", "--host", "127.0.0.1", "--access-port",
           std::to_string(access_port_), "--repository-port", std::to_string(repository_port_), "--control",
           "--admin-password-file", dir_ + "/admin.password", "--register-router",
           "localhost:" + std::to_string(internal_port_), "--node-id", kNodeId},
          {});
    ASSERT_TRUE(proc::PollUntil([&] { return Call(access_port_, "GET", "/access/api/v1/system/ping").status == 200; }));
    ASSERT_EQ(Call(access_port_, "POST", "/_standin/event-data", event_data.dump()).status, 200);

    const std::vector<std::string> shared = {
        "ZV_PRODUCT_HOME=" + home_,
        "ZV_SHARED_NODE_IP=127.0.0.1",
        "ZV_SHARED_NODE_ID=" + kNodeId,
        "ZV_SHARED_ZORVIKURL=http://127.0.0.1:" + std::to_string(access_port_),
        "ZV_SHARED_SECURITY_MASTERKEY=" + kMasterKey,
        "ZV_SHARED_SECURITY_JOINKEY=" + kJoinKey,
        "ZV_ROUTER_ENTRYPOINTS_INTERNALPORT=" + std::to_string(internal_port_)};
    auto router_env = shared;
    router_env.insert(router_env.end(), {"ZV_ROUTER_SERVICEREGISTRY_SKIPJOINCONNECTIVITYTEST=true",
                                         "ZV_ROUTER_ENTRYPOINTS_EXTERNALPORT=" + std::to_string(external_port_),
                                         "ZV_ROUTER_ENTRYPOINTS_GANTRYAPIPORT=" + std::to_string(api_port_),
                                         "ZV_ROUTER_ENTRYPOINTS_GRPCPORT=" + std::to_string(grpc_port_)});
    Spawn("router", {ZV_ROUTER_BINARY}, router_env);
    ASSERT_TRUE(proc::PollUntil([&] {
      return Call(external_port_, "GET", "/router/api/v1/system/ping").status == 200;
    }));
    // The stand-in registers with the router; zv-event reaches it there.
    ASSERT_TRUE(proc::PollUntil([&] { return Call(internal_port_, "GET", "/access/api/v1/system/ping").status == 200; },
                                60s));

    auto event_env = shared;
    event_env.insert(event_env.end(),
                     {"ZV_EVENT_PORT=" + std::to_string(event_port_), "ZV_EVENT_GRPCPORT=0",
                      "ZV_EVENT_WEBHOOKS_RETRYWAIT=" + std::to_string(kRetryWait.count()) + "ms",
                      "ZV_EVENT_WEBHOOKS_TIMEOUT=" + std::to_string(kTimeout.count()) + "ms"});
    event_ = &Spawn("event", {ZV_EVENT_BINARY}, event_env);
    ASSERT_TRUE(event_->WaitForLog("service initialization completed", 120s));
    ASSERT_TRUE(proc::PollUntil([&] {
      return Call(external_port_, "GET", "/event/api/v1/system/ping").status == 200;
    }, 60s));
  }

  static Answer Call(int port, const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& bearer = "") {
    return zv::platform::http::testing::Call(port, method, path, body, bearer);
  }
  // The subscriptions API through the router's external entry point.
  Answer Api(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(external_port_, method, "/event/api/v1/subscriptions" + path, body, admin_);
  }

  // Tokens: the repository administrator gets a service's admin token,
  // which then asks the access service for users' tokens.
  void MakeTokens() {
    std::string password = proc::ReadFile(dir_ + "/admin.password");
    while (!password.empty() && std::isspace(static_cast<unsigned char>(password.back()))) password.pop_back();
    ASSERT_FALSE(password.empty());
    http::Client client({});
    http::Header h;
    h.Set("Authorization", "Basic " + zv::platform::jws::Base64StdEncode("admin:" + password));
    auto res = client.Post(zv::Context::Background(),
                           "http://127.0.0.1:" + std::to_string(repository_port_) +
                               "/depotrix/api/security/access/admin/token",
                           "application/json", json{{"service_id", "zvdp@e2e"}}.dump(), h);
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : res.error().Text());
    service_ = json::parse(res->body).value("tokenValue", "");
    ASSERT_FALSE(service_.empty());
    admin_ = UserToken("root", "applied-permissions/admin");
    user_ = UserToken("alice", "applied-permissions/user");
  }
  std::string UserToken(const std::string& user, const std::string& scope) {
    auto stub = token::NewTokenResourceClient(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(access_port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 10s);
    call.AddMetadata("authorization", "Bearer " + service_);
    token::TokenCreateRefreshRequest req;
    req.set_grant_type("client_credentials");
    req.mutable_username()->set_value(user);
    req.set_scope(scope);
    token::CreatedTokenResponse resp;
    auto st = stub->CreateOrRefreshToken(&call, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.access_token();
  }

  // PostEvent through the router's internal entry point.
  grpc::Status PostEvent(const std::string& bearer, const pb::Event& event, pb::PostEventReport* report) {
    auto stub = pb::EventResource::NewStub(
        grpc::CreateChannel("localhost:" + std::to_string(internal_port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 30s);
    call.AddMetadata("authorization", "Bearer " + bearer);
    return stub->PostEvent(&call, event, report);
  }

  std::string dir_, home_;
  int access_port_ = 0, repository_port_ = 0, external_port_ = 0, internal_port_ = 0, api_port_ = 0, grpc_port_ = 0;
  int event_port_ = 0;  // 0: the system chooses
  std::unique_ptr<proc::Group> group_;
  proc::Process* event_ = nullptr;
  std::string service_, admin_, user_;
};

json Subscription(const std::string& key, const std::string& url, json handler_extra = json::object()) {
  json handler = {{"handler_type", "webhook"}, {"url", url}, {"secret", "s3cret-" + key}};
  handler.update(handler_extra);
  return {{"key", key},
          {"event_filter", {{"domain", "artifacts"}, {"event_types", {"deployed"}}}},
          {"handlers", json::array({handler})}};
}

std::string ProxyPort(const std::string& url) { return url.substr(url.rfind(':') + 1); }

TEST_F(EventEndToEnd, SubscriptionsAndEventsOnTheWholeRoad) {
  Receiver plain;
  Receiver flaky({{503, {}}, {503, {}}, {200, {}}});
  Receiver slow({{200, kTimeout + 1s}, {200, {}}});
  Receiver proxied;
  Receiver masked;
  http::testing::ForwardProxy proxy;
  const json data = {
      {"base_url", kBaseUrl},
      {"proxies",
       {{{"key", "corp"}, {"host", "127.0.0.1"}, {"port", std::stoi(ProxyPort(proxy.Url()))}, {"username", "pu"},
         {"password", "pp"}, {"platform_default", false}, {"services", {"zvev"}}}}},
      {"domains",
       {{{"id", "artifacts"},
         {"name", "Artifacts"},
         {"service", "zvdp"},
         {"eventTypes", {{{"id", "deployed"}, {"name", "Deployed"}, {"payloadSample", "{}"}}}}}}}};
  ASSERT_NO_FATAL_FAILURE(StartNode(data));
  ASSERT_NO_FATAL_FAILURE(MakeTokens());

  // Subscriptions through the router's external entry point.
  EXPECT_EQ(Call(external_port_, "GET", "/event/api/v1/subscriptions", "", user_).status, 403);
  ASSERT_EQ(Api("GET", "").body, "[]");
  const json subs[] = {
      Subscription("plain", plain.Url("/in"),
                   {{"custom_http_headers", {{{"name", "X-Team"}, {"value", "blue"}}}}}),
      Subscription("flaky", flaky.Url()),
      Subscription("slow", slow.Url()),
      Subscription("proxied", proxied.Url(), {{"proxy", "corp"}}),
      Subscription("masked", masked.Url()),
  };
  for (const auto& s : subs) {
    auto a = Api("POST", "", s.dump());
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_THAT(a.body, testing::Not(testing::HasSubstr("s3cret")));
  }
  // A read, edit and write round trip hands the mask back.
  auto read = json::parse(Api("GET", "/masked").body);
  ASSERT_EQ(read["handlers"][0]["secret"], "*****");
  read.erase("key");
  read["event_filter"].erase("criteria");  // answered as null, which no body may carry
  read["description"] = "edited";
  ASSERT_EQ(Api("PUT", "/masked", read.dump()).status, 204);

  // The event, posted by a service through the router over gRPC.
  pb::Event event;
  event.set_id("ev-1");
  event.set_domain("artifacts");
  event.set_type("deployed");
  for (const char* k : {"plain", "flaky", "slow", "proxied", "masked"}) event.add_keys(k);
  event.set_payload(R"({"path":"libs/a.jar","size":9007199254740993,"z":1.0,"r":0.5e-7})");
  pb::PostEventReport report;
  auto st = PostEvent(service_, event, &report);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(report.eventid(), "ev-1");
  EXPECT_EQ(report.status(), pb::PostEventReport::OK);

  ASSERT_TRUE(proc::PollUntil([&] { return plain.Count() >= 1; }, 30s));
  const auto got = plain.Requests().front();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/in");
  EXPECT_EQ(got.headers.Get("X-Team"), "blue");
  EXPECT_EQ(got.headers.Get("X-Zorvik-Event-Auth"), "s3cret-plain");
  EXPECT_THAT(got.headers.Get("X-Zorvik-Service-Id"), testing::StartsWith("zvev@"));
  EXPECT_EQ(got.headers.Get("X-Zorvik-Node-Id"), kNodeId);
  const json body = json::parse(got.body, nullptr, false);
  EXPECT_EQ(body.value("zvp_origin", ""), kBaseUrl) << got.body;
  EXPECT_EQ(body.value("domain", ""), "artifacts");
  EXPECT_EQ(body.value("event_type", ""), "deployed");
  // Integers exact, other numbers in their shortest form.
  EXPECT_THAT(got.body, testing::HasSubstr(R"("data":{"path":"libs/a.jar","r":5e-8,"size":9007199254740993,"z":1})"));

  // 503 twice, then 200: three POSTs a retry wait apart.
  ASSERT_TRUE(proc::PollUntil([&] { return flaky.Count() >= 3; }, 30s));
  const auto tries = flaky.Requests();
  for (std::size_t i = 1; i < tries.size(); ++i) {
    EXPECT_GE(tries[i].at - tries[i - 1].at, kRetryWait - 50ms) << i;
  }
  // Slower than the time-out: tried again.
  ASSERT_TRUE(proc::PollUntil([&] { return slow.Count() >= 2; }, 30s));
  // Through the proxy the subscription names, with its credentials.
  ASSERT_TRUE(proc::PollUntil([&] { return proxied.Count() >= 1; }, 30s));
  const auto seen = proxy.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen.front(), testing::HasSubstr(proxied.Url()));
  EXPECT_THAT(seen.front(), testing::HasSubstr("Basic " + zv::platform::jws::Base64StdEncode("pu:pp")));
  for (const auto& line : seen) EXPECT_THAT(line, testing::Not(testing::HasSubstr(plain.Url())));
  // The secret kept through the "*****" round trip.
  ASSERT_TRUE(proc::PollUntil([&] { return masked.Count() >= 1; }, 30s));
  EXPECT_EQ(masked.Requests().front().headers.Get("X-Zorvik-Event-Auth"), "s3cret-masked");

  // Settled: no more attempts than the answers asked for.
  std::this_thread::sleep_for(2 * kRetryWait);
  EXPECT_EQ(plain.Count(), 1u);
  EXPECT_EQ(flaky.Count(), 3u);
  EXPECT_EQ(slow.Count(), 2u);

  // A user's token is refused.
  st = PostEvent(user_, event, &report);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(plain.Count(), 1u);

  // SIGINT ends zv-event cleanly; the router keeps its registration.
  ASSERT_TRUE(event_->Signal(SIGINT));
  EXPECT_EQ(event_->Wait(60s), 0);
  EXPECT_THAT(event_->Log(), testing::HasSubstr("Zorvik Event stopped"));
  EXPECT_THAT(Call(api_port_, "GET", "/router/api/v1/routes").body, testing::HasSubstr("zvev"));
}

// A subscription without a token is refused before its body is read: an
// upload within the server's body bound (so the token decides) is answered
// at once and closed, and ping goes on.
TEST_F(EventEndToEnd, AnUploadWithoutATokenIsRefusedBeforeItsBody) {
  namespace ht = zv::platform::http::testing;
  event_port_ = proc::FreePort();
  ASSERT_NO_FATAL_FAILURE(StartNode(json::object()));
  bool closed = false;
  const std::string answer = ht::SendLargeUpload(event_port_, "/api/v1/subscriptions", 30'000'000, closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer.substr(0, 200);
  EXPECT_TRUE(closed);
  EXPECT_EQ(ht::PingStatus(event_port_, "/api/v1/system/ping"), 200);
  EXPECT_TRUE(event_->Running());
}

// One request with a header value too large to keep, to zv-event's REST
// port and to the router's REST API on both entry points: each answers it
// and goes on answering ping.
TEST_F(EventEndToEnd, AHugeHeaderValueIsAnsweredAndPingGoesOn) {
  namespace ht = zv::platform::http::testing;
  event_port_ = proc::FreePort();
  ASSERT_NO_FATAL_FAILURE(StartNode(json::object()));
  const std::string answer = ht::SendHugeHeaderValue(event_port_, "/api/v1/system/ping");
  EXPECT_NE(answer.find(" 431 "), std::string::npos) << answer.substr(0, 200);
  EXPECT_EQ(ht::PingStatus(event_port_, "/api/v1/system/ping"), 200);
  EXPECT_TRUE(event_->Running());
  for (int port : {external_port_, internal_port_}) {
    SCOPED_TRACE(port);
    const std::string routed = ht::SendHugeHeaderValue(port, "/router/api/v1/system/ping");
    EXPECT_TRUE(routed.empty() || routed.find(" 4") != std::string::npos) << routed.substr(0, 200);
    EXPECT_EQ(ht::PingStatus(port, "/router/api/v1/system/ping"), 200);
  }
  EXPECT_EQ(Call(external_port_, "GET", "/event/api/v1/system/ping").status, 200);
}

}  // namespace
