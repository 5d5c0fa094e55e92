// The execution frame over a database bearer whose transactions only count:
// attempts and back-off of the transaction mode, the permanent mark, failed
// commits, missing caller values, the answers SetResponse writes and the
// "trace" levels.
#include "metadata/frame/execute.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "commons/log/testing/recording_logger.h"
#include "metadata/base/db/context_keys.h"
#include "metadata/services/auth/request_values.h"
#include "platform/http/server/router.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/raw_conn.h"
#include "platform/http/testing/recorder.h"
#include "platform/testing/sync.h"

namespace zv::metadata::frame {
namespace {

namespace http = platform::http;
namespace sdb = base::db;
using nlohmann::json;
using namespace std::chrono_literals;

// A transaction that counts and fails its commit while told to.
class CountingTx final : public sdb::Transaction {
 public:
  explicit CountingTx(struct CountingBearer& b) : b_(b) {}
  Status Commit(const zv::Context&) override;
  Result<std::int64_t> ExecContext(const zv::Context&, std::string_view, std::span<const sdb::Value>) override {
    return 0;
  }
  Result<sdb::Rows> QueryContext(const zv::Context&, std::string_view, std::span<const sdb::Value>) override {
    return Fail(Error("no rows here"));
  }
  Status Rollback(const zv::Context&) override;

 private:
  struct CountingBearer& b_;
};

class NoFeatures final : public sdb::Features {
 public:
  bool ParallelSelectEnabled(const zv::Context&) const override { return false; }
};

struct CountingBearer final : public sdb::DatabaseBearer {
  Result<std::shared_ptr<sdb::Transaction>> BeginTransaction(const zv::Context&) override {
    ++begins;
    if (refuse_begin) return Fail(Error("no free connection"));
    return std::shared_ptr<sdb::Transaction>(std::make_shared<CountingTx>(*this));
  }
  Status Close() override { return Ok(); }
  sdb::Dialect DbType() const override { return sdb::Dialect::kSqlite; }
  Result<sdb::Rows> ExecuteQuery(const zv::Context&, std::string_view, std::span<const sdb::Value>) override {
    return Fail(Error("unused"));
  }
  Result<std::int64_t> ExecuteStatement(const zv::Context&, std::string_view, std::span<const sdb::Value>) override {
    return Fail(Error("unused"));
  }
  const sdb::Features& GetFeatures() const override { return features; }
  sdb::StatementBuilder GetStmtBuilder() const override { return sdb::StatementBuilder(); }
  Status Ping(const zv::Context&) override { return Ok(); }
  void ReleaseConnection(const zv::Context&) override {}
  zv::Context WithChildConnectionSemaphore(const zv::Context& ctx, int) override { return ctx; }

  NoFeatures features;
  std::atomic<int> begins{0}, commits{0}, rollbacks{0};
  int failing_commits = 0;
  bool refuse_begin = false;
};

Status CountingTx::Commit(const zv::Context&) {
  if (b_.failing_commits > 0) {
    --b_.failing_commits;
    return Fail(Error("disk I/O error"));
  }
  ++b_.commits;
  return Ok();
}
Status CountingTx::Rollback(const zv::Context&) {
  ++b_.rollbacks;
  return Ok();
}

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDefaultBackoffSeamsForTesting({[this] { return now_; }, [this](std::chrono::nanoseconds d) {
                                        waits_.push_back(d);
                                        now_ += d;
                                      },
                                      [] { return 0.5; }});
  }
  void TearDown() override { SetDefaultBackoffSeamsForTesting({}); }

  // A request as the token middleware leaves it for `caller_is_admin`.
  http::Request Request(const std::string& target, bool with_values = true, bool admin = false) {
    auto r = http::testing::MakeRequest("POST", target);
    if (with_values) {
      services::auth::CallerValues v;
      v.service_id = util::serviceid::ServiceId(2, "01abc");
      v.is_service_admin = true;
      v.is_admin = admin;
      services::auth::PutCallerValues(r, v);
    }
    return r;
  }

  struct Answer {
    int status = 0;
    std::string body;
    std::string header(const std::string& name) const { return headers.Get(name); }
    http::Header headers;
  };

  Answer Run(const Body& body, bool backoff = true, const std::string& target = "/x", bool with_values = true) {
    auto r = Request(target, with_values);
    http::testing::ResponseRecorder w;
    auto c = commons::rest::NewHandlerContext(w, r);
    ExecuteInTransactionWithRetryAndSetResponse(db_, logger_, *c, backoff ? GetDefaultBackoff() : nullptr, body);
    return {w.StatusCode(), w.Body(), w.Headers()};
  }

