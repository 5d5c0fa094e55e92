// Cursors, page limits, the list-filter checks and the filter conversions,
// without a store.
#include "metadata/graphql/relay.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commons/log/testing/recording_logger.h"
#include "metadata/graphql/filters.h"
#include "platform/encoding/base64.h"

namespace zv::metadata::graphql {
namespace {

TEST(CursorTest, EncodesKindAndNumberAndReadsAnyKind) {
  EXPECT_EQ(EncodeCursor("Package", 1), "UGFja2FnZTox");
  EXPECT_EQ(*PaginationCursorToOffset(EncodeCursor("Package", 42)), 42);
  // The kind is not compared: a version cursor serves a package query.
  EXPECT_EQ(*PaginationCursorToOffset(EncodeCursor("Version", 7)), 7);

  struct Case {
    std::string cursor;
    std::string cause;
  } cases[] = {
      {"not base64!", "illegal base64 data"},
      {platform::encoding::Base64Encode("Package7", {platform::encoding::Base64Alphabet::kUrl, true, false}), "invalid graphql.ID"},
      {EncodeCursor("Package", 1) + "x", "illegal base64 data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    auto r = PaginationCursorToOffset(c.cursor);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsSyntaxError(r.error()));
    EXPECT_EQ(r.error().Text().rfind("failed parsing pagination cursor as number (", 0), 0u) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.cause), std::string::npos) << r.error().Text();
  }
  auto text = platform::encoding::Base64Encode("Package:abc", {platform::encoding::Base64Alphabet::kUrl, true, false});
  auto r = PaginationCursorToOffset(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsSyntaxError(r.error()));
}

TEST(LimitTest, FirstOutsideTheRangeGivesThePageCap) {
  struct Case {
    std::optional<std::int32_t> first;
    std::int64_t limit;
    bool logged;
  } cases[] = {{std::nullopt, 200, false}, {0, 200, true}, {-1, 200, true}, {500, 200, true},
               {10, 10, false},            {200, 200, false}, {1, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first ? std::to_string(*c.first) : "absent");
    commons::log::testing::RecordingLogger log;
    auto lo = createLimitAndOffset(zv::Context::Background(), log, 200, {c.first, std::nullopt});
    ASSERT_TRUE(lo.has_value());
    EXPECT_EQ(lo->limit, c.limit);
    EXPECT_EQ(lo->offset, 0);
    EXPECT_EQ(log.Has("Limiting query results to 200"), c.logged);
  }
  commons::log::testing::RecordingLogger log;
  auto lo = createLimitAndOffset(zv::Context::Background(), log, 200, {10, EncodeCursor("File", 30)});
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ(lo->offset, 30);
}

TEST(ListFilterTest, ExactlyOneMember) {
  using Patterns = std::optional<std::vector<std::string>>;
  std::vector<std::pair<ListFilter, std::string>> cases;
  cases.push_back({ListFilter{}, "one of 'empty' and 'patterns' must be provided"});
  cases.push_back({ListFilter{Patterns({"a"}), true}, "'empty' and 'patterns' must not be both provided"});
  cases.push_back({ListFilter{Patterns(std::vector<std::string>{}), std::nullopt}, "'patterns' must not be empty"});
  cases.push_back({ListFilter{Patterns({"a*"}), std::nullopt}, ""});
  cases.push_back({ListFilter{std::nullopt, false}, ""});
  for (const auto& [filter, error] : cases) {
    SCOPED_TRACE(error);
    auto st = filter.Check();
    EXPECT_EQ(st ? "" : st.error().Text(), error);
  }
}

// A filter record of the schema's input, from JSON.
platform::graphql::Record Input(const nlohmann::json& j) { return platform::graphql::Value::FromJson(j).AsRecord(); }

// Checks a conversion's outcome: valid when `error` is empty, else that
// error, a SyntaxError or a plain one as `syntax` says.
template <class T>
void ExpectConversion(const Result<T>& got, const std::string& error, bool syntax = true) {
  if (error.empty()) {
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return;
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(IsSyntaxError(got.error()), syntax);
  EXPECT_EQ(got.error().Text(), error);
}

TEST(PackageFilterTest, ChecksInOrderAndConverts) {
  struct Case {
    nlohmann::json filter;
    std::string error;  // empty: valid
  } cases[] = {
      {nlohmann::json::object(), "one filter must be specified"},
      {{{"packageTypeIn", nlohmann::json::array()}}, "one filter must be specified"},
      {{{"tags", nlohmann::json::object()}},
       "tag filter is not valid (one of 'empty' and 'patterns' must be provided)"},
      {{{"tags", {{"patterns", nlohmann::json::array()}}}}, "tag filter is not valid ('patterns' must not be empty)"},
      {{{"properties", nlohmann::json::array()}}, "properties filter is not valid (you must send at least one pattern)"},
      {{{"licenses", {{"empty", true}, {"patterns", {"a"}}}}},
       "license filter is not valid ('empty' and 'patterns' must not be both provided)"},
      // The tag error comes first.
      {{{"tags", nlohmann::json::object()}, {"properties", nlohmann::json::array()}},
       "tag filter is not valid (one of 'empty' and 'patterns' must be provided)"},
      {{{"name", "*"}, {"packageTypeIn", nlohmann::json::array()}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    ExpectConversion(SearchPackageFilterToDao(PackageFilterFrom(Input(c.filter)), std::nullopt, 200), c.error);
  }
  auto f = SearchPackageFilterToDao(
      PackageFilterFrom(Input({{"packageTypeIn", {"MAVEN", "NPM"}},
                               {"properties", {{{"name", "k"}, {"value", "1"}}, {{"name", "k"}, {"value", "2"}}}}})),
      OrderByArgs{"LATEST_VERSION", "DESC"}, 50);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f->PackageTypeIn, (std::vector<std::string>{"maven", "npm"}));
  EXPECT_EQ(f->Properties->at("k"), "2");  // the later entry wins
  EXPECT_EQ(f->OrderByField, "latest_version_name");
  EXPECT_EQ(f->OrderByDirection, "DESC");
  EXPECT_EQ(f->Limit, 50);
}

TEST(OrderTest, FieldsMapToColumnsAndUnknownOnesAreRefused) {
  struct Case {
    std::string kind, field, direction, column, error;
  } cases[] = {
      {"package", "DESCRIPTION", "ASC", "trimmed_description", ""},
      {"package", "PACKAGE_TYPE", "DESC", "package_type", ""},
      {"version", "SIZE", "ASC", "version_size", ""},
      {"file", "IS_LEAD", "ASC", "is_lead", ""},
      {"file", "SIZE", "DESC", "length", ""},
      {"package", "SIZE", "ASC", "", "invalid orderBy field: SIZE"},
      {"version", "NAME", "asc", "", "invalid orderBy direction: asc"},
      {"file", "name; DROP TABLE md_files", "ASC", "", "invalid orderBy field: name; DROP TABLE md_files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.field);
    OrderByArgs order{c.field, c.direction};
    Result<std::string> column = Fail(Error("unset"));
    if (c.kind == "package") {
      auto f = SearchPackageFilterToDao(PackageFilterFrom(Input({{"name", "*"}})), order, 10);
      column = f ? Result<std::string>(f->OrderByField) : Result<std::string>(Fail(f.error()));
    } else if (c.kind == "version") {
      auto f = SearchVersionFilterToDao(VersionFilterFrom(Input({{"name", "*"}})), order, 10);
      column = f ? Result<std::string>(f->OrderByField) : Result<std::string>(Fail(f.error()));
    } else {
      auto f = SearchFileFilterToDao(FileFilterFrom(Input({{"name", "*"}})), order, 10);
      column = f ? Result<std::string>(f->OrderByField) : Result<std::string>(Fail(f.error()));
    }
    if (c.error.empty()) {
      ASSERT_TRUE(column.has_value()) << column.error().Text();
      EXPECT_EQ(*column, c.column);
    } else {
      ASSERT_FALSE(column.has_value());
      EXPECT_EQ(column.error().Text(), c.error);
      EXPECT_TRUE(IsSyntaxError(column.error()));
    }
  }
}

TEST(VersionFilterTest, ChecksInOrder) {
  struct Case {
    nlohmann::json filter;
    std::string error;
  } cases[] = {
      {nlohmann::json::object(), "one filter must be specified"},
      {{{"vulnerabilities", nlohmann::json::array()}}, ""},
      {{{"sizeMin", "12k"}}, "sizeMin is not valid (strconv.ParseInt: parsing \"12k\": invalid syntax)"},
      {{{"sizeMin", "x"}, {"sizeMax", "y"}}, "sizeMax is not valid (strconv.ParseInt: parsing \"y\": invalid syntax)"},
      {{{"sizeMax", "99999999999999999999"}},
       "sizeMax is not valid (strconv.ParseInt: parsing \"99999999999999999999\": value out of range)"},
      {{{"vulnerabilities", {{{"level", "HIGH"}, {"countMin", 1}}, {{"level", "HIGH"}, {"countMin", 2}}}}},
       "vulnerabilities filter is not valid ('level' HIGH must appear only once)"},
      {{{"vulnerabilities", {{{"level", "SEVERE"}, {"countMin", 1}}}}}, "vulnerability level 'SEVERE' is not valid"},
      {{{"licenses", {{"patterns", nlohmann::json::array()}}}},
       "license filter is not valid ('patterns' must not be empty)"},
      {{{"properties", nlohmann::json::array()}}, "properties filter is not valid (you must send at least one pattern)"},
      {{{"sizeMin", "-5"}, {"sizeMax", "+7"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    ExpectConversion(SearchVersionFilterToDao(VersionFilterFrom(Input(c.filter)), std::nullopt, 200), c.error);
  }
  auto f = SearchVersionFilterToDao(
      VersionFilterFrom(Input({{"vulnerabilities", {{{"level", "LOW"}, {"countMin", 5}}}}})), std::nullopt, 200);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->Vulnerabilities->size(), 1u);
  EXPECT_EQ(f->Vulnerabilities->front().Level, db::daos::versions::VulnLevel::kLow);
  EXPECT_EQ(f->Vulnerabilities->front().MinCount, 5);
}

TEST(FileFilterTest, SizeAndEmptyErrorsArePlain) {
  struct Case {
    nlohmann::json filter;
    std::string error;
  } cases[] = {
      {nlohmann::json::object(), "one filter must be specified"},
      {{{"sizeMin", "1.5"}}, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {{{"sizeMin", "1.5"}, {"sizeMax", "z"}}, "strconv.ParseInt: parsing \"z\": invalid syntax"},
      {{{"targetArch", "X86*"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    ExpectConversion(SearchFileFilterToDao(FileFilterFrom(Input(c.filter)), std::nullopt, 200), c.error, false);
  }
}

}  // namespace
}  // namespace zv::metadata::graphql
