#include "metadata/db/daos/query.h"

#include <gtest/gtest.h>

#include <map>

#include "metadata/base/db/database_bearer.h"
#include "metadata/model/records/records.h"
#include "metadata/testing/migrated_database.h"
#include "metadata/testing/recording_bearer.h"

namespace zv::metadata::db::daos {
namespace {

using metadata::testing::RecordingDatabaseBearer;

// The text and arguments BuildAndExecuteQuery sends for `q` on `d` (the
// offline bearer refuses to run it; the recording keeps what it was given).
Result<RecordingDatabaseBearer::Call> Sent(Dialect d, const DbQuery& q, int added = 0) {
  RecordingDatabaseBearer bearer(base::db::NewOfflineDatabaseBearer(d));
  auto rows = BuildAndExecuteQuery(zv::Context::Background(), bearer, q, added);
  auto calls = bearer.Calls();
  if (calls.empty()) return Fail(rows ? Error("nothing sent") : rows.error());
  return calls.front();
}

DbQuery VersionsQuery() {
  DbQuery q;
  q.TableName = "md_versions";
  q.Projection = {"md_versions.id", "md_versions.name"};
  q.Where = WhereClauses{{"$and", {{"md_versions.name", {{{kMatchKey, "1.*"}}}}}}};
  return q;
}

// Version rows as a driver could deliver them: the cells of `cells`, ten a
// row, under the version columns.
platform::sql::Rows VersionRows(const std::vector<std::vector<Value>>& cells) {
  platform::sql::Rows rows(model::records::MetadataVersion::ColumnList());
  for (const auto& row : cells) {
    for (const auto& c : row) rows.Append(c);
  }
  return rows;
}

std::vector<Value> VersionCells(std::int64_t id, Value size) {
  return {Value(id), Value(3), Value("1.0"), Value("1.0"), Value(100), Value(1), Value(0), std::move(size),
          Value(200), Value(1)};
}

// A sink over rows gives the records and the first error ScanAllInto gives
// over the same rows, whatever kinds the cells are of.
TEST(QueryTest, RowsIntoSinkScansAsScanAllInto) {
  auto text_id = VersionCells(2, Value(5));
  text_id[0] = Value("2");  // another kind: scanned through the converting getters
  auto bad = VersionCells(3, Value());
  bad[4] = Value("not a number");
  // Texts longer than a string holds in place, into fields that must grow.
  auto long_texts = VersionCells(5, Value(7));
  long_texts[2] = Value("build-20200830.1");
  long_texts[3] = Value(std::string(100, 'v'));
  struct Case {
    std::string name;
    std::vector<std::vector<Value>> rows;
  };
  const Case cases[] = {
      {"plain cells and NULL", {VersionCells(1, Value(10)), VersionCells(2, Value())}},
      {"a cell of another kind", {VersionCells(1, Value()), text_id}},
      {"a cell that does not convert", {VersionCells(1, Value()), bad, VersionCells(4, Value())}},
      {"no rows", {}},
      {"texts past the short-string size", {VersionCells(1, Value()), long_texts}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<model::records::MetadataVersion> want(1), got(1);  // a record from before stays
    Status want_st = model::records::ScanAllInto(VersionRows(c.rows), want);
    RowsIntoSink<model::records::MetadataVersion> sink(got);
    platform::sql::FeedRows(VersionRows(c.rows), sink);
    ASSERT_EQ(sink.status().has_value(), want_st.has_value());
    if (!want_st) {
      EXPECT_EQ(sink.status().error().Text(), want_st.error().Text());
    }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Values(), want[i].Values()) << i;
  }
}

// Text cells land whole and nothing more: a fresh record's texts must grow
// for anything past the short-string size.
TEST(QueryTest, RowsIntoSinkCopiesTextsExactly) {
  const std::string names[] = {"", "1.0", std::string(15, 'a'), "build-20200830.1", std::string(29, 'b'),
                               std::string(31, 'c'), std::string(1000, 'd')};
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    auto cells = VersionCells(1, Value());
    cells[2] = Value(name);
    std::vector<platform::sql::CellView> views;
    for (const auto& v : cells) views.push_back(platform::sql::CellView::Of(v));
    std::vector<model::records::MetadataVersion> out;
    RowsIntoSink<model::records::MetadataVersion> sink(out);
    sink.Start(nullptr);
    sink.Row(views);
    ASSERT_TRUE(sink.status().has_value());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Name, name);
  }
}

