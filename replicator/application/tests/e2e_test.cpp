// Two replicator programs, each with its own stand-in, on file stores and
// on repository-server stores: a file replicated, changed by 10 % and
// replicated again.
#include <gtest/gtest.h>
#include <signal.h>

#include "replicator/application/tests/programs.h"

namespace zv::replicator::application {
namespace {

namespace proc = zv::testing::process;
using testing::Bytes;
using testing::Info;
using testing::kMB;
using testing::Post;
using testing::Replicator;

class ReplicatorEndToEndTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ReplicatorEndToEndTest, ReplicatesAndThenSendsOnlyTheChangedParts) {
  Replicator src(GetParam()), dst(GetParam());
  ASSERT_TRUE(src.Ready()) << src.process->Log();
  ASSERT_TRUE(dst.process->WaitForPort(dst.port)) << dst.process->Log();

  // A nested tree: two files above 8 MB, a small one, an empty one; the
  // second version changes 10 % of the bytes, in whole parts.
  struct File {
    std::string path;
    std::string v1, v2;
    std::int64_t changed;  // bytes of the parts that differ
  };
  std::vector<File> tree;
  auto changed = [](std::string data, std::vector<std::size_t> parts, unsigned seed) {
    for (auto part : parts) data.replace(part * kMB, kMB, Bytes(kMB, seed + part));
    return data;
  };
  const std::string big = Bytes(20 * kMB + 417, 1), bigger = Bytes(12 * kMB, 2), small = Bytes(300'000, 3);
  tree.push_back({"repo/a/big.bin", big, changed(big, {3, 11}, 100), 2 * kMB});
  tree.push_back({"repo/a/b/c/bigger.bin", bigger, changed(bigger, {5}, 200), kMB});
  tree.push_back({"repo/a/b/small.bin", small, small, 0});
  tree.push_back({"repo/empty.bin", "", "", 0});
  const blob::BlobInfo nothing = testing::Nothing();

  std::int64_t want_upload = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& f : tree) {
      SCOPED_TRACE(f.path + " round " + std::to_string(round));
      const std::string& data = round == 0 ? f.v1 : f.v2;
      src.Put(data);
      auto nv = Info(src, data, src.token);
      auto ev = round == 0 ? nothing : Info(dst, f.v1, dst.token);
      blob::ReplicateRequest req{dst.Url(), "", nv, ev, f.path};
      const std::string answer = Post(src.Url() + "/api/v1/replicate", blob::ToJson(req).dump(),
                                      {{"Authorization", "Bearer " + src.token}, {"X-Auth-Token-Delegate", dst.token}});
      ASSERT_TRUE(answer.starts_with("200 ")) << answer;
      EXPECT_NE(answer.find(R"("message":"OK")"), std::string::npos) << answer;
      EXPECT_TRUE(dst.Holds(f.path, data));
      want_upload += round == 0 ? static_cast<std::int64_t>(f.v1.size()) : f.changed;
    }
  }
  // The traffic lines are all written out by the clean stop.
  EXPECT_EQ(src.process->Stop(SIGTERM), 0);
  EXPECT_EQ(dst.process->Stop(SIGTERM), 0);
  EXPECT_EQ(dst.Traffic("UPLOAD"), want_upload);
  if (HasFailure()) {
    ADD_FAILURE() << "sender:\n" << src.ServiceLog() << "\ntarget:\n" << dst.ServiceLog();
  }
  EXPECT_EQ(src.Traffic("DOWNLOAD"), want_upload);
}

INSTANTIATE_TEST_SUITE_P(Stores, ReplicatorEndToEndTest, ::testing::Values("fs", "depo"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zv::replicator::application
