#include "metadata/base/assets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "commons/appinfo/appinfo.h"
#include "embed/metadata_test_box.h"

namespace zv::metadata::base {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class AssetsTest : public ::testing::Test {
 protected:
  std::shared_ptr<const AssetsBearer> bearer_ = NewAssetsBearerFrom(zv::embed::metadata_test_box(), "9.8.7");
};

TEST_F(AssetsTest, EmbeddedFilesKeepPathsAndBytes) {
  const auto files = zv::embed::metadata_test_box();
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files[0].path, "api/v1/index.yaml");
  EXPECT_EQ(files[5].path, "swagger/favicon-16x16.png");
  EXPECT_EQ(files[5].data, std::string_view("\x00\x01\xff\x89PNG", 7));
}

TEST_F(AssetsTest, FindAll) {
  const struct {
    const char* path;
    std::vector<std::string> want;
  } cases[] = {
      {"db/migration/postgres/", {"v001_a.sql", "v002_b.sql"}},
      {"db/migration/postgres", {"/v001_a.sql", "/v002_b.sql"}},
      {"../../assets/db/migration/sqlite/", {"v001_a.sql"}},
      {"/db/migration/sqlite/", {"v001_a.sql"}},
      {"db", {"migration/postgres/v001_a.sql", "migration/postgres/v002_b.sql", "migration/sqlite/v001_a.sql"}},
      {"db/migration/mysql/", {}},
      {"swagger", {"favicon-16x16.png", "index.html"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = bearer_->FindAll(c.path);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Sorted(*got), c.want);
  }
}

TEST_F(AssetsTest, ReadString) {
  auto direct = bearer_->ReadString("db/migration/postgres/v002_b.sql");
  auto from_source = bearer_->ReadString("../../assets/db/migration/postgres/v002_b.sql");
  ASSERT_TRUE(direct.has_value());
  ASSERT_TRUE(from_source.has_value());
  EXPECT_EQ(*direct, "CREATE TABLE b (id INT);\n");
  EXPECT_EQ(*from_source, *direct);

  auto missing = bearer_->ReadString("db/migration/postgres/v003_c.sql");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

TEST_F(AssetsTest, UnknownBoxes) {
  for (const char* path : {"dbx/migration", "../../assets/other/x", "", "/assets/db"}) {
    SCOPED_TRACE(path);
    const std::string box = std::string_view(path) == "../../assets/other/x" ? "other"
                            : std::string_view(path) == "/assets/db"         ? "assets"
                                                                             : std::string(path).substr(0, 3);
    const std::string want = "no box called " + (std::string_view(path).empty() ? std::string() : box);
    auto all = bearer_->FindAll(path);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().Text(), want);
    auto read = bearer_->ReadString(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Text(), want);
    auto fs = bearer_->NewFileSystem(path);
    ASSERT_FALSE(fs.has_value());
    EXPECT_EQ(fs.error().Text(), want);
  }
}

TEST_F(AssetsTest, VersionStampedIntoApiDescriptionOnly) {
  auto index = bearer_->ReadString("api/v1/index.yaml");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(*index, "info:\n  version: \"9.8.7\"\n  x-build: \"9.8.7\"\n");
  // The swagger page keeps its text; the mark is stamped into the description alone.
  auto page = bearer_->ReadString("swagger/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, "<html>{{build_info.Version}}</html>\n");

  // Served through the file system too.
  auto fs = bearer_->NewFileSystem("api/ignored/rest");
  ASSERT_TRUE(fs.has_value());
  auto file = (*fs)->Open("/v1/index.yaml");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->data, *index);
  auto dir = (*fs)->Open("v1");
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->is_dir);
  EXPECT_FALSE((*fs)->Open("v1/missing.yaml").has_value());
  EXPECT_FALSE((*fs)->Open("v").has_value());
}

TEST(AssetsProgramTest, ApiDescriptionCarriesTheProgramVersion) {
  auto bearer = NewAssetsBearer();
  auto index = bearer->ReadString("api/v1/index.yaml");
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  EXPECT_EQ(index->find("{{build_info.Version}}"), std::string::npos);
  EXPECT_NE(index->find("version: \"" + commons::appinfo::Version().Name() + "\""), std::string::npos);
  EXPECT_NE(index->find("title: Metadata API"), std::string::npos);
  // The boxes exist even while empty.
  EXPECT_TRUE(bearer->FindAll("db").has_value());
  EXPECT_TRUE(bearer->FindAll("swagger").has_value());
}

TEST(AssetsProgramTest, MissingDescriptionLeavesCreationAlone) {
  const zv::embed::File files[] = {{"db/x.sql", "select 1"}};
  auto bearer = NewAssetsBearerFrom(files, "1.0.0");
  EXPECT_FALSE(bearer->ReadString("api/v1/index.yaml").has_value());
  EXPECT_EQ(*bearer->ReadString("db/x.sql"), "select 1");
}

}  // namespace
}  // namespace zv::metadata::base
