// The piece source over the state store: ranges, downloads in progress and
// missing entries.
#include <gtest/gtest.h>

#include "p2p/client/storage/local/local.h"
#include "p2p/client/storage/tests/storage_fixture.h"

namespace zv::p2p::client::storage::local {
namespace {

const zv::Context kCtx = zv::Context::Background();

TEST(LocalFileStoreTest, RangesComeBackInOrder) {
  storage::testing::StoreFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  std::string content(200, '\0');
  for (int i = 0; i < 200; ++i) content[static_cast<std::size_t>(i)] = static_cast<char>(i);
  const std::string path = f.Dir() + "/r";
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_TRUE(s->RecalculateFileState(kCtx, "r", path));
  LocalFileStore local(s);
  struct Case {
    std::vector<common::store::BlobPart> parts;
    bool ok;
    std::string want;
  } cases[] = {
      {{{0, 10}, {100, 110}}, true, content.substr(0, 10) + content.substr(100, 10)},
      {{{190, 200}}, true, content.substr(190, 10)},
      {{{190, 201}}, false, ""},
      {{}, true, ""},
  };
  for (const auto& c : cases) {
    auto got = local.GetBinaryPartsByPathOrChecksum(kCtx, "ignored", "r", c.parts);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      const std::string want = "can't read from file " + s->FileStateIfExist(kCtx, "r")->FilePath + " at 190. ";
      EXPECT_EQ(got.error().Text().rfind(want, 0), 0u) << got.error().Text();
    }
  }
  auto none = local.GetBinaryPartsByPathOrChecksum(kCtx, "", "unknown", {{0, 1}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "can't find state for unknown. ");
}

TEST(LocalFileStoreTest, DownloadInProgressAnnouncesItsFullSize) {
  storage::testing::StoreFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SavePieceAvailable(kCtx, "d", f.Dir() + "/d.downloading", 9000000, 1, "xyz"));
  LocalFileStore local(s);
  auto info = local.FileInfoByFilename(kCtx, "d");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Size, 9000000);
  EXPECT_TRUE(info->Checksum.empty());
  EXPECT_EQ(info->Pieces.size(), 1u);
  EXPECT_FALSE(local.FileInfoByFilename(kCtx, "none"));
}

}  // namespace
}  // namespace zv::p2p::client::storage::local
