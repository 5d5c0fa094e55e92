#include "commons/newrelic/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "platform/format/format.h"
#include "platform/http/testing/recorder.h"

namespace zv::commons::newrelic {
namespace {

using log::testing::RecordingLogger;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kLicense(kLicenseLength, 'a');

AgentConfig Valid() {
  AgentConfig c;
  c.AppName = "abc";
  c.ServiceName = " zvmt ";
  c.LicenseKey = kLicense;
  return c;
}

TEST(NewAgentTest, NamesTheApplicationFromAppAndTrimmedService) {
  auto agent = NewAgent(zv::Context::Background(), Valid());
  ASSERT_TRUE(agent) << agent.error().Text();
  ASSERT_NE((*agent)->GetNewRelicApp(), nullptr);
  EXPECT_EQ((*agent)->GetNewRelicApp()->Settings().app_name, "abc_zvmt");
  EXPECT_TRUE((*agent)->Close());
}

TEST(NewAgentTest, AdditionalOptionsComeLast) {
  auto c = Valid();
  c.DistributedTracerEnabled = false;
  c.AdditionalOptions = {ConfigAppName("other"), ConfigDistributedTracerEnabled(true)};
  auto agent = NewAgent(zv::Context::Background(), c);
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->GetNewRelicApp()->Settings().app_name, "other");
  EXPECT_TRUE((*agent)->GetNewRelicApp()->Settings().distributed_tracer_enabled);
}

TEST(NewAgentTest, RefusedSettingsGiveNoAgent) {
  struct Case {
    std::string name, license;
  };
  const Case cases[] = {{"empty key", ""}, {"short key", "abc"}, {"long key", kLicense + "x"}};
  for (const auto& c : cases) {
    auto config = Valid();
    config.LicenseKey = c.license;
    auto agent = NewAgent(zv::Context::Background(), config);
    ASSERT_FALSE(agent) << c.name;
    EXPECT_TRUE(agent.error().Is(ErrorKind::kInvalidArgument));
    EXPECT_THAT(agent.error().Text(), HasSubstr("licence key"));
    // The key is a secret: it never shows in the error.
    if (!c.license.empty()) {
      EXPECT_THAT(agent.error().Text(), ::testing::Not(HasSubstr(c.license)));
    }
  }
}

TEST(NewAgentTest, ShutdownTimeoutDefaultsToTenSeconds) {
  struct Case {
    std::chrono::nanoseconds given;
    std::string want;
  };
  const Case cases[] = {{std::chrono::nanoseconds(0), "10s"},
                        {std::chrono::seconds(-1), "10s"},
                        {std::chrono::seconds(3), "3s"}};
  for (const auto& c : cases) {
    auto config = Valid();
    config.ShutdownTimeout = c.given;
    auto agent = NewAgent(zv::Context::Background(), config);
    ASSERT_TRUE(agent);
    EXPECT_THAT(zv::format::Sprintf("%+v", **agent), HasSubstr("shutdownTimeout:" + c.want + "}"));
  }
}

TEST(AgentTest, CloseWithoutApplicationSucceeds) {
  auto agent = AgentOf(nullptr, std::chrono::seconds(1));
  EXPECT_EQ(agent->GetNewRelicApp(), nullptr);
  EXPECT_TRUE(agent->Close());
  EXPECT_EQ(zv::format::Sprintf("%+v", *agent), "&{nrApp:0x0 shutdownTimeout:1s}");
}

TEST(LoggerAdapterTest, MessageText) {
  EXPECT_EQ(StringifyLogMessageAndNRContext("connected", {{"app", "x"}}), "connected -  app: x ");
  EXPECT_EQ(StringifyLogMessageAndNRContext("m", {}), "m - ");
  EXPECT_EQ(StringifyLogMessageAndNRContext("m", {{"a", "1"}, {"b", "2"}}), "m -  a: 1  b: 2 ");
}

TEST(LoggerAdapterTest, LevelsAreMappedAndTextIsVerbatim) {
  auto logger = std::make_shared<RecordingLogger>();
  auto adapter = NewLoggerAdapter(false, logger, zv::Context::Background());
  adapter->Error("e 100%d", {});
  adapter->Warn("w %s", {});
  adapter->Info("i", {{"k", "%v"}});
  adapter->Debug("d", {});  // forwarded: asking DebugEnabled is the caller's job
  EXPECT_FALSE(adapter->DebugEnabled());
  EXPECT_TRUE(NewLoggerAdapter(true, logger, zv::Context::Background())->DebugEnabled());
  EXPECT_THAT(logger->LeveledLines(),
              ElementsAre("error e 100%d - ", "warn w %s - ", "info i -  k: %v ", "debug d - "));
}

TEST(ApplicationTest, ReportsTransactionsAndErrorsToTheMetricsLog) {
  auto own = std::make_shared<RecordingLogger>();
  auto metrics = std::make_shared<RecordingLogger>();
  auto config = Valid();
  config.Logger = own;
  config.AdditionalOptions = {ConfigMetricsLogger(metrics), ConfigHarvestPeriod(std::chrono::hours(1))};
  auto agent = NewAgent(zv::Context::Background(), config);
  ASSERT_TRUE(agent);
  auto app = (*agent)->GetNewRelicApp();

  struct Case {
    std::string name;
    int status;
    std::string error;
  };
  const Case cases[] = {{"GET /a", 200, ""}, {"GET /a", 503, ""}, {"POST /b", 201, "db down"}};
  for (const auto& c : cases) {
    auto txn = app->StartTransaction(c.name);
    auto req = platform::http::testing::MakeRequest("GET", "/a");
    txn->SetWebRequest(req);
    platform::http::testing::ResponseRecorder rec;
    auto& w = txn->SetWebResponse(rec);
    w.WriteHeader(c.status);
    if (!c.error.empty()) txn->NoticeError(Error(c.error));
    txn->End();
    txn->End();  // ending twice counts once
    EXPECT_EQ(txn->Status(), c.status);
  }
  EXPECT_TRUE(metrics->Lines().empty()) << "nothing is reported before a harvest";
  ASSERT_TRUE((*agent)->Close());

  auto lines = metrics->Lines();
  ASSERT_EQ(lines.size(), 4u) << metrics->All();
  EXPECT_THAT(lines[0], HasSubstr(R"(apm transaction app="abc_zvmt" name="GET /a" count=2 errors=1)"));
  EXPECT_THAT(lines[1], HasSubstr(R"(apm transaction app="abc_zvmt" name="POST /b" count=1 errors=1)"));
  EXPECT_EQ(lines[2], R"(apm error app="abc_zvmt" transaction="GET /a" status=503 message="HTTP status 503")");
  EXPECT_EQ(lines[3], R"(apm error app="abc_zvmt" transaction="POST /b" status=201 message="db down")");
  EXPECT_THAT(own->Lines(), ElementsAre("application created -  app: abc_zvmt "));
  for (const auto& l : own->Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr(kLicense)));

