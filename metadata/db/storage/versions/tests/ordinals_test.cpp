// Ordinals: where a version lands among its package's versions, and how the
// others move out of its way.
#include <map>

#include "metadata/db/storage/versions/tests/fixture.h"
#include "metadata/testing/migrated_database.h"
#include "metadata/util/semver/semver.h"

namespace zv::metadata::db::storage::versions::testing {
namespace {

constexpr std::int64_t b = 100000000000000;  // base of 1.0.0

class OrdinalsTest : public StorageDbTest {
 protected:
  // Creates the version (with the given ordinal, or computed) in a
  // transaction of its own.
  void Place(const model::records::MetadataPackage& pkg, const std::string& name, std::int64_t ordinal = 0) {
    auto v = std::make_shared<m::version::Model>();
    v->Pkgid = pkg.Pkgid;
    v->Name = name;
    v->Ordinal = ordinal;
    auto st = h_->InTransaction([&](const zv::Context& ctx) -> Status {
      auto out = h_->versions->CreateWithPackage(ctx, *v, &pkg);
      if (!out.status) return out.status;
      if (!out.flag) return Fail(Error("nothing written"));
      return Ok();
    });
    ASSERT_TRUE(st.has_value()) << name << ": " << st.error().Text();
  }
  // Name -> ordinal of the package's versions.
  std::map<std::string, std::int64_t> Ordinals(const model::records::MetadataPackage& pkg) {
    std::map<std::string, std::int64_t> out;
    auto rows = h_->versions_dao->FindByPackagesIds(h_->ctx, nullptr, {pkg.Id});
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) out[r.Name] = r.Ordinal;
    }
    return out;
  }
  // Names by ascending ordinal.
  std::vector<std::string> Order(const model::records::MetadataPackage& pkg) {
    std::multimap<std::int64_t, std::string> by;
    for (const auto& [n, o] : Ordinals(pkg)) by.emplace(o, n);
    std::vector<std::string> out;
    for (const auto& [o, n] : by) out.push_back(n);
    return out;
  }
  int next_ = 0;
  model::records::MetadataPackage NewPackage() { return h_->AddPackage("npm://p" + std::to_string(next_++)); }
};

TEST_P(OrdinalsTest, SingleVersions) {
  struct Case {
    const char* name;
    std::int64_t ordinal;
  };
  const Case cases[] = {
      {"1.2.3", 100020003999900},
      {"v1.2", 100020000999900},
      {"2", 200000000999900},
      {"1.0.0-alpha", 100000000000000},
      {"1.0.0+build.5", 100000000000000},
      {"1.2.3.4", 100020003000000},
      {"1.2-beta", 100020000000000},
      {"latest", 0},
      {"build-20200830.1", 0},
      {"99999.1.0", 0},
      {"99999.0.0", 0},
      {"1.10000.0", 0},
      {"1.0.10000", 0},
      {"92232.9999.9999", 9223299999999999900},
      {"r99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkg = NewPackage();
    Place(pkg, c.name);
    EXPECT_EQ(Ordinals(pkg)[c.name], c.ordinal);
  }
}

TEST_P(OrdinalsTest, DebugLinesOfTheFallbacks) {
  auto pkg = NewPackage();
  Place(pkg, "latest");
  Place(pkg, "build-20200830.1");
  std::string all;
  for (const auto& line : h_->loggers->logger->Lines()) all += line + "\n";
  for (const char* want : {"Failed to convert latest to semver ", "Assuming version 'latest' is '0.0.0-alpha'",
                           "Assuming version 'build-20200830.1' is '20200830.1.0-alpha'",
                           "major/minor/patch in build-20200830.1 is over the limit, treating as 0.0.0-alpha"}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  }
}

TEST_P(OrdinalsTest, SequenceOfPreReleases) {
  struct Step {
    const char* name;
    std::map<std::string, std::int64_t> after;
  };
  const Step steps[] = {
      {"1.0.0-alpha", {{"1.0.0-alpha", b}}},
      {"1.0.0-beta", {{"1.0.0-alpha", b}, {"1.0.0-beta", b + 100}}},
      {"1.0.0-0", {{"1.0.0-0", b}, {"1.0.0-alpha", b + 100}, {"1.0.0-beta", b + 200}}},
      {"1.0.0", {{"1.0.0-0", b}, {"1.0.0-alpha", b + 100}, {"1.0.0-beta", b + 200}, {"1.0.0", b + 999900}}},
      {"1.0.0-rc.1",
       {{"1.0.0-0", b}, {"1.0.0-alpha", b + 100}, {"1.0.0-beta", b + 200}, {"1.0.0-rc.1", b + 300},
        {"1.0.0", b + 999900}}},
      {"1.0.0-beta.2",
       {{"1.0.0-0", b}, {"1.0.0-alpha", b + 100}, {"1.0.0-beta", b + 200}, {"1.0.0-beta.2", b + 300},
        {"1.0.0-rc.1", b + 400}, {"1.0.0", b + 999900}}},
      // Equal releases share the release slot; nothing moves.
      {"v1.0", {{"1.0.0-0", b}, {"1.0.0-alpha", b + 100}, {"1.0.0-beta", b + 200}, {"1.0.0-beta.2", b + 300},
                {"1.0.0-rc.1", b + 400}, {"1.0.0", b + 999900}, {"v1.0", b + 999900}}},
  };
  auto pkg = NewPackage();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Place(pkg, s.name);
    EXPECT_EQ(Ordinals(pkg), s.after);
  }
}

