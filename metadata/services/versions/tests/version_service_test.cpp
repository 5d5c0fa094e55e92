// The version service over a real store: the package's main fields after a
// create, times and statistics, the finds through the permission filter,
// the refusals, and searches by tag and by checksum beside a name. On
// SQLite, or PostgreSQL when built with ZV_SERVER_DIALECTS.
#include <gtest/gtest.h>

#include "metadata/services/packages/testing/service_fixture.h"

namespace zv::metadata::services::versions {
namespace {

using packages::testing::Dialect;
using packages::testing::Package;
using packages::testing::Services;
using packages::testing::Version;
using db::storage::versions::testing::File;
namespace m = model;

class VersionServiceTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    s_ = Services::Open(GetParam());
    ASSERT_NE(s_, nullptr);
    svc_ = s_->version_service;
    ASSERT_TRUE(s_->InTransaction([&](const zv::Context& ctx) {
                    return s_->package_service->Create(ctx, Package("npm://p", {Version("npm://p", "1.0.0")}));
                  }).has_value());
  }
  Status Create(const VersionPtr& v) {
    return s_->InTransaction([&](const zv::Context& ctx) { return svc_->Create(ctx, v); });
  }
  std::vector<std::string> Names(const std::vector<VersionPtr>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v->Pkgid + "@" + v->Name);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<Services> s_;
  std::shared_ptr<VersionService> svc_;
};

TEST_P(VersionServiceTest, OnlyANewLatestVersionWritesThePackagesMainFieldsOnce) {
  ASSERT_TRUE(Create(Version("npm://p", "2.0.0")).has_value());
  EXPECT_EQ(s_->packages->main_field_writes, 1);
  EXPECT_EQ(s_->Text("SELECT latest_version_name FROM md_packages WHERE pkgid = 'npm://p'"), "2.0.0");
  auto stored =
      s_->side->storage->FindByPkgId(s_->h->ctx, "npm://p", {metadata::common::queries::PackageComponent::kTags});
  ASSERT_TRUE(stored.has_value() && *stored != nullptr);
  ASSERT_TRUE((*stored)->Tags.has_value());
  ASSERT_EQ((*stored)->Tags->size(), 1u);
  EXPECT_EQ((*stored)->Tags->front()->Value, "tag-2.0.0") << "the main fields follow the new latest version";

  ASSERT_TRUE(Create(Version("npm://p", "1.5.0")).has_value());
  EXPECT_EQ(s_->packages->main_field_writes, 1) << "an older version writes nothing to the package";
  EXPECT_EQ(s_->Text("SELECT latest_version_name FROM md_packages WHERE pkgid = 'npm://p'"), "2.0.0");
}

TEST_P(VersionServiceTest, CreationSetsTimesAndSumsRepositoryDownloads) {
  auto unset = Version("npm://p", "2.0.0", 0, "repo1", 2);
  auto second = std::make_shared<m::version::repo::Model>(*unset->Repos->front());
  second->Name = "repo2";
  second->DownloadCount = 5;
  unset->Repos->push_back(second);
  ASSERT_TRUE(Create(unset).has_value());
  EXPECT_FALSE(unset->Created.IsZero());
  EXPECT_EQ(unset->Modified, unset->Created);
  ASSERT_NE(unset->Stats, nullptr);
  EXPECT_EQ(unset->Stats->DownloadCount, 7);

  auto given = Version("npm://p", "3.0.0", 1600000000);
  ASSERT_TRUE(Create(given).has_value());
  EXPECT_EQ(given->Modified.unix_seconds, 1600000000) << "a given time is kept";
  EXPECT_EQ(given->Stats, nullptr) << "no downloads: the stats stay as sent";
}