  // After Close nothing more is recorded.
  app->StartTransaction("late")->End();
  app->Harvest();
  EXPECT_EQ(metrics->Lines().size(), 4u);
}

TEST(ApplicationTest, SumsDatastoreSegmentsPerProductAndOperation) {
  using std::chrono::milliseconds;
  auto metrics = std::make_shared<RecordingLogger>();
  auto app = Application::New({ConfigAppName("md"), ConfigLicense(kLicense), ConfigMetricsLogger(metrics),
                               ConfigHarvestPeriod(std::chrono::hours(1))});
  ASSERT_TRUE(app) << app.error().Text();

  auto first = (*app)->StartTransaction("SELECT a");
  first->RecordDatastoreSegment({"SQLite", "SELECT", milliseconds(10)});
  first->RecordDatastoreSegment({"SQLite", "SELECT", milliseconds(30)});
  first->RecordDatastoreSegment({"SQLite", "INSERT", milliseconds(5)});
  first->End();
  first->RecordDatastoreSegment({"SQLite", "SELECT", milliseconds(99)});  // after the end: not counted
  auto second = (*app)->StartTransaction("SELECT b");
  second->RecordDatastoreSegment({"Postgres", "SELECT", milliseconds(7)});
  for (std::size_t i = 0; i < kMaxDatastoreSegments + 2; ++i) {
    second->RecordDatastoreSegment({"SQLite", "UPDATE", milliseconds(1)});
  }
  second->End();
  (*app)->Harvest();

  auto lines = metrics->Lines();
  ASSERT_EQ(lines.size(), 7u) << metrics->All();
  EXPECT_EQ(lines[2], R"(apm datastore app="md" product="Postgres" operation="SELECT" count=1 avg=7ms max=7ms)");
  EXPECT_EQ(lines[3], R"(apm datastore app="md" product="SQLite" operation="INSERT" count=1 avg=5ms max=5ms)");
  EXPECT_EQ(lines[4], R"(apm datastore app="md" product="SQLite" operation="SELECT" count=2 avg=20ms max=30ms)");
  // The second transaction kept its Postgres call and 999 updates.
  EXPECT_EQ(lines[5], R"(apm datastore app="md" product="SQLite" operation="UPDATE" count=999 avg=1ms max=1ms)");
  EXPECT_EQ(lines[6], R"(apm datastore app="md" dropped=3)");

  (*app)->Harvest();
  EXPECT_EQ(metrics->Lines().size(), 7u) << "a harvest starts the sums afresh";
}

TEST(SqlOperationTest, FirstKeywordUpperCased) {
  struct Case {
    std::string_view statement, want;
  };
  const Case cases[] = {
      {"select * from t", "SELECT"},
      {"  \n\tInsert INTO t VALUES (1)", "INSERT"},
      {"(SELECT 1) UNION (SELECT 2)", "SELECT"},
      {"with x as (select 1) select * from x", "WITH"},
      {"", "OTHER"},
      {"42", "OTHER"},
      {std::string_view("abcdefghijklmnopqrstuvwxyzabcdefghij k"), "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(SqlOperation(c.statement), c.want);
  }
}

}  // namespace
}  // namespace zv::commons::newrelic
