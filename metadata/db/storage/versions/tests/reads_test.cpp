// Reads of whole versions: selection, one read per component for all
// selected versions, on one task or side by side.
#include <algorithm>

#include "metadata/base/db/context_keys.h"
#include "metadata/db/storage/versions/internal.h"
#include "metadata/db/storage/versions/tests/fixture.h"

namespace zv::metadata::db::storage::versions::testing {
namespace {

using metadata::common::queries::Operand;
using metadata::common::queries::VersionQueryPart;

class VersionReadsTest : public StorageDbTest {
 protected:
  model::records::MetadataPackage Seed(const std::string& pkgid, int versions) {
    auto pkg = h_->AddPackage(pkgid);
    for (int i = 0; i < versions; ++i) {
      auto v = FullVersion(pkgid, std::to_string(i + 1) + ".0.0");
      auto t = std::make_shared<m::version::tag::Model>();
      t->Value = "v" + std::to_string(i);
      v->Tags->push_back(t);
      EXPECT_TRUE(h_->InTransaction([&](const zv::Context& ctx) { return h_->versions->Create(ctx, *v).status; }));
    }
    return pkg;
  }
  static VersionQuery ByPkgid(const std::string& pkgid, std::vector<VersionComponent> projection) {
    VersionQuery q;
    VersionQueryPart part;
    part["$and"][VersionComponent::kPackage] = {{"pkgid", Operand(pkgid)}};
    q.Query = part;
    q.Projection = std::move(projection);
    return q;
  }
  // The bodies of the versions, by name.
  static std::map<std::string, std::string> Bodies(const VersionModels& models) {
    std::map<std::string, std::string> out;
    for (const auto& m : models) {
      // Lists read from sets of rows come in the database's order.
      auto j = m->ToRequestModel();
      for (auto& [key, value] : j.items()) {
        if (value.is_array()) {
          std::vector<std::string> items;
          for (const auto& e : value) items.push_back(e.dump());
          std::sort(items.begin(), items.end());
          value = items;
        }
      }
      out[m->Name] = j.dump() + " pkgid=" + m->Pkgid;
    }
    return out;
  }
  std::size_t Queries() { return h_->recording->Queries(); }
};

TEST_P(VersionReadsTest, SequentialAndParallelGiveEqualModels) {
  Seed("npm://par", 4);
  auto q = ByPkgid("npm://par", internal::FullProjection());
  auto sequential = h_->versions->FindByQuery(h_->ctx, q);
  ASSERT_TRUE(sequential.has_value()) << sequential.error().Text();
  ASSERT_EQ(sequential->size(), 4u);
  h_->SetParallelSelects(true);
  auto parallel = h_->versions->FindByQuery(h_->ctx, q);
  ASSERT_TRUE(parallel.has_value()) << parallel.error().Text();
  EXPECT_EQ(Bodies(*parallel), Bodies(*sequential));
  // "force_no_parallel" keeps the reads on the caller's task.
  auto forced = h_->ctx.WithValue(base::db::kForceNoParallel, std::string("true"));
  auto again = h_->versions->FindByQuery(forced, q);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Bodies(*again), Bodies(*sequential));
}

TEST_P(VersionReadsTest, OneReadPerComponentWhateverTheNumberOfVersions) {
  Seed("npm://one", 1);
  Seed("npm://many", 30);
  struct Case {
    std::vector<VersionComponent> projection;
    std::size_t queries;  // 0: only the same for both packages
  };
  const Case cases[] = {
      {{}, 2},                                                  // selection, pkgid lookup
      {{VersionComponent::kTags}, 3},                           // and the tags
      {{VersionComponent::kTags, VersionComponent::kStats}, 4},
      {{VersionComponent::kVersion, VersionComponent::kPackage, static_cast<VersionComponent>(42)}, 2},
      {internal::FullProjection(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.projection.size());
    h_->recording->Reset();
    auto one = h_->versions->FindByQuery(h_->ctx, ByPkgid("npm://one", c.projection));
    ASSERT_TRUE(one.has_value()) << one.error().Text();
    auto for_one = Queries();
    h_->recording->Reset();
    auto many = h_->versions->FindByQuery(h_->ctx, ByPkgid("npm://many", c.projection));
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(many->size(), 30u);
    EXPECT_EQ(Queries(), for_one);
    if (c.queries != 0) {
      EXPECT_EQ(for_one, c.queries);
    }
  }
  // Nothing selected: no component read and no pkgid lookup.
  h_->recording->Reset();
  auto none = h_->versions->FindByQuery(h_->ctx, ByPkgid("npm://absent", internal::FullProjection()));
  ASSERT_TRUE(none && none->empty());
  EXPECT_EQ(Queries(), 1u);
}

TEST_P(VersionReadsTest, NamesReadInBatchesOf200) {
  auto pkg = Seed("npm://names", 2);
  std::vector<std::string> names;
  for (int i = 0; i < 450; ++i) names.push_back("n" + std::to_string(i));
  names[10] = "1.0.0";
  names[420] = "2.0.0";
  h_->recording->Reset();
  auto got = h_->versions->FindByNamesAndPackageId(h_->ctx, pkg.Id, names);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size(), 2u);
  std::vector<std::size_t> args;
  for (const auto& call : h_->recording->Calls()) {
    if (call.text.find("FROM md_versions") != std::string::npos) args.push_back(call.args.size());
  }
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], args[1]);
  EXPECT_EQ(args[0] - args[2], 150u);
}