TEST_P(VersionServiceTest, FindsRefuseEmptyArgumentsAndAnswerOnlyReadableVersions) {
  const zv::Context ctx = s_->h->ctx;
  auto found = svc_->FindByPkgidAndName(ctx, "npm://p", "1.0.0");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->Name, "1.0.0");
  EXPECT_TRUE((*found)->Repos.has_value()) << "the full projection";

  s_->filter->pkgids = std::set<std::string>{"npm://other"};
  auto hidden = svc_->FindByPkgidAndName(ctx, "npm://p", "1.0.0");
  ASSERT_TRUE(hidden.has_value()) << hidden.error().Text();
  EXPECT_EQ(*hidden, nullptr);
  auto by_name = svc_->FindByName(ctx, "1.0", false);
  ASSERT_TRUE(by_name.has_value());
  EXPECT_TRUE(by_name->empty());

  struct Case {
    std::string pkgid, name, text;
  };
  for (const auto& c : {Case{"", "1.0.0", "find by pkgid version failed: bad argument, package id cannot be empty"},
                        Case{"npm://p", "", "find by pkgid version failed: bad argument, version name cannot be empty"},
                        Case{"", "", "find by pkgid version failed: bad argument, version name cannot be empty,bad "
                                     "argument, package id cannot be empty"}}) {
    auto got = svc_->FindByPkgidAndName(ctx, c.pkgid, c.name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.text);
    auto deleted = svc_->Delete(ctx, c.pkgid, c.name);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().Text(), c.text.substr(std::string("find by pkgid version failed: ").size()));
  }
  EXPECT_EQ(s_->h->Count("md_versions"), 1) << "nothing deleted";
  auto empty = svc_->FindByName(ctx, "", true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "bad argument, version name cannot be empty");
}

TEST_P(VersionServiceTest, SearchesKeepOtherCriteriaBesideAChecksum) {
  for (const auto& [name, hash] : std::vector<std::pair<std::string, char>>{{"2.0.0", 'a'}, {"3.0.0", 'a'},
                                                                           {"4.0.0", 'b'}}) {
    auto v = Version("npm://p", name);
    v->Files = std::vector{File(name + ".jar", hash)};
    ASSERT_TRUE(Create(v).has_value());
  }
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> criteria;  // key, value under "$and"
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"checksum", {{"checksum", std::string(64, 'a')}}, {"npm://p@2.0.0", "npm://p@3.0.0"}},
      {"checksum by sha1", {{"checksum", std::string(40, 'a')}}, {"npm://p@2.0.0", "npm://p@3.0.0"}},
      {"checksum beside a name", {{"checksum", std::string(64, 'a')}, {"name", "3.0.0"}}, {"npm://p@3.0.0"}},
      {"a name beside a checksum", {{"name", "3.0.0"}, {"checksum", std::string(64, 'a')}}, {"npm://p@3.0.0"}},
      {"tag", {{"tag.value", "tag-4.0.0"}}, {"npm://p@4.0.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VersionQuery query;
    for (const auto& [key, value] : c.criteria) {
      ASSERT_TRUE(svc_->QueryParser("$and", key, Operand(value), query).has_value());
    }
    query.Projection = std::vector<metadata::common::queries::VersionComponent>{};
    auto got = svc_->FindByQuery(s_->h->ctx, query);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Names(got->entries), c.want);
  }
}

TEST_P(VersionServiceTest, UpdatesWriteTheVersionAndRefuseIncompleteModels) {
  auto v = Version("npm://p", "1.0.0");
  auto tag = std::make_shared<m::version::tag::Model>();
  tag->Value = "renamed";
  v->Tags = std::vector{tag};
  ASSERT_TRUE(s_->InTransaction([&](const zv::Context& ctx) { return svc_->Update(ctx, v); }).has_value());
  EXPECT_EQ(s_->Text("SELECT value FROM md_ver_tags"), "renamed");

  auto bad = svc_->Update(s_->h->ctx, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "update version failed: bad argument, version cannot be nil");
  auto create_bad = svc_->Create(s_->h->ctx, std::make_shared<VersionModel>());
  ASSERT_FALSE(create_bad.has_value());
  EXPECT_EQ(create_bad.error().Text(),
            "create version failed: bad argument, version name cannot be empty,bad argument, package id cannot be "
            "empty");
}

