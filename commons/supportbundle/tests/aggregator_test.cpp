#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/supportbundle/supportbundle.h"
#include "commons/log/testing/recording_logger.h"
#include "commons/supportbundle/tests/test_util.h"
#include "commons/utils/timeutil/timeutil.h"
#include "commons/utils/ziputil/ziputil.h"

namespace zv::commons::supportbundle {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using log::testing::RecordingLogger;
using testing::TempDir;

TimePoint Utc(int y, unsigned mo, unsigned d, int h = 0) {
  return TimePoint(sys_days(year(y) / month(mo) / day(d)) + hours(h));
}

std::vector<std::string> ZipEntries(const std::string& path) {
  std::vector<std::string> names;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.emplace_back(zip_get_name(za, i, 0));
  zip_close(za);
  return names;
}

class AggregatorTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogger(logger_); }

  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  TempDir tmp_;
};

// A service's log folder: live logs, an archived backup, one file with the
// same name in the archive, and files outside the day or the filter.
void MakeLogFixture(const std::string& logs) {
  const TimePoint day = Utc(2020, 8, 30);
  const TimePoint end = utils::timeutil::TimeAtEndOfDay(day);
  struct File {
    std::string rel;
    TimePoint mtime;
  };
  const File files[] = {
      {"router-service.log", Utc(2020, 8, 30, 10)},
      {"router-end.log", end},
      {"router-request.log", day - nanoseconds(1)},
      {"router-late.log", end + nanoseconds(1)},
      {"other.txt", Utc(2020, 8, 30, 11)},
      {"archived/router-service-2020-08-30T05-00-00.000.log", Utc(2020, 8, 30, 5)},
      {"archived/router-service.log", day},
  };
  for (const auto& f : files) {
    testing::WriteFile(logs + "/" + f.rel, "content of " + f.rel + "\n");
    testing::SetModTime(logs + "/" + f.rel, f.mtime);
  }
}

TEST_F(AggregatorTest, BuildsTheTreeAndTheArchive) {
  const std::string logs = tmp_.Path("log");
  MakeLogFixture(logs);
  const nlohmann::ordered_json config = {
      {"shared",
       {{"database", {{"username", "zv"}, {"password", "s3cr3t"}, {"url", "postgres://zv:pw@db:5432/x"}}},
        {"security", {{"masterKeyFile", "/keys/master.key"}, {"apiToken", "tok"}}}}}};
  const auto tree = ConfigTree(config);
  const TimePoint day = Utc(2020, 8, 30);

  auto agg = NewAggregator(WithConfiguration({{tree, "system.yaml", ConfigFileType::kYaml},
                                              {tree, "system.toml", ConfigFileType::kToml},
                                              {tree, "system.json", ConfigFileType::kJson}}),
                           WithLogs(logs, day, utils::timeutil::TimeAtEndOfDay(day),
                                    [](std::string_view name) { return name.starts_with("router-"); }),
                           WithSystemInfo);
  const std::string root = tmp_.Path("bundles/b1");
  ASSERT_TRUE(agg->AggregateInto(zv::Context::Background(), root, "b1"));
  EXPECT_THAT(logger_->Lines(), ::testing::IsEmpty());

  EXPECT_THAT(testing::Tree(root),
              ElementsAre("conf/", "conf/effective-system.json", "conf/effective-system.toml",
                          "conf/effective-system.yaml", "logs/", "logs/archived_router-service.log",
                          "logs/router-end.log", "logs/router-service-2020-08-30T05-00-00.000.log",
                          "logs/router-service.log", "system/", "system/system-info.json"));
  // Namesakes from different folders both arrive, each with its own content.
  EXPECT_EQ(testing::ReadFile(root + "/logs/router-service.log"), "content of router-service.log\n");
  EXPECT_EQ(testing::ReadFile(root + "/logs/archived_router-service.log"), "content of archived/router-service.log\n");

  for (const auto& rel : testing::Tree(root)) {
    const std::string path = root + "/" + rel;
    EXPECT_EQ(testing::ModeOf(path), rel.ends_with("/") ? 0700u : 0600u) << rel;
    if (!rel.ends_with("/")) {
      const std::string content = testing::ReadFile(path);
      EXPECT_THAT(content, ::testing::Not(HasSubstr("s3cr3t"))) << rel;
      EXPECT_THAT(content, ::testing::Not(HasSubstr(":pw@"))) << rel;
    }
  }
  EXPECT_EQ(testing::ModeOf(root), 0700u);

  const std::string zip = tmp_.Path("b1.zip");
  ASSERT_TRUE(utils::ziputil::ZipDir(zv::Context::Background(), root,
                                     {utils::ziputil::WithTargetZipPath(zip), utils::ziputil::WithForceWrite()}));
  EXPECT_EQ(testing::ModeOf(zip), 0600u);
  EXPECT_THAT(ZipEntries(zip),
              ElementsAre("b1/conf/effective-system.json", "b1/conf/effective-system.toml",
                          "b1/conf/effective-system.yaml", "b1/logs/archived_router-service.log",
                          "b1/logs/router-end.log", "b1/logs/router-service-2020-08-30T05-00-00.000.log",
                          "b1/logs/router-service.log", "b1/system/system-info.json"));
}