  CountingBearer db_;
  commons::log::testing::RecordingLogger logger_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::chrono::nanoseconds> waits_;
};

TEST_F(ExecuteTest, PlainErrorsRunTwentyOneTimesThenTheLastIsAnswered) {
  int calls = 0;
  auto a = Run([&](const zv::Context&) {
    ++calls;
    return Failure(500, kInternalError, WrapErrors(Error("store down " + std::to_string(calls)), "Failed"));
  });
  EXPECT_EQ(calls, 21);
  EXPECT_EQ(db_.rollbacks, 21);
  EXPECT_EQ(db_.commits, 0);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(json::parse(a.body), (json{{"cause", kInternalError}, {"message", "Failed: store down 21"}}));
  // r = 0.5 waits x + 0.5 (the middle of -7x .. 9x + 1), each interval 1.5 times
  // the one before, capped at one second.
  ASSERT_EQ(waits_.size(), 20u);
  EXPECT_EQ(waits_[0], std::chrono::nanoseconds(10'000'000));
  EXPECT_EQ(waits_[1], std::chrono::nanoseconds(15'000'000));
  EXPECT_EQ(waits_[19], std::chrono::nanoseconds(1'000'000'000));
}

TEST_F(ExecuteTest, RetriesStopAfterFifteenMinutes) {
  int calls = 0;
  Run([&](const zv::Context&) {
    ++calls;
    now_ += 6min;  // every attempt takes six minutes
    return Failure(500, kInternalError, Error("slow"));
  });
  EXPECT_EQ(calls, 3);
}

TEST_F(ExecuteTest, OneAttemptForPermanentErrorsAndWithoutBackoff) {
  struct Case {
    const char* name;
    bool permanent;
    bool backoff;
    int status;
  };
  for (const Case& k : {Case{"permanent", true, true, 404}, Case{"no back-off", false, false, 500}}) {
    SCOPED_TRACE(k.name);
    db_.rollbacks = 0;
    int calls = 0;
    auto a = Run(
        [&](const zv::Context&) {
          ++calls;
          Error e("nothing there");
          return Failure(k.status, kNotFound, k.permanent ? Permanent(e) : e);
        },
        k.backoff);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(db_.rollbacks, 1);
    EXPECT_EQ(a.status, k.status);
  }
}

TEST_F(ExecuteTest, AFailedCommitIsRetriedAndReportedWhenItKeepsFailing) {
  db_.failing_commits = 2;
  int calls = 0;
  auto ok = Run([&](const zv::Context&) {
    ++calls;
    return Text(201, kCreated);
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, kCreated);

  db_.failing_commits = 1000;
  auto failed = Run([&](const zv::Context&) { return Text(201, kCreated); });
  EXPECT_EQ(failed.status, 500);
  const auto body = json::parse(failed.body);
  EXPECT_EQ(body["cause"], kInternalError);
  EXPECT_EQ(body["message"].get<std::string>().rfind("Failed to finish the transaction", 0), 0u) << body;
}

TEST_F(ExecuteTest, ATransactionThatCannotStartIsRetried) {
  db_.refuse_begin = true;
  int calls = 0;
  auto a = Run([&](const zv::Context&) {
    ++calls;
    return Text(200, "");
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(db_.begins, 21);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(json::parse(a.body)["message"], "Failed to start a transaction: no free connection");
}

TEST_F(ExecuteTest, MissingCallerValuesAnswer500WithoutCallingTheBody) {
  int calls = 0;
  auto a = Run(
      [&](const zv::Context&) {
        ++calls;
        return Text(200, "");
      },
      true, "/x", false);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(db_.begins, 1);
  EXPECT_EQ(db_.rollbacks, 1);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(json::parse(a.body)["message"],
            "Missing value in the context handler: failed to read 'service_id' from handler context");
}

TEST_F(ExecuteTest, TheBodySeesTheTransactionAndTheCallerValues) {
  Run([&](const zv::Context& ctx) {
    EXPECT_NE(ctx.Value(sdb::kTransaction), nullptr);
    auto* caller = services::auth::CallerFrom(ctx);
    EXPECT_TRUE(caller != nullptr && caller->service_id && caller->service_id->String() == "zvdp@01abc");
    return Text(200, "");
  });
}

TEST_F(ExecuteTest, ReadOnlyRunsOnceInAReadOnlyContext) {
  auto r = Request("/x");
  http::testing::ResponseRecorder w;
  auto c = commons::rest::NewHandlerContext(w, r);
  int calls = 0;
  ExecuteWithoutTransactionReadOnlyQueriesWithRetry(logger_, *c, GetDefaultBackoff(), [&](const zv::Context& ctx) {
    ++calls;
    EXPECT_TRUE(sdb::IsReadOnly(ctx));
    return Failure(503, "busy", Error("down"));
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(db_.begins, 0);
  EXPECT_EQ(w.StatusCode(), 503);
}

// Served by the HTTP server, a write's waits between attempts hold no
// worker: with one worker in all, another request is answered while a write
// keeps failing, and the write is answered once an attempt passes. A client
// that leaves cuts its write's wait short, and the attempt that sees it gone
// is the last.
TEST_F(ExecuteTest, ServedWritesWaitWithoutAWorkerAndEndWhenTheirClientLeaves) {
  std::atomic<int> attempts{0};
  std::atomic<bool> passes{false};
  std::atomic<int> finished{0};
  std::atomic<std::int64_t> wait_ms{0};  // the first wait of the next write
  auto failing_until_passes = [&](const zv::Context&) {
    ++attempts;
    return passes ? Text(201, "written") : Failure(500, kInternalError, Error("database is locked"));
  };
  http::Router router;
  router.Handle("POST", "/write", [&](http::ResponseWriter& w, http::Request& r) {
    services::auth::CallerValues v;
    v.service_id = util::serviceid::ServiceId(2, "01abc");
    v.is_service_admin = true;
    services::auth::PutCallerValues(r, v);
    // Waits of twice the interval, never above 200 ms once it has grown.
    Backoff::Seams seams;
    seams.random = [] { return 0.5; };
    auto backoff = std::make_shared<Backoff>(
        Backoff::Settings{.initialInterval = std::chrono::milliseconds(wait_ms.load()) / 2,
                          .maxInterval = std::chrono::milliseconds(100),
                          .maxRetries = 1000},
        seams);
    auto c = commons::rest::NewHandlerContext(w, r);
    ExecuteInTransactionWithRetryAndSetResponse(db_, logger_, *c, backoff, failing_until_passes);
    if (!r.RunAgainAsked()) ++finished;
  });
  router.Handle("GET", "/other", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("other"); });
  http::ServerOptions o;
  o.worker_threads = 1;
  o.max_worker_threads = 1;
  o.error_log = [](std::string_view) {};
  http::Server server(o, router.AsHandler());
  ASSERT_TRUE(server.Start());
  const std::string write = "POST /write HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";

  wait_ms = 20;
  http::testing::RawConn writer(server.Port());
  writer.Send(write);
  ASSERT_TRUE(platform::testing::Eventually([&] { return attempts >= 3; }));
  http::testing::RawConn other(server.Port());
  other.Send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.ReadResponse(5s).ends_with("other"));
  EXPECT_EQ(writer.ReadResponse(0ms), "");  // still failing
  passes = true;
  const std::string answer = writer.ReadResponse(5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 ")) << answer;
  EXPECT_TRUE(platform::testing::Eventually([&] { return finished == 1; }));

  // A wait of an hour, cut short by the client's leaving.
  passes = false;
  wait_ms = 3'600'000;
  attempts = 0;
  {
    http::testing::RawConn leaving(server.Port());
    leaving.Send(write);
    ASSERT_TRUE(platform::testing::Eventually([&] { return attempts >= 1; }));
  }
  EXPECT_TRUE(platform::testing::Eventually([&] { return finished == 2; }, 10s));
  EXPECT_LE(attempts, 2);  // the one before the leaving, and the one that saw it
  EXPECT_TRUE(server.Stop(2s));
}

TEST(SetResponseTest, Answers) {
  commons::log::testing::RecordingLogger logger;
  struct Case {
    const char* name;
    ExecuteResult result;
    int status;
    std::string body;
    std::string content_type;
  };
  auto with_json_and_error = JsonResult(200, json{{"a", 1}});
  with_json_and_error.err = Error("bad");
  with_json_and_error.strToReturn = "cause";
  const Case cases[] = {
      {"empty success", ExecuteResult{}, 200, "", "text/plain; charset=utf-8"},
      {"404 without error", Text(404, "Path  r/p wasn't found"), 404, "Path  r/p wasn't found",
       "text/plain; charset=utf-8"},
      {"error without status", Failure(0, kInternalError, Error("boom")), 500,
       R"({"cause":"Internal error while processing request","message":"boom"})", "application/json; charset=utf-8"},
      {"error wins over JSON", with_json_and_error, 200, R"({"cause":"cause","message":"bad"})",
       "application/json; charset=utf-8"},
      {"JSON", JsonResult(0, json{{"count", 3}}), 200, R"({"count":3})", "application/json; charset=utf-8"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = http::testing::MakeRequest("GET", "/x");
    http::testing::ResponseRecorder w;
    auto c = commons::rest::NewHandlerContext(w, r);
    EXPECT_TRUE(SetResponse(logger, *c, k.result));
    EXPECT_EQ(w.StatusCode(), k.status);
    EXPECT_EQ(w.Body(), k.body);
    EXPECT_EQ(w.Headers().Get("Content-Type"), k.content_type);
  }
}

TEST(SetResponseTest, StreamsAFileWithItsNameAndLength) {
  commons::log::testing::RecordingLogger logger;
  const auto dir = std::filesystem::temp_directory_path() / ("zv-stream-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "b1_zvmt@x_n1.zip").string();
  std::ofstream(path) << "PK-archive";
  ExecuteResult res;
  res.headers["X-Zorvik-Service-Id"] = "zvdp@a";
  res.fileToReturn = std::make_shared<FileToReturn>(FileToReturn{path, "application/zip"});
  {
    auto r = http::testing::MakeRequest("PUT", "/x");
    http::testing::ResponseRecorder w;
    auto c = commons::rest::NewHandlerContext(w, r);
    EXPECT_TRUE(SetResponse(logger, *c, res));
    EXPECT_EQ(w.StatusCode(), 200);
    EXPECT_EQ(w.Body(), "PK-archive");
    EXPECT_EQ(w.Headers().Get("Content-Disposition"), "attachment; filename=b1_zvmt@x_n1.zip");
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/zip");
    EXPECT_EQ(w.Headers().Get("X-Zorvik-Service-Id"), "zvdp@a");
  }
  std::filesystem::remove_all(dir);
  {
    auto r = http::testing::MakeRequest("PUT", "/x");
    http::testing::ResponseRecorder w;
    auto c = commons::rest::NewHandlerContext(w, r);
    EXPECT_FALSE(SetResponse(logger, *c, res));
    EXPECT_EQ(w.StatusCode(), 500);
    EXPECT_EQ(json::parse(w.Body())["message"].get<std::string>().rfind("could not stream support bundle file " + path, 0),
              0u);
  }
}

TEST(TraceTest, LevelsAndWhoSeesThem) {
  commons::log::testing::RecordingLogger logger;
  const Error err = WrapErrors(WrapErrors(Error("connection refused"), "find failed"), "Error while trying");
  struct Case {
    const char* query;
    bool admin;
    std::string expect_prefix;  // of "message"
    bool exact;
  };
  const Case cases[] = {
      {"", false, "Error while trying: find failed: connection refused", true},
      {"?trace=info", true, "Error while trying: find failed: connection refused", true},
      {"?trace=Debug", true, "Error while trying: find failed: connection refused", true},
      {"?trace=disabled", false, "", true},
      {"?trace=error", false, "Error while trying: find failed: connection refused", true},
      {"?trace=debug", false, "Error while trying: find failed: connection refused", true},
      {"?trace=error", true, "Error while trying: find failed: connection refused : connection refused [", false},
      {"?trace=debug", true, "Error while trying: find failed: connection refused\n, Stacktrace: connection refused\n",
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.query) + (k.admin ? " admin" : ""));
    auto r = http::testing::MakeRequest("GET", std::string("/x") + k.query);
    services::auth::CallerValues v;
    v.is_admin = k.admin;
    services::auth::PutCallerValues(r, v);
    http::testing::ResponseRecorder w;
    auto c = commons::rest::NewHandlerContext(w, r);
    SetResponse(logger, *c, Failure(500, kInternalError, err));
    const auto body = json::parse(w.Body());
    ASSERT_TRUE(body.contains("message"));
    const std::string message = body["message"];
    if (k.exact) {
      EXPECT_EQ(message, k.expect_prefix);
    } else {
      EXPECT_EQ(message.rfind(k.expect_prefix, 0), 0u) << message;
    }
  }
}

TEST(TraceTest, APermanentErrorNamesNoFunction) {
  const Error err = Permanent(WrapErrors(std::nullopt, "Package id not found (x)"));
  EXPECT_TRUE(IsPermanent(err));
  EXPECT_EQ(UnWrapErrors(err, TraceLevel::kError), "Package id not found (x) : Package id not found (x) [unknown]");
  EXPECT_EQ(UnWrapErrors(err, TraceLevel::kDebug), "Package id not found (x)\n, Stacktrace: Package id not found (x)");
}

}  // namespace
}  // namespace zv::metadata::frame
