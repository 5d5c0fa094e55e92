// The system service on a temporary home: the bundle's archive and entries,
// one bundle at a time, names that would leave the folder, log date ranges,
// ping and the service id.
#include "metadata/services/system/system_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "commons/supportbundle/bundle/testing/zip_entries.h"
#include "metadata/base/home.h"
#include "metadata/services/testing/service_container.h"
#include "platform/testing/temp_dir.h"

namespace zv::metadata::services::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using commons::supportbundle::testing::ZipEntries;

// The folders of one temporary home.
class TempHome final : public base::HomeDirBearer {
 public:
  explicit TempHome(std::string root) : root_(std::move(root)) {}
  std::string AccessTokenFilePath() const override { return root_ + "/etc/access_token"; }
  std::string ArchivedLogDir() const override { return root_ + "/log/archived"; }
  std::string DataDirectory() const override { return root_ + "/data"; }
  std::string DefaultMasterKeyPath() const override { return root_ + "/security/master.key"; }
  std::string EtcDirectory() const override { return root_ + "/etc"; }
  std::string HomeVarDirectory() const override { return root_; }
  std::string LogDirectory() const override { return root_ + "/log"; }
  std::string SecurityDirectory() const override { return root_ + "/security"; }
  std::string ServerIdFilePath() const override { return root_ + "/etc/serverid"; }
  std::string SystemConfigFilePath() const override { return root_ + "/etc/system.yaml"; }
  std::string TmpDirectory() const override { return root_ + "/tmp"; }

 private:
  std::string root_;
};

class FixedServerBearer final : public server::ServerBearer {
 public:
  Status Close() override { return Ok(); }
  std::string GetNodeSharedId() const override { return "n"; }
  std::int64_t GetNodeUniqueId() const override { return 1; }
  util::jobs::Time GetServerStartTime() const override { return {}; }
  util::serviceid::ServiceId GetServiceId() const override { return util::serviceid::ServiceId(1, "abc"); }
};

void Touch(const fs::path& p, std::chrono::system_clock::time_point when) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "line\n";
  fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
}

class SystemServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = services::testing::ServiceContainer::Open(base::db::Dialect::kSqlite);
    ASSERT_NE(env_, nullptr);
    model::Config c;
    c.Database.Password = "hunter2";
    auto base = env_->With(c);
    AppContainer::Bearers b;
    b.database = base->Database();
    b.logger = base->Logger();
    b.config = base->Config();
    b.home = std::make_shared<TempHome>(dir_);
    container_ = std::make_shared<AppContainer>(zv::Context::Background(), b);
    service_ = NewSystemService(*container_, std::make_shared<FixedServerBearer>());
  }

  static BundleParameters Params(bool logs, std::string start = "", std::string end = "") {
    BundleParameters p;
    p.Configuration = true;
    p.Logs = std::make_shared<model::server::BundleLogsParameters>();
    p.Logs->Include = logs;
    p.Logs->StartDate = std::move(start);
    p.Logs->EndDate = std::move(end);
    p.ThreadDump = std::make_shared<model::server::BundleThreadDumpParameters>();
    return p;
  }
  BundleLayout Layout(std::string id, std::string node = "n") const {
    auto sid = std::make_shared<::zv::accessclient::models::ServiceId>();
    sid->ServiceType = "t";
    sid->InstanceId = "i";
    return {std::move(id), sid, std::move(node)};
  }

  zv::platform::testing::TempDir tmp_{"metadata-system"};
  const std::string dir_ = tmp_.Path();
  std::unique_ptr<services::testing::ServiceContainer> env_;
  std::shared_ptr<AppContainer> container_;
  std::shared_ptr<SystemService> service_;
};