// A link to the master key and a FIFO in the log folder: the bundle ends, and
// neither the key nor anything behind the link reaches it.
TEST_F(AggregatorTest, LinksAndFifosInTheLogFolderStayOut) {
  const std::string logs = tmp_.Path("log");
  testing::WriteFile(logs + "/router-service.log", "a line\n");
  testing::WriteFile(tmp_.Path("security/master.key"), "0011223344556677\n");
  ASSERT_EQ(::symlink(tmp_.Path("security/master.key").c_str(), (logs + "/router-key.log").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Path("security").c_str(), (logs + "/router-keys").c_str()), 0);
  ASSERT_EQ(::mkfifo((logs + "/router-pipe.log").c_str(), 0600), 0);
  auto agg = NewAggregator(WithLogs(logs, Utc(2000, 1, 1), Utc(2100, 1, 1)));
  const std::string root = tmp_.Path("bundles/b1");
  ASSERT_TRUE(agg->AggregateInto(zv::Context::Background(), root, "b1"));
  EXPECT_THAT(testing::Tree(root), ElementsAre("logs/", "logs/router-service.log"));
  EXPECT_THAT(logger_->Lines(), ::testing::IsEmpty());
}

TEST_F(AggregatorTest, RefusesBundleIdsThatAreNotPlainNames) {
  auto agg = NewAggregator(WithSystemInfo);
  for (const std::string id : {"", "..", "../up", "a/b", "a b", "a.b", "id\n", "\xc3\xbc"}) {
    const std::string root = tmp_.Path("r");
    auto st = agg->AggregateInto(zv::Context::Background(), root, id);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(st.error().Is(zv::ErrorKind::kInvalidArgument)) << id;
    EXPECT_THAT(st.error().Text(), HasSubstr("invalid support bundle id")) << id;
    EXPECT_FALSE(testing::fs::exists(root)) << id;
  }
  EXPECT_TRUE(agg->AggregateInto(zv::Context::Background(), tmp_.Path("ok"), "Bundle_01-x"));
}

class NamedPart final : public PartAggregator {
 public:
  explicit NamedPart(std::string name) : name_(std::move(name)) {}
  zv::Result<std::vector<std::shared_ptr<AggregationDescriptor>>> Descriptors() override { return {}; }
  std::string DirName() const override { return name_; }

 private:
  std::string name_;
};

TEST_F(AggregatorTest, PartFolderOutsideTheBundleIsRefusedAndLogged) {
  auto agg = NewAggregator([](std::vector<std::shared_ptr<PartAggregator>>& parts) {
    parts.push_back(std::make_shared<NamedPart>("../escape"));
    parts.push_back(std::make_shared<NamedPart>("fine"));
  });
  ASSERT_TRUE(agg->AggregateInto(zv::Context::Background(), tmp_.Path("root"), "b1"));
  EXPECT_FALSE(testing::fs::exists(tmp_.Path("escape")));
  EXPECT_TRUE(testing::fs::is_directory(tmp_.Path("root/fine")));
  EXPECT_THAT(logger_->Lines(),
              ElementsAre(HasSubstr("failed aggregating '../escape' for support bundle id 'b1'; error: invalid folder name")));
}

TEST_F(AggregatorTest, MissingLogFolderIsLoggedAndTheBundleGoesOn) {
  auto agg = NewAggregator(WithLogs(tmp_.Path("nowhere"), Utc(2020, 1, 1), Utc(2030, 1, 1)), WithSystemInfo);
  const std::string root = tmp_.Path("root");
  ASSERT_TRUE(agg->AggregateInto(zv::Context::Background(), root, "b1"));
  EXPECT_THAT(logger_->Lines(), ElementsAre("failed aggregating 'logs' for support bundle id 'b1'; error: open " +
                                            tmp_.Path("nowhere") + ": no such file or directory"));
  EXPECT_THAT(testing::Tree(root), ElementsAre("logs/", "system/", "system/system-info.json"));
}

TEST_F(AggregatorTest, RootThatCannotBeCreatedOnlyLogs) {
  testing::WriteFile(tmp_.Path("file"), "x");
  auto agg = NewAggregator(WithSystemInfo, WithConfiguration({{ConfigTree({{"a", 1}}), "s.yaml", ConfigFileType::kYaml}}));
  ASSERT_TRUE(agg->AggregateInto(zv::Context::Background(), tmp_.Path("file/root"), "b1"));
  EXPECT_EQ(logger_->Matching("failed aggregating 'system'").size(), 1u);
  EXPECT_EQ(logger_->Matching("failed aggregating 'conf'").size(), 1u);
  EXPECT_EQ(logger_->Matching("Failed writing system info for support bundle id 'b1'").size(), 1u);
  EXPECT_EQ(logger_->Matching("Failed writing 's.yaml' config for support bundle id 'b1'").size(), 1u);
}

TEST_F(AggregatorTest, EndedContextIsReturnedBeforeAnyPart) {
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  cancel();
  auto agg = NewAggregator(WithSystemInfo);
  auto st = agg->AggregateInto(ctx, tmp_.Path("root"), "b1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(zv::ContextCanceled()));
  EXPECT_FALSE(testing::fs::exists(tmp_.Path("root/system/system-info.json")));
}

using AggregatorDeathTest = AggregatorTest;

TEST_F(AggregatorDeathTest, ProgrammingErrorsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NewAggregator(std::vector<OptFunc>{}),
               "resulting support bundle aggregator does not include any part aggregators");
  EXPECT_DEATH(
      {
        SetLogger(nullptr);
        (void)NewAggregator(WithSystemInfo)->AggregateInto(zv::Context::Background(), "/tmp/unused", "b1");
      },
      "logger must be set before aggregation. use supportbundle.SetLogger\\(logger\\)");
}

}  // namespace
}  // namespace zv::commons::supportbundle
