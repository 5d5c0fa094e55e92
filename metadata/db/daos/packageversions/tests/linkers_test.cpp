// The package-version linkers: their clauses, and those clauses run by the
// package and version DAOs on migrated databases (instantiated per dialect
// by the sqlite and server test programs).
#include "metadata/db/daos/packageversions/tests/linkers_test.h"

#include <gmock/gmock.h>

namespace zv::metadata::db::daos::packageversions::testing {

void LinkersDbTest::SetUp() {
  auto d = metadata::testing::MigratedDatabase::Open(GetParam());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  db_ = std::move(*d);
  loggers_ = std::make_shared<base::db::testing::RecordingLoggerBearer>();
  AppContainer::Bearers b;
  b.database = db_->bearer();
  b.logger = loggers_;
  container_ = std::make_unique<AppContainer>(zv::Context::Background(), b);
  packages_ = packages::NewPackageDao(*container_);
  versions_ = versions::NewVersionDao(*container_);
  package_versions_ = NewPackageVersionsLinker(*container_);
  version_packages_ = NewVersionPackagesLinker(*container_);

  // p1 complete with 1.0.0 and 2.0.0, p2 incomplete with 1.0.0.
  for (std::int64_t id : {1, 2}) {
    model::records::MetadataPackage p;
    p.Id = id;
    p.Pkgid = "generic://p" + std::to_string(id);
    p.Name = p.LowercaseName = "p" + std::to_string(id);
    p.PackageType = "generic";
    p.Created = id;
    p.BaseModelComplete = id == 1;
    ASSERT_TRUE(packages_->Create(ctx_, {p}).flag);
  }
  std::int64_t id = 1;
  const std::vector<std::pair<std::int64_t, std::string>> seeded = {{1, "1.0.0"}, {1, "2.0.0"}, {2, "1.0.0"}};
  for (const auto& [package_id, name] : seeded) {
    model::records::MetadataVersion v;
    v.Id = id;
    v.Ordinal = id++;
    v.PackageId = package_id;
    v.Name = v.LowercaseName = name;
    v.BaseModelComplete = package_id == 1;
    ASSERT_TRUE(versions_->Create(ctx_, {v}).flag);
  }
}

namespace {

using Strings = std::vector<std::string>;

DbQuery QueryOf(const AppendClause& clause) {
  ConcatenatedClause all;
  ConcatAppendClause(all, clause, "$and");
  DbQuery q;
  q.Joins = all.Join;
  q.Where = all.Where;
  q.Sort = ToQuertSort(all.Sort);
  return q;
}

TEST_P(LinkersDbTest, ClausesOfBothLinkers) {
  struct Case {
    const char* name;
    Linker* linker;
    std::optional<FieldCriteria> values;
    Strings join;
    Strings columns;
    Strings where;
  };
  const std::string to_versions = "md_versions ON md_packages.id = md_versions.package_id";
  const std::string to_packages = "md_packages ON md_versions.package_id = md_packages.id";
  std::vector<Case> cases = {
      {"version name", package_versions_.get(), FieldCriteria{{"name", Operand("1.0.0")}}, {to_versions}, {"name"},
       {"md_versions.name"}},
      {"absent values", package_versions_.get(), std::nullopt, {}, {}, {}},
      {"empty values keep the join", package_versions_.get(), FieldCriteria{}, {to_versions}, {}, {}},
      {"a version column is no package column", version_packages_.get(), FieldCriteria{{"ordinal", Operand(1)}},
       {to_packages}, {}, {}},
      {"package columns in column order", version_packages_.get(),
       FieldCriteria{{"name", Operand("p1")}, {"pkgid", Operand("x")}}, {to_packages}, {"pkgid", "name"},
       {"md_packages.name", "md_packages.pkgid"}},
      {"sort only", package_versions_.get(),
       FieldCriteria{{"created", Operand::Sort({common::queries::kDescending, Operand()})}}, {to_versions}, {"created"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [clause, columns] = c.linker->AppendClause(c.values ? &*c.values : nullptr);
    EXPECT_EQ(clause.Join, c.join);
    EXPECT_EQ(columns, c.columns);
    Strings where;
    for (const auto& [column, blocks] : clause.Where) where.push_back(column);
    EXPECT_EQ(where, c.where);
  }
  FieldCriteria sorted{{"created", Operand::Sort({common::queries::kDescending, Operand()})}};
  auto [clause, columns] = package_versions_->AppendClause(&sorted);
  EXPECT_TRUE(clause.Sort.contains("md_versions.created"));
}

TEST_P(LinkersDbTest, BooleanFlagOnEveryEngine) {
  for (bool complete : {true, false}) {
    SCOPED_TRACE(complete);
    FieldCriteria on_package{{"base_model_complete", Operand(complete)}};
    auto [clause, columns] = version_packages_->AppendClause(&on_package);
    EXPECT_EQ(columns, Strings{"base_model_complete"});
    auto q = QueryOf(clause);
    auto got = versions_->FindByQuery(ctx_, q);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->size(), complete ? 2u : 1u);

    FieldCriteria on_version{{"base_model_complete", Operand(complete)}};
    auto [to_versions, version_columns] = package_versions_->AppendClause(&on_version);
    auto pq = QueryOf(to_versions);
    pq.Distinct = true;
    auto packages = packages_->FindByQuery(ctx_, pq);
    ASSERT_TRUE(packages.has_value()) << packages.error().Text();
    ASSERT_EQ(packages->size(), 1u);
    EXPECT_EQ(packages->front().Id, complete ? 1 : 2);
  }
}

TEST_P(LinkersDbTest, PackagesByVersionName) {
  FieldCriteria values{{"name", Operand("2.0.0")}};
  auto [clause, columns] = package_versions_->AppendClause(&values);
  auto q = QueryOf(clause);
  auto got = packages_->FindByQuery(ctx_, q);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().Name, "p1");
}

}  // namespace
}  // namespace zv::metadata::db::daos::packageversions::testing
