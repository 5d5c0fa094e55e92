// The permission filter and the paged search over repository paths stored
// in SQLite, judged by the access control list of the metadata access
// client joined to the in-process stand-in: its users, groups, and
// permissions on repositories and path patterns decide.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "accessclient/service/process_services.h"
#include "commons/log/testing/recording_logger.h"
#include "metadata/services/accessclient/client.h"
#include "metadata/services/filters/permissions_filter.h"
#include "metadata/services/filters/tests/path_store.h"
#include "testing/standin/standin.h"

namespace zv::metadata::services::filters {
namespace {

using namespace std::chrono_literals;
namespace standin = ::zv::testing::standin;
namespace ac_models = ::zv::accessclient::models;
using model::records::MetadataPackage;
using model::records::MetadataVersion;
using Ids = std::vector<std::int64_t>;
using testing::Caller;
using testing::Path;
using testing::Version;

constexpr char kJoinKey[] = "00112233445566778899aabbccddeeff";

ac_models::PermissionsResponse ReadPermission(std::string name, std::vector<std::string> keys, std::string include,
                                              std::string exclude, std::vector<std::string> users,
                                              std::vector<std::string> groups) {
  ac_models::PermissionsResponse p;
  p.Name = std::move(name);
  p.ResourceType = "REPO";
  nlohmann::json data = {{"repoKeys", keys}, {"includePattern", include}, {"excludePattern", exclude}};
  p.CustomData = data.dump();
  ac_models::Actions a;
  for (auto& u : users) a.Users[u] = {"r"};
  for (auto& g : groups) a.Groups[g] = {"r"};
  p.Actions = a;
  return p;
}

// The stored data:
//   repositories  libs (local), secret (Local), all (virtual), docs (LOCAL),
//                 work and vault (local; the paged search's store)
//   packages      p1: versions 1 (libs a/b.jar), 2 (secret s/x)
//                 p2: version 3 (all v)
//                 p3: no version
//                 p4: versions 4 (docs pub/guide.pdf), 5 (docs pub/draft/next.pdf)
//                 p5: version 6 (libs c/d and secret s/y)
//                 pw: versions 100..120, row i in work or vault (see Work)
//   files         10 in 1, 20 in 2, 30 in none, 40 in 4, 50 in 5, 60 in 3
// The directory:
//   alice   reads libs, and docs under pub/ but for pub/draft/
//   bob     member of secret-team, which reads secret
//   carol   reads ANY LOCAL repository
//   dave    member of admins, an administrator group
//   root    an administrator
//   frank   unknown to the directory; readers (libs) only through his token
//   walt    reads work; wendy reads work but for late/
//   mallory her lookup fails (the access service answers 500)
class StandinFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(store_.Open());
    Store();

    standin::Options o;
    o.join_key_hex = kJoinKey;
    auto s = standin::Standin::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    standin_ = std::move(*s);
    Directory();
    provider_ = accessclient::NewDefaultAccessClientProvider();
    client_ = accessclient::NewAccessClientWithRouter(zv::Context::Background(), log_, *provider_, "node-1",
                                                      "zvmt@abc", 8086, standin_->Port(), kJoinKey, 30s);
    ASSERT_NE(client_, nullptr);
    auto acl = client_->Permissions()->GetAcl();
    ASSERT_NE(acl, nullptr);
    filter_ = NewPermissionsFilterWithLogger(acl, store_.Dao(), log_);
  }
  void TearDown() override {
    filter_.reset();
    if (client_) (void)client_->Close();
    ::zv::accessclient::service::internal::ForgetProcessServices();
    if (standin_) standin_->Stop();
  }

  // Row i of the paged search's store (version 100 + i): in work where the
  // row is readable for walt, late/ among them from row 16 to 18 (hidden
  // from wendy), else in vault.
  static std::pair<std::int64_t, std::string> Work(int i) {
    const bool readable = i == 1 || i == 4 || i == 7 || (i >= 10 && i <= 18) || i == 20;
    if (!readable) return {6, "v/" + std::to_string(i)};
    return {5, (i >= 16 && i <= 18 ? "late/" : "w/") + std::to_string(i) + ".jar"};
  }

