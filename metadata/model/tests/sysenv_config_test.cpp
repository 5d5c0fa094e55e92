#include "metadata/model/sysenv_config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "commons/sysconfig/sysconfig.h"
#include "commons/sysconfig/testing/product_home.h"

namespace zv::metadata::model {
namespace {

using commons::sysconfig::testing::ScopedEnv;
using commons::sysconfig::testing::TempProductHome;
using namespace std::chrono_literals;

class SysenvConfigTest : public ::testing::Test {
 protected:
  std::string DataDir() const { return home_.VarDir() + "/data/metadata"; }

  // The record read from a system.yaml of `yaml` with the service's defaults.
  SysenvConfig Read(const std::string& yaml) {
    TempProductHome::Write(home_.ConfigFile(), yaml);
    auto holder = commons::sysconfig::Load(
        home_.ConfigFile(), {commons::sysconfig::WithDefaultValues(DefaultConfigValues(DataDir()))});
    EXPECT_TRUE(holder.has_value()) << holder.error().Text();
    SysenvConfig rec;
    auto st = (*holder)->Unmarshal(commons::sysconfig::Bind(rec, SysenvConfigFields()));
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return rec;
  }
  Config Convert(const std::string& yaml) {
    std::ostringstream warnings;
    Config c = Read(yaml).ToConfig(warnings);
    warnings_ = warnings.str();
    return c;
  }

