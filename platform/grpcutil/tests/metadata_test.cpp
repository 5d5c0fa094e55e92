// Outgoing metadata carried by a context and applied to a client call.
#include "platform/grpcutil/metadata.h"

#include <gtest/gtest.h>

namespace zv::platform::grpcutil {
namespace {

TEST(OutgoingMetadataTest, PairsAppendAndChildrenDoNotReachTheParent) {
  const zv::Context root = zv::Context::Background();
  EXPECT_EQ(OutgoingMetadata(root), nullptr);
  auto one = AppendToOutgoingMetadata(root, "system-auth", "t1");
  auto two = AppendToOutgoingMetadata(one, "system-auth", "t2");
  ASSERT_NE(OutgoingMetadata(two), nullptr);
  auto range = OutgoingMetadata(two)->equal_range("system-auth");
  std::vector<std::string> values;
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  EXPECT_EQ(values, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(OutgoingMetadata(one)->size(), 1u);
}

TEST(OutgoingMetadataTest, DeadlineFromTheContextElseTheFallback) {
  using namespace std::chrono_literals;
  grpc::ClientContext plain;
  const auto before = std::chrono::system_clock::now();
  PrepareClientContext(zv::Context::Background(), plain, 30s);
  EXPECT_GE(plain.deadline(), before + 29s);
  EXPECT_LE(plain.deadline(), std::chrono::system_clock::now() + 31s);

  auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), 2s);
  grpc::ClientContext bounded;
  PrepareClientContext(ctx, bounded, 30s);
  EXPECT_LE(bounded.deadline(), std::chrono::system_clock::now() + 3s);
  cancel();
}

}  // namespace
}  // namespace zv::platform::grpcutil
