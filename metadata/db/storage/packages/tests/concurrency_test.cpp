// A whole package written over a single PostgreSQL connection.
#include "metadata/base/db/context_keys.h"
#include "metadata/db/storage/packages/tests/fixture.h"

namespace zv::metadata::db::storage::packages::testing {
namespace {

// With one connection and the default sequential selects, a write must
// never ask for a second: the component reads of a package stay on the
// transaction's connection.
TEST(PackageConcurrencyTest, CreateAndUpdateOverOneConnection) {
  StorageHarness::Options options;
  options.max_open_connections = 1;
  auto opened = StorageHarness::Open(Dialect::kPostgres, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto& h = **opened;
  PackageSide side(h);
  auto st = h.InTransaction([&](const zv::Context& ctx) -> Status {
    auto p = FullPackage("npm://single", {"1.0.0-rc.1", "1.0.0"});
    auto created = side.storage->Create(ctx, *p);
    if (!created.status) return created.status;
    // As the package service does before an update: the stored package
    // read with its components inside the write's transaction.
    auto stored = side.storage->FindByPkgIdWithSpecificVersions(ctx, "npm://single", {"1.0.0"});
    if (!stored) return Fail(stored.error());
    auto whole = side.storage->FindByPkgId(ctx, "npm://single", AllComponents());
    if (!whole) return Fail(whole.error());
    if (*whole == nullptr || !(*whole)->Versions || (*whole)->Versions->size() != 2) {
      return Fail(Error("the created package did not read back"));
    }
    auto u = FullPackage("npm://single", {"1.0.0", "2.0.0"});
    auto updated = side.storage->Update(ctx, "npm://single", *u, "1.0.0");
    if (!updated.status) return updated.status;
    return updated.flag ? Ok() : Fail(Error("nothing written"));
  });
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(h.Count("md_versions"), 3);

  // Parallel selects on, but forced off for this work: the reads stay in
  // the transaction, on its one connection.
  h.SetParallelSelects(true);
  auto forced = h.InTransaction([&](const zv::Context& ctx) -> Status {
    auto sequential = ctx.WithValue(base::db::kForceNoParallel, std::string("true"));
    auto whole = side.storage->FindByPkgId(sequential, "npm://single", AllComponents());
    if (!whole) return Fail(whole.error());
    return *whole != nullptr ? Ok() : Fail(Error("the package did not read back"));
  });
  EXPECT_TRUE(forced.has_value()) << forced.error().Text();
}

}  // namespace
}  // namespace zv::metadata::db::storage::packages::testing
