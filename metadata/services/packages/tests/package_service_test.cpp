// The package service over a real store: upserts (create, pkgid change,
// refusals, write priority), times and statistics at creation, the guard of
// the latest version name, giving up semantic versioning, the count cache
// and permission-filtered finds. On SQLite, or PostgreSQL when built with
// ZV_SERVER_DIALECTS.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "metadata/services/packages/queryparser/query_parser.h"
#include "metadata/services/packages/rules.h"
#include "metadata/services/packages/testing/service_fixture.h"
#include "platform/testing/sync.h"

namespace zv::metadata::services::packages::testing {
namespace {

using namespace std::chrono_literals;

template <class T>
Status AsStatus(const Result<T>& r) {
  if (r) return Ok();
  return Fail(r.error());
}

class PackageServiceTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override { Open(ServiceConfig()); }
  void Open(m::Config config) {
    s_ = Services::Open(GetParam(), std::move(config));
    ASSERT_NE(s_, nullptr);
    svc_ = s_->package_service;
  }

  // The body decoded as the REST handler does, upserted in a transaction.
  Result<bool> Upsert(const std::string& pkgid, const Json& body, std::int64_t level = 200) {
    auto request = m::package::FromRequestModel(body, level, true);
    if (!request) return Fail(request.error());
    Result<bool> created = false;
    auto st = s_->InTransaction([&](const zv::Context& ctx) -> Status {
      created = svc_->Upsert(ctx, pkgid, **request, body);
      return created ? Ok() : Status(Fail(created.error()));
    });
    if (!st) return Fail(st.error());
    return created;
  }
  Status Create(const PackagePtr& p) {
    return s_->InTransaction([&](const zv::Context& ctx) { return svc_->Create(ctx, p); });
  }
  PackagePtr Stored(const std::string& pkgid) {
    auto got = s_->side->storage->FindByPkgId(s_->h->ctx, pkgid, db::storage::packages::testing::AllComponents());
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got ? *got : nullptr;
  }
  static std::vector<std::string> LicenseNames(const PackagePtr& p) {
    std::vector<std::string> out;
    if (p && p->Licenses) for (const auto& l : *p->Licenses) out.push_back(l->Name);
    return out;
  }

