#include "platform/sql/builder/builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::platform::sql::builder {
namespace {

using ::testing::ElementsAreArray;

std::vector<Value> Args(std::initializer_list<Value> v) { return v; }

struct Golden {
  const char* name;
  Result<Statement> got;
  std::string text;
  std::vector<Value> args;
};

void Check(const std::vector<Golden>& cases) {
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.has_value()) << c.got.error().Text();
    EXPECT_EQ(c.got->text, c.text);
    EXPECT_THAT(c.got->args, ElementsAreArray(c.args));
  }
}

const StatementBuilder kQ;
const StatementBuilder kPg(PlaceholderFormat::Dollar());

TEST(BuilderTest, SelectRendering) {
  Check({
      {"plain", kQ.Select({"a", "b"}).From("t").ToSql(), "SELECT a, b FROM t", {}},
      {"distinct", kQ.Select({"a"}).Distinct().From("t").ToSql(), "SELECT DISTINCT a FROM t", {}},
      {"eq single", kQ.Select({"c1", "c2"}).From("t").Where(Eq({{"col", 5}})).ToSql(),
       "SELECT c1, c2 FROM t WHERE col = ?", Args({5})},
      {"eq list", kQ.Select({"a"}).From("t").Where(Eq({{"col", std::vector<Value>{1, 2, 3}}})).ToSql(),
       "SELECT a FROM t WHERE col IN (?,?,?)", Args({1, 2, 3})},
      {"eq empty list", kQ.Select({"a"}).From("t").Where(Eq({{"col", std::vector<Value>{}}})).ToSql(),
       "SELECT a FROM t WHERE (1=0)", {}},
      {"eq null", kQ.Select({"a"}).From("t").Where(Eq({{"col", nullptr}})).ToSql(),
       "SELECT a FROM t WHERE col IS NULL", {}},
      {"eq map in byte order", kQ.Select({"a"}).From("t").Where(Eq({{"b", 2}, {"a", 1}, {"B", 0}})).ToSql(),
       "SELECT a FROM t WHERE B = ? AND a = ? AND b = ?", Args({0, 1, 2})},
      {"not eq", kQ.Select({"a"}).From("t").Where(NotEq({{"x", 1}, {"y", nullptr}, {"z", std::vector<Value>{}}})).ToSql(),
       "SELECT a FROM t WHERE x <> ? AND y IS NOT NULL AND (1=1)", Args({1})},
      {"comparisons",
       kQ.Select({"a"}).From("t").Where(Lt({{"a", 1}})).Where(LtOrEq({{"b", 2}})).Where(Gt({{"c", 3}}))
           .Where(GtOrEq({{"d", 4}})).ToSql(),
       "SELECT a FROM t WHERE a < ? AND b <= ? AND c > ? AND d >= ?", Args({1, 2, 3, 4})},
      {"like", kQ.Select({"a"}).From("t").Where(Like({{"col", "x%"}})).ToSql(), "SELECT a FROM t WHERE col LIKE ?",
       Args({"x%"})},
      {"and or",
       kQ.Select({"c1", "c2"}).From("t")
           .Where(And({Eq({{"e1", 1}}), Eq({{"e2", 2}}), Or({Eq({{"x", "p"}}), Like({{"y", "p/%"}})})}))
           .ToSql(),
       "SELECT c1, c2 FROM t WHERE (e1 = ? AND e2 = ? AND (x = ? OR y LIKE ?))", Args({1, 2, "p", "p/%"})},
      {"empty and/or", kQ.Select({"a"}).From("t").Where(And({})).Where(Or({})).ToSql(),
       "SELECT a FROM t WHERE (1=1) AND (1=0)", {}},
      {"raw where with args", kQ.Select({"a"}).From("t").Where("a = ? OR b = ?", {1, "x"}).ToSql(),
       "SELECT a FROM t WHERE a = ? OR b = ?", Args({1, "x"})},
      {"join",
       kQ.Select({"md_ver_licenses.id", "md_licenses.url"}).From("md_ver_licenses")
           .Join("md_licenses on md_licenses.name = md_ver_licenses.name").Where(Eq({{"md_ver_licenses.version_id", 9}}))
           .ToSql(),
       "SELECT md_ver_licenses.id, md_licenses.url FROM md_ver_licenses JOIN md_licenses on md_licenses.name = "
       "md_ver_licenses.name WHERE md_ver_licenses.version_id = ?",
       Args({9})},
      {"group order limit offset",
       kQ.Select({"a", "COUNT(b)"}).From("t").GroupBy({"a"}).Having("COUNT(b) > ?", {1}).OrderBy({"a ASC", "b DESC"})
           .Limit(20).Offset(40).ToSql(),
       "SELECT a, COUNT(b) FROM t GROUP BY a HAVING COUNT(b) > ? ORDER BY a ASC, b DESC LIMIT 20 OFFSET 40", Args({1})},
      {"count", kQ.Select({"COUNT(t.col)"}).From("t").ToSql(), "SELECT COUNT(t.col) FROM t", {}},
  });
}