  TempProductHome home_;
  ScopedEnv env_;
  std::string warnings_;
};

TEST_F(SysenvConfigTest, EmptyFileGivesEveryDefault) {
  const Config c = Convert("shared:\n  node:\n    id: n1\n");
  EXPECT_EQ(c.Port, 8086);
  EXPECT_EQ(c.Database.Type, DatabaseType::kSqlite);
  EXPECT_EQ(c.Database.Url, DataDir() + "/sqlite.db?_fk=yes&_busy_timeout=5000&_txlock=immediate&cache=shared");
  EXPECT_EQ(c.Database.Username, "");
  EXPECT_EQ(c.Database.Password, "");
  EXPECT_EQ(c.Database.MaxIdleConnections, 10);
  EXPECT_EQ(c.Database.MaxOpenConnections, 100);
  EXPECT_EQ(c.Database.SlowQueriesThreshold, 5s);
  EXPECT_TRUE(c.Database.DisableParallelSelect);
  EXPECT_EQ(c.Database.WaitForConnectionTimeout, 15s);
  EXPECT_EQ(c.AccessClient.Url, "http://localhost:8046/access");
  EXPECT_EQ(c.AccessClient.JoinTimeout, 3min);
  EXPECT_EQ(c.Keys.ReadIntervalDuration, 1s);
  EXPECT_EQ(c.Keys.ReadAttempts, 120);
  EXPECT_FALSE(c.Metrics.Enabled);
  EXPECT_TRUE(c.Metrics.Exclude.empty());
  EXPECT_EQ(c.Metrics.Interval, 10s);
  EXPECT_FALSE(c.Profiling.Enabled);
  EXPECT_EQ(c.PermissionFilter.MaximumCountFetches, 20);
  EXPECT_EQ(c.WriteLevelGuardedFields.PackageFieldNames, std::vector<std::string>{"Licenses"});
  EXPECT_EQ(c.WriteLevelGuardedFields.VersionFieldNames, std::vector<std::string>{"Licenses"});
  EXPECT_EQ(c.SupportBundle.AggregationTimeout, 1h);
  EXPECT_EQ(c.TokenCache.Timeout, 1min);
  EXPECT_EQ(c.Stats.PackageCountCacheTimeout, 5min);
  EXPECT_EQ(c.Api.MaxDbConnectionsPerQuery, 5);
  EXPECT_EQ(c.Api.MaxQueryDepth, 20);
  EXPECT_EQ(c.Api.Pagination.MaxPageSize, 200);
  EXPECT_EQ(c.Node.Id, "n1");
  EXPECT_EQ(c.Security.BootstrapKeysReadTimeoutSecs, 120);
  EXPECT_EQ(c.NewRelic.AppName, "");
  EXPECT_EQ(c.NewRelic.LicenseKey, "");
  EXPECT_FALSE(c.NewRelic.Enabled);
  EXPECT_FALSE(c.NewRelic.EnableDebugLog);
  EXPECT_TRUE(c.NewRelic.DistributedTracerEnabled);
  EXPECT_EQ(c.Router.Port, 8046);

  const auto& app = c.Logging.Application;
  EXPECT_EQ(app.FilePath, "metadata-service.log");
  EXPECT_EQ(app.Level, "info");
  EXPECT_TRUE(app.Console);
  EXPECT_TRUE(app.Packages.empty());
  EXPECT_EQ(c.Logging.Request.FilePath, "metadata-request.log");
  EXPECT_FALSE(c.Logging.Request.Console);
  EXPECT_EQ(c.Logging.Metrics.FilePath, "metadata-metrics.log");
  EXPECT_FALSE(c.Logging.Metrics.Console);
  for (const ConfigLoggingRotation* r : {&app.Rotation, &c.Logging.Request.Rotation, &c.Logging.Metrics.Rotation}) {
    EXPECT_EQ(r->MaxSizeMb, 25);
    EXPECT_EQ(r->MaxFiles, 10);
    EXPECT_EQ(r->MaxAgeDays, 365);
    EXPECT_TRUE(r->Compress);
    EXPECT_EQ(r->IntervalSeconds, 0);
  }
  EXPECT_EQ(warnings_, "");
}

TEST_F(SysenvConfigTest, DatabaseTypeNames) {
  const struct {
    const char* name;
    DatabaseType want;
  } cases[] = {
      {"PostgreSQL", DatabaseType::kPostgresql}, {"derby", DatabaseType::kSqlite}, {"db2", DatabaseType::kNone},
      {"MariaDB", DatabaseType::kMariadb},       {"mssql", DatabaseType::kMssql},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(std::string("metadata:\n  database:\n    type: ") + c.name + "\n").Database.Type, c.want);
  }
}

TEST_F(SysenvConfigTest, SharedDatabaseFallback) {
  const struct {
    const char* yaml;
    const char* want_url;
    const char* want_user;
  } cases[] = {
      {"shared:\n  database:\n    url: jdbc:mysql://shared/meta\n    username: su\n", "jdbc:mysql://shared/meta", "su"},
      {"shared:\n  database:\n    url: jdbc:mysql://shared/meta\nmetadata:\n  database:\n    url: jdbc:mysql://own/meta\n",
       "jdbc:mysql://own/meta", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Config cfg = Convert(c.yaml);
    EXPECT_EQ(cfg.Database.Url, c.want_url);
    EXPECT_EQ(cfg.Database.Username, c.want_user);
  }
}

TEST_F(SysenvConfigTest, EnvironmentOverridesFileAndDefaults) {
  env_.Set("ZV_METADATA_PORT", "9099");
  env_.Set("ZV_METADATA_DATABASE_DISABLEPARALLELSELECT", "false");
  env_.Set("ZV_METADATA_METRICS_EXCLUDE", "x,y,z");
  env_.Set("ZV_SHARED_NODE_ID", "env-node");
  env_.Set("ZV_METADATA_DATABASE_SLOWQUERIESTHRESHOLD", "250ms");
  const Config c = Convert("metadata:\n  port: 1234\nshared:\n  node:\n    id: file-node\n");
  EXPECT_EQ(c.Port, 9099);
  EXPECT_FALSE(c.Database.DisableParallelSelect);
  EXPECT_EQ(c.Metrics.Exclude, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(c.Node.Id, "env-node");
  EXPECT_EQ(c.Database.SlowQueriesThreshold, 250ms);
}

TEST_F(SysenvConfigTest, ConversionRules) {
  const Config c = Convert(
      "metadata:\n"
      "  keys:\n    readIntervalSeconds: 2\n"
      "  metrics:\n    exclude: a,b\n"
      "  logging:\n"
      "    application:\n      level: DEBUG\n      packages:\n        database:\n          level: TRACE\n"
      "    metrics:\n      filePath: ''\n");
  EXPECT_EQ(c.Keys.ReadIntervalDuration, 2s);
  EXPECT_EQ(c.Metrics.Exclude, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.Logging.Application.Level, "debug");
  ASSERT_EQ(c.Logging.Application.Packages.count("database"), 1u);
  EXPECT_EQ(c.Logging.Application.Packages.at("database").Level, "TRACE");
  EXPECT_EQ(c.Logging.Metrics.FilePath, "");
}

TEST_F(SysenvConfigTest, RouterPortSpellings) {
  const struct {
    const char* yaml;
    std::int64_t want;
  } cases[] = {
      {"router:\n  entrypoints:\n    internalPort: 9046\n", 9046},
      {"router:\n  entryPoints:\n    internalPort: 9047\n", 9047},
      {"router:\n  other: 1\n", 8046},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(Convert(c.yaml).Router.Port, c.want);
  }
}

TEST_F(SysenvConfigTest, GuardedFieldNames) {
  const struct {
    const char* yaml;
    std::vector<std::string> want_package;
    std::vector<std::string> want_version;
    const char* want_warnings;
  } cases[] = {
      {"metadata:\n  writeLevelGuardedFields:\n    packageFieldNames: [Licenses, licenses, Nope]\n",
       {"Licenses"},
       {"Licenses"},
       "\nWARN [config parsing error] invalid write-level-guard package field name 'licenses'. Ignoring\n"
       "\nWARN [config parsing error] invalid write-level-guard package field name 'Nope'. Ignoring\n"},
      {"metadata:\n  writeLevelGuardedFields:\n    versionFieldNames: Files,Size,Files,Website\n",
       {"Licenses"},
       {"Files", "Size", "Files"},
       "\nWARN [config parsing error] invalid write-level-guard version field name 'Website'. Ignoring\n"},
      {"metadata:\n  writeLevelGuardedFields:\n    packageFieldNames: []\n", {}, {"Licenses"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Config cfg = Convert(c.yaml);
    EXPECT_EQ(cfg.WriteLevelGuardedFields.PackageFieldNames, c.want_package);
    EXPECT_EQ(cfg.WriteLevelGuardedFields.VersionFieldNames, c.want_version);
    EXPECT_EQ(warnings_, c.want_warnings);
  }
}

}  // namespace
}  // namespace zv::metadata::model
