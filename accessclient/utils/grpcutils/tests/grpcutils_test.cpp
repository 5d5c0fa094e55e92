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
      {grpc::StatusCode::CANCELLED, true, logger::Level::kWarn,
       "Refreshing perms gRPC stream - cancelled by the server - resubscribe expected"},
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

  // Only the end of our own context stops a stream.
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  cancel();
  auto log = std::make_shared<RecordingLogger>();
  EXPECT_FALSE(ShouldResubscribeOnAffectedRecvError(ctx, log, grpc::Status(grpc::StatusCode::CANCELLED, "x"), "perms"));
  EXPECT_EQ(log->last_line,
            "perms gRPC stream stopped gracefully - immediate cache invalidation will not work without restart");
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

}  // namespace
}  // namespace zv::accessclient::utils::grpcutils