  void Store() {
    const std::tuple<std::int64_t, const char*, const char*> repos[] = {
        {1, "libs", "local"}, {2, "secret", "Local"}, {3, "all", "virtual"},
        {4, "docs", "LOCAL"}, {5, "work", "local"},   {6, "vault", "local"}};
    for (auto [id, name, type] : repos) store_.Repo(id, name, type);
    for (auto [id, pkgid] : {std::pair{1, "p1"}, {2, "p2"}, {3, "p3"}, {4, "p4"}, {5, "p5"}, {6, "pw"}}) {
      store_.Package(id, pkgid);
    }
    store_.Version(1, 1, {{1, "a/b.jar"}});
    store_.Version(2, 1, {{2, "s/x"}});
    store_.Version(3, 2, {{3, "v"}});
    store_.Version(4, 4, {{4, "pub/guide.pdf"}});
    store_.Version(5, 4, {{4, "pub/draft/next.pdf"}});
    store_.Version(6, 5, {{1, "c/d"}, {2, "s/y"}});
    for (int i = 0; i <= 20; ++i) store_.Version(100 + i, 6, {Work(i)});
    for (auto [file, version] : {std::pair{10, 1}, {20, 2}, {30, 0}, {40, 4}, {50, 5}, {60, 3}}) {
      store_.File(file, version);
    }
  }

  void Directory() {
    auto user = [&](const std::string& name, std::vector<ac_models::Group> groups,
                    std::map<std::string, std::string> custom = {}) {
      ac_models::UserResponse u;
      u.UserName = name;
      u.Groups = std::move(groups);
      u.CustomData = std::move(custom);
      standin_->PutUser(u, "pw");
    };
    auto group = [&](const std::string& name, std::map<std::string, std::string> custom = {}) {
      ac_models::Group g;
      g.GroupName = name;
      g.CustomData = std::move(custom);
      standin_->PutGroup(g);
      return g;
    };
    const auto secret_team = group("secret-team");
    const auto admins = group("admins", {{"depotrix_admin", "true"}});
    group("readers");
    user("alice", {});
    user("bob", {secret_team});
    user("carol", {});
    user("dave", {admins});
    user("root", {}, {{"depotrix_admin", "true"}});
    user("walt", {});
    user("wendy", {});
    standin_->PutPermission(ReadPermission("libs-read", {"libs"}, "**", "", {"alice"}, {"readers"}));
    standin_->PutPermission(ReadPermission("docs-pub", {"docs"}, "pub/**", "pub/draft/**", {"alice"}, {}));
    standin_->PutPermission(ReadPermission("secret-read", {"secret"}, "**", "", {}, {"secret-team"}));
    standin_->PutPermission(ReadPermission("any-local", {"ANY LOCAL"}, "**", "", {"carol"}, {}));
    standin_->PutPermission(ReadPermission("work-read", {"work"}, "**", "", {"walt"}, {}));
    standin_->PutPermission(ReadPermission("work-early", {"work"}, "**", "late/**", {"wendy"}, {}));
    standin_->Script("GET", "/api/v1/users/mallory", {.status = 500, .body = standin::ErrorBody("INTERNAL", "down"),
                                                      .times = 0});
  }

  // Whether the stand-in was asked about `user`.
  bool Looked(const std::string& user) const {
    for (const auto& r : standin_->Requests()) {
      if (r.path.ends_with("/users/" + user)) return true;
    }
    return false;
  }

  testing::PathStore store_;
  std::unique_ptr<standin::Standin> standin_;
  std::shared_ptr<commons::log::testing::RecordingLogger> log_ =
      std::make_shared<commons::log::testing::RecordingLogger>();
  std::shared_ptr<accessclient::ClientProvider> provider_;
  std::shared_ptr<accessclient::Client> client_;
  std::shared_ptr<PermissionsFilter> filter_;
};

std::vector<std::string> Describe(const VersionModel& v) {
  std::vector<std::string> out;
  if (v->Repos) {
    for (const auto& r : *v->Repos) out.push_back(r->Name + ":" + r->Type + ":" + r->LeadFilePath);
  }
  return out;
}

