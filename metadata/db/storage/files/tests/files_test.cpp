// Files stored once per (name, SHA-256), their targets and qualifiers, and
// the links of versions to them.

#include "metadata/db/storage/versions/tests/fixture.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::storage::versions::testing {
namespace {

using files::FileComponent;
using files::FileQuery;
using metadata::common::queries::Operand;

class FileStorageTest : public StorageDbTest {
 protected:
  files::FileOutcome CreateIfNotFound(const m::file::Model& f) {
    files::FileOutcome out;
    auto st = h_->InTransaction([&](const zv::Context& ctx) {
      out = h_->files->CreateIfNotFound(ctx, f);
      return out.status;
    });
    out.status = st;
    return out;
  }
  std::shared_ptr<m::file::qualifier::Model> Q(const std::string& n, const std::string& v) {
    return std::make_shared<m::file::qualifier::Model>(m::file::qualifier::Model{n, v});
  }
};

TEST_P(FileStorageTest, FindOrCreate) {
  auto a = File("a.jar", 'a');
  a->Qualifiers = std::vector{Q("k", "1"), Q("keep", "x")};
  auto first = CreateIfNotFound(*a);
  ASSERT_TRUE(first.status) << first.status.error().Text();
  ASSERT_TRUE(first.File.has_value());
  EXPECT_FALSE(first.File->FileTargetId.has_value());
  EXPECT_EQ(h_->Count("md_fil_targets"), 0);

  // The stored row is returned as stored; the qualifiers are still written.
  auto again = File("a.jar", 'a');
  again->Sha1 = Hex('f', 40);
  again->Qualifiers = std::vector{Q("k", "2")};
  auto second = CreateIfNotFound(*again);
  ASSERT_TRUE(second.status);
  EXPECT_EQ(second.File->Id, first.File->Id);
  EXPECT_EQ(second.File->Sha1, Hex('a', 40));
  EXPECT_EQ(h_->Count("md_files"), 1);
  auto models = h_->files->FindBySha256(h_->ctx, Hex('a', 64), {FileComponent::kQualifiers, FileComponent::kTargets});
  ASSERT_TRUE(models && models->size() == 1);
  std::map<std::string, std::string> qualifiers;
  for (const auto& q : *(*models)[0]->Qualifiers) qualifiers[q->Name] = q->Value;
  EXPECT_EQ(qualifiers, (std::map<std::string, std::string>{{"k", "2"}, {"keep", "x"}}));

  // The same hash under another name is another file.
  ASSERT_TRUE(CreateIfNotFound(*File("renamed.jar", 'a')).status);
  EXPECT_EQ(h_->Count("md_files"), 2);

  // A target of the architecture alone is made once and shared.
  ASSERT_TRUE(CreateIfNotFound(*File("x86.so", 'b', "x86")).status);
  ASSERT_TRUE(CreateIfNotFound(*File("other.so", 'c', "x86")).status);
  EXPECT_EQ(h_->Count("md_fil_targets"), 1);
  auto target = h_->files->FindBySha256(h_->ctx, Hex('c', 64), {FileComponent::kTargets});
  ASSERT_TRUE(target && target->size() == 1);
  EXPECT_EQ((*target)[0]->Arch, "x86");
  EXPECT_EQ((*target)[0]->Dist, "");

  auto unknown = h_->files->FindBySha256(h_->ctx, Hex('9', 64), {});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());
}

TEST_P(FileStorageTest, Queries) {
  ASSERT_TRUE(CreateIfNotFound(*File("a.jar", 'a')).status);
  ASSERT_TRUE(CreateIfNotFound(*File("b.jar", 'b')).status);
  struct Case {
    const char* what;
    FileQuery query;
    std::size_t rows;
    const char* error;
  };
  const Case cases[] = {
      {"everything", {}, 2, nullptr},
      {"by name", {{FileComponent::kFile, {{"name", Operand("a.jar")}}}}, 1, nullptr},
      {"unknown field", {{FileComponent::kFile, {{"name", Operand("a")}, {"colour", Operand("red")}}}}, 0,
       "invalid field requested"},
      {"unknown component", {{static_cast<FileComponent>(7), {{"name", Operand("a")}}}}, 0,
       "find file failed; component with id 7 doesn't exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rows = h_->files->FindDbEntityByQuery(h_->ctx, c.query);
    if (c.error) {
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().Text(), c.error);
    } else {
      ASSERT_TRUE(rows.has_value()) << rows.error().Text();
      EXPECT_EQ(rows->size(), c.rows);
    }
  }
  h_->recording->Reset();
  auto none = h_->files->FindByFiles(h_->ctx, {}, {FileComponent::kQualifiers, FileComponent::kTargets});
  ASSERT_TRUE(none && none->empty());
  EXPECT_EQ(h_->recording->Calls().size(), 0u);
}

class VersionFilesTest : public FileStorageTest {
 protected:
  void SetUp() override {
    FileStorageTest::SetUp();
    if (HasFatalFailure()) return;
    auto pkg = h_->AddPackage("npm://files");
    for (const char* name : {"1.0.0", "2.0.0", "3.0.0"}) {
      auto v = std::make_shared<m::version::Model>();
      v->Pkgid = pkg.Pkgid;
      v->Name = name;
      ASSERT_TRUE(h_->InTransaction([&](const zv::Context& ctx) { return h_->versions->Create(ctx, *v).status; }));
    }
    auto rows = h_->versions_dao->FindByPackagesIds(h_->ctx, nullptr, {pkg.Id});
    ASSERT_TRUE(rows && rows->size() == 3);
    for (const auto& r : *rows) v_[r.Name] = r;
  }
  std::map<std::string, model::records::MetadataVersion> v_;
};

