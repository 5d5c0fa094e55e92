#include "metadata/db/daos/clauses.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "metadata/db/daos/query.h"

namespace zv::metadata::db::daos {
namespace {

namespace b = platform::sql::builder;
using common::queries::kAscending;
using common::queries::kDescending;

// The where tree rendered as the generic select renders it, "?" placeholders.
Result<b::Statement> Render(const WhereClauses& where, Dialect d = Dialect::kSqlite) {
  auto groups = WhereConditions(d, where);
  if (!groups) return Fail(groups.error());
  auto select = b::StatementBuilder().Select({"x"}).From("t");
  for (auto& g : *groups) select = select.Where(g);
  auto st = select.ToSql();
  if (st) st->text = st->text.substr(std::string("SELECT x FROM t WHERE ").size());
  return st;
}

WhereClauses Tree(const std::string& op, const std::string& column, WhereBlock block) {
  return {{op, {{column, {std::move(block)}}}}};
}

TEST(ClausesTest, OperatorConditions) {
  const std::string col = "md_versions.version_size";
  const struct {
    const char* name;
    WhereBlock block;
    const char* text;
    std::vector<Value> args;
  } cases[] = {
      {"eq", {{kEqKey, 3}}, "(md_versions.version_size = ?)", {Value(3)}},
      {"eq list", {{kEqKey, Operand::ListOf({1, 2})}}, "(md_versions.version_size IN (?,?))", {Value(1), Value(2)}},
      {"eq empty list", {{kEqKey, Operand::ListOf({})}}, "((1=0))", {}},
      {"eq null", {{kEqKey, Operand()}}, "(md_versions.version_size IS NULL)", {}},
      {"eq bool", {{kEqKey, true}}, "(md_versions.version_size = ?)", {Value(1)}},
      {"gt", {{kGtKey, 1}}, "(md_versions.version_size > ?)", {Value(1)}},
      {"lt", {{kLtKey, 1}}, "(md_versions.version_size < ?)", {Value(1)}},
      {"gte and lte", {{kGteKey, 10}, {kLteKey, 20}},
       "(md_versions.version_size >= ? AND md_versions.version_size <= ?)", {Value(10), Value(20)}},
      {"match", {{kMatchKey, "a*b"}}, "(md_versions.version_size LIKE ? ESCAPE '^')", {Value("a%b")}},
      {"match number", {{kMatchKey, 5}}, "(md_versions.version_size LIKE ? ESCAPE '^')", {Value(5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Render(Tree("$and", col, c.block));
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(st->text, c.text);
    EXPECT_EQ(st->args, c.args);
  }
}

TEST(ClausesTest, OperandErrors) {
  const struct {
    WhereKey key;
    Operand operand;
    const char* error;
  } cases[] = {
      {kGtKey, Operand(), "cannot use null with less than or greater than operators"},
      {kLteKey, Operand::ListOf({1}), "cannot use array or slice with less than or greater than operators"},
      {kMatchKey, Operand(), "cannot use null with like operators"},
      {kMatchKey, Operand::ListOf({"a"}), "cannot use array or slice with like operators"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto st = Render(Tree("$and", "t.c", {{c.key, c.operand}}));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

TEST(ClausesTest, OrGroupAndFixedOrder) {
  WhereClauses where;
  where["$or"]["md_versions.version_size"] = {{{kLteKey, 20}, {kGteKey, 10}}};
  where["$and"]["md_versions.name"] = {{{kEqKey, "a"}}};
  where["$and"]["md_versions.created"] = {{{kGtKey, 5}}};
  auto st = Render(where);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->text,
            "(md_versions.created > ? AND md_versions.name = ?) AND "
            "(md_versions.version_size >= ? OR md_versions.version_size <= ?)");
  EXPECT_EQ(st->args, (std::vector<Value>{Value(5), Value("a"), Value(10), Value(20)}));
  auto empty = Render({{"$and", {}}, {"$or", {}}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->text, "(1=1) AND (1=0)");
}

TEST(ClausesTest, BuildAppendClauseForASubTable) {
  FieldCriteria criteria{{"value", Operand::MapOf({{".gt", 1}, {"$lt", 9}, {"foo", 3}})},
                         {"name", "ignored"},
                         {"version_id", Operand()}};
  auto [clause, names] =
      BuildAppendClause("md_ver_tags", "version_id", "md_versions", "id", &criteria, {"version_id", "value"});
  EXPECT_EQ(names, (std::vector<std::string>{"version_id", "value"}));
  EXPECT_EQ(clause.Join, std::vector<std::string>{"md_ver_tags ON md_versions.id = md_ver_tags.version_id"});
  ASSERT_EQ(clause.Where.size(), 1u);  // the null operand gives no condition
  const auto& block = clause.Where.at("md_ver_tags.value").at(0);
  EXPECT_EQ(block.size(), 3u);
  EXPECT_EQ(block.at(kGtKey).integer(), 1);
  EXPECT_EQ(block.at(kLtKey).integer(), 9);
  EXPECT_EQ(block.at(kEqKey).integer(), 3);

  auto [none, no_names] = BuildAppendClause("md_versions", "", "", "", nullptr, {"name"});
  EXPECT_TRUE(none.Join.empty());
  EXPECT_TRUE(none.Where.empty());
  EXPECT_TRUE(no_names.empty());
}

TEST(ClausesTest, AlternativesOfOneFieldAreAllKeptAndOred) {
  FieldCriteria criteria{{"name", Operand::Alternatives({"a", "b"})}};
  auto [clause, names] = BuildAppendClause("md_versions", "", "", "", &criteria, {"name"});
  ConcatenatedClause all;
  ConcatAppendClause(all, clause, "$or");
  auto st = Render(all.Where);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->text, "(md_versions.name IN (?,?))");
  EXPECT_EQ(st->args, (std::vector<Value>{Value("a"), Value("b")}));
}

// How deep the parentheses of `text` nest.
std::size_t Depth(const std::string& text) {
  std::size_t depth = 0, most = 0;
  for (char c : text) {
    if (c == '(') most = std::max(most, ++depth);
    if (c == ')') --depth;
  }
  return most;
}

TEST(ClausesTest, ManyAlternativesNestLogarithmicallyAndEqualitiesBecomeInLists) {
  Operand::List names, patterns;
  for (int i = 0; i < 2500; ++i) {
    names.push_back("n" + std::to_string(i));
    patterns.push_back(Operand::MapOf({{"$match", "p" + std::to_string(i) + "*"}}));
  }
  FieldCriteria criteria{{"name", Operand::Alternatives(names)}, {"version_size", Operand::Alternatives(patterns)}};
  auto [clause, used] = BuildAppendClause("md_versions", "", "", "", &criteria, {"name", "version_size"});
  ASSERT_EQ(used.size(), 2u);
  for (const char* op : {"$or", "$and"}) {
    SCOPED_TRACE(op);
    ConcatenatedClause all;
    ConcatAppendClause(all, clause, op);
    auto st = Render(all.Where);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(st->args.size(), 5000u);
    // 2500 conditions: a level of 64 groups of at most 40 (and the IN list's own).
    EXPECT_LE(Depth(st->text), 4u) << st->text.substr(0, 200);
    const bool is_or = std::string(op) == "$or";
    // Under "$or" the names are three IN lists of at most 1000 values.
    std::size_t lists = 0;
    for (auto at = st->text.find("md_versions.name IN ("); at != std::string::npos;
         at = st->text.find("md_versions.name IN (", at + 1)) {
      ++lists;
    }
    EXPECT_EQ(lists, is_or ? 3u : 0u);
    EXPECT_EQ(st->text.find(" AND ") != std::string::npos, !is_or);
  }
}

TEST(ClausesTest, StatementsPastTheEnginesArgumentLimitAreRefused) {
  const struct {
    Dialect dialect;
    std::size_t most;
  } cases[] = {{Dialect::kSqlite, 32766}, {Dialect::kPostgres, 65535}, {Dialect::kMariadb, 65535},
               {Dialect::kMssql, 2100},   {Dialect::kOracle, 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dialect));
    EXPECT_TRUE(CheckStatementArgs(c.dialect, c.most).has_value());
    auto refused = CheckStatementArgs(c.dialect, c.most + 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().As<InvalidClauseError>(), nullptr);
    EXPECT_NE(refused.error().Text().find(std::to_string(c.most)), std::string::npos) << refused.error().Text();
  }
  // SQLite reads no LIKE pattern longer than 50000 bytes.
  const Operand long_pattern(std::string(50001, 'a'));
  auto sqlite = OperatorCondition(Dialect::kSqlite, "md_versions.name", kMatchKey, long_pattern);
  ASSERT_FALSE(sqlite.has_value());
  EXPECT_NE(sqlite.error().As<InvalidClauseError>(), nullptr);
  // Escapes count: each "_" is "^_".
  EXPECT_FALSE(OperatorCondition(Dialect::kSqlite, "md_versions.name", kMatchKey, Operand(std::string(25001, '_'))));
  EXPECT_TRUE(OperatorCondition(Dialect::kSqlite, "md_versions.name", kMatchKey, Operand(std::string(25000, '_'))));
  EXPECT_TRUE(OperatorCondition(Dialect::kPostgres, "md_versions.name", kMatchKey, long_pattern).has_value());
}

TEST(ClausesTest, SortMarkersAndConcatenation) {
  FieldCriteria versions{{"name", Operand::Sort({kDescending, Operand("x")})},
                         {"created", Operand::Sort({kAscending, Operand()})}};
  auto [v, vnames] = BuildAppendClause("md_versions", "", "", "", &versions, {"name", "created"});
  EXPECT_EQ(vnames.size(), 2u);
  EXPECT_EQ(v.Where.size(), 1u);  // created is only sorted on
  FieldCriteria tags{{"value", "t"}};
  auto [t, tnames] = BuildAppendClause("md_ver_tags", "version_id", "md_versions", "id", &tags, {"value"});

  ConcatenatedClause all;
  ConcatAppendClause(all, v, "$and");
  ConcatAppendClause(all, t, "$and");
  ConcatAppendClause(all, t, "$and");  // joins keep duplicates; columns are replaced
  EXPECT_EQ(all.Join.size(), 2u);
  EXPECT_EQ(all.Where.at("$and").size(), 2u);
  EXPECT_EQ(all.Where.at("$and").at("md_ver_tags.value").size(), 1u);
  auto sort = ToQuertSort(all.Sort);
  EXPECT_EQ(sort.Ascending, std::vector<std::string>{"md_versions.created"});
  EXPECT_EQ(sort.Descending, std::vector<std::string>{"md_versions.name"});
}

TEST(ClausesTest, ConvertInputTextFilterToSql) {
  const struct {
    const char* in;
    Dialect d;
    const char* want;
  } cases[] = {
      {"a*b", Dialect::kSqlite, "a%b"},
      {"50%_off", Dialect::kSqlite, "50^%^_off"},
      {"a?c", Dialect::kPostgres, "a_c"},
      {"x^y*", Dialect::kSqlite, "x^^y%"},
      {"^%", Dialect::kSqlite, "^^^%"},
      {"[ab]*", Dialect::kPostgres, "[ab]%"},
      {"[ab]*", Dialect::kMssql, "^[ab]%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ConvertInputTextFilterToSql(c.in, c.d), c.want);
  }
}

TEST(ClausesTest, HandleBoolean) {
  FieldCriteria criteria;
  HandleBoolean(criteria, "base_model_complete", true);
  EXPECT_EQ(criteria.at("base_model_complete").integer(), 1);
  auto ops = Operand::MapOf({{"eq", false}, {"gt", "x"}});
  HandleBoolean(criteria, "base_model_complete", ops);
  EXPECT_EQ(ops.map()->at("eq").integer(), 0);
  EXPECT_EQ(ops.map()->at("gt").text(), "x");
  HandleBoolean(criteria, "other", "text");
  EXPECT_EQ(criteria.count("other"), 0u);
}

TEST(ClausesTest, Expressions) {
  const struct {
    const char* name;
    b::SqlizerPtr expr;
    const char* text;
    std::vector<Value> args;
  } cases[] = {
      {"like escaped", std::make_shared<LikeEscaped>(std::map<std::string, Operand>{{"a", "x%"}, {"b", "y"}}),
       "a LIKE ? ESCAPE '^' AND b LIKE ? ESCAPE '^'", {Value("x%"), Value("y")}},
      {"ilike", std::make_shared<ILikeEscaped>("md_packages.name", "AbC%"), "LOWER(md_packages.name) LIKE ? ESCAPE '^'",
       {Value("abc%")}},
      {"exists", std::make_shared<Exists>(b::Expr("SELECT 1 FROM t WHERE a = ?", {1})), "EXISTS(SELECT 1 FROM t WHERE a = ?)", {Value(1)}},
      {"not exists", std::make_shared<NotExists>(b::Expr("SELECT 1")), "NOT(EXISTS(SELECT 1))", {}},
      {"least sqlite", LeastExpr(Dialect::kSqlite, "modified", 5), "MIN(modified, ?)", {Value(5)}},
      {"least mysql", LeastExpr(Dialect::kMysql, "modified", 5), "(SELECT LEAST(modified, ?))", {Value(5)}},
      {"least oracle", LeastExpr(Dialect::kOracle, "modified", 5), "(LEAST(modified, ?))", {Value(5)}},
      {"least mssql", LeastExpr(Dialect::kMssql, "modified", 5),
       "(select min(i) from (values (modified), (?)) AS T(i))", {Value(5)}},
      {"greatest postgres", GreatestExpr(Dialect::kPostgres, "modified", 6), "(SELECT GREATEST(modified, ?))",
       {Value(6)}},
      {"greatest sqlite", GreatestExpr(Dialect::kSqlite, "modified", 6), "MAX(modified, ?)", {Value(6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.expr->ToSqlRaw();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->text, c.text);
    EXPECT_EQ(st->args, c.args);
  }
  auto bad = LikeEscaped({{"a", Operand()}}).ToSqlRaw();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "cannot use null with like operators");
}

TEST(ClausesTest, LeastAsUpdateValue) {
  auto st = b::StatementBuilder(b::PlaceholderFormat::Dollar())
                .Update("md_packages")
                .SetMap({{"created", LeastExpr(Dialect::kPostgres, "created", 9)}})
                .Where(b::Eq({{"id", 1}}))
                .ToSql();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->text, "UPDATE md_packages SET created = (SELECT LEAST(created, $1)) WHERE id = $2");
}

TEST(ClausesTest, InvalidClauseError) {
  auto plain = NewInvalidClauseError("invalid field requested");
  EXPECT_EQ(plain.Text(), "invalid field requested");
  ASSERT_NE(plain.As<InvalidClauseError>(), nullptr);
  EXPECT_FALSE(plain.As<InvalidClauseError>()->WrappedErr.has_value());
  auto wrapped = NewInvalidClauseError("bad", Error("inner"));
  EXPECT_EQ(wrapped.Text(), "bad, wrappedErr [inner]");
  EXPECT_EQ(wrapped.As<InvalidClauseError>()->WrappedErr->Text(), "inner");
}

}  // namespace
}  // namespace zv::metadata::db::daos
