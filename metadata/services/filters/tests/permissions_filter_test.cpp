// The permission filter over repository paths stored in SQLite, with an
// access control list of fixed users and grants, and the paged search's
// worked examples.
#include "metadata/services/filters/permissions_filter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "commons/log/testing/recording_logger.h"
#include "metadata/services/filters/tests/path_store.h"
#include "metadata/services/testing/grants_acl.h"

namespace zv::metadata::services::filters {
namespace {

namespace acl = ::zv::accessclient::permissions_cache;
namespace ac_models = ::zv::accessclient::models;
using testing::Caller;
using model::records::MetadataPackage;
using model::records::MetadataVersion;

using GrantsAcl = services::testing::GrantsAcl;

VersionModel Version(std::int64_t id, std::vector<testing::Path> repos, bool with_list = true) {
  return testing::Version(id, with_list ? std::optional(std::move(repos)) : std::nullopt);
}

class PermissionsFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(store_.Open());
    // Repositories: 1 libs (local), 2 secret (Local), 3 all (virtual).
    store_.Repo(1, "libs", "local");
    store_.Repo(2, "secret", "Local");
    store_.Repo(3, "all", "virtual");
    // Packages: p1 (versions 1, 2), p2 (version 3), p3 (no version).
    for (std::int64_t p = 1; p <= 3; ++p) store_.Package(p, "p" + std::to_string(p));
    // Version 1 in libs at a/b; version 2 in secret at s; version 3 in all.
    store_.Version(1, 1, {{1, "a/b"}});
    store_.Version(2, 1, {{2, "s"}});
    store_.Version(3, 2, {{3, "v"}});
    // Files: 10 in version 1, 20 in version 2, 30 in no version.
    for (auto [file, version] : {std::pair{10, 1}, std::pair{20, 2}, std::pair{30, 0}}) store_.File(file, version);
    acl_->grants["alice"] = {"libs"};
    acl_->grants["bob"] = {"libs", "secret"};
    acl_->admins = {"root"};
    filter_ = NewPermissionsFilterWithLogger(acl_, store_.Dao(), log_);
  }
  int Checks() {
    std::lock_guard<std::mutex> g(acl_->mu);
    return acl_->checks + acl_->admin_checks;
  }
  static std::vector<std::string> RepoNames(const VersionModel& v) {
    std::vector<std::string> out;
    if (v->Repos) for (const auto& r : *v->Repos) out.push_back(r->Name);
    return out;
  }

  testing::PathStore store_;
  std::shared_ptr<GrantsAcl> acl_ = std::make_shared<GrantsAcl>();
  std::shared_ptr<commons::log::testing::RecordingLogger> log_ =
      std::make_shared<commons::log::testing::RecordingLogger>();
  std::shared_ptr<PermissionsFilter> filter_;
};

TEST_F(PermissionsFilterTest, EmptyListsAndAdministratorsCostNothing) {
  auto none = filter_->Versions(Caller("alice"), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->kept.empty());
  EXPECT_FALSE(none->dropped);
  EXPECT_EQ(Checks(), 0);

  std::vector<VersionModel> in = {Version(9, {{"all", "virtual", "x"}}), Version(8, {})};
  for (const auto& ctx : {Caller("anyone", {}, true, true), Caller("root")}) {
    auto out = filter_->Versions(ctx, in);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kept, in);  // the very entities
    EXPECT_FALSE(out->dropped);
  }
  EXPECT_EQ(acl_->checks, 0);
}

TEST_F(PermissionsFilterTest, Versions) {
  std::vector<VersionModel> in = {
      Version(101, {{"all", "virtual", "x"}}),                          // unknown type: dropped
      Version(102, {{"secret", "LOCAL", "s"}, {"libs", "local", "a"}}),  // one of two readable
      Version(1, {}, false),                                             // paths from the store
      Version(2, {}, true),                                              // stored path unreadable
      Version(103, {{"libs", "Local", "a"}}),
  };
  auto out = filter_->Versions(Caller("alice"), in);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->dropped);
  ASSERT_EQ(out->kept.size(), 3u);
  EXPECT_EQ(out->positions, (std::vector<std::size_t>{1, 2, 4}));
  EXPECT_EQ(RepoNames(out->kept[0]), std::vector<std::string>{"libs"});
  EXPECT_EQ(RepoNames(in[1]), (std::vector<std::string>{"secret", "libs"}));  // the input keeps both
  const auto& stored = (*out->kept[1]->Repos)[0];
  EXPECT_EQ(stored->Name, "libs");
  EXPECT_EQ(stored->Type, "local");
  EXPECT_EQ(stored->LeadFilePath, "a/b");
  EXPECT_EQ(stored->Url, "");
  EXPECT_EQ(stored->DownloadCount, 0);
  EXPECT_EQ(acl_->types_seen, std::set<std::string>{"LOCAL"});
  EXPECT_TRUE(log_->Has("debug Failed to parse repo type 'virtual' - ignoring path"));
}