TEST_P(VersionFilesTest, CreateLinksEachFileOnce) {
  auto& one = v_["1.0.0"];
  auto out = Write([&](const zv::Context& c) {
    return h_->version_files->Create(c, one, {File("a.jar", 'a'), File("a.jar", 'a')});
  });
  EXPECT_TRUE(out.flag && out.status);
  EXPECT_EQ(h_->Count("md_files_versions"), 1);
  // Linking a stored pair again adds no second link.
  ASSERT_TRUE(Write([&](const zv::Context& c) { return h_->version_files->Create(c, one, {File("a.jar", 'a')}); }).status);
  EXPECT_EQ(h_->Count("md_files_versions"), 1);

  // Stored (x, hash 2) and (y, hash 1) match neither (x, hash 1) nor (y, hash 2).
  ASSERT_TRUE(CreateIfNotFound(*File("x", '2')).status);
  ASSERT_TRUE(CreateIfNotFound(*File("y", '1')).status);
  ASSERT_TRUE(Write([&](const zv::Context& c) {
                return h_->version_files->Create(c, v_["2.0.0"], {File("x", '1'), File("y", '2')});
              }).status);
  EXPECT_EQ(h_->Count("md_files"), 5);
}

TEST_P(VersionFilesTest, UpdateByDifference) {
  auto& one = v_["1.0.0"];
  ASSERT_TRUE(Write([&](const zv::Context& c) {
                return h_->version_files->Create(c, one, {File("a.jar", 'a'), File("b.jar", 'b')});
              }).status);
  auto before = Ids("md_files_versions");
  // The same list keeps the same links.
  auto same = Write([&](const zv::Context& c) {
    return h_->version_files->Update(c, one, {File("b.jar", 'b'), File("a.jar", 'a')});
  });
  EXPECT_TRUE(same.flag && same.status);
  EXPECT_EQ(Ids("md_files_versions"), before);
  // A pair given twice is linked once.
  ASSERT_TRUE(Write([&](const zv::Context& c) {
                return h_->version_files->Update(c, one, {File("c.jar", 'c'), File("c.jar", 'c'), File("a.jar", 'a')});
              }).status);
  EXPECT_EQ(h_->Count("md_files_versions"), 2);
  auto read = h_->version_files->FindByVersionIds(h_->ctx, {one.Id});
  ASSERT_TRUE(read.has_value());
  std::set<std::string> names;
  for (const auto& f : (*read)[one.Id]) names.insert(f->Name);
  EXPECT_EQ(names, (std::set<std::string>{"a.jar", "c.jar"}));
  // An empty list removes every link and reports true; files stay.
  auto cleared = Write([&](const zv::Context& c) { return h_->version_files->Update(c, one, {}); });
  EXPECT_TRUE(cleared.flag && cleared.status);
  EXPECT_EQ(h_->Count("md_files_versions"), 0);
  EXPECT_EQ(h_->Count("md_files"), 3);
}

TEST_P(VersionFilesTest, ReadsAndDeletes) {
  auto& one = v_["1.0.0"];
  auto& two = v_["2.0.0"];
  ASSERT_TRUE(Write([&](const zv::Context& c) { return h_->version_files->Create(c, one, {File("f", 'f')}); }).status);
  ASSERT_TRUE(Write([&](const zv::Context& c) {
                return h_->version_files->Create(c, two, {File("f", 'f'), File("g", 'g')});
              }).status);
  auto read = h_->version_files->FindByVersionIds(h_->ctx, {one.Id, two.Id, v_["3.0.0"].Id});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)[one.Id].size(), 1u);
  EXPECT_EQ((*read)[two.Id].size(), 2u);
  EXPECT_FALSE(read->contains(v_["3.0.0"].Id));

  auto queue = std::make_shared<daos::ResultChannel<versionfiles::VersionFilesResult>>();
  h_->version_files->FindByVersionIdsAsync(h_->ctx, {one.Id, one.Id}, queue);
  auto value = queue->Receive(h_->ctx);
  ASSERT_TRUE(value.has_value());
  auto* files = &*value;
  EXPECT_EQ(files->Files[one.Id].size(), 1u);

  // Two ids, only the second with links: true with its two links...
  auto both = Write([&](const zv::Context& c) { return h_->version_files->Delete(c, {v_["3.0.0"].Id, two.Id}); });
  EXPECT_TRUE(both.flag && both.status);
  // ...and false with one.
  auto one_link = Write([&](const zv::Context& c) { return h_->version_files->Delete(c, {v_["3.0.0"].Id, one.Id}); });
  EXPECT_TRUE(one_link.status);
  EXPECT_FALSE(one_link.flag);
}

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, FileStorageTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, VersionFilesTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, FileStorageTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
INSTANTIATE_TEST_SUITE_P(Sqlite, VersionFilesTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace
}  // namespace zv::metadata::db::storage::versions::testing
