#include "platform/gantry/access_log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zv::platform::gantry {
namespace {

namespace http = boost::beast::http;
using Json = nlohmann::ordered_json;

LogRecord Record() {
  LogRecord r;
  r.start = std::chrono::system_clock::from_time_t(1797560000) + std::chrono::nanoseconds(1234);
  r.start_mono = std::chrono::steady_clock::now();
  r.frontend = "fe\"1";
  r.backend = "be";
  r.backend_url = "http://10.0.0.1:80";
  r.backend_addr = "10.0.0.1:80";
  r.status = 404;
  r.downstream_size = 12;
  r.request_size = 3;
  r.method = "GET";
  r.target = "/a?q=\"\x01";
  r.host = "example.test:8082";
  return r;
}

Json Render(const AccessLogFields& fields, const http::fields& request, const http::fields* response,
            const CompiledFrontend* fe = nullptr) {
  std::string out = "stale";
  RenderAccessLog(out, LogSelection(fields), Record(), 7, "127.0.0.1", 4242, request, response, fe);
  return Json::parse("{" + out + "}");
}

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(AccessLogTest, EveryFieldInItsPlaceWithItsType) {
  AccessLogFields fields;
  fields.defaultMode = "keep";
  fields.headers.defaultMode = "drop";
  const Json j = Render(fields, {}, nullptr);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{
                         "BackendAddr", "BackendName", "BackendURL", "ClientAddr", "ClientHost", "ClientPort",
                         "ClientUsername", "DownstreamContentSize", "DownstreamStatus", "DownstreamStatusLine",
                         "Duration", "FrontendName", "OriginContentSize", "OriginDuration", "OriginStatus",
                         "Overhead", "RequestAddr", "RequestContentSize", "RequestCount", "RequestHost",
                         "RequestLine", "RequestMethod", "RequestPath", "RequestPort", "RequestProtocol",
                         "RetryAttempts", "StartLocal", "StartUTC"}));
  EXPECT_EQ(j["ClientAddr"], "127.0.0.1:4242");
  EXPECT_EQ(j["ClientPort"], "4242");
  EXPECT_EQ(j["DownstreamStatus"], 404);
  EXPECT_EQ(j["DownstreamStatusLine"], "404 Not Found");
  EXPECT_EQ(j["FrontendName"], "fe\"1");
  EXPECT_EQ(j["RequestCount"], 7);
  EXPECT_EQ(j["RequestHost"], "example.test");
  EXPECT_EQ(j["RequestPort"], "8082");
  EXPECT_EQ(j["RequestLine"], "GET /a?q=\"\x01 HTTP/1.1");
  EXPECT_EQ(j["RequestPath"], "/a?q=\"\x01");
  EXPECT_EQ(j["StartUTC"], "2026-12-18T02:13:20.000001234Z");
  EXPECT_TRUE(j["Duration"].is_number_integer());
  EXPECT_EQ(j["StartLocal"].get<std::string>().substr(19, 10), ".000001234");
}

TEST(AccessLogTest, TimeStampsInUtcWithNanoseconds) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  const struct {
    system_clock::time_point t;
    std::string want;
  } cases[] = {
      {system_clock::from_time_t(0), "1970-01-01T00:00:00.000000000Z"},
      {system_clock::from_time_t(1797560000) + nanoseconds(999'999'999), "2026-12-18T02:13:20.999999999Z"},
      {system_clock::from_time_t(1797560001) + nanoseconds(7), "2026-12-18T02:13:21.000000007Z"},
      // Before 1970 the fraction still counts up from its second.
      {system_clock::from_time_t(0) - nanoseconds(1), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rfc3339(c.t, true), c.want);
    std::string out = "at ";
    AppendRfc3339(out, c.t, true);
    EXPECT_EQ(out, "at " + c.want);  // appended after what is there
  }
  // Local time: the same fraction, then an offset "+hh:mm" or "-hh:mm".
  const std::string local = Rfc3339(system_clock::from_time_t(1797560000) + nanoseconds(42), false);
  ASSERT_EQ(local.size(), 35u) << local;
  EXPECT_EQ(local.substr(19, 10), ".000000042");
  EXPECT_TRUE(local[29] == '+' || local[29] == '-') << local;
  EXPECT_EQ(local[32], ':');
}

TEST(AccessLogTest, SelectsHeadersByModeInAnyCase) {
  AccessLogFields fields;
  fields.defaultMode = "drop";
  fields.names["DownstreamStatus"] = "keep";
  fields.headers.defaultMode = "drop";
  fields.headers.names["User-Agent"] = "keep";
  fields.headers.names["Authorization"] = "redact";
  fields.headers.names["X-Seen"] = "keep";
  fields.headers.names["Connection"] = "keep";
  http::fields req;
  req.insert("user-agent", "ua/1");
  req.insert("Accept", "*/*");
  req.insert("AUTHORIZATION", "Bearer secret");
  req.insert("X-Seen", "first");
  req.insert("x-seen", "last");
  http::fields resp;
  resp.insert("Connection", "X-Seen");
  resp.insert("X-Seen", "hop");
  resp.insert("User-Agent", "origin");
  CompiledFrontend fe;
  fe.set_response_headers = {{"X-Seen", "set"}};
  fe.remove_response_headers = {"User-Agent"};

  // Without a frontend's rules: hop-by-hop fields (Connection and what it names) are not what the client got.
  Json j = Render(fields, req, &resp);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"DownstreamStatus", "request_User-Agent", "request_Authorization",
                                               "request_X-Seen", "downstream_User-Agent"}));
  EXPECT_EQ(j["request_Authorization"], "REDACTED");
  EXPECT_EQ(j["request_X-Seen"], "last");
  EXPECT_EQ(j["downstream_User-Agent"], "origin");

  j = Render(fields, req, &resp, &fe);
  EXPECT_FALSE(j.contains("downstream_User-Agent"));
  EXPECT_EQ(j["downstream_X-Seen"], "set");

  // Nothing selected: no member at all.
  fields.names.clear();
  fields.headers.names.clear();
  std::string out = "stale";
  RenderAccessLog(out, LogSelection(fields), Record(), 1, "::1", 1, req, &resp, &fe);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace zv::platform::gantry