// A PATCH is merged in the service: the fields the body names change, a
// writer weaker than the stored level keeps the guarded licenses (the
// fixture guards them) and the stored level, and the path's pkgid and name
// win over the body's. A missing version reads no patch and writes nothing.
TEST_P(VersionServiceTest, PatchMergesTheBodyAndWeighsTheWriter) {
  struct Case {
    std::int64_t level;
    std::string want_license;
    std::int64_t want_level;
  } cases[] = {{100, "A", 200}, {200, "B", 200}, {300, "B", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto stored = Version("npm://p", "1.0.0");
    stored->MinWriteLevel = 200;
    auto license = std::make_shared<m::version::license::Model>();
    license->Name = "A";
    stored->Licenses = std::vector{license};
    ASSERT_TRUE(s_->InTransaction([&](const zv::Context& ctx) { return svc_->Update(ctx, stored); }).has_value());

    const m::common::Json body = {{"pkgid", "npm://other"},
                                  {"name", "9.9.9"},
                                  {"licenses", {{{"name", "B"}}}},
                                  {"tags", {{{"value", "patched"}}}}};
    auto request = m::version::FromRequestModel(body, c.level, true);
    ASSERT_TRUE(request.has_value()) << request.error().Text();
    Result<bool> patched = false;
    ASSERT_TRUE(s_->InTransaction([&](const zv::Context& ctx) -> Status {
                    patched = svc_->Patch(ctx, "npm://p", "1.0.0", [&] {
                      return Result<VersionService::VersionPatch>(
                          VersionService::VersionPatch{*request, body, c.level});
                    });
                    return patched ? Ok() : Status(Fail(patched.error()));
                  }).has_value());
    EXPECT_TRUE(*patched);
    EXPECT_EQ(s_->Text("SELECT value FROM md_ver_tags"), "patched");
    EXPECT_EQ(s_->Text("SELECT name FROM md_ver_licenses"), c.want_license);
    auto found = svc_->FindByPkgidAndName(s_->h->ctx, "npm://p", "1.0.0");
    ASSERT_TRUE(found.has_value() && *found != nullptr) << "the path's pkgid and name, not the body's";
    EXPECT_EQ((*found)->MinWriteLevel, c.want_level);
  }

  bool read = false;
  Result<bool> missing = true;
  ASSERT_TRUE(s_->InTransaction([&](const zv::Context& ctx) -> Status {
                  missing = svc_->Patch(ctx, "npm://p", "7.0.0", [&] {
                    read = true;
                    return Result<VersionService::VersionPatch>(Fail(Error("must not be read")));
                  });
                  return missing ? Ok() : Status(Fail(missing.error()));
                }).has_value());
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(read);

  Result<bool> refused = true;
  (void)s_->InTransaction([&](const zv::Context& ctx) -> Status {
    refused = svc_->Patch(ctx, "npm://p", "1.0.0",
                          [] { return Result<VersionService::VersionPatch>(Fail(Error("bad body"))); });
    return Ok();
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "bad body") << "the reader's error passes unchanged";
  EXPECT_EQ(s_->Text("SELECT value FROM md_ver_tags"), "patched") << "nothing written";
}

TEST_P(VersionServiceTest, DeletesAVersionOnceAndItsPackageStays) {
  for (bool want : {true, false}) {
    Result<bool> deleted = false;
    ASSERT_TRUE(s_->InTransaction([&](const zv::Context& ctx) -> Status {
                    deleted = svc_->Delete(ctx, "npm://p", "1.0.0");
                    return deleted ? Ok() : Status(Fail(deleted.error()));
                  }).has_value());
    EXPECT_EQ(*deleted, want);
  }
  EXPECT_EQ(s_->h->Count("md_versions"), 0);
  Result<bool> gone = false;
  ASSERT_TRUE(s_->InTransaction([&](const zv::Context& ctx) -> Status {
                  gone = s_->package_service->Delete(ctx, "npm://p");
                  return gone ? Ok() : Status(Fail(gone.error()));
                }).has_value());
  EXPECT_TRUE(*gone);
  EXPECT_EQ(s_->h->Count("md_packages"), 0);
}

INSTANTIATE_TEST_SUITE_P(
#ifdef ZV_SERVER_DIALECTS
    Postgres, VersionServiceTest, ::testing::Values(Dialect::kPostgres)
#else
    Sqlite, VersionServiceTest, ::testing::Values(Dialect::kSqlite)
#endif
);

}  // namespace
}  // namespace zv::metadata::services::versions
