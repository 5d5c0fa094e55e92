#include "metadata/model/dbcommon/entity.h"

#include <gtest/gtest.h>

namespace zv::metadata::model::dbcommon {
namespace {

// A stored row: an id, a name that identifies it and one updatable value.
struct Row final : DbEntity {
  Row(std::int64_t id, std::string name, std::string value) : id(id), name(std::move(name)), value(std::move(value)) {}
  std::int64_t Identifier() const override { return id; }
  std::optional<ValueMap> UpdateableColumnsToValues() const override { return ValueMap{{"value", value}}; }
  std::int64_t id;
  std::string name, value;
};

struct Wanted final : EntityModel {
  Wanted(std::string name, std::string value, bool fail = false)
      : name(std::move(name)), value(std::move(value)), fail(fail) {}
  bool IsEqualUpdateabaleFields(const DbEntity& s) const override { return static_cast<const Row&>(s).value == value; }
  bool IsSameEntity(const DbEntity& s) const override { return static_cast<const Row&>(s).name == name; }
  Result<std::shared_ptr<DbEntity>> Merge(const DbEntity& s) const override {
    if (fail) return Fail(Error("merge refused"));
    return std::make_shared<Row>(s.Identifier(), name, value);
  }
  std::string name, value;
  bool fail;
};

std::vector<std::shared_ptr<DbEntity>> Stored(std::initializer_list<Row> rows) {
  std::vector<std::shared_ptr<DbEntity>> out;
  for (const auto& r : rows) out.push_back(std::make_shared<Row>(r));
  return out;
}

TEST(EntityListPatchTest, SplitsIntoInsertUpdateDelete) {
  auto c = std::make_shared<Wanted>("c", "3");
  auto patch = NewEntityListPatch(Stored({{1, "a", "1"}, {2, "b", "2"}}),
                                  {std::make_shared<Wanted>("b", "22"), c});
  ASSERT_TRUE(patch.has_value());
  ASSERT_EQ(patch->ToUpdate().size(), 1u);
  const auto& merged = static_cast<const Row&>(*patch->ToUpdate()[0]);
  EXPECT_EQ(merged.id, 2);
  EXPECT_EQ(merged.value, "22");
  ASSERT_EQ(patch->ToInsert().size(), 1u);
  EXPECT_EQ(patch->ToInsert()[0], c);
  EXPECT_EQ(patch->ToDeleteIds(), std::vector<std::int64_t>{1});
}

TEST(EntityListPatchTest, EqualEntityNeedsNothing) {
  auto patch = NewEntityListPatch(Stored({{1, "a", "1"}}), {std::make_shared<Wanted>("a", "1")});
  ASSERT_TRUE(patch.has_value());
  EXPECT_TRUE(patch->ToInsert().empty());
  EXPECT_TRUE(patch->ToUpdate().empty());
  EXPECT_TRUE(patch->ToDeleteIds().empty());
}

TEST(EntityListPatchTest, StoredRowMatchesOneModelOnly) {
  auto second = std::make_shared<Wanted>("a", "1");
  auto patch = NewEntityListPatch(Stored({{1, "a", "1"}}), {std::make_shared<Wanted>("a", "1"), second});
  ASSERT_TRUE(patch.has_value());
  ASSERT_EQ(patch->ToInsert().size(), 1u);
  EXPECT_EQ(patch->ToInsert()[0], second);
  EXPECT_TRUE(patch->ToDeleteIds().empty());
}

TEST(EntityListPatchTest, MergeErrorIsReturned) {
  auto patch = NewEntityListPatch(Stored({{1, "a", "1"}}), {std::make_shared<Wanted>("a", "2", true)});
  ASSERT_FALSE(patch.has_value());
  EXPECT_EQ(patch.error().Text(), "merge refused");
}

}  // namespace
}  // namespace zv::metadata::model::dbcommon