// A statement started over: what the sink appended is dropped, what the
// vector held before is kept.
TEST(QueryTest, RowsIntoSinkStartedOverDropsItsRows) {
  std::vector<model::records::MetadataVersion> out(1);
  out[0].Id = 9;
  RowsIntoSink<model::records::MetadataVersion> sink(out);
  platform::sql::FeedRows(VersionRows({VersionCells(1, Value()), VersionCells(2, Value())}), sink);
  platform::sql::FeedRows(VersionRows({VersionCells(3, Value())}), sink);
  ASSERT_TRUE(sink.status().has_value());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Id, 9);
  EXPECT_EQ(out[1].Id, 3);
}

// A by-id sink files the records and gives the first error that
// ScanRowsById gives over the same rows: in id order, a later row of an id
// winning, whatever order the rows come in.
TEST(QueryTest, RowsByIdSinkFilesAsScanRowsById) {
  auto text_id = VersionCells(4, Value(5));
  text_id[0] = Value("4");  // another kind: scanned through the converting getters
  auto bad = VersionCells(3, Value());
  bad[4] = Value("not a number");
  struct Case {
    std::string name;
    std::vector<std::vector<Value>> rows;
  };
  const Case cases[] = {
      {"in id order", {VersionCells(1, Value()), VersionCells(2, Value(20)), VersionCells(3, Value())}},
      {"reversed", {VersionCells(3, Value()), VersionCells(2, Value(20)), VersionCells(1, Value())}},
      {"shuffled, an id twice",
       {VersionCells(2, Value(20)), VersionCells(1, Value()), VersionCells(2, Value(99)), VersionCells(3, Value())}},
      {"an id cell of another kind", {VersionCells(5, Value()), text_id, VersionCells(1, Value())}},
      {"a cell that does not convert", {VersionCells(1, Value()), bad, VersionCells(2, Value())}},
      {"no rows", {}},
  };
  const std::vector<std::int64_t> ids = {1, 2, 3, 4, 5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::int64_t, model::records::MetadataVersion> want;
    Status want_st = ScanRowsById(VersionRows(c.rows), want, 0, &model::records::MetadataVersion::Id);
    RowsByIdSink<model::records::MetadataVersion>::Map got;
    {
      RowsByIdSink<model::records::MetadataVersion> sink(got, ids, 0, &model::records::MetadataVersion::Id);
      platform::sql::FeedRows(VersionRows(c.rows), sink);
      ASSERT_EQ(sink.status().has_value(), want_st.has_value());
      if (!want_st) {
        EXPECT_EQ(sink.status().error().Text(), want_st.error().Text());
        continue;
      }
    }
    ASSERT_EQ(got.size(), want.size());
    auto w = want.begin();
    for (const auto& [id, v] : got) {
      EXPECT_EQ(id, w->first);
      EXPECT_EQ(v.Values(), w->second.Values()) << id;
      ++w;
    }
  }
}

// A statement started over: the rows it read before are dropped, the
// entries of earlier batches stay.
TEST(QueryTest, RowsByIdSinkStartedOverDropsItsRows) {
  RowsByIdSink<model::records::MetadataVersion>::Map out;
  out[9].Id = 9;
  const std::vector<std::int64_t> ids = {1, 2, 3};
  {
    RowsByIdSink<model::records::MetadataVersion> sink(out, ids, 0, &model::records::MetadataVersion::Id);
    platform::sql::FeedRows(VersionRows({VersionCells(2, Value()), VersionCells(1, Value())}), sink);
    platform::sql::FeedRows(VersionRows({VersionCells(3, Value())}), sink);
    ASSERT_TRUE(sink.status().has_value());
  }
  std::vector<std::int64_t> keys;
  for (const auto& [id, v] : out) keys.push_back(id);
  EXPECT_EQ(keys, (std::vector<std::int64_t>{3, 9}));
  EXPECT_EQ(out.at(3).Id, 3);
}