TEST_P(OrdinalsTest, BucketZero) {
  auto pkg = NewPackage();
  Place(pkg, "0.0.0-alpha");
  Place(pkg, "0.0.0-beta");  // ends at c = 100, so takes 0 and pushes alpha up
  EXPECT_EQ(Ordinals(pkg), (std::map<std::string, std::int64_t>{{"0.0.0-alpha", 100}, {"0.0.0-beta", 0}}));
  Place(pkg, "0.0.0-gamma");
  EXPECT_EQ(Ordinals(pkg)["0.0.0-gamma"], 200);

  auto names = NewPackage();
  for (const char* n : {"latest", "nightly", "snapshot"}) Place(names, n);
  EXPECT_EQ(Order(names), (std::vector<std::string>{"snapshot", "nightly", "latest"}));
  EXPECT_EQ(Ordinals(names)["latest"], 200);
}

TEST_P(OrdinalsTest, BuildIdentifiersAndTheWindow) {
  auto pkg = NewPackage();
  Place(pkg, "1.0.0-alpha");
  Place(pkg, "1.0.0+b1");  // above the pre-releases, below the release
  EXPECT_EQ(Ordinals(pkg)["1.0.0+b1"], b + 100);
  Place(pkg, "1.0.0+b2");  // equal to b1: takes its slot, pushes it up
  EXPECT_EQ(Ordinals(pkg)["1.0.0+b2"], b + 100);
  EXPECT_EQ(Ordinals(pkg)["1.0.0+b1"], b + 200);

  // A row past the first 100 slots takes no part in the comparison, but
  // moves up with the bucket's shift.
  auto far = NewPackage();
  Place(far, "1.0.0-zzz", b + 10000);
  Place(far, "1.0.0-beta");
  EXPECT_EQ(Ordinals(far)["1.0.0-beta"], b);
  EXPECT_EQ(Ordinals(far)["1.0.0-zzz"], b + 10100);
}

