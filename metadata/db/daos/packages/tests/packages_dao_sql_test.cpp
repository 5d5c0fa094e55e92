// The SQL of the package search per dialect, through a bearer that connects
// to nothing and records every call.
#include <gtest/gtest.h>

#include "metadata/base/db/database_bearer.h"
#include "metadata/db/daos/packages/packages_dao.h"
#include "metadata/db/daos/testing/dao_harness.h"

namespace zv::metadata::db::daos::packages {
namespace {

using base::db::NewOfflineDatabaseBearer;

struct Offline : testing::DaoHarness<PackagesDao> {
  explicit Offline(Dialect d) : DaoHarness(NewOfflineDatabaseBearer(d), NewPackageDao) {}
};

TEST(PackagesDaoSqlTest, SearchStatements) {
  auto ctx = zv::Context::Background();
  struct Case {
    const char* name;
    Dialect dialect;
    PackageSearchFilter filter;
    std::string want;  // the statement from "FROM md_packages" on
    std::size_t args;
  };
  const std::vector<Case> cases = {
      {"no filter", Dialect::kSqlite, {}, "FROM md_packages", 0},
      {"limit without order", Dialect::kSqlite, {.Limit = 50}, "FROM md_packages LIMIT 50", 0},
      {"counts of complete versions", Dialect::kPostgres, {.VersionCountMin = 2, .OrderByField = "name",
                                                           .OrderByDirection = "DESC"},
       "FROM md_packages WHERE EXISTS (SELECT COUNT(*), package_id FROM md_versions WHERE package_id = "
       "md_packages.id AND base_model_complete=$1 GROUP BY package_id HAVING COUNT(*) >= $2) ORDER BY name DESC",
       2},
      {"sql server paging", Dialect::kMssql, {.Limit = 10, .Offset = 20},
       "FROM md_packages) AS original) AS toplevel WHERE rnum >= @p1 ORDER BY toplevel.id ASC", 1},
      {"oracle paging", Dialect::kOracle, {.Limit = 10, .Offset = 20},
       "FROM md_packages) original WHERE rownum <= :1) toplevel WHERE rnum > :2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offline o(c.dialect);
    (void)o.dao->FindByFilter(ctx, c.filter);
    auto call = o.Last();
    auto from = call.text.find("FROM md_packages");
    ASSERT_NE(from, std::string::npos) << call.text;
    EXPECT_EQ(call.text.substr(from), c.want) << call.text;
    EXPECT_EQ(call.args.size(), c.args);
  }
  Offline mssql(Dialect::kMssql);
  (void)mssql.dao->FindByFilter(ctx, {.Limit = 10, .Offset = 20});
  EXPECT_EQ(mssql.Last().text.rfind("SELECT top 10 toplevel.id, toplevel.pkgid, ", 0), 0u);
}

// The row lock that makes writers of one package's versions take turns.
TEST(PackagesDaoSqlTest, LockStatements) {
  auto ctx = zv::Context::Background();
  struct Case {
    Dialect dialect;
    const char* want;  // nullptr: no statement
  };
  const Case cases[] = {
      {Dialect::kSqlite, nullptr},
      {Dialect::kPostgres, "SELECT id FROM md_packages WHERE id = $1 FOR UPDATE"},
      {Dialect::kMariadb, "SELECT id FROM md_packages WHERE id = ? FOR UPDATE"},
      {Dialect::kOracle, "SELECT id FROM md_packages WHERE id = :1 FOR UPDATE"},
      {Dialect::kMssql, "SELECT id FROM md_packages WITH (UPDLOCK, ROWLOCK) WHERE id = @p1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dialect));
    Offline o(c.dialect);
    o.recording->Reset();
    auto st = o.dao->LockById(ctx, 42);
    auto calls = o.recording->Calls();
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value());
      EXPECT_TRUE(calls.empty());
      continue;
    }
    EXPECT_FALSE(st.has_value());  // nothing answers offline
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, c.want);
    ASSERT_EQ(calls[0].args.size(), 1u);
  }
}

}  // namespace
}  // namespace zv::metadata::db::daos::packages
