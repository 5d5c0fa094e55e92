// The criteria of package and version searches: keys split into component
// and field, the description rewrite, repeated fields kept as alternatives,
// and the checksum group beside other criteria.
#include "metadata/services/packages/queryparser/query_parser.h"

#include <gtest/gtest.h>

#include "metadata/services/packages/queryparser/testing/where_text.h"

namespace zv::metadata::services::packages::queryparser {
namespace {

using metadata::common::queries::FieldCriteria;
using metadata::common::queries::PackageComponent;
using metadata::common::queries::VersionComponent;
using Kind = Operand::Kind;

TEST(SplitKeyTest, SplitsAtTheLastDot) {
  struct Case {
    std::string key, component, field;
  };
  for (const auto& c : {Case{"name", "package", "name"}, Case{"version.files.sha256", "version.files", "sha256"},
                        Case{"tag.name", "tag", "name"}, Case{"", "package", ""}, Case{".x", "", "x"},
                        Case{"a.", "a", ""}}) {
    SCOPED_TRACE(c.key);
    auto [component, field] = splitKey(c.key, "package");
    EXPECT_EQ(component, c.component);
    EXPECT_EQ(field, c.field);
  }
}

// A criterion lands under its operator, component and field.
TEST(QueryParserTest, PackageKeysLandUnderTheirComponent) {
  struct Case {
    std::string key;
    PackageComponent component;
    std::string field;
  };
  for (const auto& c : {Case{"description", PackageComponent::kPackage, "trimmed_description"},
                        Case{"version.description", PackageComponent::kVersions, "description"},
                        Case{"version.files.sha256", PackageComponent::kVersionFiles, "sha256"},
                        Case{"tag.name", PackageComponent::kTags, "name"},
                        Case{"no_such.name", PackageComponent::kPackage, "name"}}) {
    SCOPED_TRACE(c.key);
    PackageQuery q;
    ASSERT_TRUE(ParsePackageCriterion("$and", c.key, Operand("x"), q).has_value());
    ASSERT_TRUE(q.Query.has_value());
    const auto& fields = q.Query->at("$and").at(c.component);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields.at(c.field).text(), "x");
  }
}

TEST(QueryParserTest, VersionKeysLandUnderTheirComponent) {
  struct Case {
    std::string key;
    VersionComponent component;
    std::string field;
  };
  for (const auto& c : {Case{"description", VersionComponent::kVersion, "description"},
                        Case{"tag.name", VersionComponent::kTags, "name"},
                        Case{"files.sha256", VersionComponent::kFiles, "sha256"},
                        Case{"package.pkgid", VersionComponent::kPackage, "pkgid"}}) {
    SCOPED_TRACE(c.key);
    VersionQuery q;
    ASSERT_TRUE(ParseVersionCriterion("$or", c.key, Operand("x"), q).has_value());
    EXPECT_EQ(q.Query->at("$or").at(c.component).at(c.field).text(), "x");
  }
}

TEST(QueryParserTest, AFieldNamedTwiceKeepsEveryValue) {
  PackageQuery q;
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(ParsePackageCriterion("$or", "name", Operand(v), q).has_value());
  const PackageQuery clone = q.Clone();
  ASSERT_TRUE(ParsePackageCriterion("$or", "name", Operand("d"), q).has_value());
  const auto& name = q.Query->at("$or").at(PackageComponent::kPackage).at("name");
  ASSERT_EQ(name.kind(), Kind::kAlternatives);
  std::vector<std::string> values;
  for (const auto& alt : *name.list()) values.push_back(alt.text());
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(clone.Query->at("$or").at(PackageComponent::kPackage).at("name").list()->size(), 3u)
      << "an earlier copy of the query keeps its alternatives";
}

void ExpectChecksumGroup(const FieldCriteria& fields, const std::string& value) {
  ASSERT_EQ(fields.size(), 3u);
  for (const char* f : {"sha256", "sha1", "md5"}) EXPECT_EQ(fields.at(f).text(), value) << f;
}

// A checksum keeps the "$and" criteria named in the same search, in either
// order, and cannot share the one "$or" group with other conditions.
TEST(QueryParserTest, AChecksumJoinsTheAndCriteriaAndRefusesOtherOrConditions) {
  struct Step {
    std::string op, key;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"checksum alone", {{"$and", "checksum"}}, false},
      {"checksum then name", {{"$and", "checksum"}, {"$and", "name"}}, false},
      {"name then checksum", {{"$and", "name"}, {"$and", "checksum"}}, false},
      {"checksum component", {{"$and", "checksum.value"}}, false},
      {"checksum inside a lone or group", {{"$or", "checksum"}}, false},
      {"or condition then checksum", {{"$or", "name"}, {"$and", "checksum"}}, true},
      {"checksum then or condition", {{"$and", "checksum"}, {"$or", "name"}}, true},
      {"two checksums", {{"$and", "checksum"}, {"$and", "checksum"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageQuery pq;
    VersionQuery vq;
    Status pst = Ok(), vst = Ok();
    for (const auto& s : c.steps) {
      if (pst) pst = ParsePackageCriterion(s.op, s.key, Operand("abc"), pq);
      if (vst) vst = ParseVersionCriterion(s.op, s.key, Operand("abc"), vq);
    }
    if (c.refused) {
      ASSERT_FALSE(pst.has_value());
      ASSERT_FALSE(vst.has_value());
      EXPECT_TRUE(pst.error().Is(ErrorKind::kInvalidArgument));
      EXPECT_TRUE(vst.error().Text().starts_with("bad argument, ")) << vst.error().Text();
      continue;
    }
    ASSERT_TRUE(pst.has_value()) << pst.error().Text();
    ASSERT_TRUE(vst.has_value()) << vst.error().Text();
    ExpectChecksumGroup(pq.Query->at("$or").at(PackageComponent::kVersionFiles), "abc");
    ExpectChecksumGroup(vq.Query->at("$or").at(VersionComponent::kFiles), "abc");
    EXPECT_EQ(pq.Query->at("$or").size(), 1u);
    const bool with_name = c.steps.size() == 2;
    EXPECT_EQ(pq.Query->contains("$and") && pq.Query->at("$and").at(PackageComponent::kPackage).contains("name"),
              with_name);
    EXPECT_EQ(vq.Query->contains("$and") && vq.Query->at("$and").at(VersionComponent::kVersion).contains("name"),
              with_name);
  }
}

// The where part: alternatives of one field are ORed under "$or" and
// ANDed under "$and"; a checksum group sits beside the "$and" criteria.
TEST(QueryParserTest, TheWherePartCombinesAlternativesUnderTheirOperator) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> criteria;  // operator, key; value "v<n>"
    std::string where;
  };
  const std::vector<Case> cases = {
      {"or of one field", {{"$or", "name"}, {"$or", "name"}}, "(c12.name IN (?,?))"},
      {"and of one field", {{"$and", "name"}, {"$and", "name"}}, "(c12.name = ? AND c12.name = ?)"},
      {"checksum beside a name", {{"$and", "name"}, {"$and", "checksum"}},
       "(c12.name = ?) AND (c11.md5 = ? OR c11.sha1 = ? OR c11.sha256 = ?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageQuery q;
    int n = 0;
    for (const auto& [op, key] : c.criteria) {
      ASSERT_TRUE(ParsePackageCriterion(op, key, Operand("v" + std::to_string(n++)), q).has_value());
    }
    auto where = testing::WhereText(q.Query, db::daos::Dialect::kPostgres);
    ASSERT_TRUE(where.has_value()) << where.error().Text();
    EXPECT_EQ(*where, c.where);
  }
}

TEST(OperandFromJsonTest, ConvertsValuesAndRefusesWhatDoesNotFit) {
  using Json = model::common::Json;
  auto map = OperandFromJson(Json::parse(R"({"$gt": 1, "$match": "a*", "$in": [true, null, 1.5]})"));
  ASSERT_TRUE(map.has_value()) << map.error().Text();
  ASSERT_EQ(map->kind(), Kind::kMap);
  EXPECT_EQ(map->map()->at("$gt").integer(), 1);
  EXPECT_EQ(map->map()->at("$match").text(), "a*");
  const auto& list = *map->map()->at("$in").list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].boolean());
  EXPECT_TRUE(list[1].is_null());
  EXPECT_EQ(list[2].number(), 1.5);

  std::string deep = "1";
  for (int i = 0; i < 17; ++i) deep = "[" + deep + "]";
  for (const auto& bad : {deep, std::string("18446744073709551615")}) {
    SCOPED_TRACE(bad);
    auto got = OperandFromJson(Json::parse(bad));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
  }
  EXPECT_TRUE(OperandFromJson(Json::parse(deep.substr(1, deep.size() - 2))).has_value()) << "16 levels fit";
}

}  // namespace
}  // namespace zv::metadata::services::packages::queryparser