TEST(QueryTest, GoldenSqlPerDialect) {
  DbQuery q = VersionsQuery();
  q.Distinct = true;
  q.Joins = {"md_ver_tags ON md_versions.id = md_ver_tags.version_id"};
  q.Sort.Descending = {"md_versions.name"};
  q.Limit = 10;
  q.Offset = 20;
  const std::string body =
      "md_versions.id, md_versions.name FROM md_versions JOIN md_ver_tags ON md_versions.id = "
      "md_ver_tags.version_id WHERE (md_versions.name LIKE ";
  const struct {
    Dialect d;
    std::string text;
  } cases[] = {
      {Dialect::kSqlite, "SELECT DISTINCT " + body + "? ESCAPE '^') ORDER BY md_versions.name DESC LIMIT 10 OFFSET 20"},
      {Dialect::kMysql, "SELECT DISTINCT " + body + "? ESCAPE '^') ORDER BY md_versions.name DESC LIMIT 10 OFFSET 20"},
      {Dialect::kPostgres,
       "SELECT DISTINCT " + body + "$1 ESCAPE '^') ORDER BY md_versions.name DESC LIMIT 10 OFFSET 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(metadata::testing::DialectName(c.d));
    auto sent = Sent(c.d, q);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    EXPECT_EQ(sent->text, c.text);
    EXPECT_EQ(sent->args, std::vector<Value>{Value("1.%")});
  }
  // Oracle and SQL Server page with nested selects; their placeholders are numbered.
  for (Dialect d : {Dialect::kOracle, Dialect::kMssql}) {
    SCOPED_TRACE(metadata::testing::DialectName(d));
    auto sent = Sent(d, q);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    EXPECT_NE(sent->text.find(d == Dialect::kOracle ? "LIKE :1 ESCAPE '^'" : "LIKE @p1 ESCAPE '^'"),
              std::string::npos)
        << sent->text;
    EXPECT_EQ(sent->text.find('?'), std::string::npos) << sent->text;
  }
}

TEST(QueryTest, WhereTreePerDialect) {
  DbQuery q = VersionsQuery();
  WhereClauses where;
  where["$and"]["md_versions.name"] = {{{kMatchKey, "[a]*"}}};
  where["$and"]["md_versions.ordinal"] = {{{kGteKey, 1}, {kLtKey, 5}}};
  where["$or"]["md_versions.version_size"] = {{{kEqKey, Operand()}}, {{kEqKey, Operand::ListOf({1, 2})}}};
  // An empty list equals nothing: among alternatives it adds none.
  where["$or"]["md_versions.created"] = {{{kEqKey, Operand::ListOf({})}}};
  q.Where = where;
  auto pg = Sent(Dialect::kPostgres, q);
  ASSERT_TRUE(pg.has_value()) << pg.error().Text();
  EXPECT_EQ(pg->text,
            "SELECT md_versions.id, md_versions.name FROM md_versions WHERE (md_versions.name LIKE $1 ESCAPE '^' AND "
            "md_versions.ordinal >= $2 AND md_versions.ordinal < $3) AND (md_versions.version_size IS NULL "
            "OR md_versions.version_size IN ($4,$5))");
  EXPECT_EQ(pg->args, (std::vector<Value>{Value("[a]%"), Value(1), Value(5), Value(1), Value(2)}));
  // SQL Server reads "[" in LIKE as a class: escaped there.
  auto mssql = Sent(Dialect::kMssql, q);
  ASSERT_TRUE(mssql.has_value()) << mssql.error().Text();
  EXPECT_EQ(mssql->args.front(), Value::Varchar("^[a]%"));
}

TEST(QueryTest, WhereForms) {
  DbQuery q = VersionsQuery();
  q.Where = std::string();
  auto empty = Sent(Dialect::kSqlite, q);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->text, "SELECT md_versions.id, md_versions.name FROM md_versions");

  q.Where = std::string("md_versions.package_id = ? AND md_versions.ordinal > ?");
  q.WhereValues = {Value(3), Value(4)};
  auto text = Sent(Dialect::kPostgres, q);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->text,
            "SELECT md_versions.id, md_versions.name FROM md_versions WHERE md_versions.package_id = $1 AND "
            "md_versions.ordinal > $2");
  EXPECT_EQ(text->args, (std::vector<Value>{Value(3), Value(4)}));

  q.Where = std::monostate();
  RecordingDatabaseBearer bearer(base::db::NewOfflineDatabaseBearer(Dialect::kSqlite));
  auto none = BuildAndExecuteQuery(zv::Context::Background(), bearer, q, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "execute query failed, unexpected where argument type");
  EXPECT_TRUE(bearer.Calls().empty());

  q = VersionsQuery();
  q.Projection.clear();
  auto no_columns = BuildAndExecuteQuery(zv::Context::Background(), bearer, q, 0);
  ASSERT_FALSE(no_columns.has_value());
  EXPECT_EQ(no_columns.error().Text(), "select statements must have at least one result column");

  q = VersionsQuery();
  q.Where = WhereClauses{{"$and", {{"md_versions.ordinal", {{{kGtKey, Operand()}}}}}}};
  auto bad_operand = BuildAndExecuteQuery(zv::Context::Background(), bearer, q, 0);
  ASSERT_FALSE(bad_operand.has_value());
  EXPECT_EQ(bad_operand.error().Text(), "cannot use null with less than or greater than operators");
  EXPECT_TRUE(bearer.Calls().empty());
}