TEST_F(StandinFilterTest, EmptyListsAskNobody) {
  const auto ghost = Caller("ghost");
  auto versions = filter_->Versions(ghost, {});
  auto packages = filter_->Packages(ghost, {});
  auto files = filter_->Files(ghost, {});
  auto repos = filter_->Repos(ghost, {});
  ASSERT_TRUE(versions && packages && files && repos);
  EXPECT_TRUE(versions->kept.empty() && packages->kept.empty() && files->kept.empty() && repos->kept.empty());
  EXPECT_FALSE(versions->dropped || packages->dropped || files->dropped || repos->dropped);
  EXPECT_FALSE(Looked("ghost"));
}

TEST_F(StandinFilterTest, AdministratorsGetTheirInputUnchanged) {
  const std::vector<VersionModel> versions = {Version(3, std::nullopt), Version(9, {{{"all", "virtual", "x"}}}),
                                              Version(8, {{{"nowhere", "local", "x"}}})};
  auto bare = std::make_shared<model::package::Model>();
  bare->Pkgid = "p3";
  const std::vector<PackageModel> packages = {bare};
  auto file = std::make_shared<model::file::Model>();
  file->Id = 30;
  const std::vector<FileModel> files = {file};
  auto row = std::make_shared<model::records::CompoundRepoVersionRepo>();
  row->Name = "all";
  row->Type = "virtual";
  const std::vector<RepoRow> rows = {row};

  const std::pair<const char*, zv::Context> callers[] = {
      {"token says administrator", Caller("anyone", {}, true, true)},
      {"administrator user", Caller("root")},
      {"member of an administrator group", Caller("dave")},
  };
  for (const auto& [what, ctx] : callers) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(filter_->IsAdmin(ctx));
    auto v = filter_->Versions(ctx, versions);
    auto p = filter_->Packages(ctx, packages);
    auto f = filter_->Files(ctx, files);
    auto r = filter_->Repos(ctx, rows);
    ASSERT_TRUE(v && p && f && r);
    EXPECT_EQ(v->kept, versions);  // the very entities
    EXPECT_EQ(p->kept, packages);
    EXPECT_EQ(f->kept, files);
    EXPECT_EQ(r->kept, rows);
    EXPECT_FALSE(v->dropped || p->dropped || f->dropped || r->dropped);
  }
  EXPECT_FALSE(Looked("anyone"));
  EXPECT_FALSE(filter_->IsAdmin(Caller("alice")));
  EXPECT_FALSE(filter_->IsAdmin(Caller("dave", {}, false)));  // his groups do not apply
}

