#include <yaml-cpp/yaml.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "commons/supportbundle/supportbundle.h"
#include "commons/log/testing/recording_logger.h"
#include "commons/supportbundle/tests/test_util.h"

namespace zv::commons::supportbundle {
namespace {

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using log::testing::RecordingLogger;
using testing::TempDir;

TEST(MaskSecretsTest, ReplacesWholeValuesUnderSecretKeys) {
  json tree = {{"db", {{"user", "zv"}, {"password", "pw"}, {"url", "mysql://zv:pw@h/db"}}},
               {"oauthSecret", {{"nested", "value"}, {"list", {1, 2}}}},
               {"tokens", {{{"apiToken", "t1"}}, {{"name", "n"}}}},
               {"masterKeyFile", "/k"},
               {"emptyKey", nullptr}};
  MaskSecrets(tree);
  EXPECT_EQ(tree, json({{"db", {{"user", "zv"}, {"password", "*****"}, {"url", "mysql://zv:*****@h/db"}}},
                        {"oauthSecret", "*****"},
                        {"tokens", {{{"apiToken", "*****"}}, {{"name", "n"}}}},
                        {"masterKeyFile", "/k"},
                        {"emptyKey", "*****"}}));
}

class ConfigPartTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogger(logger_); }

  // Writes one configuration file through a bundle and returns its text.
  std::string Write(const json& tree, ConfigFileType type, const std::string& name = "system.yaml") {
    auto agg = NewAggregator(WithConfiguration({{ConfigTree(tree), name, type}}));
    EXPECT_TRUE(agg->AggregateInto(zv::Context::Background(), tmp_.Path(), "b1"));
    return testing::ReadFile(tmp_.Path("conf/effective-" + name));
  }

  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  TempDir tmp_;
};

const json kConfig = {{"shared",
                       {{"database", {{"username", "zv"}, {"password", "s3cr3t"}}},
                        {"security", {{"masterKeyFile", "/keys/master.key"}, {"apiToken", "tok"}}},
                        {"url", "https://admin:hunter2@repo.example/api"},
                        {"port", 8082},
                        {"ratio", 0.5},
                        {"enabled", true},
                        {"version", "1.10"},
                        {"flag", "true"},
                        {"hosts", {"a", "b"}}}}};

// Every format reads back to the masked tree, types included.
TEST_F(ConfigPartTest, SecretsAreMaskedInEveryFormat) {
  json want = kConfig;
  want["shared"]["database"]["password"] = "*****";
  want["shared"]["security"]["apiToken"] = "*****";
  want["shared"]["url"] = "https://admin:*****@repo.example/api";

  {
    const YAML::Node y = YAML::Load(Write(kConfig, ConfigFileType::kYaml));
    const YAML::Node s = y["shared"];
    EXPECT_EQ(s["database"]["password"].as<std::string>(), "*****");
    EXPECT_EQ(s["database"]["username"].as<std::string>(), "zv");
    EXPECT_EQ(s["security"]["masterKeyFile"].as<std::string>(), "/keys/master.key");
    EXPECT_EQ(s["security"]["apiToken"].as<std::string>(), "*****");
    EXPECT_EQ(s["url"].as<std::string>(), "https://admin:*****@repo.example/api");
    EXPECT_EQ(s["port"].as<int>(), 8082);
    // Texts that look like other types stay texts.
    EXPECT_EQ(s["version"].Tag(), "!");
    EXPECT_EQ(s["flag"].Tag(), "!");
    EXPECT_EQ(s["hosts"][1].as<std::string>(), "b");
  }
  {
    const toml::table t = toml::parse(Write(kConfig, ConfigFileType::kToml, "system.toml"));
    EXPECT_EQ(t["shared"]["database"]["password"].value_or(std::string()), "*****");
    EXPECT_EQ(t["shared"]["database"]["username"].value_or(std::string()), "zv");
    EXPECT_EQ(t["shared"]["security"]["apiToken"].value_or(std::string()), "*****");
    EXPECT_EQ(t["shared"]["security"]["masterKeyFile"].value_or(std::string()), "/keys/master.key");
    EXPECT_EQ(t["shared"]["url"].value_or(std::string()), "https://admin:*****@repo.example/api");
    EXPECT_EQ(t["shared"]["port"].value_or(0), 8082);
    EXPECT_EQ(t["shared"]["version"].value_or(std::string()), "1.10");
  }
  {
    const std::string text = Write(kConfig, ConfigFileType::kJson, "system.json");
    EXPECT_EQ(json::parse(text), want);
    EXPECT_THAT(text, HasSubstr("{\n\t\"shared\": {\n\t\t\"database\": {\n\t\t\t\"username\": \"zv\""));
  }
  EXPECT_THAT(logger_->Lines(), ::testing::IsEmpty());
}