TEST_F(PermissionsFilterTest, Packages) {
  auto with_versions = std::make_shared<model::package::Model>();
  with_versions->Pkgid = "p1";
  with_versions->Versions.emplace({Version(1, {}, false), Version(2, {}, false)});
  auto bare_readable = std::make_shared<model::package::Model>();
  bare_readable->Pkgid = "p1";
  auto bare_unreadable = std::make_shared<model::package::Model>();
  bare_unreadable->Pkgid = "p2";
  auto no_paths = std::make_shared<model::package::Model>();
  no_paths->Pkgid = "p3";
  auto out = filter_->Packages(Caller("alice"), {with_versions, bare_readable, bare_unreadable, no_paths});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->dropped);
  ASSERT_EQ(out->kept.size(), 2u);
  ASSERT_TRUE(out->kept[0]->Versions.has_value());
  ASSERT_EQ(out->kept[0]->Versions->size(), 1u);  // version 2 lies in secret
  EXPECT_EQ((*out->kept[0]->Versions)[0]->Id, 1);
  EXPECT_EQ(with_versions->Versions->size(), 2u);
  EXPECT_FALSE(out->kept[1]->Versions.has_value());  // came without versions, stays so
  EXPECT_EQ(out->positions, (std::vector<std::size_t>{0, 1}));
}

TEST_F(PermissionsFilterTest, Files) {
  std::vector<FileModel> in;
  for (int id : {10, 20, 30}) {
    auto f = std::make_shared<model::file::Model>();
    f->Id = id;
    in.push_back(f);
  }
  auto alice = filter_->Files(Caller("alice"), in);
  ASSERT_TRUE(alice);
  ASSERT_EQ(alice->kept.size(), 1u);  // 20 lies in secret, 30 has no path
  EXPECT_EQ(alice->kept[0]->Id, 10);
  EXPECT_TRUE(alice->dropped);
  auto bob = filter_->Files(Caller("bob"), in);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->kept.size(), 2u);
}

TEST_F(PermissionsFilterTest, FailingCheckEndsReposButOnlyDropsAVersionPath) {
  acl_->failing = {"secret"};
  auto row = std::make_shared<model::records::CompoundRepoVersionRepo>();
  row->Name = "secret";
  row->Type = "local";
  row->LeadFilePath = "s";
  auto readable = std::make_shared<model::records::CompoundRepoVersionRepo>();
  readable->Name = "libs";
  readable->Type = "local";
  auto repos = filter_->Repos(Caller("bob"), {readable, row});
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Text(), "failed resolving read permissions for repo: permission lookup failed");
  auto only = filter_->Repos(Caller("bob"), {readable});
  ASSERT_TRUE(only);
  ASSERT_EQ(only->kept.size(), 1u);
  EXPECT_EQ(only->kept[0], readable);  // the row itself

  auto versions = filter_->Versions(Caller("bob"), {Version(5, {{"secret", "local", "s"}, {"libs", "local", "a"}})});
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->kept.size(), 1u);
  EXPECT_EQ(RepoNames(versions->kept[0]), std::vector<std::string>{"libs"});
}

TEST_F(PermissionsFilterTest, AnonymousCallerIsTheEmptyUser) {
  auto out = filter_->Versions(zv::Context::Background(), {Version(1, {}, false)});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->kept.empty());
  EXPECT_TRUE(log_->Has("warn Failed to extract username"));
}

TEST_F(PermissionsFilterTest, RowFilterers) {
  auto v1 = std::make_shared<MetadataVersion>();
  v1->Id = 1;
  auto v2 = std::make_shared<MetadataVersion>();
  v2->Id = 2;
  auto kept = NewVersionFilterer(filter_)(Caller("alice"), {v1, v2});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->kept.size(), 1u);
  EXPECT_EQ(kept->kept[0], v1);
  auto p2 = std::make_shared<MetadataPackage>();
  p2->Pkgid = "p2";
  auto p1 = std::make_shared<MetadataPackage>();
  p1->Pkgid = "p1";
  auto pkgs = NewPackageFilterer(filter_)(Caller("alice"), {p2, p1});
  ASSERT_TRUE(pkgs);
  ASSERT_EQ(pkgs->kept.size(), 1u);
  EXPECT_EQ(pkgs->kept[0], p1);
  auto f = std::make_shared<model::records::CompoundFileTarget>();
  f->Id = 10;
  auto files = NewFileFilterer(filter_)(Caller("alice"), {f});
  ASSERT_TRUE(files);
  EXPECT_EQ(files->kept.size(), 1u);
}