TEST_F(StandinFilterTest, Versions) {
  struct Case {
    std::string what;
    zv::Context caller;
    std::vector<VersionModel> in;
    std::vector<std::vector<std::string>> kept;  // the paths of each kept version
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"only repository virtual", Caller("carol"), {Version(9, {{{"all", "virtual", "x"}}})}, {}, true},
      {"local, Local and LOCAL all read as LOCAL",
       Caller("carol"),
       {Version(9, {{{"libs", "local", "a"}, {"secret", "Local", "b"}, {"docs", "LOCAL", "c"}}})},
       {{"libs:local:a", "secret:Local:b", "docs:LOCAL:c"}},
       false},
      {"one of two repositories readable",
       Caller("alice"),
       {Version(9, {{{"secret", "local", "s"}, {"libs", "local", "a"}}})},
       {{"libs:local:a"}},
       false},
      {"paths from the store, one readable repository",
       Caller("alice"),
       {Version(1, std::nullopt), Version(2, std::nullopt)},
       {{"libs:local:a/b.jar"}},
       true},
      {"an empty repository list also asks the store", Caller("bob"), {Version(6, std::vector<Path>{})}, {{"secret:Local:s/y"}},
       false},
      {"path pattern with an exclusion",
       Caller("alice"),
       {Version(4, std::nullopt), Version(5, std::nullopt)},
       {{"docs:LOCAL:pub/guide.pdf"}},
       true},
      {"group from the token, user unknown to the directory",
       Caller("frank", {"readers"}, false),
       {Version(6, std::nullopt)},
       {{"libs:local:c/d"}},
       false},
      {"own permissions that do not apply", Caller("alice", {}, false), {Version(1, std::nullopt)}, {}, true},
      {"own group", Caller("bob"), {Version(1, std::nullopt), Version(2, std::nullopt)}, {{"secret:Local:s/x"}}, true},
      {"a version without any stored path", Caller("carol"), {Version(77, std::nullopt)}, {}, true},
      {"failing lookup drops every path", Caller("mallory"), {Version(1, std::nullopt)}, {}, true},
      {"anonymous caller", zv::Context::Background(), {Version(1, std::nullopt)}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<std::string>> before;
    for (const auto& v : c.in) before.push_back(Describe(v));
    auto out = filter_->Versions(c.caller, c.in);
    ASSERT_TRUE(out) << out.error().Text();
    std::vector<std::vector<std::string>> kept;
    for (const auto& v : out->kept) kept.push_back(Describe(v));
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(out->dropped, c.dropped);
    std::vector<std::vector<std::string>> after;
    for (const auto& v : c.in) after.push_back(Describe(v));
    EXPECT_EQ(after, before);  // the input is never changed
    for (const auto& v : out->kept) {
      EXPECT_EQ(std::count(c.in.begin(), c.in.end(), v), 0);  // copies
    }
  }
  // A failed lookup makes no administrator and skips the path, both logged.
  EXPECT_TRUE(log_->Has("warn Failed to check if user 'mallory' is admin with error: (failed to load user: mallory)"))
      << log_->All();
  EXPECT_TRUE(log_->Has("debug Failed to assert permission for version 'v1' of package id 'p' with error failed to "
                        "load user: mallory. ignoring path."));
  EXPECT_TRUE(log_->Has("debug Failed to parse repo type 'virtual' - ignoring path"));
}

// What a version given without repositories gets from the store: name, type
// and lead file path, nothing more.
TEST_F(StandinFilterTest, StoredPathsCarryNoUrlAndNoCount) {
  auto out = filter_->Versions(Caller("alice"), {Version(1, std::nullopt)});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->kept.size(), 1u);
  const auto& repo = (*out->kept[0]->Repos)[0];
  EXPECT_EQ(repo->Url, "");
  EXPECT_EQ(repo->DownloadCount, 0);
  EXPECT_EQ(out->kept[0]->Name, "v1");  // the version's own fields, not the dummy's

  auto given = filter_->Versions(Caller("alice"), {Version(9, {{{"libs", "local", "a"}}})});
  ASSERT_TRUE(given);
  ASSERT_EQ(given->kept.size(), 1u);
  EXPECT_EQ((*given->kept[0]->Repos)[0]->Url, "http://repo/libs");  // a copy of the given path
  EXPECT_EQ((*given->kept[0]->Repos)[0]->DownloadCount, 7);
}

