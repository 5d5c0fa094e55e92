#include "metadata/model/file/file.h"

#include <gtest/gtest.h>

#include "metadata/model/dbcommon/entity.h"

namespace zv::metadata::model::file {
namespace {

namespace dbm = model::records;

TEST(FileBody, OmitRulesAndNoRowId) {
  auto m = FromRequestModel(common::Json::parse(R"({"name":"a.jar","lead":false,"length":0,"Sha256":"x"})"));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE((*m)->IsLead);
  EXPECT_EQ((*m)->Length, 0);
  EXPECT_FALSE((*m)->Qualifiers);
  (*m)->Id = 5;
  EXPECT_EQ((*m)->ToRequestModel().dump(), R"({"name":"a.jar","sha256":"x"})");
  EXPECT_FALSE(FromRequestModel(common::Json::parse(R"({"length":"10"})")));
  auto list = FromRequestModels(nullptr);
  ASSERT_TRUE(list);
  EXPECT_FALSE(*list);
}

TEST(FileRows, NullRules) {
  Model m;
  m.Name = "a.jar";
  auto q = std::make_shared<qualifier::Model>();
  q->Name = "c";
  m.Qualifiers = std::vector{q};
  const auto row = m.ToDaoModel(1, std::nullopt);
  EXPECT_EQ(row.MimeType, std::nullopt);
  EXPECT_EQ(row.FileTargetId, std::nullopt);
  const auto target = m.ToTargetDaoModel(2);
  EXPECT_EQ(target.Arch, std::nullopt);
  EXPECT_EQ(target.CompilerVersion, std::nullopt);
  ASSERT_EQ(m.ToQualifierDaoModel().size(), 1u);
  EXPECT_EQ(m.ToQualifierDaoModel()[0].Value, std::nullopt);  // unlike version and package qualifiers
  auto back = FromDaoModel(row, nullptr, nullptr);
  EXPECT_EQ(back->MimeType, "");
  EXPECT_EQ(back->Arch, "");
  EXPECT_FALSE(back->Qualifiers);
  dbm::MetadataFileTarget t;
  t.Dist = "deb";
  EXPECT_EQ(FromDaoModel(row, &t, nullptr)->Dist, "deb");
}

template <class Row>
std::shared_ptr<Row> Link(std::int64_t id, std::string name, std::string sha) {
  auto r = std::make_shared<Row>();
  r->Id = id;
  r->FileId = id * 10;
  r->VersionId = 1;
  r->Name = std::move(name);
  r->Sha256 = std::move(sha);
  r->FileTargetId = 4;
  return r;
}

std::shared_ptr<Model> Wanted(std::string name, std::string sha) {
  auto m = std::make_shared<Model>();
  m->Name = std::move(name);
  m->Sha256 = std::move(sha);
  return m;
}

TEST(FilePatch, MatchesOnlyPlainLinksOfNameAndSha) {
  using L = dbm::CompoundFileVersionFile;
  auto plain = model::dbcommon::NewEntityListPatch({Link<L>(1, "a.jar", "x")},
                                                {Wanted("a.jar", "x"), Wanted("a.jar", "y"), Wanted("A.jar", "x")});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ToInsert().size(), 2u);
  EXPECT_TRUE(plain->ToDeleteIds().empty());
  // Links read with their targets match nothing: the list is rewritten.
  using T = dbm::CompoundFileVersionFileTarget;
  auto targets = model::dbcommon::NewEntityListPatch({Link<T>(1, "a.jar", "x"), Link<T>(2, "b.jar", "y")},
                                                  {Wanted("a.jar", "x"), Wanted("b.jar", "z")});
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->ToInsert().size(), 2u);
  EXPECT_EQ(targets->ToDeleteIds(), (std::vector<std::int64_t>{1, 2}));
  auto refused = Wanted("a.jar", "x")->Merge(*Link<T>(1, "a.jar", "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "failed to convert &{Id:1} of type *dbmodels.CompoundFileVersionFileTarget to type "
            "*dbmodels.CompoundFileVersionFile");
  auto merged = Wanted("a.jar", "x")->Merge(*Link<L>(1, "a.jar", "x"));
  ASSERT_TRUE(merged);
  const auto& row = dynamic_cast<const L&>(**merged);
  EXPECT_EQ(row.FileId, 10);
  EXPECT_EQ(row.FileTargetId, std::optional<std::int64_t>(4));
}

}  // namespace
}  // namespace zv::metadata::model::file
