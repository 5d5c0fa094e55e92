#include "accessclient/utils/grpcutils/grpcutils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::accessclient::utils::grpcutils {
namespace {

using namespace std::chrono_literals;

class RecordingLogger : public logger::Logger {
 public:
  void Log(logger::Level level, const zv::Context&, std::string_view format, zv::format::Args args) override {
    last_level = level;
    last_line = zv::format::Vsprintf(format, args);
  }
  logger::Level last_level{};
  std::string last_line;
};

TEST(Resubscribe, DecisionAndLogLinePerCode) {
  struct Case {
    grpc::StatusCode code;
    bool again;
    logger::Level level;
    std::string line;
  };
  const Case cases[] = {
      {grpc::StatusCode::OK, true, logger::Level::kInfo,
       "refreshing perms stream - target server terminated gracefully"},
      {grpc::StatusCode::CANCELLED, false, logger::Level::kInfo,
       "perms gRPC stream stopped gracefully - immediate cache invalidation will not work without restart"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, true, logger::Level::kDebug,
       "Refreshing perms gRPC stream - gracefully refreshed - resubscribe expected"},
      {grpc::StatusCode::UNAVAILABLE, true, logger::Level::kWarn,
       "Refreshing perms gRPC stream - target server is unavailable - if issue persists check communication with "
       "access"},
      {grpc::StatusCode::UNAUTHENTICATED, true, logger::Level::kWarn,
       "Refreshing perms gRPC stream (UNAUTHENTICATED) - resubscribe expected"},
      {grpc::StatusCode::PERMISSION_DENIED, true, logger::Level::kError,
       "Refreshing perms gRPC stream - got an error (status code: PermissionDenied) - resubscribe expected"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<RecordingLogger>();
    const grpc::Status status = c.code == grpc::StatusCode::OK ? grpc::Status::OK : grpc::Status(c.code, "x");
    EXPECT_EQ(ShouldResubscribeOnAffectedRecvError(zv::Context::Background(), log, status, "perms"), c.again)
        << c.line;
    EXPECT_EQ(log->last_level, c.level) << c.line;
    EXPECT_EQ(log->last_line, c.line);
  }
}

TEST(StatusErrors, TextAndCode) {
  auto err = StatusToError(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token revoked"));
  EXPECT_EQ(err.Text(), "rpc error: code = Unauthenticated desc = token revoked");
  EXPECT_EQ(CodeOf(err), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(CodeOf(zv::Error("plain")), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(StatusToError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "")).Is(ErrorKind::kUnavailable));
}

TEST(Backoff, NextDelays) {
  auto ctx = zv::Context::Background();
  EXPECT_EQ(Backoff(ctx, 10ms, 2, 3s).value(), 20ms);
  EXPECT_EQ(Backoff(ctx, 0ms, 2, 3s).value(), 0ms);
  EXPECT_EQ(Backoff(ctx, -1ms, 2, 3s).value(), 0ms);
}

TEST(Backoff, CappedAndCancelled) {
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  cancel();
  // A context that has ended returns at once, whatever the delay.
  auto res = Backoff(ctx, std::chrono::hours(1), 2, 3s);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Context canceled");
  EXPECT_EQ(Backoff(zv::Context::Background(), 2s, 2, 3s).value(), 3s);
}

// A server stream that hands out its messages, then ends with `end`.
class ScriptedReader final : public grpc::ClientReaderInterface<std::string> {
 public:
  ScriptedReader(std::vector<std::string> messages, grpc::Status end)
      : messages_(std::move(messages)), end_(std::move(end)) {}
  bool Read(std::string* msg) override {
    if (next_ == messages_.size()) return false;
    *msg = messages_[next_++];
    return true;
  }
  bool NextMessageSize(uint32_t* size) override {
    *size = 0;
    return next_ < messages_.size();
  }
  grpc::Status Finish() override { return end_; }
  void WaitForInitialMetadata() override {}

 private:
  std::vector<std::string> messages_;
  grpc::Status end_;
  std::size_t next_ = 0;
};

// One subscription attempt of a script: the connection fails, the stream
// cannot be opened, or it delivers messages and ends with `end`.
struct Attempt {
  enum { kConnectFails, kOpenFails, kStream } what = kStream;
  std::vector<std::string> messages;
  grpc::StatusCode end = grpc::StatusCode::CANCELLED;
};

// Writes the back-off lines into the trace of a run.
class BackoffTrace : public logger::Logger {
 public:
  explicit BackoffTrace(std::vector<std::string>* trace) : trace_(trace) {}
  void Log(logger::Level, const zv::Context&, std::string_view format, zv::format::Args args) override {
    std::string line = zv::format::Vsprintf(format, args);
    if (line.starts_with("Subscribe to")) trace_->push_back(line);
  }

 private:
  std::vector<std::string>* trace_;
};

TEST(ChangeStreamLoop, ScriptedServer) {
  using grpc::StatusCode;
  using A = Attempt;
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
    std::vector<std::string> want;
    bool stop_on_unavailable = false;  // on_ended refuses an UNAVAILABLE end
    bool cancel_on_message = false;    // the context ends inside on_message
  };
  const Case cases[] = {
      {"a cancelled stream stops the subscriber",
       {{A::kStream, {"a", "b"}, StatusCode::CANCELLED}},
       {"before", "connect", "msg a", "msg b", "ended 1"}},
      {"ended streams are reopened; back-off only after one without news",
       {{A::kStream, {"a"}, StatusCode::OK},
        {A::kStream, {}, StatusCode::DEADLINE_EXCEEDED},
        {A::kStream, {}, StatusCode::CANCELLED}},
       {"before", "connect", "msg a", "ended 0", "resubscribe", "before", "connect", "ended 4", "resubscribe",
        "before", "Subscribe to test stream - backoff: 10ms", "connect", "ended 1"}},
      {"failed connects and opens are retried with a growing back-off",
       {{A::kConnectFails, {}}, {A::kOpenFails, {}}, {A::kStream, {"a"}, StatusCode::CANCELLED}},
       {"before", "connect", "before", "Subscribe to test stream - backoff: 10ms", "connect",
        "open failed: stream could not be opened", "before", "Subscribe to test stream - backoff: 20ms", "connect",
        "msg a", "ended 1"}},
      {"on_ended can stop a stream that would be reopened",
       {{A::kStream, {}, StatusCode::UNAVAILABLE}},
       {"before", "connect", "ended 14"},
       true},
      {"the end of the context stops an open stream",
       {{A::kStream, {"a", "b"}, StatusCode::OK}},
       {"before", "connect", "msg a", "context done"},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancellable = zv::WithCancel(zv::Context::Background());
    const zv::Context ctx = cancellable.first;
    const auto cancel = cancellable.second;
    std::vector<std::string> trace;
    std::size_t next = 0;
    ChangeStream<std::string> stream;
    stream.backoff_label = "test stream";
    stream.stream_name = "test";
    stream.cycle = 1h;
    stream.before_attempt = [&] { trace.push_back("before"); };
    stream.connect = [&]() -> std::optional<StreamCall<std::string>> {
      trace.push_back("connect");
      if (next == c.attempts.size()) {
        // Past the script: end the run instead of spinning.
        ADD_FAILURE() << "attempt beyond the script";
        cancel();
        return std::nullopt;
      }
      const Attempt& a = c.attempts[next++];
      if (a.what == Attempt::kConnectFails) return std::nullopt;
      return StreamCall<std::string>{
          std::make_shared<grpc::ClientContext>(),
          [a](grpc::ClientContext*) -> std::unique_ptr<grpc::ClientReaderInterface<std::string>> {
            if (a.what == Attempt::kOpenFails) return nullptr;
            return std::make_unique<ScriptedReader>(a.messages, grpc::Status(a.end, ""));
          }};
    };
    stream.on_open_failed = [&](const zv::Error& err) { trace.push_back("open failed: " + err.Text()); };
    stream.on_message = [&](const std::string& msg) {
      trace.push_back("msg " + msg);
      if (c.cancel_on_message) cancel();
    };
    stream.on_context_done = [&] { trace.push_back("context done"); };
    stream.on_ended = [&](const grpc::Status& st) {
      trace.push_back("ended " + std::to_string(static_cast<int>(st.error_code())));
      return !(c.stop_on_unavailable && st.error_code() == StatusCode::UNAVAILABLE);
    };
    stream.on_resubscribe = [&] { trace.push_back("resubscribe"); };
    RunChangeStream<std::string>(ctx, std::make_shared<BackoffTrace>(&trace), stream);
    EXPECT_EQ(trace, c.want);
    cancel();
  }
}

}  // namespace
}  // namespace zv::accessclient::utils::grpcutils
