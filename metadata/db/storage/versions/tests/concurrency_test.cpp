// Writers that meet on PostgreSQL: two transactions placing pre-releases of
// one package, and a whole version written over a single connection.
#include <atomic>
#include <chrono>
#include <thread>

#include "metadata/db/storage/versions/internal.h"
#include "metadata/db/storage/versions/tests/fixture.h"

namespace zv::metadata::db::storage::versions::testing {
namespace {

using metadata::common::queries::Operand;
using metadata::common::queries::VersionQueryPart;

// Two transactions creating 1.0.0-alpha and 1.0.0-beta of one package: the
// second must see the first's version before it places its own, so the
// ordinals differ and follow precedence.
TEST(VersionConcurrencyTest, PreReleasesOfOnePackageTakeDistinctOrdinals) {
  auto opened = StorageHarness::Open(Dialect::kPostgres);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto& h = **opened;
  auto pkg = h.AddPackage("npm://race");

  std::atomic<bool> alpha_written{false}, beta_done{false};
  auto waiting_on_a_lock = [&] {
    auto rows = h.db->bearer()->ExecuteQuery(
        h.ctx,
        "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()", {});
    return rows && (*rows)[0].Int(0).value().value_or(0) > 0;
  };
  Status first = Ok(), second = Ok();
  std::thread a([&] {
    first = h.InTransaction([&](const zv::Context& ctx) -> Status {
      auto v = std::make_shared<m::version::Model>();
      v->Pkgid = pkg.Pkgid;
      v->Name = "1.0.0-alpha";
      auto out = h.versions->CreateWithPackage(ctx, *v, &pkg);
      alpha_written = true;
      // Hold the transaction open until the other writer waits for it (or,
      // should it not wait, has placed its version).
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!beta_done && !waiting_on_a_lock() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      return out.status;
    });
  });
  std::thread b([&] {
    while (!alpha_written) std::this_thread::yield();
    second = h.InTransaction([&](const zv::Context& ctx) -> Status {
      auto v = std::make_shared<m::version::Model>();
      v->Pkgid = pkg.Pkgid;
      v->Name = "1.0.0-beta";
      auto out = h.versions->CreateWithPackage(ctx, *v, &pkg);
      beta_done = true;
      return out.status;
    });
  });
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  auto rows = h.versions_dao->FindByPackagesIds(h.ctx, nullptr, {pkg.Id});
  ASSERT_TRUE(rows && rows->size() == 2);
  std::map<std::string, std::int64_t> ordinals;
  for (const auto& r : *rows) ordinals[r.Name] = r.Ordinal;
  EXPECT_LT(ordinals["1.0.0-alpha"], ordinals["1.0.0-beta"]);
}

// With one connection a write must never ask for a second: sub-entity
// inserts and the reads of the write stay on the transaction's connection.
TEST(VersionConcurrencyTest, WholeVersionOverOneConnection) {
  StorageHarness::Options options;
  options.max_open_connections = 1;
  auto opened = StorageHarness::Open(Dialect::kPostgres, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto& h = **opened;
  auto pkg = h.AddPackage("npm://single");
  auto st = h.InTransaction([&](const zv::Context& tctx) -> Status {
    for (const char* name : {"1.0.0-rc.1", "1.0.0"}) {
      auto v = FullVersion(pkg.Pkgid, name);
      auto out = h.versions->Create(tctx, *v);
      if (!out.status) return out.status;
      if (!out.flag) return Fail(Error("nothing written"));
    }
    VersionQuery q;
    VersionQueryPart part;
    part["$and"][VersionComponent::kPackage] = {{"pkgid", Operand(pkg.Pkgid)}};
    q.Query = part;
    q.Projection = internal::FullProjection();
    auto read = h.versions->FindByQuery(tctx, q);
    if (!read) return Fail(read.error());
    if (read->size() != 2) return Fail(Error("read " + std::to_string(read->size()) + " versions"));
    auto u = FullVersion(pkg.Pkgid, "1.0.0");
    u->Files = std::vector{File("new.jar", 'e')};
    return h.versions->Update(tctx, *u).status;
  });
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(h.Count("md_versions"), 2);
  EXPECT_EQ(h.Count("md_files"), 3);
}

}  // namespace
}  // namespace zv::metadata::db::storage::versions::testing
