#include "router/service/support/support.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "commons/supportbundle/bundle/testing/zip_entries.h"
#include "platform/testing/temp_dir.h"

namespace zv::router::service::support {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

using commons::supportbundle::testing::ZipEntries;

class BundleTest : public testing::Test {
 protected:
  void SetUp() override {
    commons::supportbundle::SetLogger(commons::log::NilLogger());
    ::setenv("ZV_PRODUCT_HOME", dir_.c_str(), 1);
    auto home = utils::home::TryCreate();
    ASSERT_TRUE(home);
    home_ = *home;
    Write(fs::path(home_->RoutesDir()) / "server" / "router-routes.toml", "[backends]\n");
    Write(fs::path(home_->RoutesDir()) / "routes.marker", "");
    Write(fs::path(home_->LocalServicesDir()) / "zvmt_01.yaml", "service_id: zvmt@01\n");
    Write(fs::path(home_->LocalServicesDir()) / "notes.txt", "x");
    service_ = NewBundleService(utils::configmodel::Config{}, home_);
  }
  void TearDown() override {
    ::unsetenv("ZV_PRODUCT_HOME");
  }
  static BundleParameters Minimal() {
    BundleParameters p;
    p.Configuration = false;
    p.System = false;
    p.Logs.Include = false;
    return p;
  }
  BundleLayout Layout(std::string id) const { return {std::move(id), {"zvgw", "01abc"}, "node-1"}; }