TEST(QueryTest, SortRules) {
  const struct {
    const char* name;
    QuerySort sort;
    const char* order;  // null: refused
  } cases[] = {
      {"ascending wins", {{"md_versions.a"}, {"md_versions.b"}}, " ORDER BY md_versions.a ASC"},
      {"descending each", {{}, {"md_versions.a", "md_versions.b"}}, " ORDER BY md_versions.a DESC, md_versions.b DESC"},
      {"none", {}, ""},
      {"unqualified", {{"name"}, {}}, nullptr},
      {"injection", {{}, {"md_versions.name; DROP TABLE md_versions"}}, nullptr},
      {"function", {{"LOWER(md_versions.name)"}, {}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DbQuery q = VersionsQuery();
    q.Where = std::string();
    q.Sort = c.sort;
    RecordingDatabaseBearer bearer(base::db::NewOfflineDatabaseBearer(Dialect::kSqlite));
    auto rows = BuildAndExecuteQuery(zv::Context::Background(), bearer, q, 0);
    if (c.order == nullptr) {
      ASSERT_FALSE(rows.has_value());
      EXPECT_NE(rows.error().As<InvalidClauseError>(), nullptr) << rows.error().Text();
      EXPECT_TRUE(bearer.Calls().empty());
      continue;
    }
    ASSERT_EQ(bearer.Calls().size(), 1u);
    EXPECT_EQ(bearer.Calls()[0].text,
              std::string("SELECT md_versions.id, md_versions.name FROM md_versions") + c.order);
  }
}

TEST(QueryTest, SortColumnsOfJoinedTablesJoinTheProjection) {
  DbQuery q = VersionsQuery();
  q.Sort.Ascending = {"md_versions.name"};
  EXPECT_EQ(AppendSortColumnsToProjectionColumns(q, "md_versions."), 0);
  q.Sort.Descending = {"md_ver_stats.download_count", "md_ver_stats.download_count"};
  EXPECT_EQ(AppendSortColumnsToProjectionColumns(q, "md_versions."), 1);
  EXPECT_EQ(q.Projection.back(), "md_ver_stats.download_count");

  std::int64_t id = 0;
  auto padded = PadFieldsWithIgnoredPlaceholders(2, {&id});
  ASSERT_EQ(padded.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<model::records::Ignored>(padded[2]));
}

// The same query on a seeded SQLite database returns the expected rows.
TEST(QueryTest, SeededSqliteReturnsTheExpectedRows) {
  auto db = metadata::testing::MigratedDatabase::Open(Dialect::kSqlite);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto& bearer = *(*db)->bearer();
  auto ctx = zv::Context::Background();
  auto exec = [&](const std::string& text) {
    auto n = bearer.ExecuteStatement(ctx, text, {});
    ASSERT_TRUE(n.has_value()) << text << ": " << n.error().Text();
  };
  exec("INSERT INTO md_packages (id,pkgid,name,lowercase_name,package_type,created,modified,respects_semver,"
       "min_write_level,base_model_complete) VALUES (1,'p','P','p','npm',0,0,1,0,0)");
  const char* versions[][2] = {{"10", "1.0"}, {"11", "1.5_x"}, {"12", "2.0"}, {"13", "1.5ax"}};
  for (const auto& v : versions) {
    exec(std::string("INSERT INTO md_versions (id,package_id,name,lowercase_name,created,ordinal,min_write_level,"
                     "modified,base_model_complete) VALUES (") +
         v[0] + ",1,'" + v[1] + "','" + v[1] + "',0," + v[0] + ",0,0,0)");
  }
  exec("INSERT INTO md_ver_tags (id,version_id,value) VALUES (20,10,'stable'),(21,12,'stable'),(22,11,'beta')");

  FieldCriteria tags{{"value", "stable"}};
  auto [tag_clause, _] = BuildAppendClause("md_ver_tags", "version_id", "md_versions", "id", &tags, {"value"});
  FieldCriteria own{{"name", Operand::MapOf({{"match", "1.5_*"}})}};
  auto [own_clause, __] = BuildAppendClause("md_versions", "", "", "", &own, {"name"});

  const struct {
    const char* name;
    std::vector<std::pair<AppendClause, std::string>> clauses;
    QuerySort sort;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"tag", {{tag_clause, "$and"}}, {{}, {"md_versions.name"}}, {12, 10}},
      // "_" is literal: 1.5ax does not match 1.5_*.
      {"escaped match", {{own_clause, "$and"}}, {{"md_versions.id"}, {}}, {11}},
      {"either", {{tag_clause, "$or"}, {own_clause, "$or"}}, {{"md_versions.id"}, {}}, {10, 11, 12}},
      // A sort column of the joined table is selected too, and dropped when read.
      {"sorted by tag", {{tag_clause, "$and"}}, {{}, {"md_ver_tags.id"}}, {12, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConcatenatedClause all;
    for (const auto& [clause, op] : c.clauses) ConcatAppendClause(all, clause, op);
    DbQuery q;
    q.TableName = "md_versions";
    q.Projection = model::records::VersionColumns();
    for (auto& col : q.Projection) col = "md_versions." + col;
    q.Where = all.Where;
    q.Joins = all.Join;
    q.Distinct = true;
    q.Sort = c.sort;
    int added = AppendSortColumnsToProjectionColumns(q, "md_versions.");
    auto rows = BuildAndExecuteQuery(ctx, bearer, q, added);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    auto versions_read = model::records::ScanAll<model::records::MetadataVersion>(*rows, added);
    ASSERT_TRUE(versions_read.has_value()) << versions_read.error().Text();
    std::vector<std::int64_t> ids;
    for (const auto& v : *versions_read) ids.push_back(v.Id);
    EXPECT_EQ(ids, c.ids);
  }
}

}  // namespace
}  // namespace zv::metadata::db::daos
