// The paged selects run on real databases and return the expected rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/sql/builder/dialect.h"
#include "platform/sql/db.h"
#include "platform/sql/builder/tests/paged_db.h"

namespace zv::platform::sql::builder::testing {

void CheckPagedQueries(DB& db, Dialect d) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE md_versions (id INTEGER PRIMARY KEY, package_id INTEGER, name VARCHAR(20))"));
  // Names v00..v11 inserted out of order; package 4 rows must never show.
  const int order[] = {7, 2, 11, 0, 5, 9, 1, 10, 3, 8, 6, 4};
  StatementBuilder fresh(FormatFor(d));
  for (int i : order) {
    char name[8];
    std::snprintf(name, sizeof name, "v%02d", i);
    auto ins = fresh.Insert("md_versions").Columns({"id", "package_id", "name"}).Values({i + 1, 3, name}).ToSql();
    ASSERT_TRUE(ins.has_value());
    ASSERT_TRUE(db.Exec(ctx, ins->text, ins->args)) << ins->text;
    auto other = fresh.Insert("md_versions").Columns({"id", "package_id", "name"}).Values({i + 100, 4, "a"}).ToSql();
    ASSERT_TRUE(db.Exec(ctx, other->text, other->args));
  }
  const std::vector<std::string> cols = {"md_versions.id", "md_versions.name"};
  struct Case {
    std::int64_t limit, offset;
    std::string sort;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {3, 2, "md_versions.name ASC", {"v02", "v03", "v04"}},
      {3, 0, "md_versions.name DESC", {"v11", "v10", "v09"}},
      {0, 9, "md_versions.name ASC", {"v09", "v10", "v11"}},
      {2, -4, "md_versions.name ASC", {"v00", "v01"}},
      {5, 10, "md_versions.name ASC", {"v10", "v11"}},
  };
  auto select = StatementBuilder().Select(cols).From("md_versions").Where(Eq({{"md_versions.package_id", 3}}));
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset) + " " + c.sort);
    auto paged = AddLimitOffsetSort([&] { return fresh; }, d, select, c.limit, c.offset, cols, {"md_versions"}, c.sort, 0);
    ASSERT_TRUE(paged.has_value());
    auto st = paged->ToSql();
    ASSERT_TRUE(st.has_value());
    auto text = NormalizeQuestionMarkQueryForDatabaseType(d, st->text);
    ASSERT_TRUE(text.has_value());
    auto rows = db.Query(ctx, *text, ConvertArgsTypes(d, st->args));
    ASSERT_TRUE(rows.has_value()) << *text << ": " << rows.error().Text();
    std::vector<std::string> got;
    for (std::size_t i = 0; i < rows->size(); ++i) got.push_back((*rows)[i].Text(1).value().value_or(""));
    EXPECT_EQ(got, c.names) << *text;
  }
}

}  // namespace zv::platform::sql::builder::testing