TEST(BuilderTest, PlaceholdersNumberTheWholeStatement) {
  SelectBuilder inner = kPg.Select({"id"}).From("u").Where(Eq({{"k", "v"}}));
  SelectBuilder exists = kPg.Select({"1"}).From("w").Where("w.id = t.id AND w.n = ?", {7});
  Check({
      {"dollar", kPg.Select({"a"}).From("t").Where(Eq({{"b", 1}})).Where("c = ??").ToSql(),
       "SELECT a FROM t WHERE b = $1 AND c = ?", Args({1})},
      {"colon", kQ.WithFormat(PlaceholderFormat::Colon()).Select({"a"}).From("t").Where(Eq({{"b", 1}, {"c", 2}})).ToSql(),
       "SELECT a FROM t WHERE b = :1 AND c = :2", Args({1, 2})},
      {"at p", kQ.WithFormat(PlaceholderFormat::AtP()).Select({"a"}).From("t").Where(Eq({{"b", 1}, {"c", 2}})).ToSql(),
       "SELECT a FROM t WHERE b = @p1 AND c = @p2", Args({1, 2})},
      {"question keeps ??", kQ.Select({"a"}).From("t").Where("b = ? AND c = ??", {1}).ToSql(),
       "SELECT a FROM t WHERE b = ? AND c = ??", Args({1})},
      {"sub-select numbered by outer",
       kPg.Select({"a"}).FromSelect(inner, "o").Where(Eq({{"a", 2}})).ToSql(),
       "SELECT a FROM (SELECT id FROM u WHERE k = $1) AS o WHERE a = $2", Args({"v", 2})},
      {"exists", kPg.Select({"a"}).From("t").Where(Eq({{"x", 1}})).Where(Exists(Sub(exists))).ToSql(),
       "SELECT a FROM t WHERE x = $1 AND EXISTS (SELECT 1 FROM w WHERE w.id = t.id AND w.n = $2)", Args({1, 7})},
      {"not exists", kQ.Select({"a"}).From("t").Where(NotExists(Sub(exists))).ToSql(),
       "SELECT a FROM t WHERE NOT EXISTS (SELECT 1 FROM w WHERE w.id = t.id AND w.n = ?)", Args({7})},
      {"expression argument in place",
       kPg.Select({"a"}).From("t").Where("a = ? AND b = ?", {Expr("LOWER(?)", {"X"}), 3}).ToSql(),
       "SELECT a FROM t WHERE a = LOWER($1) AND b = $2", Args({"X", 3})},
  });
}

