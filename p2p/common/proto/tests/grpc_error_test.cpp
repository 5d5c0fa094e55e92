#include "p2p/common/proto/grpc_error.h"

#include <gtest/gtest.h>

namespace zv::p2p::common::grpcerror {
namespace {

TEST(GrpcError, IsResourceExhausted) {
  const zv::Error exhausted = FromStatus(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "maximum workers reached (2)"));
  const zv::Error unavailable = FromStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  const zv::Error plain("plain");
  // Wrapping keeps the code visible.
  const zv::Error wrapped = zv::Error("piece 3: maximum workers reached (2)").WithCause(exhausted);
  EXPECT_TRUE(IsResourceExhausted(&exhausted));
  EXPECT_TRUE(IsResourceExhausted(&wrapped));
  EXPECT_FALSE(IsResourceExhausted(&unavailable));
  EXPECT_FALSE(IsResourceExhausted(&plain));
  EXPECT_FALSE(IsResourceExhausted(nullptr));
}

TEST(GrpcError, ToStatus) {
  struct Case {
    const char* name;
    zv::Error err;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"plain error is UNKNOWN", zv::Error("boom"), grpc::StatusCode::UNKNOWN},
      {"own code kept", WithStatusCode(zv::Error("boom"), grpc::StatusCode::RESOURCE_EXHAUSTED),
       grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"OK never reports a failure as success", WithStatusCode(zv::Error("boom"), grpc::StatusCode::OK),
       grpc::StatusCode::UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = ToStatus(c.err);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), "boom");
  }
}

}  // namespace
}  // namespace zv::p2p::common::grpcerror