// A store of numbered rows and a filter that keeps the readable numbers.
struct Store {
  std::vector<int> rows;
  std::set<int> readable;
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;  // (page size, offset)

  PageFinder<int> Find() {
    return [this](const zv::Context&, std::int64_t size, std::int64_t offset) -> Result<std::vector<int>> {
      asked.emplace_back(size, offset);
      std::vector<int> page;
      for (std::int64_t i = std::max<std::int64_t>(offset, 0);
           i < static_cast<std::int64_t>(rows.size()) && (size <= 0 || static_cast<std::int64_t>(page.size()) < size);
           ++i) {
        page.push_back(rows[static_cast<std::size_t>(i)]);
      }
      return page;
    };
  }
  Filterer<int> Filter() {
    return [this](const zv::Context&, const std::vector<int>& page) -> Result<Filtered<int>> {
      Filtered<int> out;
      for (std::size_t i = 0; i < page.size(); ++i) {
        if (readable.count(page[i])) {
          out.kept.push_back(page[i]);
          out.positions.push_back(i);
        } else {
          out.dropped = true;
        }
      }
      return out;
    };
  }
};

// Rows 0..20: 3 readable in the first ten, `second` readable among 10..19.
Store Example(int second) {
  Store s;
  for (int i = 0; i < 21; ++i) s.rows.push_back(i);
  s.readable = {1, 4, 7};
  for (int i = 10; i < 10 + second; ++i) s.readable.insert(i);
  s.readable.insert(20);  // the extra row: readable, yet never answered
  return s;
}

TEST(GenericFindWithAclTest, WorkedExamples) {
  const auto ctx = zv::Context::Background();
  {
    auto s = Example(9);
    auto r = GenericFindWithAcl<int>(ctx, 10, 0, s.Find(), s.Filter(), 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(s.asked, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 0}, {11, 10}}));
    EXPECT_EQ(r->entries, (std::vector<int>{1, 4, 7, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_FALSE(r->exhausted);
    EXPECT_EQ(r->consumed, 17);  // through row 16
  }
  {
    auto s = Example(6);
    auto r = GenericFindWithAcl<int>(ctx, 10, 0, s.Find(), s.Filter(), 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entries.size(), 9u);
    EXPECT_TRUE(r->exhausted);
    EXPECT_EQ(r->consumed, 16);  // through row 15
  }
  {
    Store s;
    for (int i = 0; i < 5; ++i) s.rows.push_back(i), s.readable.insert(i);
    auto r = GenericFindWithAcl<int>(ctx, 10, 0, s.Find(), s.Filter(), 20);
    ASSERT_TRUE(r);
    EXPECT_EQ(s.asked.size(), 1u);  // nothing dropped: one fetch
    EXPECT_EQ(r->entries.size(), 5u);
    EXPECT_FALSE(r->exhausted);
  }
  {
    auto s = Example(9);
    auto r = GenericFindWithAcl<int>(ctx, 10, 0, s.Find(), s.Filter(), 0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(s.asked.empty());
    EXPECT_TRUE(r->entries.empty());
  }
  {
    Store s;
    for (int i = 0; i < 30; ++i) s.rows.push_back(i), s.readable.insert(i);
    auto r = GenericFindWithAcl<int>(ctx, -1, 0, s.Find(), s.Filter(), 20);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entries.size(), 30u);  // everything at once
  }
  {
    Store s;
    for (int i = 0; i < 30; ++i) s.rows.push_back(i), s.readable.insert(i);
    auto r = GenericFindWithAcl<int>(ctx, 5, 0, s.Find(), s.Filter(), 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entries.size(), 5u);  // never more than the limit
    EXPECT_EQ(r->consumed, 5);
  }
}

TEST(GenericFindWithAclTest, ErrorsEndTheSearch) {
  Store s;
  s.rows = {1, 2};
  auto failing_find = [](const zv::Context&, std::int64_t, std::int64_t) -> Result<std::vector<int>> {
    return Fail(Error("store down"));
  };
  auto r = GenericFindWithAcl<int>(zv::Context::Background(), 10, 0, failing_find, s.Filter(), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "store down");
  auto failing_filter = [](const zv::Context&, const std::vector<int>&) -> Result<Filtered<int>> {
    return Fail(Error("acl down"));
  };
  r = GenericFindWithAcl<int>(zv::Context::Background(), 10, 0, s.Find(), failing_filter, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "acl down");
}

}  // namespace
}  // namespace zv::metadata::services::filters