  std::unique_ptr<Services> s_;
  std::shared_ptr<PackageService> svc_;
};

TEST_P(PackageServiceTest, UpsertCreatesUpdatesAndRefusesAlteredPkgids) {
  struct Case {
    const char* name;
    bool stored_before;  // "npm://old" is stored first
    std::string path_pkgid;
    Json body;
    std::string error;  // empty: succeeds
    bool created;
    std::vector<std::string> stored_after;
  };
  const Json base = {{"name", "pkg"}, {"package_type", "npm"}};
  auto with = [&](Json extra) {
    Json b = base;
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  };
  const std::vector<Case> cases = {
      {"create", false, "npm://old", with({{"pkgid", "npm://old"}}), "", true, {"npm://old"}},
      {"create without a body pkgid", false, "npm://old", base, "package creation does not allow altering the pkgid",
       false, {}},
      {"create with another pkgid", false, "npm://old", with({{"pkgid", "npm://new"}}),
       "package creation does not allow altering the pkgid", false, {}},
      {"empty path pkgid", false, "", with({{"pkgid", "npm://old"}}),
       "upsert package failed. Bad argument, package id cannot be empty", false, {}},
      {"update", true, "npm://old", with({{"pkgid", "npm://old"}, {"website", "https://w"}}), "", false,
       {"npm://old"}},
      {"pkgid change", true, "npm://old", with({{"pkgid", "npm://new"}}), "", false, {"npm://new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(ServiceConfig());
    if (c.stored_before) {
      ASSERT_TRUE(Create(Package("npm://old", {})).has_value());
    }
    auto got = Upsert(c.path_pkgid, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.created);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
    }
    std::vector<std::string> stored;
    for (const auto* id : {"npm://old", "npm://new"}) {
      if (Stored(id) != nullptr) stored.push_back(id);
    }
    EXPECT_EQ(stored, c.stored_after);
  }
}

TEST_P(PackageServiceTest, AWeakerWriterKeepsTheGuardedLicensesOfAStrongerOne) {
  struct Case {
    std::int64_t level;
    std::vector<std::string> licenses;
    std::int64_t stored_level;
  };
  for (const auto& c : {Case{100, {"A"}, 200}, Case{300, {"B"}, 300}}) {
    SCOPED_TRACE(c.level);
    Open(ServiceConfig());
    const Json first = {{"pkgid", "npm://p"}, {"name", "p"}, {"package_type", "npm"},
                        {"licenses", Json::array({{{"name", "A"}}})}};
    ASSERT_TRUE(Upsert("npm://p", first, 200).has_value());
    const Json patch = {{"pkgid", "npm://p"}, {"licenses", Json::array({{{"name", "B"}}})},
                        {"description", "new text"}};
    auto got = Upsert("npm://p", patch, c.level);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    auto stored = Stored("npm://p");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(LicenseNames(stored), c.licenses);
    EXPECT_EQ(stored->Description, "new text");
    EXPECT_EQ(stored->MinWriteLevel, c.stored_level);
  }
}

TEST_P(PackageServiceTest, CreationSumsDownloadsIntoTheVersionsAndThePackage) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> repo_downloads;
    std::optional<std::int64_t> version_downloads;  // the version's stats as sent
    std::optional<std::pair<std::int64_t, std::int64_t>> package_stats;  // followers, downloads
    std::optional<std::int64_t> want_version;
    std::optional<std::pair<std::int64_t, std::int64_t>> want_package;
  };
  const std::vector<Case> cases = {
      {"repositories only", {3, 4}, std::nullopt, std::pair{2, 10}, 7, std::pair{2, 17}},
      {"repositories and version stats", {3, 4}, 5, std::pair{2, 10}, 12, std::pair{2, 22}},
      {"no downloads anywhere", {0}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"no downloads, stats kept", {0}, std::nullopt, std::pair{2, 10}, std::nullopt, std::pair{2, 10}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkgid = "npm://s" + std::to_string(n++);
    auto v = Version(pkgid, "1.0.0");
    v->Repos->clear();
    int r = 0;
    for (auto d : c.repo_downloads) {
      auto repo = std::make_shared<m::version::repo::Model>();
      repo->Name = "repo" + std::to_string(r++);
      repo->Type = "local";
      repo->LeadFilePath = pkgid + "/a.jar";
      repo->DownloadCount = d;
      v->Repos->push_back(repo);
    }
    if (c.version_downloads) {
      v->Stats = std::make_shared<m::version::stat::Model>();
      v->Stats->DownloadCount = *c.version_downloads;
    }
    auto p = Package(pkgid, {v});
    if (c.package_stats) {
      p->Stats = std::make_shared<m::package::stat::Model>();
      p->Stats->FollowerCount = c.package_stats->first;
      p->Stats->DownloadCount = c.package_stats->second;
    }
    ASSERT_TRUE(Create(p).has_value());
    if (c.want_version) {
      ASSERT_NE(v->Stats, nullptr);
      EXPECT_EQ(v->Stats->DownloadCount, *c.want_version);
    } else {
      EXPECT_EQ(v->Stats, nullptr);
    }
    if (c.want_package) {
      ASSERT_NE(p->Stats, nullptr);
      EXPECT_EQ(p->Stats->FollowerCount, c.want_package->first);
      EXPECT_EQ(p->Stats->DownloadCount, c.want_package->second);
    } else {
      EXPECT_EQ(p->Stats, nullptr);
    }
  }
}

TEST_P(PackageServiceTest, CreationStampsTimesInUtcAndTakesTheLatestModifiedOfTheVersions) {
  auto alone = Package("npm://alone", {});
  ASSERT_TRUE(Create(alone).has_value());
  EXPECT_EQ(alone->Modified, alone->Created);
  EXPECT_EQ(alone->Created.offset_seconds, 0);
  EXPECT_FALSE(alone->Created.IsZero());

  auto later = Version("npm://two", "1.0.0");
  later->Modified = alone->Created;
  later->Modified.unix_seconds += 3600;
  auto unset = Version("npm://two", "2.0.0");
  auto two = Package("npm://two", {later, unset});
  ASSERT_TRUE(Create(two).has_value());
  EXPECT_EQ(unset->Modified, two->Created) << "a version without a time takes the creation time";
  EXPECT_EQ(later->Created, two->Created);
  EXPECT_EQ(two->Modified, later->Modified);
  EXPECT_EQ(two->LatestVersionName, "2.0.0");
  EXPECT_TRUE(two->RespectsSemver);
}

TEST_P(PackageServiceTest, APatchNamingTheLatestVersionNameKeepsTheStoredName) {
  ASSERT_TRUE(Create(Package("npm://p", {Version("npm://p", "1.0.0"), Version("npm://p", "2.0.0")})).has_value());
  const Json patch = {{"pkgid", "npm://p"}, {"latest_version_name", "9.9.9"}, {"description", "patched"}};
  auto got = Upsert("npm://p", patch);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto stored = Stored("npm://p");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->LatestVersionName, "2.0.0");
  EXPECT_EQ(stored->Description, "patched");
}