TEST_F(StandinFilterTest, Packages) {
  auto bare = [](const std::string& pkgid) {
    auto p = std::make_shared<model::package::Model>();
    p->Pkgid = pkgid;
    return p;
  };
  auto with = [&](const std::string& pkgid, std::vector<VersionModel> versions) {
    auto p = bare(pkgid);
    p->Versions = std::move(versions);
    return p;
  };
  struct Case {
    std::string what;
    zv::Context caller;
    std::vector<PackageModel> in;
    // Per kept package: its pkgid and the ids of its versions (nullopt:
    // it comes back without versions).
    std::vector<std::pair<std::string, std::optional<Ids>>> kept;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"readable through any version's path", Caller("alice"), {bare("p1")}, {{"p1", std::nullopt}}, false},
      {"only the readable versions stay",
       Caller("alice"),
       {with("p1", {Version(1, std::nullopt), Version(2, std::nullopt)})},
       {{"p1", Ids{1}}},
       false},
      {"no readable path", Caller("alice"), {bare("p2"), bare("p1")}, {{"p1", std::nullopt}}, true},
      {"no path at all", Caller("carol"), {bare("p3")}, {}, true},
      {"virtual only", Caller("carol"), {bare("p2")}, {}, true},
      {"path pattern", Caller("alice"), {bare("p4")}, {{"p4", std::nullopt}}, false},
      {"mixed, in input order",
       Caller("bob"),
       {bare("p5"), bare("p4"), with("p1", {Version(1, std::nullopt), Version(2, std::nullopt)})},
       {{"p5", std::nullopt}, {"p1", Ids{2}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = filter_->Packages(c.caller, c.in);
    ASSERT_TRUE(out) << out.error().Text();
    std::vector<std::pair<std::string, std::optional<Ids>>> kept;
    for (const auto& p : out->kept) {
      std::optional<Ids> ids;
      if (p->Versions) {
        ids.emplace();
        for (const auto& v : *p->Versions) ids->push_back(v->Id);
      }
      kept.emplace_back(p->Pkgid, ids);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(out->dropped, c.dropped);
  }
}

TEST_F(StandinFilterTest, Files) {
  struct Case {
    std::string what;
    zv::Context caller;
    Ids in, kept;
  };
  const std::vector<Case> cases = {
      {"no path row, unreadable, virtual", Caller("alice"), {10, 20, 30, 60}, {10}},
      {"path pattern", Caller("alice"), {50, 40}, {40}},
      {"through a group", Caller("bob"), {10, 20}, {20}},
      {"ANY LOCAL", Caller("carol"), {10, 20, 30, 40, 50, 60}, {10, 20, 40, 50}},
      {"failing lookup", Caller("mallory"), {10}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FileModel> in;
    for (auto id : c.in) {
      auto f = std::make_shared<model::file::Model>();
      f->Id = id;
      f->Name = "f" + std::to_string(id);
      in.push_back(f);
    }
    auto out = filter_->Files(c.caller, in);
    ASSERT_TRUE(out) << out.error().Text();
    Ids kept;
    for (const auto& f : out->kept) {
      kept.push_back(f->Id);
      EXPECT_EQ(f->Name, "f" + std::to_string(f->Id));
      EXPECT_EQ(std::count(in.begin(), in.end(), f), 0);  // copies
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(out->dropped, c.kept.size() != c.in.size());
  }
}

TEST_F(StandinFilterTest, ReposEndOnAFailedCheckWhereVersionsDropThePath) {
  auto row = [](const std::string& name, const std::string& type, std::optional<std::string> lead) {
    auto r = std::make_shared<model::records::CompoundRepoVersionRepo>();
    r->Name = name;
    r->Type = type;
    r->LeadFilePath = std::move(lead);
    return r;
  };
  const auto libs = row("libs", "local", "a/b.jar");
  const auto secret = row("secret", "Local", "s/x");
  const auto draft = row("docs", "LOCAL", "pub/draft/x");
  const auto all = row("all", "virtual", "v");
  const auto nameless = row("", "local", "a");  // the list refuses to check it

  struct Case {
    std::string what;
    zv::Context caller;
    std::vector<RepoRow> in, kept;
    std::string error;  // the whole text; empty when the call succeeds
  };
  const std::vector<Case> cases = {
      {"readable rows themselves, in order", Caller("alice"), {secret, libs, draft, all}, {libs}, ""},
      {"through a group", Caller("bob"), {secret, libs}, {secret}, ""},
      {"a failing check ends the call",
       Caller("alice"),
       {libs, nameless},
       {},
       "failed resolving read permissions for repo: repository cannot be empty"},
      {"failing lookup",
       Caller("mallory"),
       {libs},
       {},
       "failed resolving read permissions for repo: failed to load user: mallory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = filter_->Repos(c.caller, c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->kept, c.kept);
    EXPECT_EQ(out->dropped, c.kept.size() != c.in.size());
  }
  EXPECT_TRUE(log_->Has("debug failed resolving permissions for repo '' with lead file path 'a'")) << log_->All();

  // The same path in a version is skipped, not fatal.
  auto versions = filter_->Versions(Caller("alice"), {Version(9, {{{"", "local", "a"}, {"libs", "local", "a"}}})});
  ASSERT_TRUE(versions) << versions.error().Text();
  ASSERT_EQ(versions->kept.size(), 1u);
  EXPECT_EQ(Describe(versions->kept[0]), std::vector<std::string>{"libs:local:a"});
}

TEST_F(StandinFilterTest, RowFilterersGiveBackTheRowsThatCameIn) {
  auto v = [](std::int64_t id) {
    auto r = std::make_shared<MetadataVersion>();
    r->Id = id;
    return r;
  };
  const std::vector<std::shared_ptr<MetadataVersion>> versions = {v(5), v(4), v(1)};
  auto kept = NewVersionFilterer(filter_)(Caller("alice"), versions);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kept, (std::vector<std::shared_ptr<MetadataVersion>>{versions[1], versions[2]}));
  EXPECT_TRUE(kept->dropped);

  auto p = [](const std::string& pkgid) {
    auto r = std::make_shared<MetadataPackage>();
    r->Pkgid = pkgid;
    return r;
  };
  const std::vector<std::shared_ptr<MetadataPackage>> packages = {p("p5"), p("p2"), p("p3")};
  auto pkgs = NewPackageFilterer(filter_)(Caller("bob"), packages);
  ASSERT_TRUE(pkgs);
  EXPECT_EQ(pkgs->kept, (std::vector<std::shared_ptr<MetadataPackage>>{packages[0]}));

  auto f = [](std::int64_t id) {
    auto r = std::make_shared<model::records::CompoundFileTarget>();
    r->Id = id;
    return r;
  };
  const std::vector<std::shared_ptr<model::records::CompoundFileTarget>> files = {f(40), f(50), f(10)};
  auto kept_files = NewFileFilterer(filter_)(Caller("alice"), files);
  ASSERT_TRUE(kept_files);
  EXPECT_EQ(kept_files->kept, (std::vector<std::shared_ptr<model::records::CompoundFileTarget>>{files[0], files[2]}));
}

// The paged search over the rows of package pw (versions 100..120, in id
// order): the first ten hold 3 rows in work; of the next ten walt reads 9
// and wendy 6 (late/ is closed to her); the 21st is readable to both.
TEST_F(StandinFilterTest, GenericFindWithAclWorkedExamples) {
  using Asked = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    std::string what;
    zv::Context caller;
    std::int64_t limit, max_fetches;
    Ids entries;  // row numbers
    bool exhausted;
    Asked asked;  // (page size, offset) of each fetch
  };
  const std::vector<Case> cases = {
      {"second page fills the limit", Caller("walt"), 10, 2, {1, 4, 7, 10, 11, 12, 13, 14, 15, 16}, false,
       Asked{{10, 0}, {11, 10}}},
      {"budget spent with more rows stored", Caller("wendy"), 10, 2, {1, 4, 7, 10, 11, 12, 13, 14, 15}, true,
       Asked{{10, 0}, {11, 10}}},
      {"nothing dropped: one fetch", Caller("root"), 10, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false,
       Asked{{10, 0}}},
      {"no fetch at all", Caller("walt"), 10, 0, {}, false, Asked{}},
      {"no limit: everything at once", Caller("wendy"), -1, 20, {1, 4, 7, 10, 11, 12, 13, 14, 15, 20}, false,
       Asked{{-1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Asked asked;
    PageFinder<std::shared_ptr<MetadataVersion>> find =
        [&](const zv::Context&, std::int64_t size, std::int64_t offset)
        -> Result<std::vector<std::shared_ptr<MetadataVersion>>> {
      asked.emplace_back(size, offset);
      std::vector<std::shared_ptr<MetadataVersion>> page;
      for (std::int64_t i = std::max<std::int64_t>(offset, 0); i <= 20; ++i) {
        if (size > 0 && static_cast<std::int64_t>(page.size()) >= size) break;
        auto row = std::make_shared<MetadataVersion>();
        row->Id = 100 + i;
        row->PackageId = 6;
        page.push_back(row);
      }
      return page;
    };
    auto found = GenericFindWithAcl(c.caller, c.limit, 0, find, NewVersionFilterer(filter_), c.max_fetches);
    ASSERT_TRUE(found) << found.error().Text();
    Ids entries;
    for (const auto& row : found->entries) entries.push_back(row->Id - 100);
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(found->exhausted, c.exhausted);
    EXPECT_EQ(asked, c.asked);
    if (!c.entries.empty()) {
      EXPECT_EQ(found->consumed, c.entries.back() + 1);
    }
  }
}

}  // namespace
}  // namespace zv::metadata::services::filters
