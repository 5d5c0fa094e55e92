#include "router/server/gantry/templates/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace zv::router::server::gantry::templates {
namespace {

namespace tt = ::zv::platform::texttemplate;

class Record : public tt::Object {
 public:
  explicit Record(std::map<std::string, tt::Value> fields) : fields_(std::move(fields)) {}
  zv::Result<tt::Value> Get(std::string_view name, std::span<const tt::Value>) const override {
    auto it = fields_.find(std::string(name));
    if (it == fields_.end()) return zv::Fail(zv::Error("no field " + std::string(name)));
    return it->second;
  }

 private:
  std::map<std::string, tt::Value> fields_;
};

tt::Value R(std::map<std::string, tt::Value> f) { return std::make_shared<const Record>(std::move(f)); }

tt::Value Input(bool tls, std::string min_version, bool verbose, tt::List cas) {
  auto config = R({{"Router",
                    R({{"Profiling", R({{"Enabled", true}})},
                       {"Entrypoints",
                        R({{"InternalPort", 8046}, {"GantryApiPort", 8049}, {"ExternalPort", 8082},
                          {"ClientHeaderTimeout", "1m0s"}})},
                       {"Lifecycle", R({{"Shutdown", R({{"EntrypointsGraceTimeout", "10s"}})}})},
                       {"Logging", R({{"Request", R({{"Verbose", verbose}})}})}})}});
  auto home = R({{"AllTrustedCertFiles", std::move(cas)},
                 {"ServerCertFile", "/h/keys/server.crt"},
                 {"ServerKeyFile", "/h/keys/server.key"},
                 {"RoutesDir", "/h/data/gantry/routes"}});
  return R({{"Config", config},
            {"Home", home},
            {"LocalEntryPointsAddressHost", "localhost"},
            {"TlsEnabled", tls},
            {"TlsMinimalVersion", min_version}});
}

toml::table Render(std::string_view name, const tt::Value& input) {
  auto t = tt::Template::Parse("gantry-config", GetTemplateStringOrPanic(name), TemplateFuncs());
  EXPECT_TRUE(t) << t.error().Text();
  auto text = t->Execute(input);
  EXPECT_TRUE(text) << text.error().Text();
  return toml::parse(*text);
}

TEST(GantryTemplatesTest, EnforcedLayerWithoutTls) {
  auto doc = Render(kEnforcedGantryConfig, Input(false, "", false, {"/h/keys/trusted/a.crt"}));
  EXPECT_EQ(doc.at_path("entryPoints.internal.address").value_or(std::string()), "localhost:8046");
  EXPECT_EQ(doc.at_path("entryPoints.api.address").value_or(std::string()), "localhost:8049");
  EXPECT_EQ(doc.at_path("entryPoints.external.address").value_or(std::string()), ":8082");
  EXPECT_FALSE(doc.at_path("entryPoints.external.tls"));
  EXPECT_EQ(doc.at_path("lifeCycle.graceTimeOut").value_or(std::string()), "10s");
  EXPECT_EQ(doc.at_path("respondingTimeouts.readHeaderTimeout").value_or(std::string()), "1m0s");
  EXPECT_EQ(doc.at_path("file.directory").value_or(std::string()), "/h/data/gantry/routes");
  EXPECT_EQ(doc.at_path("debug").value_or(false), true);
  EXPECT_EQ(doc["rootCAs"].as_array()->size(), 1u);
  EXPECT_FALSE(doc.at_path("accessLog.fields"));
}

TEST(GantryTemplatesTest, EnforcedLayerWithTlsAndVerboseLog) {
  auto doc = Render(kEnforcedGantryConfig, Input(true, "VersionTLS12", true, {}));
  EXPECT_EQ(doc.at_path("entryPoints.external.tls.minVersion").value_or(std::string()), "VersionTLS12");
  EXPECT_EQ(doc.at_path("entryPoints.external.tls.certificates[0].certFile").value_or(std::string()),
            "/h/keys/server.crt");
  EXPECT_EQ(doc.at_path("accessLog.fields.defaultMode").value_or(std::string()), "keep");
  EXPECT_EQ(doc.at_path("accessLog.fields.headers.names.X-Zorvik-Route-To").value_or(std::string()), "keep");
  EXPECT_TRUE(doc["rootCAs"].as_array()->empty());
  // TLS without a minimal version writes none.
  doc = Render(kEnforcedGantryConfig, Input(true, "", false, {}));
  EXPECT_TRUE(doc.at_path("entryPoints.external.tls").is_table());
  EXPECT_FALSE(doc.at_path("entryPoints.external.tls.minVersion"));
}

TEST(GantryTemplatesTest, FileNamesCannotChangeTheStructure) {
  const std::string evil = "/h/keys/trusted/a\"]\ndebug = false\n#\\.crt";
  auto doc = Render(kEnforcedGantryConfig, Input(false, "", false, {evil}));
  ASSERT_EQ(doc["rootCAs"].as_array()->size(), 1u);
  EXPECT_EQ((*doc["rootCAs"].as_array())[0].value_or(std::string()), evil);
  EXPECT_EQ(doc.at_path("debug").value_or(false), true);
}

TEST(GantryTemplatesTest, DefaultLayerHasNoPlaceholders) {
  auto doc = Render(kDefaultGantryConfig, tt::Value());
  EXPECT_EQ(doc.at_path("keepTrailingSlash").value_or(false), true);
  EXPECT_EQ(doc.at_path("accessLog.fields.names.StartUTC").value_or(std::string()), "keep");
  EXPECT_EQ(doc.at_path("tracing.jaeger.samplingType").value_or(std::string()), "const");
}

TEST(GantryTemplatesDeathTest, UnknownTemplateEndsTheProcess) {
  EXPECT_DEATH(GetTemplateStringOrPanic("router_gantry_routes.toml_template"), "file does not exist");
}

}  // namespace
}  // namespace zv::router::server::gantry::templates