TEST_P(OrdinalsTest, OrdinalsOffTheSlots) {
  auto pkg = NewPackage();
  Place(pkg, "1.0.0-a");  // b
  Place(pkg, "1.0.0-c");  // b + 100
  auto update = [&](const model::records::MetadataPackage& p, const std::string& name, std::int64_t ordinal) {
    auto v = std::make_shared<m::version::Model>();
    v->Pkgid = p.Pkgid;
    v->Name = name;
    v->Ordinal = ordinal;
    ASSERT_TRUE(h_->InTransaction([&](const zv::Context& ctx) { return h_->versions->Update(ctx, *v).status; }));
  };
  update(pkg, "1.0.0-a", 0);  // keeps the stored ordinal
  EXPECT_EQ(Ordinals(pkg)["1.0.0-a"], b);
  update(pkg, "1.0.0-c", b + 50);
  EXPECT_EQ(Ordinals(pkg)["1.0.0-c"], b + 50);
  // Placed on the off-slot ordinal of c, which moves by 1.
  Place(pkg, "1.0.0-b");
  EXPECT_EQ(Ordinals(pkg),
            (std::map<std::string, std::int64_t>{{"1.0.0-a", b}, {"1.0.0-b", b + 50}, {"1.0.0-c", b + 51}}));
  update(pkg, "1.0.0-a", b + 999900);  // a release slot shifts nothing
  EXPECT_EQ(Ordinals(pkg),
            (std::map<std::string, std::int64_t>{{"1.0.0-a", b + 999900}, {"1.0.0-b", b + 50}, {"1.0.0-c", b + 51}}));

  // An update to a new ordinal at a bucket's bottom is written one above it
  // and shifts by 1 the versions from there to the next slot.
  auto two = NewPackage();
  Place(two, "2.0.0-x", 200000000000001);
  Place(two, "2.0.0-y", 200000000000050);
  Place(two, "2.0.0-z", 200000000000200);
  update(two, "2.0.0-z", 200000000000000);
  EXPECT_EQ(Ordinals(two), (std::map<std::string, std::int64_t>{{"2.0.0-x", 200000000000002},
                                                                {"2.0.0-y", 200000000000051},
                                                                {"2.0.0-z", 200000000000001}}));
}

// Negative explicit ordinals have their buckets below them (floor division):
// a shift never reaches the versions at and above zero.
TEST_P(OrdinalsTest, NegativeOrdinalsShiftTheirOwnBucketOnly) {
  auto pkg = NewPackage();
  Place(pkg, "0.0.0-a");
  const std::int64_t at = Ordinals(pkg)["0.0.0-a"];
  Place(pkg, "x-100", -100);  // a slot: [-100, -100) moves nothing
  Place(pkg, "x-150", -150);  // off the slots: [-150, -100) is empty
  Place(pkg, "x-199", -199);  // [-199, -100): x-150 moves by 1
  EXPECT_EQ(Ordinals(pkg), (std::map<std::string, std::int64_t>{
                               {"0.0.0-a", at}, {"x-100", -100}, {"x-150", -149}, {"x-199", -199}}));
}

#ifndef ZV_SERVER_DIALECTS
TEST(CalcOrdinalAuxTest, Candidates) {
  auto row = [](const std::string& name, std::int64_t ordinal) {
    model::records::MetadataVersion r;
    r.Name = name;
    r.Ordinal = ordinal;
    return r;
  };
  auto v = util::semver::ParseTolerant("1.0.0-beta");
  ASSERT_TRUE(v.has_value());
  struct Case {
    const char* what;
    std::vector<model::records::MetadataVersion> rows;
    std::int64_t want;
  };
  const Case cases[] = {
      {"below only", {row("1.0.0-alpha", b)}, b + 100},
      {"above only", {row("1.0.0-rc", b)}, b},
      {"between", {row("1.0.0-alpha", b), row("1.0.0-rc", b + 100)}, b + 100},
      {"rows off the slots", {row("1.0.0-alpha", b + 150), row("1.0.0-rc", b + 170)}, b + 170},
      {"equal ranks above, off the candidate", {row("1.0.0-beta", b + 300)}, b + 100},
      {"equal ranks above, on the candidate", {row("1.0.0-beta", b + 50)}, b + 50},
      {"unreadable names by digit runs", {row("release-1", b + 500)}, b + 600},
      {"over-limit row keeps its numbers", {row("99999.1.0-rc", b)}, b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(calcOrdinalAux(b, c.rows, *v), c.want);
  }
  EXPECT_EQ(calcOrdinalAux(0, {}, *v), 0);  // c ends at 100 in bucket 0
}
#endif

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, OrdinalsTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, OrdinalsTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace
}  // namespace zv::metadata::db::storage::versions::testing
