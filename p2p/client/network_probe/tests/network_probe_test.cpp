#include "p2p/client/network_probe/network_probe.h"

#include <gtest/gtest.h>

#include "p2p/common/testing/doubles.h"
#include "platform/testing/temp_dir.h"

namespace zv::p2p::client::service::networkinspect {
namespace {

class SeedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ActualClientConfig raw;
    raw.TestFolderPath = dir_.Path() + "/test";
    raw.SubpieceSize = 1 << 20;
    svc_ = NewNetworkInspectPeerService(config::NewClientConfig(raw, nullptr), loggers_, nullptr);
  }
  std::string Piece(std::int64_t n, zv::Status* st = nullptr) {
    std::string got;
    auto s = svc_->Download(zv::Context::Background(), n, [&](std::string_view d) {
      got += d;
      return zv::Ok();
    });
    if (st) *st = s;
    return got;
  }
  zv::platform::testing::TempDir dir_{"zv-seed"};
  common::testing::Loggers loggers_;
  std::shared_ptr<NetworkInspectPeerService> svc_;
};

TEST_F(SeedFile, SizeMustBeMoreThanZeroAndBelow2GiB) {
  for (std::int32_t mb : {0, -1, 2048, 4096}) EXPECT_FALSE(svc_->GenerateTestSeedFile(mb)) << mb;
  zv::Status st = zv::Ok();
  Piece(0, &st);
  EXPECT_FALSE(st) << "no seed file yet";
}

TEST_F(SeedFile, ServesTwoMiBPiecesAndNothingPastTheEnd) {
  ASSERT_TRUE(svc_->GenerateTestSeedFile(3));
  EXPECT_EQ(Piece(0).size(), static_cast<std::size_t>(kPieceBytes));
  EXPECT_EQ(Piece(1).size(), static_cast<std::size_t>(1 << 20));
  zv::Status st = zv::Fail(zv::Error("unset"));
  EXPECT_TRUE(Piece(2, &st).empty());
  EXPECT_TRUE(st);
}

}  // namespace
}  // namespace zv::p2p::client::service::networkinspect
