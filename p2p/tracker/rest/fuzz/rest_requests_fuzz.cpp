// The tracker's REST API on any request: the router with its token check in
// front, the handlers' decoding of the body and the network-test service's
// validation behind them. The first byte picks the route, the second the
// number of live peers and whether the administrator's token goes along;
// the rest is the body. Every answer is one of the API's statuses, a body
// the decoder refuses is a 400, and nothing starts on a request refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/common/testing/doubles.h"
#include "p2p/tracker/networktests/network_probe.h"
#include "p2p/tracker/rest/rest.h"
#include "p2p/tracker/rest/router.h"
#include "p2p/tracker/testing/doubles.h"
#include "platform/http/testing/recorder.h"

namespace {

namespace http = zv::platform::http;
namespace tracker = zv::p2p::tracker;

class Tokens final : public tracker::networktests::TestTokenSource {
 public:
  zv::Result<std::string> FileToken(const zv::Context&, const std::string& path, const std::string&) override {
    if (path.empty()) return zv::Fail(zv::Error("no path"));
    return std::string("file-token");
  }
  zv::Result<std::string> TestToken(const zv::Context&, const std::string&) override {
    return std::string("test-token");
  }
};

class Clock final : public tracker::service::Environment {
 public:
  TimePoint Now() override { return TimePoint(std::chrono::seconds(1'700'000'000)); }
  void Sleep(const zv::Context&, std::chrono::nanoseconds) override {}
  std::int64_t Int63n(std::int64_t) override { return 0; }
};

struct Api {
  Api() {
    tracker::config::TrackerConfigImpl raw;
    raw.SelfAddress = "127.0.0.1:8852";
    cfg = tracker::config::NewTrackerConfig(raw);
    ha->leader_address = raw.SelfAddress;
    ha->leader_node = "node-a";
    ha->join_key = "00112233445566778899aabbccddeeff";
    auth->admin_tokens = {"admin"};
  }
  std::shared_ptr<tracker::config::TrackerConfig> cfg;
  std::shared_ptr<tracker::testing::FakeHa> ha = std::make_shared<tracker::testing::FakeHa>();
  std::shared_ptr<tracker::testing::FakeAuth> auth = std::make_shared<tracker::testing::FakeAuth>();
};

constexpr const char* kRoutes[][2] = {
    {"POST", "/api/v3/p2p/tracker/test"},     {"POST", "/api/v3/p2p/tracker/generate"},
    {"GET", "/api/v3/p2p/tracker/peers"},     {"GET", "/api/v3/p2p/tracker/join"},
    {"GET", "/api/v3/p2p/tracker/test"},      {"POST", "/api/v3/p2p/tracker/unknown"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Api* api = new Api();  // the doubles outlive every input
  if (size < 2) return 0;
  const auto& route = kRoutes[data[0] % (sizeof kRoutes / sizeof kRoutes[0])];
  const int live = data[1] & 0x07;
  const bool admin = (data[1] & 0x08) == 0;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto peers = std::make_shared<tracker::testing::FakePeers>();
  for (int i = 0; i < live; ++i) {
    tracker::service::PeerSnapshot p;
    p.Url = "10.0.0." + std::to_string(i + 1) + ":8088";
    peers->snapshots.push_back(p);
  }
  auto env = std::make_shared<Clock>();
  zv::p2p::common::testing::Loggers loggers;  // one per input: its lines go with it
  auto tests = tracker::networktests::NewNetworkInspectService(zv::Context::Background(), loggers, api->cfg,
                                                               std::make_shared<Tokens>(), env);
  auto forwarder = tracker::rest::NewHaRestHandler(loggers, api->cfg, api->ha);
  auto handler = tracker::rest::NewTrackerHandler(api->cfg, loggers, peers, tests, api->ha, forwarder, env);
  auto router =
      tracker::rest::InitTrackerHttpRouter(zv::Context::Background(), loggers.log, {"zvrp", "abc"}, handler,
                                           api->auth);
  http::Header headers;
  if (admin) headers.Set("Authorization", "Bearer admin");
  headers.Set("Content-Type", "application/json");
  auto req = http::testing::MakeRequest(route[0], route[1], headers, body);
  http::testing::ResponseRecorder w;
  router(w, req);
  const int status = w.StatusCode();
  if (status != 200 && status != 400 && status != 403 && status != 404 && status != 405 && status != 500) {
    __builtin_trap();
  }
  if (!admin && status != 403) __builtin_trap();
  const bool is_test = std::string(route[0]) == "POST" && std::string(route[1]) == "/api/v3/p2p/tracker/test";
  if (admin && is_test) {
    const bool parses = tracker::networktests::ParseDescriptor(body).has_value();
    if (!parses && status != 400) __builtin_trap();
    // A test that started is handed to its peers; a refused one to none.
    const bool assigned = tests->AssignTest(zv::Context::Background(), "10.0.0.1:8088").has_value();
    if (assigned && status != 200) __builtin_trap();
  }
  tests->Stop();
  return 0;
}