  zv::platform::testing::TempDir tmp_{"router-bundle"};
  const std::string dir_ = tmp_.Path();
  utils::home::AppHomePtr home_;
  std::shared_ptr<BundleService> service_;
};

TEST_F(BundleTest, ArchiveHoldsRouteFilesAndRegistrationsUnderTheServiceLayout) {
  auto bundle = service_->CreateBundle(zv::Context::Background(), Layout("b1"), Minimal());
  ASSERT_TRUE(bundle) << bundle.error().Text();
  EXPECT_EQ(bundle->ArchiveMimeType, "application/zip");
  EXPECT_EQ(fs::path(bundle->ArchivePath).filename(), "b1_zvgw@01abc_node-1.zip");
  const auto entries = ZipEntries(bundle->ArchivePath);
  const std::string root = "zvgw/zvgw@01abc/node-1/router/";
  EXPECT_TRUE(entries.count(root + "routes/server/router-routes.toml"));
  EXPECT_TRUE(entries.count(root + "local_services/zvmt_01.yaml"));
  for (const auto& e : entries) {
    EXPECT_THAT(e, testing::StartsWith(root));
    EXPECT_THAT(e, testing::Not(HasSubstr("routes.marker")));
    EXPECT_THAT(e, testing::Not(HasSubstr("notes.txt")));
  }
  // The collection folder is gone; only the archive stays until deleted.
  EXPECT_FALSE(fs::exists(fs::path(home_->TmpDir()) / "b1_zvgw@01abc_node-1"));
  service_->DeleteArchiveQuietly(zv::Context::Background(), *bundle);
  EXPECT_FALSE(fs::exists(bundle->ArchivePath));
}

// A link could bring any file of the machine (the master key) into an archive
// handed to support, and a FIFO would block the bundle for ever.
TEST_F(BundleTest, LinksAndFifosInTheRoutesFolderStayOutOfTheArchive) {
  const fs::path secret = fs::path(dir_) / "master.key";
  Write(secret, "secret");
  const fs::path server = fs::path(home_->RoutesDir()) / "server";
  fs::create_symlink(secret, server / "linked.toml");
  ASSERT_EQ(::mkfifo((server / "pipe.toml").c_str(), 0600), 0);
  auto bundle = service_->CreateBundle(zv::Context::Background(), Layout("b2"), Minimal());
  ASSERT_TRUE(bundle) << bundle.error().Text();
  const auto entries = ZipEntries(bundle->ArchivePath);
  const std::string root = "zvgw/zvgw@01abc/node-1/router/";
  EXPECT_TRUE(entries.count(root + "routes/server/router-routes.toml"));
  EXPECT_FALSE(entries.count(root + "routes/server/linked.toml"));
  EXPECT_FALSE(entries.count(root + "routes/server/pipe.toml"));
}

TEST_F(BundleTest, RefusesIdsThatAreNotPlainNames) {
  for (const std::string id : {"", "../../etc", "a/b", "a b", "x.zip", "ü"}) {
    auto bundle = service_->CreateBundle(zv::Context::Background(), Layout(id), Minimal());
    ASSERT_FALSE(bundle) << id;
    EXPECT_TRUE(bundle.error().Is(zv::ErrorKind::kInvalidArgument)) << id;
  }
  EXPECT_TRUE(fs::is_empty(home_->TmpDir()));
}

TEST_F(BundleTest, BadLogDatesFailTheBundle) {
  auto p = Minimal();
  p.Logs.Include = true;
  p.Logs.StartDate = "2020-13-01";
  auto bundle = service_->CreateBundle(zv::Context::Background(), Layout("b2"), p);
  ASSERT_FALSE(bundle);
  EXPECT_THAT(bundle.error().Text(), HasSubstr("failed parsing start date for log collection"));
  p.Logs.StartDate = "";
  p.Logs.EndDate = "yesterday";
  bundle = service_->CreateBundle(zv::Context::Background(), Layout("b2"), p);
  ASSERT_FALSE(bundle);
  EXPECT_THAT(bundle.error().Text(), HasSubstr("failed parsing end date for log collection"));
}

TEST_F(BundleTest, LogsOfTheRangeAndEffectiveConfigurationAreIncluded) {
  Write(fs::path(home_->LogDir()) / "router-service.log", "line\n");
  Write(fs::path(home_->LogDir()) / "other.log", "line\n");
  RegisterConfigFileProvider("system.yaml", [] {
    return commons::supportbundle::ConfigFile{commons::supportbundle::ConfigTree(ConfigRecordTree({})), "system.yaml",
                                              commons::supportbundle::ConfigFileType::kYaml};
  });
  auto p = DefaultParameters(std::chrono::system_clock::now());
  p.System = false;
  auto bundle = service_->CreateBundle(zv::Context::Background(), Layout("b3"), p);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  const auto entries = ZipEntries(bundle->ArchivePath);
  const std::string root = "zvgw/zvgw@01abc/node-1/router/";
  EXPECT_TRUE(entries.count(root + "logs/router-service.log"));
  EXPECT_FALSE(entries.count(root + "logs/other.log"));
  EXPECT_TRUE(entries.count(root + "conf/effective-system.yaml"));
}

TEST(BundleRequestTest, DecodesOverDefaults) {
  struct Case {
    std::string body;
    bool ok;
    bool configuration, logs;
    int count;
    std::string start;
  };
  const Case cases[] = {
      {"{}", true, true, true, 1, "2020-01-01"},
      {R"({"parameters":{"configuration":false,"thread_dump":{"count":3}}})", true, false, true, 3, "2020-01-01"},
      {R"({"parameters":{"logs":{"include":false,"start_date":"2019-05-05"}},"other":1})", true, true, false, 1,
       "2019-05-05"},
      {"", false, true, true, 1, "2020-01-01"},
      {"[1]", false, true, true, 1, "2020-01-01"},
      {R"({"parameters":{"system":"yes"}})", false, true, true, 1, "2020-01-01"},
  };
  for (const auto& c : cases) {
    BundleParameters p;
    p.Logs.StartDate = "2020-01-01";
    auto st = DecodeBundleRequest(c.body, p);
    EXPECT_EQ(st.has_value(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(p.Configuration, c.configuration) << c.body;
    EXPECT_EQ(p.Logs.Include, c.logs) << c.body;
    EXPECT_EQ(p.ThreadDump.Count, c.count) << c.body;
    EXPECT_EQ(p.Logs.StartDate, c.start) << c.body;
  }
}

TEST(BundleLogFilterTest, MatchesTheThreeRouterLogsAndTheirBackups) {
  utils::configmodel::Config cfg;
  cfg.Router.Logging.Request.FilePath = "/var/log/custom/req.log";
  struct Case {
    std::string name;
    bool want;
  } cases[] = {{"router-service.log", true},
               {"router-service-2020-01-01T10-00-00.000.log.gz", true},
               {"router-gantry.log", true},
               {"req.log", true},
               {"req-2020.log.gz", true},
               {"router-request.log", false},
               {"metadata-service.log", false}};
  for (const auto& c : cases) EXPECT_EQ(IsRouterLogFile(cfg, c.name), c.want) << c.name;
}

TEST(BundleConfigTreeTest, MasksTheLicenceKey) {
  utils::configmodel::Config cfg;
  cfg.Shared.NewRelic.LicenseKey = "abc123";
  const auto tree = ConfigRecordTree(cfg);
  EXPECT_EQ(tree["shared"]["newrelic"]["licensekey"], "*****");
  EXPECT_EQ(tree["router"]["lifecycle"]["shutdown"]["entrypointsgracetimeout"], "10s");
}

}  // namespace
}  // namespace zv::router::service::support
