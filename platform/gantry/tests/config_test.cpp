#include "platform/gantry/config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/gantry/dynamic.h"

namespace zv::platform::gantry {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultLayer = R"(
keepTrailingSlash = true
[accessLog.fields]
  defaultMode = "drop"
  [accessLog.fields.names]
    "ClientAddr" = "keep"
    "Duration" = "keep"
  [accessLog.fields.headers]
    defaultMode = "drop"
    [accessLog.fields.headers.names]
      "user-agent" = "keep"
[tracing.jaeger]
  samplingParam = 0.0
  samplingType = "const"
)";

constexpr std::string_view kUserLayer = R"(
maxIdleConnsPerHost = 50
[respondingTimeouts]
  readTimeout = "30s"
[entryPoints.extra]
  address = ":9999"
)";

constexpr std::string_view kEnforcedLayer = R"(
checkNewVersion = false
defaultEntryPoints = []
rootCAs = ["/k/a.crt", "/k/b.crt", ]
[entryPoints]
  [entryPoints.internal]
  address = "localhost:8046"
  [entryPoints.external]
  address = ":8082"
    [entryPoints.external.tls]
    minVersion = "VersionTLS12"
      [[entryPoints.external.tls.certificates]]
      certFile = "/k/server.crt"
      keyFile = "/k/server.key"
[lifeCycle]
  graceTimeOut = "10s"
[api]
  entryPoint = "api"
  dashboard = false
[ping]
  entryPoint = "api"
[accessLog]
  format = "json"
[accessLog.fields]
  defaultMode = "keep"
  [accessLog.fields.names]
    "ClientAddr" = "drop"
[tracing]
  backend = "jaeger"
  serviceName = "svc"
  [tracing.jaeger]
    traceContextHeaderName = "uber-trace-id"
[file]
  directory = "/data/routes"
  watch = true
)";

TEST(GlobalConfigLayers, MergeRules) {
  GlobalConfig c;
  c.checkNewVersion = true;
  c.defaultEntryPoints = {"http"};
  c.lifeCycle.graceTimeOut = 10s;
  ASSERT_TRUE(DecodeGlobalConfig(kDefaultLayer, c));
  ASSERT_TRUE(DecodeGlobalConfig(kUserLayer, c));
  EXPECT_EQ(c.entryPoints.count("extra"), 1u);
  c.entryPoints.clear();  // what the caller does before the enforced layer
  ASSERT_TRUE(DecodeGlobalConfig(kEnforcedLayer, c));
  CompleteGlobalConfig(c);

  EXPECT_TRUE(c.keepTrailingSlash);                 // scalar of an earlier layer survives
  EXPECT_FALSE(c.checkNewVersion);                  // scalar replaced
  EXPECT_TRUE(c.defaultEntryPoints.empty());        // empty list clears
  EXPECT_EQ(c.rootCAs, (std::vector<std::string>{"/k/a.crt", "/k/b.crt"}));
  EXPECT_EQ(c.maxIdleConnsPerHost, 50);
  EXPECT_EQ(c.respondingTimeouts.readTimeout, 30s);
  EXPECT_EQ(c.respondingTimeouts.idleTimeout, 180s);  // completion default
  EXPECT_EQ(c.forwardingTimeouts.dialTimeout, 30s);
  EXPECT_EQ(c.providersThrottleDuration, 0s);          // 0 stays: apply at once
  ASSERT_EQ(c.entryPoints.size(), 2u);
  EXPECT_EQ(c.entryPoints["internal"].address, "localhost:8046");
  EXPECT_FALSE(c.entryPoints["internal"].tls);
  ASSERT_TRUE(c.entryPoints["external"].tls);
  EXPECT_EQ(c.entryPoints["external"].tls->minVersion, "VersionTLS12");
  ASSERT_EQ(c.entryPoints["external"].tls->certificates.size(), 1u);
  EXPECT_EQ(c.entryPoints["external"].tls->certificates[0].keyFile, "/k/server.key");

  // Tables merge key by key: the sampling of the first layer survives the
  // header name of the last; keyed maps merge entry by entry.
  ASSERT_TRUE(c.tracing && c.tracing->jaeger);
  EXPECT_EQ(c.tracing->jaeger->samplingType, "const");
  EXPECT_EQ(c.tracing->jaeger->traceContextHeaderName, "uber-trace-id");
  ASSERT_TRUE(c.accessLog);
  const AccessLogFields& f = c.accessLog->fields;
  EXPECT_FALSE(f.KeepField("ClientAddr"));
  EXPECT_TRUE(f.KeepField("Duration"));
  EXPECT_TRUE(f.KeepField("RequestPath"));  // default mode now "keep"
  EXPECT_EQ(f.HeaderMode("User-Agent"), "keep");  // stored canonical
  EXPECT_EQ(f.HeaderMode("Accept"), "drop");
  EXPECT_EQ(c.file->directory, "/data/routes");
  EXPECT_TRUE(c.file->watch);
  EXPECT_EQ(c.lifeCycle.graceTimeOut, 10s);
}