TEST_P(VersionReadsTest, Finds) {
  auto pkg = Seed("npm://finds", 2);
  auto empty = h_->AddPackage("npm://none");
  auto by_package = h_->versions->FindByPackageIds(h_->ctx, {pkg.Id, pkg.Id, empty.Id});
  ASSERT_TRUE(by_package.has_value());
  EXPECT_EQ(by_package->size(), 2u);
  EXPECT_EQ((*by_package)[pkg.Id].size(), 2u);
  EXPECT_TRUE((*by_package)[empty.Id].empty());

  auto latest = h_->versions->FindLatest(h_->ctx, pkg.Pkgid);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->Name, "2.0.0");
  ASSERT_TRUE((*latest)->Files.has_value());
  auto no_versions = h_->versions->FindLatest(h_->ctx, empty.Pkgid);
  ASSERT_TRUE(no_versions.has_value());
  EXPECT_EQ(*no_versions, nullptr);
  auto unknown = h_->versions->FindLatest(h_->ctx, "npm://unknown");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "couldn't find latest version - package 'npm://unknown' not found");

  auto main_fields = h_->versions->FindMaxModifiedMainFieldsByPkgId(h_->ctx, pkg.Pkgid);
  ASSERT_TRUE(main_fields && *main_fields);
  EXPECT_EQ((*main_fields)->Pkgid, "");
  EXPECT_EQ((*main_fields)->Stats, nullptr);
  EXPECT_FALSE((*main_fields)->Files.has_value());
  EXPECT_FALSE((*main_fields)->Repos.has_value());
  EXPECT_TRUE((*main_fields)->Tags.has_value());
  EXPECT_NE((*main_fields)->VulnsSummary, nullptr);
  auto missing = h_->versions->FindMaxModifiedMainFieldsByPkgId(h_->ctx, "npm://unknown");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "failed to find max modified version of package: 'npm://unknown', package not found");

  auto exists = h_->versions->VersionExist(h_->ctx, pkg.Pkgid, "9.0.0");
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
  auto by_name = h_->versions->FindByName(h_->ctx, "1.0", {VersionComponent::kTags}, false);
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->size(), 1u);
}

TEST_P(VersionReadsTest, QueryErrorsAndSorts) {
  Seed("npm://q", 2);
  auto q = ByPkgid("npm://q", {});
  struct Case {
    const char* what;
    std::function<void(VersionQuery&)> change;
    const char* error;  // nullptr: fine
    std::size_t rows;
  };
  const Case cases[] = {
      {"unknown component",
       [](VersionQuery& q) { (*q.Query)["$and"][static_cast<VersionComponent>(12)] = {{"x", Operand(1)}}; },
       "component with id 12 doesn't exist", 0},
      {"unknown field", [](VersionQuery& q) { (*q.Query)["$and"][VersionComponent::kVersion] = {{"colour", Operand(1)}}; },
       "invalid field requested", 0},
      {"sort by own field, descending", [](VersionQuery& q) { q.Sort.Descending = {"name"}; }, nullptr, 2},
      {"sort by an unknown component falls to the version", [](VersionQuery& q) { q.Sort.Ascending = {"foo.name.x"}; },
       nullptr, 2},
      {"sort by an unknown column", [](VersionQuery& q) { q.Sort.Ascending = {"foo.colour"}; },
       "invalid field requested", 0},
      {"a join that repeats a version",
       [](VersionQuery& q) {
         (*q.Query)["$and"][VersionComponent::kTags] = {{"value", Operand::ListOf({Operand("stable"), Operand("v0")})}};
       },
       "unexpected size of id to version 2 and sorted versions 3", 0},
      {"the same join with distinct",
       [](VersionQuery& q) {
         (*q.Query)["$and"][VersionComponent::kTags] = {{"value", Operand::ListOf({Operand("stable"), Operand("v0")})}};
         q.Distinct = true;
       },
       nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto query = q.Clone();
    c.change(query);
    auto got = h_->versions->FindByQuery(h_->ctx, query);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->size(), c.rows);
    }
  }
  auto sorted = q.Clone();
  sorted.Sort.Descending = {"name"};
  auto got = h_->versions->FindByQuery(h_->ctx, sorted);
  ASSERT_TRUE(got && got->size() == 2);
  EXPECT_EQ((*got)[0]->Name, "2.0.0");
}

INSTANTIATE_TEST_SUITE_P(
#ifdef ZV_SERVER_DIALECTS
    Servers, VersionReadsTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb)
#else
    Sqlite, VersionReadsTest, ::testing::Values(Dialect::kSqlite)
#endif
);

}  // namespace
}  // namespace zv::metadata::db::storage::versions::testing