TEST_F(SystemServiceTest, BundleNamesAndEntries) {
  auto bundle = service_->CreateBundle(zv::Context::Background(), Layout("b1"), Params(false));
  ASSERT_TRUE(bundle) << bundle.error().Text();
  EXPECT_EQ(bundle->ArchivePath, dir_ + "/tmp/b1_t@i_n.zip");
  EXPECT_EQ(bundle->ArchiveMimeType, "application/zip");
  const auto entries = ZipEntries(bundle->ArchivePath);
  ASSERT_TRUE(entries.count("t/i/n/metadata/conf/effective-system.yaml")) << entries.size();
  for (const auto& e : entries) EXPECT_TRUE(e.starts_with("t/i/n/metadata/")) << e;
  EXPECT_FALSE(fs::exists(dir_ + "/tmp/b1_t@i_n"));
  service_->DeleteArchiveQuietly(zv::Context::Background(), &*bundle);
  EXPECT_FALSE(fs::exists(bundle->ArchivePath));
  service_->DeleteArchiveQuietly(zv::Context::Background(), nullptr);
}

TEST_F(SystemServiceTest, SecretsAreMaskedInTheConfiguration) {
  auto bundle = service_->CreateBundle(zv::Context::Background(), Layout("b1"), Params(false));
  ASSERT_TRUE(bundle) << bundle.error().Text();
  auto text = commons::supportbundle::testing::ZipEntryText(bundle->ArchivePath,
                                                             "t/i/n/metadata/conf/effective-system.yaml");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("hunter2"), std::string::npos);
  EXPECT_NE(text->find("*****"), std::string::npos);
}

TEST_F(SystemServiceTest, NamesThatWouldLeaveTheFolderAreRefused) {
  for (const auto& [id, node] : std::vector<std::pair<std::string, std::string>>{
           {"../b", "n"}, {"b/c", "n"}, {"", "n"}, {"b", "../../etc"}, {"b", "node.example"}, {"b", ""}}) {
    auto bundle = service_->CreateBundle(zv::Context::Background(), Layout(id, node), Params(false));
    ASSERT_FALSE(bundle) << id << " " << node;
    EXPECT_TRUE(bundle.error().Is(ErrorKind::kInvalidArgument));
  }
  EXPECT_FALSE(fs::exists(dir_ + "/tmp"));
}

TEST_F(SystemServiceTest, LogDateRanges) {
  const auto day = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5};
  Touch(dir_ + "/log/metadata-service.log", day + 1s);             // first second of the day
  Touch(dir_ + "/log/metadata-request.log", day + 24h - 1s);       // last second
  Touch(dir_ + "/log/metadata-old.log", day - 1s);                 // the day before
  Touch(dir_ + "/log/router-service.log", day + 12h);              // not ours
  Touch(dir_ + "/log/metadata-now.log", std::chrono::system_clock::now());
  struct Case {
    std::string start, end;
    std::set<std::string> logs;
  };
  const Case cases[] = {
      {"2024-03-05", "2024-03-05", {"metadata-service.log", "metadata-request.log"}},
      {"", "2024-03-05", {"metadata-old.log", "metadata-service.log", "metadata-request.log"}},
      // No end date: up to now, not the zero time that collects nothing.
      {"2024-03-05", "", {"metadata-service.log", "metadata-request.log", "metadata-now.log"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + ".." + c.end);
    auto bundle = service_->CreateBundle(zv::Context::Background(), Layout("b" + std::to_string(++n)),
                                         Params(true, c.start, c.end));
    ASSERT_TRUE(bundle) << bundle.error().Text();
    std::set<std::string> logs;
    for (const auto& e : ZipEntries(bundle->ArchivePath)) {
      const std::string prefix = "t/i/n/metadata/logs/";
      if (e.starts_with(prefix) && e.size() > prefix.size()) logs.insert(e.substr(prefix.size()));
    }
    EXPECT_EQ(logs, c.logs);
  }
  auto bad = service_->CreateBundle(zv::Context::Background(), Layout("b9"), Params(true, "March", ""));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("failed parsing start date for log collection: "));
}

TEST_F(SystemServiceTest, PingAndServiceId) {
  EXPECT_TRUE(service_->Ping(zv::Context::Background()));
  EXPECT_EQ(service_->ServiceId().String(), "zvmt@abc");
  EXPECT_TRUE(FilterMetadataLogFiles("metadata"));
  EXPECT_FALSE(FilterMetadataLogFiles("metadat"));
}

}  // namespace
}  // namespace zv::metadata::services::system