TEST(GlobalConfigLayers, EntryPointNamedAgainIsReplacedWhole) {
  GlobalConfig c;
  ASSERT_TRUE(DecodeGlobalConfig(R"([entryPoints.e]
address = ":1"
[entryPoints.e.tls]
minVersion = "VersionTLS13")", c));
  ASSERT_TRUE(DecodeGlobalConfig("[entryPoints.e]\naddress = \":2\"\n", c));
  EXPECT_EQ(c.entryPoints["e"].address, ":2");
  EXPECT_FALSE(c.entryPoints["e"].tls);
}

TEST(GlobalConfigLayers, Errors) {
  const char* bad[] = {
      "maxIdleConnsPerHost = \"many\"",
      "[lifeCycle]\ngraceTimeOut = \"ten seconds\"",
      "rootCAs = [1, 2]",
      "entryPoints = 3",
      "[accessLog.fields.names]\nDuration = 1",
      "this is not toml",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    GlobalConfig c;
    EXPECT_FALSE(DecodeGlobalConfig(text, c));
  }
  GlobalConfig c;
  auto st = DecodeGlobalConfig("a = 1\nb = = 2", c);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("line 2"), std::string::npos) << st.error().Text();
}

TEST(GlobalConfigLayers, DurationsAsTextOrSeconds) {
  GlobalConfig c;
  ASSERT_TRUE(DecodeGlobalConfig("providersThrottleDuration = \"1.5s\"\n[lifeCycle]\ngraceTimeOut = 3", c));
  EXPECT_EQ(c.providersThrottleDuration, 1500ms);
  EXPECT_EQ(c.lifeCycle.graceTimeOut, 3s);
}

TEST(GlobalConfigEncode, RoundTrips) {
  GlobalConfig c;
  ASSERT_TRUE(DecodeGlobalConfig(kEnforcedLayer, c));
  CompleteGlobalConfig(c);
  GlobalConfig back;
  auto text = EncodeGlobalConfig(c);
  ASSERT_TRUE(DecodeGlobalConfig(text, back)) << text;
  EXPECT_EQ(back.entryPoints.size(), 2u);
  EXPECT_EQ(back.lifeCycle.graceTimeOut, 10s);
  EXPECT_EQ(back.rootCAs, c.rootCAs);
  EXPECT_EQ(back.accessLog->fields.names, c.accessLog->fields.names);
  EXPECT_NE(text.find("graceTimeOut = '10s'"), std::string::npos);
}

TEST(CanonicalHeader, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("x-b3-traceid"), "X-B3-Traceid");
  EXPECT_EQ(CanonicalHeaderKey("UBER-TRACE-ID"), "Uber-Trace-Id");
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
}

TEST(RouteFile, ApiJsonShape) {
  auto cfg = ParseRouteFile(R"(
[frontends.f1]
  entryPoints = ["internal", "external"]
  backend = "b1"
  priority = 2014
  [frontends.f1.routes.match]
    rule = "Path: /{part0:a}"
  [frontends.f1.headers.customrequestheaders]
    X-Zorvik-Route-To = ""
[backends.b1.servers.server0]
  url = "http://10.0.0.1:8082"
  weight = 1
[backends.blackhole]
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(ConfigurationToJson(*cfg).dump(),
            R"({"backends":{"b1":{"servers":{"server0":{"url":"http://10.0.0.1:8082","weight":1}},)"
            R"("loadBalancer":{"method":"wrr"}},"blackhole":{"servers":{},"loadBalancer":{"method":"wrr"}}},)"
            R"("frontends":{"f1":{"entryPoints":["internal","external"],"backend":"b1","routes":)"
            R"({"match":{"rule":"Path: /{part0:a}"}},"passHostHeader":true,"priority":2014,"basicAuth":null,)"
            R"("headers":{"customRequestHeaders":{"X-Zorvik-Route-To":""}}}}})");
}

TEST(RouteFile, Errors) {
  const char* bad[] = {
      "[frontends.f]\nbackend = 1",
      "[frontends.f.routes.r]\nrule = 3",
      "[backends.b.servers.s]\nweight = \"x\"",
      "frontends = 1",
      "[frontends.f",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRouteFile(text));
  }
}

// A folder of route files: a broken or foreign file is skipped with a
// warning and the others apply; a folder that cannot be read fails.
TEST(RouteFolder, BrokenFilesAreSkipped) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("gantry-routes-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  auto write = [&](const fs::path& p, const std::string& text) { std::ofstream(dir / p) << text; };
  write("a.toml", "[frontends.a]\n  backend = \"b\"\n[backends.b.servers.s]\n  url = \"http://127.0.0.1:1\"\n");
  write("broken.toml", "[frontends.c\n  backend = ");
  write("sub/d.toml", "[frontends.d]\n  backend = \"b\"\n");
  write("foreign.yaml", "frontends: {x: 1}\n");
  std::vector<std::string> warnings;
  auto cfg = LoadRoutesDirectory(dir.string(), [&](std::string_view w) { warnings.emplace_back(w); });
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->frontends.size(), 2u);
  EXPECT_TRUE(cfg->frontends.contains("a"));
  EXPECT_TRUE(cfg->frontends.contains("d"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("broken.toml"), std::string::npos) << warnings[0];
  fs::remove_all(dir);
  EXPECT_FALSE(LoadRoutesDirectory(dir.string(), nullptr));
}

}  // namespace
}  // namespace zv::platform::gantry
