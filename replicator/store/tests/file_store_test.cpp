#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"
#include "replicator/store/binary_info.h"
#include "replicator/store/store.h"
#include "replicator/store/tests/read_stream.h"

namespace zv::replicator::store {
namespace {

namespace io = zv::platform::io;
const zv::Context kCtx = zv::Context::Background();

using testing::Read;

class FileBlobStoreTest : public ::testing::Test {
 protected:
  std::string Local(std::string_view content) {
    const std::string path = dir_.Path() + "/local-" + std::to_string(++n_);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::size_t FilesInStore() const {
    return std::distance(std::filesystem::directory_iterator(base_), std::filesystem::directory_iterator());
  }
  platform::testing::TempDir dir_{"zv-blobstore"};
  std::string base_ = [this] {
    std::filesystem::create_directories(dir_.Path() + "/blobstore");
    return dir_.Path() + "/blobstore";
  }();
  FileBlobStore store_{base_};
  int n_ = 0;
};

TEST_F(FileBlobStoreTest, StoresReplacesAndKeepsTheOldBlobOnAFailedStore) {
  ASSERT_TRUE(store_.StoreBinary(kCtx, "abc1", "repo/x", Local("first")).has_value());
  EXPECT_EQ(Read(store_.GetBinary(kCtx, "abc1")), "first");
  ASSERT_TRUE(store_.StoreBinary(kCtx, "abc1", "repo/x", Local("second")).has_value());
  EXPECT_EQ(Read(store_.GetBinary(kCtx, "abc1")), "second");

  auto missing = store_.StoreBinary(kCtx, "abc1", "repo/x", dir_.Path() + "/nothing-here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "failed to open file '" + dir_.Path() +
                                        "/nothing-here' to store in binary store: open " + dir_.Path() +
                                        "/nothing-here: no such file or directory");
  EXPECT_EQ(Read(store_.GetBinary(kCtx, "abc1")), "second");
  EXPECT_EQ(FilesInStore(), 1u);  // no temporary file left behind
}

TEST_F(FileBlobStoreTest, AFailedCopyLeavesNoFileBehind) {
  ASSERT_TRUE(store_.StoreBinary(kCtx, "abc2", "", Local("kept")).has_value());
  // A folder opens for reading but every read of it fails.
  auto failed = store_.StoreBinary(kCtx, "abc2", "", dir_.Path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("failed to copy binary with checksum 'abc2' to blob store: read "))
      << failed.error().Text();
  EXPECT_EQ(Read(store_.GetBinary(kCtx, "abc2")), "kept");
  EXPECT_EQ(FilesInStore(), 1u);
}

TEST_F(FileBlobStoreTest, AHandedFileIsKeptItselfAndOutlivesItsOldName) {
  const std::string local = Local("assembled");
  ASSERT_TRUE(store_.StoreBinaryFile(kCtx, "abc3", "repo/x", local).has_value());
  struct stat a {}, b {};
  ASSERT_EQ(::stat(local.c_str(), &a), 0);
  ASSERT_EQ(::stat((base_ + "/abc3").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // no copy was made
  std::filesystem::remove(local);
  EXPECT_EQ(Read(store_.GetBinary(kCtx, "abc3")), "assembled");
  EXPECT_EQ(FilesInStore(), 1u);

  // What cannot be linked is copied, with the copy's errors.
  auto missing = store_.StoreBinaryFile(kCtx, "abc3", "", dir_.Path() + "/nothing-here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("failed to open file")) << missing.error().Text();
  EXPECT_FALSE(store_.StoreBinaryFile(kCtx, "abc3", "", dir_.Path()).has_value());  // a folder
  EXPECT_FALSE(store_.StoreBinaryFile(kCtx, "../abc3", "", Local("x")).has_value());
  EXPECT_EQ(Read(store_.GetBinary(kCtx, "abc3")), "assembled");
  EXPECT_EQ(FilesInStore(), 1u);  // no temporary name left behind
}

TEST_F(FileBlobStoreTest, RangesPastTheEndGiveWhatThereIs) {
  ASSERT_TRUE(store_.StoreBinary(kCtx, "beef", "", Local("0123456789")).has_value());
  struct Case {
    const char* name;
    std::vector<BlobPart> parts;
    std::string want;
  };
  const Case cases[] = {
      {"ranges in list order", {{5, 7}, {0, 2}}, "5601"},
      {"a range past the end, then the next", {{8, 100}, {1, 3}}, "8912"},
      {"a range wholly past the end", {{20, 30}, {9, 10}}, "9"},
      {"an empty range", {{4, 4}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(store_.GetBinaryParts(kCtx, "beef", c.parts)), c.want);
    EXPECT_EQ(Read(store_.GetBinaryPartsByPathOrChecksum(kCtx, "beef", "any/path", c.parts)), c.want);
  }
  EXPECT_FALSE(store_.GetBinaryParts(kCtx, "dead", {{0, 1}}).has_value());
}

TEST_F(FileBlobStoreTest, KeysAreCheckedBeforeAnyFile) {
  std::ofstream(dir_.Path() + "/outside") << "secret";
  for (const char* bad : {"", "../outside", "ab/cd", "xyz", ".upload-1"}) {
    SCOPED_TRACE(bad);
    auto get = store_.GetBinary(kCtx, bad);
    ASSERT_FALSE(get.has_value());
    EXPECT_TRUE(get.error().Is(zv::ErrorKind::kInvalidArgument));
    EXPECT_FALSE(store_.GetBinaryParts(kCtx, bad, {{0, 1}}).has_value());
    EXPECT_FALSE(store_.StoreBinary(kCtx, bad, "", Local("x")).has_value());
  }
  EXPECT_EQ(FilesInStore(), 0u);
}

// A range that starts before the file or ends before it starts is refused
// by the store itself, whoever built it; a good range beside it does not
// save the request.
TEST_F(FileBlobStoreTest, RangesBeforeTheFileOrInvertedAreRefused) {
  ASSERT_TRUE(store_.StoreBinary(kCtx, "beef", "", Local("0123456789")).has_value());
  struct Case {
    const char* name;
    std::vector<BlobPart> parts;
  };
  const Case cases[] = {
      {"a negative start", {{-5, 3}}},
      {"an inverted range", {{6, 2}}},
      {"a bad range after a good one", {{0, 2}, {-1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_.GetBinaryParts(kCtx, "beef", c.parts);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(zv::ErrorKind::kInvalidArgument)) << got.error().Text();
    EXPECT_FALSE(store_.GetBinaryPartsByPathOrChecksum(kCtx, "beef", "any/path", c.parts).has_value());
  }
}

TEST_F(FileBlobStoreTest, HasNoRepositoryPaths) {
  auto info = store_.FileInfoByPath(kCtx, "repo/file", nullptr);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Size, 0);
  EXPECT_TRUE(info->Pieces.empty());
}

TEST(MockBinaryInfoRepositoryTest, KeepsNothing) {
  MockBinaryInfoRepository repo;
  // The record itself is the transfer engine's; the repository never looks
  // inside it.
  const auto& any = *reinterpret_cast<const blob::BlobInfo*>(&repo);
  EXPECT_TRUE(repo.SaveBlobInfo(any).has_value());
  auto got = repo.GetBlobInfo("abc");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
}

}  // namespace
}  // namespace zv::replicator::store