TEST_P(PackageServiceTest, GivingUpSemanticVersioningTakesTheMostRecentlyModifiedStoredVersion) {
  // 1.0.0 was modified last, 2.0.0 leads by precedence.
  ASSERT_TRUE(Create(Package("npm://p", {Version("npm://p", "1.0.0", 1700002000),
                                         Version("npm://p", "2.0.0", 1700001000)}))
                  .has_value());
  auto before = Stored("npm://p");
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(before->LatestVersionName, "2.0.0");
  ASSERT_TRUE(before->RespectsSemver);

  const Json patch = {{"pkgid", "npm://p"},
                      {"versions", Json::array({{{"name", "nightly-build"},
                                                 {"modified", "2023-01-01T00:00:00Z"},
                                                 {"repos", Json::array({{{"name", "repo1"},
                                                                         {"type", "local"},
                                                                         {"lead_file_path", "p/n.jar"}}})}}})}};
  auto got = Upsert("npm://p", patch);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto after = Stored("npm://p");
  ASSERT_NE(after, nullptr);
  EXPECT_FALSE(after->RespectsSemver);
  EXPECT_EQ(after->LatestVersionName, "1.0.0");
  ASSERT_TRUE(after->Tags.has_value());
  ASSERT_EQ(after->Tags->size(), 1u);
  EXPECT_EQ((*after->Tags)[0]->Value, "tag-1.0.0");
}

TEST_P(PackageServiceTest, TheCountIsServedFromTheCacheWithinItsExpiry) {
  const zv::Context ctx = s_->h->ctx;
  ASSERT_TRUE(Create(Package("npm://a", {})).has_value());
  ASSERT_EQ(svc_->CountPackages(ctx).value_or(-2), 1);
  ASSERT_TRUE(Create(Package("npm://b", {})).has_value());
  EXPECT_EQ(svc_->CountPackages(ctx).value_or(-2), 1) << "within the expiry";

  Open(ServiceConfig(20, 0s));
  ASSERT_TRUE(Create(Package("npm://a", {})).has_value());
  ASSERT_EQ(svc_->CountPackages(ctx).value_or(-2), 1);
  ASSERT_TRUE(Create(Package("npm://b", {})).has_value());
  EXPECT_EQ(svc_->CountPackages(ctx).value_or(-2), 1) << "no expiry: the first count stays";

  Open(ServiceConfig(20, 20ms));
  ASSERT_TRUE(Create(Package("npm://a", {})).has_value());
  ASSERT_EQ(svc_->CountPackages(ctx).value_or(-2), 1);
  ASSERT_TRUE(Create(Package("npm://b", {})).has_value());
  std::int64_t count = 1;
  platform::testing::Eventually([&] { return (count = svc_->CountPackages(ctx).value_or(-2)) != 1; }, 10s, 5ms);
  EXPECT_EQ(count, 2) << "after the expiry the store is asked again";
}