TEST(BuilderTest, WriteStatements) {
  Check({
      {"insert", kQ.Insert("md_licenses").Columns({"id", "name"}).Values({1, "mit"}).ToSql(),
       "INSERT INTO md_licenses (id,name) VALUES (?,?)", Args({1, "mit"})},
      {"insert pg", kPg.Insert("md_licenses").Columns({"id", "name"}).Values({1, "mit"}).ToSql(),
       "INSERT INTO md_licenses (id,name) VALUES ($1,$2)", Args({1, "mit"})},
      {"insert two rows", kPg.Insert("t").Columns({"a"}).Values({1}).Values({2}).ToSql(),
       "INSERT INTO t (a) VALUES ($1),($2)", Args({1, 2})},
      {"update map in byte order",
       kQ.Update("md_ver_licenses").SetMap({{"source", "a"}, {"modified", 5}}).Where(Eq({{"id", 7}})).ToSql(),
       "UPDATE md_ver_licenses SET modified = ?, source = ? WHERE id = ?", Args({5, "a", 7})},
      {"update expression value",
       kPg.Update("t").SetMap({{"col", Expr("(SELECT LEAST(col, ?))", {3})}}).Where(Eq({{"id", 1}})).ToSql(),
       "UPDATE t SET col = (SELECT LEAST(col, $1)) WHERE id = $2", Args({3, 1})},
      {"update sub-select value",
       kPg.Update("t").Set("n", Sub(kQ.Select({"MAX(n)"}).From("u").Where(Eq({{"k", 2}}))))
           .Where(Eq({{"id", 1}})).ToSql(),
       "UPDATE t SET n = (SELECT MAX(n) FROM u WHERE k = $1) WHERE id = $2", Args({2, 1})},
      {"delete list", kQ.Delete("t").Where(Eq({{"col", std::vector<Value>{1, 2, 3}}})).ToSql(),
       "DELETE FROM t WHERE col IN (?,?,?)", Args({1, 2, 3})},
      {"delete none", kQ.Delete("t").Where(Eq({{"col", std::vector<Value>{}}})).ToSql(), "DELETE FROM t WHERE (1=0)",
       {}},
      {"delete at p", kQ.WithFormat(PlaceholderFormat::AtP()).Delete("t").Where(Eq({{"id", 4}})).ToSql(),
       "DELETE FROM t WHERE id = @p1", Args({4})},
  });
}

TEST(BuilderTest, RefusesIncompleteStatements) {
  struct Case {
    const char* name;
    Result<Statement> got;
    const char* error;
  };
  const Case cases[] = {
      {"select without columns", kQ.Select().From("t").ToSql(), "select statements must have at least one result column"},
      {"insert without table", kQ.Insert("").Columns({"a"}).Values({1}).ToSql(), "insert statements must specify a table"},
      {"insert without values", kQ.Insert("t").Columns({"a"}).ToSql(), "insert statements must have at least one set of values"},
      {"insert short row", kQ.Insert("t").Columns({"a", "b"}).Values({1}).ToSql(),
       "insert statements must have as many values as columns"},
      {"update without set", kQ.Update("t").Where(Eq({{"id", 1}})).ToSql(), "update statements must have at least one Set clause"},
      {"update without table", kQ.Update("").Set("a", 1).ToSql(), "update statements must specify a table"},
      {"delete without table", kQ.Delete("").ToSql(), "delete statements must specify a From table"},
      {"expression missing argument", kQ.Select({"a"}).From("t").Where("a = ? AND b = ?", {1}).ToSql(),
       "sql builder: more placeholders than arguments in expression"},
      {"expression extra argument", kQ.Select({"a"}).From("t").Where("a = ?", {1, 2}).ToSql(),
       "sql builder: more arguments than placeholders in expression"},
      {"less than null", kQ.Select({"a"}).From("t").Where(Lt({{"a", nullptr}})).ToSql(), "sql builder: cannot compare a with NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().Text(), c.error);
  }
}

TEST(BuilderTest, BuildersAreValues) {
  SelectBuilder base = kQ.Select({"a"}).From("t");
  SelectBuilder one = base.Where(Eq({{"x", 1}}));
  SelectBuilder two = base.Where(Eq({{"y", 2}}));
  EXPECT_EQ(base.ToSql()->text, "SELECT a FROM t");
  EXPECT_EQ(one.ToSql()->text, "SELECT a FROM t WHERE x = ?");
  EXPECT_EQ(two.ToSql()->text, "SELECT a FROM t WHERE y = ?");
  EXPECT_EQ(one.Limit(5).RemoveLimit().Offset(2).RemoveOffset().ToSql()->text, "SELECT a FROM t WHERE x = ?");
}

TEST(PlaceholderTest, PositionalRule) {
  struct Case {
    const char* in;
    const char* prefix;
    const char* out;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE b = ? AND c = ??", "$", "SELECT a FROM t WHERE b = $1 AND c = ?"},
      {"?,?,?", "@p", "@p1,@p2,@p3"},
      {"a = '?'", ":", "a = ':1'"},  // quotes are not recognised
      {"???", "$", "?$1"},
      {"no placeholders", "$", "no placeholders"},
      {"?", "$", "$1"},
      {"?,?,?,?,?,?,?,?,?,?,? ??", "$", "$1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11 ?"},
      {"", "$", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ReplacePositionalPlaceholders(c.in, c.prefix), c.out);
  }
}

}  // namespace
}  // namespace zv::platform::sql::builder