TEST_F(ConfigPartTest, UnknownTypeIsLoggedAndWritesNothing) {
  auto agg = NewAggregator(WithConfiguration({{ConfigTree(kConfig), "system.yaml", static_cast<ConfigFileType>(3)}}));
  ASSERT_TRUE(agg->AggregateInto(zv::Context::Background(), tmp_.Path(), "b1"));
  EXPECT_THAT(testing::Tree(tmp_.Path()), ElementsAre("conf/"));
  EXPECT_THAT(logger_->Lines(),
              ElementsAre("Failed writing 'system.yaml' config for support bundle id 'b1'; error: unsupported "
                          "configuration file type with code: 3"));
}

TEST_F(ConfigPartTest, FileNamesThatLeaveTheFolderAreRefused) {
  for (const std::string name : {"../system.yaml", "a/b.yaml", ".hidden", ""}) {
    auto agg = NewAggregator(WithConfiguration({{ConfigTree(kConfig), name, ConfigFileType::kYaml}}));
    ASSERT_TRUE(agg->AggregateInto(zv::Context::Background(), tmp_.Path("root"), "b1"));
  }
  EXPECT_THAT(testing::Tree(tmp_.Path()), ElementsAre("root/", "root/conf/"));
  EXPECT_EQ(logger_->Matching("error: invalid file name").size(), 4u);
}

TEST_F(ConfigPartTest, TomlNeedsAMappingAtTheTop) {
  auto agg = NewAggregator(WithConfiguration({{ConfigTree(json::array({1, 2})), "x.toml", ConfigFileType::kToml}}));
  ASSERT_TRUE(agg->AggregateInto(zv::Context::Background(), tmp_.Path(), "b1"));
  EXPECT_THAT(logger_->Lines(), ElementsAre(HasSubstr("Failed writing 'x.toml' config for support bundle id 'b1'")));
  EXPECT_FALSE(testing::fs::exists(tmp_.Path("conf/effective-x.toml")));
}

// A record whose formats name a field differently.
class PerFormatRecord final : public ConfigRecord {
 public:
  zv::Result<json> Tree(ConfigFileType type) const override {
    if (type == ConfigFileType::kJson) return json{{"listenPort", 1}};
    return json{{"listen_port", 1}};
  }
};

TEST_F(ConfigPartTest, KeysAreThoseTheRecordDeclaresForTheFormat) {
  auto agg = NewAggregator(WithConfiguration({{std::make_shared<PerFormatRecord>(), "a.json", ConfigFileType::kJson},
                                              {std::make_shared<PerFormatRecord>(), "a.yaml", ConfigFileType::kYaml}}));
  ASSERT_TRUE(agg->AggregateInto(zv::Context::Background(), tmp_.Path(), "b1"));
  EXPECT_EQ(testing::ReadFile(tmp_.Path("conf/effective-a.json")), "{\n\t\"listenPort\": 1\n}");
  EXPECT_EQ(testing::ReadFile(tmp_.Path("conf/effective-a.yaml")), "listen_port: 1\n");
}

}  // namespace
}  // namespace zv::commons::supportbundle