TEST_P(PackageServiceTest, FindsAnswerOnlyWhatTheCallerMayRead) {
  ASSERT_TRUE(Create(Package("npm://open", {Version("npm://open", "1.0.0")})).has_value());
  ASSERT_TRUE(Create(Package("npm://closed", {Version("npm://closed", "1.0.0")})).has_value());
  s_->filter->pkgids = std::set<std::string>{"npm://open"};
  const zv::Context ctx = s_->h->ctx;

  auto closed = svc_->FindByPkgid(ctx, "npm://closed");
  ASSERT_TRUE(closed.has_value()) << closed.error().Text();
  EXPECT_EQ(*closed, nullptr);
  auto open = svc_->FindByPkgid(ctx, "npm://open");
  ASSERT_TRUE(open.has_value());
  ASSERT_NE(*open, nullptr);
  EXPECT_TRUE((*open)->Versions.has_value()) << "the full projection";

  auto by_name = svc_->FindByName(ctx, "npm://", false);
  ASSERT_TRUE(by_name.has_value()) << by_name.error().Text();
  ASSERT_EQ(by_name->size(), 1u);
  EXPECT_EQ((*by_name)[0]->Pkgid, "npm://open");

  struct Refusal {
    Status status;
    const char* text;
  };
  for (const auto& r : std::vector<Refusal>{
           Refusal{AsStatus(svc_->FindByPkgid(ctx, "")),
                   "find package by id failed. Bad argument, package id cannot be empty"},
           Refusal{AsStatus(svc_->FindByName(ctx, "", true)),
                   "find package by name failed. bad argument, package name cannot be empty"},
           Refusal{AsStatus(svc_->Delete(ctx, "")),
                   "delete package failed. bad argument, package id cannot be empty"},
           Refusal{svc_->Create(ctx, nullptr), "create package failed: bad argument, package cannot be nil"},
           Refusal{svc_->Create(ctx, std::make_shared<PackageModel>()),
                   "create package failed: bad argument, package name cannot be empty,bad argument, package type "
                   "cannot be empty"},
       }) {
    ASSERT_FALSE(r.status.has_value()) << r.text;
    EXPECT_EQ(r.status.error().Text(), r.text);
  }
}

// The paging of the permission filter through the service: limit 10, two
// fetches, three readable rows in the first page and nine or six of the
// next ten.
TEST_P(PackageServiceTest, SearchesPagePastUnreadablePackagesWithinTheFetchBudget) {
  Open(ServiceConfig(2));
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(Create(Package(fmt::format("npm://p{:02}", i), {})).has_value());
  }
  struct Case {
    std::set<int> readable;
    std::size_t want;
    bool exhausted;
  };
  for (const auto& c : {Case{{0, 1, 2, 10, 11, 12, 13, 14, 15, 16, 17, 18}, 10, false},
                        Case{{0, 1, 2, 10, 11, 12, 13, 14, 15}, 9, true}}) {
    SCOPED_TRACE(c.want);
    std::set<std::string> ids;
    for (int i : c.readable) ids.insert(fmt::format("npm://p{:02}", i));
    s_->filter->pkgids = ids;
    PackageQuery query;
    query.Limit = 10;
    query.Sort.Ascending = {"name"};
    const auto before = query.Limit;
    auto got = svc_->FindByQueryWithVersionsCount(s_->h->ctx, query);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->entries.size(), c.want);
    EXPECT_EQ(got->exhausted, c.exhausted);
    EXPECT_EQ(query.Limit, before) << "the caller's query is left alone";
  }
}

TEST_P(PackageServiceTest, AFieldNamedTwiceUnderOrFindsEither) {
  for (const auto* id : {"npm://a", "npm://b", "npm://c"}) ASSERT_TRUE(Create(Package(id, {})).has_value());
  PackageQuery query;
  ASSERT_TRUE(svc_->QueryParser("$or", "pkgid", Operand("npm://a"), query).has_value());
  ASSERT_TRUE(svc_->QueryParser("$or", "pkgid", Operand("npm://b"), query).has_value());
  query.Sort.Ascending = {"name"};
  auto got = svc_->FindByQueryWithVersionsCount(s_->h->ctx, query);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::string> ids;
  for (const auto& p : got->entries) ids.push_back(p->Pkgid);
  EXPECT_EQ(ids, (std::vector<std::string>{"npm://a", "npm://b"}));
}

INSTANTIATE_TEST_SUITE_P(
#ifdef ZV_SERVER_DIALECTS
    Postgres, PackageServiceTest, ::testing::Values(Dialect::kPostgres)
#else
    Sqlite, PackageServiceTest, ::testing::Values(Dialect::kSqlite)
#endif
);

}  // namespace
}  // namespace zv::metadata::services::packages::testing
